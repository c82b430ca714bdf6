// Speed of PME on water boxes of 3 000 to 50 000 atoms (cutoff 0.9 nm, error
// tolerance 5e-4, single precision unless a precision is given as the first
// argument). For each box it prints milliseconds per evaluation of forces:
// the whole force, its direct-space group and its reciprocal-space group
// through a host Context, then the reciprocal pipeline stage by stage
// (spreading = grid index and sort (not on CPU devices, whose slab form
// needs neither), spread and conversion; FFT = forward and
// backward transform; convolution; interpolation) run one stage at a time on
// a device context of its own with the same grid. Not a test.

#include "VarnCalcNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "VarnKernelSources.h"
#include "VarnPlatform.h"
#include "VarnSort.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

// In nm. A periodic cutoff has to stay within half the box edge. The smallest box here, 1000
// waters, has an edge of cbrt(1000/33.4) = 3.11 nm, so there is room, but a much smaller size
// added to the list in main would break this.
const double Cutoff = 0.9;
const double Tolerance = 5e-4;

/** TIP3P-like waters on a cubic lattice at liquid density, randomly oriented. */
struct WaterBox {
    System system;
    // Kept as a raw pointer after the System receives it, because main later asks this force for
    // the PME parameters the Context chose.
    NonbondedForce* force;
    std::vector<Vec3> positions;
    // One entry per particle, in particle order. main copies these into the w component of posq,
    // so they must match the charges given to the force.
    std::vector<double> charges;
    double box;

    explicit WaterBox(int numAtoms) {
        // Rounds up so that the lattice has at least one site per water; surplus sites stay empty.
        // For 6000 atoms there are 2000 waters, cbrt(2000) = 12.6 gives 13 per side, and 197 of
        // the 2197 sites are unused.
        const int perSide = (int) std::ceil(std::cbrt(numAtoms/3.0));
        const int numWaters = numAtoms/3;
        // 33.4 waters per nm^3, so the edge follows from the number of waters and not from the
        // lattice sites: 2000 waters give 3.91 nm.
        box = std::cbrt(numWaters/33.4);
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        force = new NonbondedForce();
        force->setNonbondedMethod(NonbondedForce::PME);
        force->setCutoffDistance(Cutoff);
        force->setEwaldErrorTolerance(Tolerance);
        // Puts the reciprocal part in group 1, apart from the direct part, so that main can time
        // the two separately with the masks 1<<0 and 1<<1.
        force->setReciprocalSpaceForceGroup(1);
        // The fixed seed gives the same orientations on each run, so timings of different runs
        // refer to the same configuration.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        const double spacing = box/perSide, bond = 0.09572, angle = 104.52*M_PI/180;
        for (int w = 0; w < numWaters; w++) {
            // Splits the water's number into lattice coordinates, k running fastest. With 13 per
            // side, w = 200 gives i = 200/169 = 1, j = 15%13 = 2 and k = 200%13 = 5.
            const int i = w/(perSide*perSide), j = (w/perSide)%perSide, k = w%perSide;
            Vec3 o((i+0.5)*spacing, (j+0.5)*spacing, (k+0.5)*spacing);
            Vec3 u(uniform(random), uniform(random), uniform(random));
            u = u*(1/std::sqrt(u.dot(u)));
            Vec3 v(uniform(random), uniform(random), uniform(random));
            // Removes the part of v along u. This relies on u already having unit length, and
            // leaves two perpendicular axes that span the plane of the molecule.
            v = v - u*u.dot(v);
            v = v*(1/std::sqrt(v.dot(v)));
            const int first = system.getNumParticles();
            for (int a = 0; a < 3; a++)
                system.addParticle(a == 0 ? 16.0 : 1.0);
            force->addParticle(-0.834, 0.3150757, 0.6363864);
            force->addParticle(0.417, 1.0, 0.0);
            force->addParticle(0.417, 1.0, 0.0);
            charges.push_back(-0.834);
            charges.push_back(0.417);
            charges.push_back(0.417);
            positions.push_back(o);
            // u bisects the H-O-H angle, and each hydrogen is turned half the angle to either side
            // of it. As u and v are orthonormal, both O-H distances equal bond exactly.
            positions.push_back(o + (u*std::cos(angle/2) + v*std::sin(angle/2))*bond);
            positions.push_back(o + (u*std::cos(angle/2) - v*std::sin(angle/2))*bond);
            // Zero charge product and zero epsilon switch off the three pairs within a molecule;
            // with epsilon zero, the sigma of 1.0 has no effect.
            force->addException(first, first+1, 0.0, 1.0, 0.0);
            force->addException(first, first+2, 0.0, 1.0, 0.0);
            force->addException(first+1, first+2, 0.0, 1.0, 0.0);
        }
        system.addForce(force);
    }
};

/** Milliseconds per call of f, after two warm-up calls. */
double milliseconds(int repeats, const std::function<void()>& f) {
    // The untimed calls absorb one-time work such as kernel compilation. f has to wait for its own
    // device work, since nothing here drains a queue; the stage bodies in main therefore end with
    // queue.finish().
    f();
    f();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++)
        f();
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now()-start;
    return elapsed.count()/repeats;
}

// Sets a four-component argument in the width of the context's real type. OpenCL checks an
// argument's size against the kernel's declaration, so a float4 would be refused where a double4
// is declared.
void setReal4(VarnContext& cc, cl::Kernel& kernel, int index, double x, double y, double z) {
    if (cc.getUseDoublePrecision())
        kernel.setArg<mm_double4>(index, mm_double4(x, y, z, 0));
    else
        kernel.setArg<mm_float4>(index, mm_float4((float) x, (float) y, (float) z, 0));
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    // The plugins register their platforms when loaded, so this must come before the lookup by
    // name.
    Platform::loadPluginsFromDirectory(VARN_PLUGIN_DIR);
    Platform& platform = Platform::getPlatformByName("VUD");
    std::printf("PME, cutoff %.1f nm, tolerance %g, precision %s; ms per force evaluation\n", Cutoff, Tolerance, precision.c_str());
    std::printf("%7s %6s %12s %7s %7s %7s | %9s %7s %7s %7s\n", "atoms", "box", "grid", "total", "direct", "recip",
            "spreading", "FFT", "convol.", "interp.");
    // All are multiples of three, so numAtoms/3 loses nothing and the printed atom count equals
    // the requested one.
    const int sizes[] = {3000, 6000, 12000, 24000, 49998};
    for (int requested : sizes) {
        WaterBox water(requested);
        const int numAtoms = water.system.getNumParticles();
        const int repeats = (numAtoms < 20000 ? 20 : 8);
        VerletIntegrator integrator(0.001);
        Context context(water.system, integrator, platform, {{"Precision", precision}});
        context.setPositions(water.positions);
        const double total = milliseconds(repeats, [&] { context.getForces(); });
        const double direct = milliseconds(repeats, [&] { context.getForces(1<<0); });
        const double reciprocal = milliseconds(repeats, [&] { context.getForces(1<<1); });
        double alpha;
        int gx, gy, gz;
        // Takes the splitting parameter and grid the Context actually uses, so that the staged
        // pipeline below does the work of the same grid.
        water.force->getPMEParametersInContext(context, alpha, gx, gy, gz);

        // The reciprocal pipeline on a device context of its own, stage by stage.
        VarnPlatform::PlatformData data(water.system, "", "", precision, "false", "false", 1, nullptr);
        // A reference into data, which must outlive cc and the arrays, kernels and queue taken
        // from it.
        VarnContext& cc = *data.contexts[0];
        const bool useDouble = cc.getUseDoublePrecision();
        const int realSize = (useDouble ? 8 : 4);
        const int padded = cc.getPaddedNumAtoms();
        if (useDouble) {
            std::vector<mm_double4> posq(padded);
            for (int i = 0; i < numAtoms; i++)
                posq[i] = mm_double4(water.positions[i][0], water.positions[i][1], water.positions[i][2], water.charges[i]);
            cc.getPosq().upload(posq);
        }
        else {
            std::vector<mm_float4> posq(padded);
            for (int i = 0; i < numAtoms; i++)
                posq[i] = mm_float4(water.positions[i][0], water.positions[i][1], water.positions[i][2], water.charges[i]);
            cc.getPosq().upload(posq);
        }
        // These must be complete before createProgram, as they are compiled into the program.
        // CHARGE is replaced by pos.w there, which is why the charges were packed into posq above.
        std::map<std::string, std::string> defines = {
            {"PME_ORDER", "5"}, {"NUM_ATOMS", cc.intToString(numAtoms)}, {"PADDED_NUM_ATOMS", cc.intToString(padded)},
            {"RECIP_EXP_FACTOR", cc.doubleToString(M_PI*M_PI/(alpha*alpha))}, {"GRID_SIZE_X", cc.intToString(gx)},
            {"GRID_SIZE_Y", cc.intToString(gy)}, {"GRID_SIZE_Z", cc.intToString(gz)},
            {"EPSILON_FACTOR", cc.doubleToString(std::sqrt(138.93545764438198))}, {"M_PI", cc.doubleToString(M_PI)},
            {"USE_FIXED_POINT_CHARGE_SPREADING", "1"}};
        // CPU devices spread into x slabs, one work item each, one slab per
        // three compute units, as the force does.
        const bool isCpu = (cc.getDevice().getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
        // Adding 2 before dividing rounds up: 16 compute units give 18/3 = 6 slabs. The limits
        // keep at least one slab and no more slabs than x planes.
        const int slabs = std::max(1, std::min(gx, ((int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>()+2)/3));
        if (isCpu)
            defines["PME_SPREAD_SLABS"] = cc.intToString(slabs);
        cl::Program program = cc.createProgram(cc.replaceStrings(VarnKernelSources::pme, {{"CHARGE", "pos.w"}}), defines);
        // Rounds the z extent up to a multiple of 5, so gz = 32 takes 35 elements per column.
        // Dividing by 5.0 matters, because an integer division would truncate before ceil.
        const int gridElements = gx*gy*5*(int) std::ceil(gz/5.0);
        VarnArray grid1(cc, gridElements, 2*realSize, "pmeGrid1"), grid2(cc, gridElements, 2*realSize, "pmeGrid2");
        VarnArray moduliX(cc, gx, realSize, "pmeBsplineModuliX"), moduliY(cc, gy, realSize, "pmeBsplineModuliY"),
                moduliZ(cc, gz, realSize, "pmeBsplineModuliZ");
        // Unit moduli stand in for the real B-spline values. The pipeline's results are not read
        // back, only its time is measured.
        std::vector<double> ones(std::max(gx, std::max(gy, gz)), 1.0);
        moduliX.upload(std::vector<double>(ones.begin(), ones.begin()+gx), true);
        moduliY.upload(std::vector<double>(ones.begin(), ones.begin()+gy), true);
        moduliZ.upload(std::vector<double>(ones.begin(), ones.begin()+gz), true);
        VarnArray atomGridIndex(cc, numAtoms, 8, "pmeAtomGridIndex");
        // Not filled here, since the charges travel in posq; it is bound to supply the kernels'
        // charge argument.
        VarnArray charges(cc, padded, realSize, "charges");
        VarnArray forces(cc, 3*padded, 8, "forces");
        VarnSort sort(cc, new VarnCalcNonbondedForceKernel::SortTrait(), numAtoms, true);
        VarnFFT3D fft(cc, gx, gy, gz, true);
        cl::Kernel gridIndex(program, "findAtomGridIndex"), spread(program, "gridSpreadCharge"), finish(program, "finishSpreadCharge"),
                convolution(program, "reciprocalConvolution"), interpolate(program, "gridInterpolateForce");
        // The general reciprocal-vector formula for a cube: box*box/volume is 1/box, and the
        // off-diagonal terms vanish.
        const double s = 1.0/(water.box*water.box*water.box);
        const double recip[3][3] = {{water.box*water.box*s, 0, 0}, {0, water.box*water.box*s, 0}, {0, 0, water.box*water.box*s}};
        gridIndex.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        gridIndex.setArg<cl::Buffer>(1, atomGridIndex.getDeviceBuffer());
        setPeriodicBoxArgs(cc, gridIndex, 2);
        spread.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        spread.setArg<cl::Buffer>(1, grid2.getDeviceBuffer());
        setPeriodicBoxArgs(cc, spread, 2);
        spread.setArg<cl::Buffer>(10, atomGridIndex.getDeviceBuffer());
        spread.setArg<cl::Buffer>(11, charges.getDeviceBuffer());
        // The two grids alternate: spreading fills grid2, the conversion writes grid1, the forward
        // transform goes back to grid2 where the convolution works, and the backward transform
        // returns to grid1, which the interpolation reads.
        finish.setArg<cl::Buffer>(0, grid2.getDeviceBuffer());
        finish.setArg<cl::Buffer>(1, grid1.getDeviceBuffer());
        convolution.setArg<cl::Buffer>(0, grid2.getDeviceBuffer());
        convolution.setArg<cl::Buffer>(1, moduliX.getDeviceBuffer());
        convolution.setArg<cl::Buffer>(2, moduliY.getDeviceBuffer());
        convolution.setArg<cl::Buffer>(3, moduliZ.getDeviceBuffer());
        interpolate.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        interpolate.setArg<cl::Buffer>(1, forces.getDeviceBuffer());
        interpolate.setArg<cl::Buffer>(2, grid1.getDeviceBuffer());
        setPeriodicBoxArgs(cc, interpolate, 3);
        interpolate.setArg<cl::Buffer>(11, atomGridIndex.getDeviceBuffer());
        interpolate.setArg<cl::Buffer>(12, charges.getDeviceBuffer());
        // The reciprocal vectors follow the periodic box arguments: those start at 2 for gridIndex
        // and spread, leaving 7 to 9 here, and at 3 for interpolate, leaving 8 to 10. The
        // convolution takes no box arguments, so its vectors start at 4.
        for (int i = 0; i < 3; i++) {
            setReal4(cc, gridIndex, 7+i, recip[i][0], recip[i][1], recip[i][2]);
            setReal4(cc, spread, 7+i, recip[i][0], recip[i][1], recip[i][2]);
            setReal4(cc, convolution, 4+i, recip[i][0], recip[i][1], recip[i][2]);
            setReal4(cc, interpolate, 8+i, recip[i][0], recip[i][1], recip[i][2]);
        }
        const int gridPoints = gx*gy*gz;
        // On a CPU, a count of contiguous runs, two per compute unit (16 units give 32), each
        // launched as a work group of one; elsewhere one work item per atom.
        const int interpolateUnits = (isCpu ? 2*(int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>() : numAtoms);
        cl::CommandQueue& queue = cc.getQueue();
        const double spreading = milliseconds(repeats, [&] {
            // The slab form (CPU devices) clears its own planes.
            if (!isCpu)
                cc.clearBuffer(grid2);
            if (!isCpu) {
                // The sort orders the entries this kernel has just written, and the spreading then
                // reads them, so the three must stay in this order.
                cc.executeKernel(gridIndex, numAtoms);
                sort.sort(atomGridIndex);
            }
            if (isCpu)
                cc.executeKernel(spread, slabs, 1);
            else
                cc.executeKernel(spread, numAtoms);
            // The CPU forms of the conversion and the convolution take
            // contiguous runs, launched as the interpolation.
            if (isCpu)
                cc.executeKernel(finish, interpolateUnits, 1);
            else
                cc.executeKernel(finish, gridPoints);
            // Launching a kernel only queues it; without the wait the clock would mostly measure
            // the queuing.
            queue.finish();
        });
        // Times the pair of transforms together, forward into grid2 and backward into grid1, as
        // one force evaluation needs both.
        const double transforms = milliseconds(repeats, [&] {
            fft.execFFT(grid1, grid2, true);
            fft.execFFT(grid2, grid1, false);
            queue.finish();
        });
        const double convolve = milliseconds(repeats, [&] {
            if (isCpu)
                cc.executeKernel(convolution, interpolateUnits, 1);
            else
                cc.executeKernel(convolution, gridPoints);
            queue.finish();
        });
        const double interpolation = milliseconds(repeats, [&] {
            cc.executeKernel(interpolate, interpolateUnits, isCpu ? 1 : -1);
            queue.finish();
        });
        char grid[32];
        std::snprintf(grid, sizeof(grid), "%dx%dx%d", gx, gy, gz);
        std::printf("%7d %6.2f %12s %7.2f %7.2f %7.2f | %9.2f %7.2f %7.2f %7.2f\n", numAtoms, water.box, grid, total, direct, reciprocal,
                spreading, transforms, convolve, interpolation);
        // Shows each row as soon as its box is done, even when the output goes to a file or pipe.
        std::fflush(stdout);
    }
    return 0;
}
