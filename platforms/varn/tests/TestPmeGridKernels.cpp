// The PME grid kernels of the standard nonbonded force, run directly on a
// device context: charge spreading in its atomic form and in the x-slab form
// of CPU devices (several slab counts, stencils that wrap around every
// edge, zero charges, atoms outside the box), and force interpolation in its
// strided form over the sorted grid-index list and in the CPU form over
// contiguous runs of atoms in their own order, on the usual grid and on one
// whose z size is below the vector rows of the CPU forms; the slab form's
// conversion to reals also in contiguous runs. Both are checked against a
// double-precision reference spreading and interpolation written here, and
// the spreading forms against each other: they must give bit-identical
// grids. The slab form also spreads without fixed point, straight into the
// real grid (as CPU devices run it): that grid must not depend on the slab
// count, as each point is summed in atom order. (The CPU interpolation sums in another order, so its forces agree
// with the strided form's to rounding only.)

#include "VarnCalcNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "VarnKernelSources.h"
#include "VarnSort.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const int Order = 5;
const int GX = 20, GY = 18;
// GZ not a multiple of 5: the blocked layout is padded. 16 by default; a
// test may shorten it (GridZ) below the eight points from which the CPU
// forms take a stencil row as a vector, within the arrays set up for 16.
int GZ = 16;

// Sets GZ for the life of the object.
class GridZ {
public:
    explicit GridZ(int size) : saved(GZ) {
        GZ = size;
    }
    ~GridZ() {
        GZ = saved;
    }
private:
    int saved;
};

// Cardinal B-spline of order n, M_n(x), non-zero on (0, n).
double bspline(int n, double x) {
    if (x <= 0 || x >= n)
        return 0;
    if (n == 2)
        return 1-std::fabs(x-1);
    return (x*bspline(n-1, x)+(n-x)*bspline(n-1, x-1))/(n-1);
}

// Derivative of M_n: M_n'(x) = M_{n-1}(x) - M_{n-1}(x-1).
double bsplineDerivative(int n, double x) {
    return bspline(n-1, x)-bspline(n-1, x-1);
}

// A triclinic box in reduced form (a along x, b in the xy plane).
const double BoxA[3] = {2.1, 0, 0}, BoxB[3] = {0.3, 1.9, 0}, BoxC[3] = {-0.4, 0.5, 1.7};

// Rows of the reciprocal box: recip[i][k] is component i of the fractional
// coordinate per Cartesian component k (lower-triangular form of the kernels).
void reciprocalBox(double recip[3][3]) {
    const double a = BoxA[0], bx = BoxB[0], by = BoxB[1], cx = BoxC[0], cy = BoxC[1], cz = BoxC[2];
    const double s = 1.0/(a*by*cz);
    const double r[3][3] = {{by*cz*s, 0, 0}, {-bx*cz*s, a*cz*s, 0}, {(bx*cy-by*cx)*s, -a*cy*s, a*by*s}};
    std::memcpy(recip, r, sizeof(r));
}

// Scaled grid coordinates of a position (in [0, G)) along the three axes.
void gridCoordinates(const double pos[3], double t[3]) {
    double recip[3][3];
    reciprocalBox(recip);
    const double frac[3] = {pos[0]*recip[0][0]+pos[1]*recip[1][0]+pos[2]*recip[2][0],
                            pos[1]*recip[1][1]+pos[2]*recip[2][1], pos[2]*recip[2][2]};
    const int sizes[3] = {GX, GY, GZ};
    for (int d = 0; d < 3; d++)
        t[d] = (frac[d]-std::floor(frac[d]))*sizes[d];
}

// Plain-layout index of stencil point (i, j, k) of an atom at grid point base.
int index(const int base[3], int i, int j, int k) {
    return (((base[0]+i)%GX)*GY+(base[1]+j)%GY)*GZ+(base[2]+k)%GZ;
}

struct Atom {
    double pos[3];
    double charge;
};

// Atoms spread over the box, plus crowds whose stencils wrap around each
// face, a few uncharged atoms and a few placed one box vector outside.
std::vector<Atom> makeAtoms() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Atom> atoms;
    auto place = [&](double f0, double f1, double f2, double charge) {
        Atom atom;
        for (int k = 0; k < 3; k++)
            atom.pos[k] = f0*BoxA[k]+f1*BoxB[k]+f2*BoxC[k];
        atom.charge = charge;
        atoms.push_back(atom);
    };
    for (int i = 0; i < 300; i++)
        place(unit(random), unit(random), unit(random), unit(random)-0.5);
    for (int i = 0; i < 40; i++)
        place(0.97+0.029*unit(random), unit(random), unit(random), 1+unit(random));
    for (int i = 0; i < 20; i++)
        place(0.02*unit(random), 0.98+0.019*unit(random), 0.98+0.019*unit(random), -1-unit(random));
    for (int i = 0; i < 10; i++)
        place(unit(random), unit(random), unit(random), 0.0);
    for (int i = 0; i < 10; i++)
        place(unit(random)+(i%2 == 0 ? 1 : -1), unit(random)-1, unit(random)+1, 0.7);
    return atoms;
}

// Second derivative of M_n.
double bsplineSecondDerivative(int n, double x) {
    return bspline(n-2, x)-2*bspline(n-2, x-1)+bspline(n-2, x-2);
}

// Reference charge grid in the plain layout; at each point the sum of the
// absolute terms (the scale of their rounding), the sum of the terms'
// absolute derivatives by the grid coordinates times the grid size (the
// scale of the error from rounding the coordinates, which is about eps
// times the grid size) and the number of terms.
void referenceGrid(const std::vector<Atom>& atoms, std::vector<double>& grid, std::vector<double>& magnitude,
        std::vector<double>& slope, std::vector<int>& terms) {
    grid.assign(GX*GY*GZ, 0.0);
    magnitude.assign(GX*GY*GZ, 0.0);
    slope.assign(GX*GY*GZ, 0.0);
    terms.assign(GX*GY*GZ, 0);
    for (const Atom& atom : atoms) {
        double t[3];
        gridCoordinates(atom.pos, t);
        const int base[3] = {(int) std::floor(t[0]), (int) std::floor(t[1]), (int) std::floor(t[2])};
        for (int i = 0; i < Order; i++)
            for (int j = 0; j < Order; j++)
                for (int k = 0; k < Order; k++) {
                    // Grid point base+i lies at distance t-(base+i) below the atom; its weight is M_5 of that plus 4.
                    const double u[3] = {t[0]-base[0]-i+Order-1, t[1]-base[1]-j+Order-1, t[2]-base[2]-k+Order-1};
                    const double w = bspline(Order, u[0])*bspline(Order, u[1])*bspline(Order, u[2]);
                    slope[index(base, i, j, k)] += std::fabs(atom.charge)*(
                            std::fabs(bsplineDerivative(Order, u[0])*bspline(Order, u[1])*bspline(Order, u[2]))*GX+
                            std::fabs(bspline(Order, u[0])*bsplineDerivative(Order, u[1])*bspline(Order, u[2]))*GY+
                            std::fabs(bspline(Order, u[0])*bspline(Order, u[1])*bsplineDerivative(Order, u[2]))*GZ);
                    grid[index(base, i, j, k)] += atom.charge*w;
                    magnitude[index(base, i, j, k)] += std::fabs(atom.charge*w);
                    terms[index(base, i, j, k)]++;
                }
    }
}

// Reference force on an atom from a grid of potential values in the plain
// layout: minus the charge times the gradient of the interpolated value; the
// same sum over absolute terms (the scale of its rounding error) and over
// the absolute derivatives of the terms by the grid coordinates times the
// grid size (the scale of the error from rounding the coordinates).
void referenceForce(const Atom& atom, const std::vector<double>& grid, double force[3], double magnitude[3], double slope[3]) {
    double t[3];
    gridCoordinates(atom.pos, t);
    const int base[3] = {(int) std::floor(t[0]), (int) std::floor(t[1]), (int) std::floor(t[2])};
    double gradient[3] = {0, 0, 0}, absolute[3] = {0, 0, 0}, sensitivity[3] = {0, 0, 0};   // with respect to t
    for (int i = 0; i < Order; i++)
        for (int j = 0; j < Order; j++)
            for (int k = 0; k < Order; k++) {
                const double u[3] = {t[0]-base[0]-i+Order-1, t[1]-base[1]-j+Order-1, t[2]-base[2]-k+Order-1};
                const double value = grid[index(base, i, j, k)];
                double m[3], dm[3], ddm[3];
                for (int d = 0; d < 3; d++) {
                    m[d] = std::fabs(bspline(Order, u[d]));
                    dm[d] = std::fabs(bsplineDerivative(Order, u[d]));
                    ddm[d] = std::fabs(bsplineSecondDerivative(Order, u[d]));
                }
                const double v = std::fabs(value);
                sensitivity[0] += v*(ddm[0]*m[1]*m[2]*GX+dm[0]*dm[1]*m[2]*GY+dm[0]*m[1]*dm[2]*GZ);
                sensitivity[1] += v*(dm[0]*dm[1]*m[2]*GX+m[0]*ddm[1]*m[2]*GY+m[0]*dm[1]*dm[2]*GZ);
                sensitivity[2] += v*(dm[0]*m[1]*dm[2]*GX+m[0]*dm[1]*dm[2]*GY+m[0]*m[1]*ddm[2]*GZ);
                const double terms[3] = {bsplineDerivative(Order, u[0])*bspline(Order, u[1])*bspline(Order, u[2])*value,
                                         bspline(Order, u[0])*bsplineDerivative(Order, u[1])*bspline(Order, u[2])*value,
                                         bspline(Order, u[0])*bspline(Order, u[1])*bsplineDerivative(Order, u[2])*value};
                for (int d = 0; d < 3; d++) {
                    gradient[d] += terms[d];
                    absolute[d] += std::fabs(terms[d]);
                }
            }
    double recip[3][3];
    reciprocalBox(recip);
    const int sizes[3] = {GX, GY, GZ};
    for (int k = 0; k < 3; k++) {
        force[k] = magnitude[k] = slope[k] = 0;
        for (int d = 0; d < 3; d++) {
            force[k] -= atom.charge*gradient[d]*sizes[d]*recip[k][d];
            magnitude[k] += std::fabs(atom.charge*sizes[d]*recip[k][d])*absolute[d];
            slope[k] += std::fabs(atom.charge*sizes[d]*recip[k][d])*sensitivity[d];
        }
    }
}

class PmeGridKernelsTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        atoms = makeAtoms();
        // The references see the positions and charges as the device holds them.
        if (GetParam() != "double")
            for (Atom& atom : atoms) {
                for (double& x : atom.pos)
                    x = (float) x;
                atom.charge = (float) atom.charge;
            }
        for (size_t i = 0; i < atoms.size(); i++)
            system.addParticle(1.0);
        system.setDefaultPeriodicBoxVectors(Vec3(BoxA[0], BoxA[1], BoxA[2]), Vec3(BoxB[0], BoxB[1], BoxB[2]),
                Vec3(BoxC[0], BoxC[1], BoxC[2]));
        data.reset(new VarnPlatform::PlatformData(system, "", "", GetParam(), "false", "false", 1, nullptr));
        VarnContext& cc = context();
        useDouble = cc.getUseDoublePrecision();
        const int realSize = (useDouble ? 8 : 4);
        const int padded = cc.getPaddedNumAtoms();
        std::vector<mm_double4> posqDouble(padded, mm_double4(0, 0, 0, 0));
        std::vector<mm_float4> posqFloat(padded, mm_float4(0, 0, 0, 0));
        std::vector<double> charges(padded, 0.0);
        for (size_t i = 0; i < atoms.size(); i++) {
            const Atom& a = atoms[i];
            posqDouble[i] = mm_double4(a.pos[0], a.pos[1], a.pos[2], a.charge);
            posqFloat[i] = mm_float4((float) a.pos[0], (float) a.pos[1], (float) a.pos[2], (float) a.charge);
            charges[i] = a.charge;
        }
        if (useDouble)
            cc.getPosq().upload(posqDouble);
        else
            cc.getPosq().upload(posqFloat);
        chargeArray.reset(new VarnArray(cc, padded, realSize, "charges"));
        chargeArray->upload(charges, true);
        // The blocked layout pads z to a multiple of 5.
        const int elements = GX*GY*Order*((GZ+Order-1)/Order);
        fixedGrid.reset(new VarnArray(cc, elements, 8, "pmeGrid2"));
        realGrid.reset(new VarnArray(cc, elements, realSize, "pmeGrid1"));
        atomGridIndex.reset(new VarnArray(cc, (int) atoms.size(), 8, "pmeAtomGridIndex"));
        forces.reset(new VarnArray(cc, 3*padded, 8, "forces"));
        sort.reset(new VarnSort(cc, new VarnCalcNonbondedForceKernel::SortTrait(), (int) atoms.size(), true));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    double epsilon() const {
        return (useDouble ? DBL_EPSILON : FLT_EPSILON);
    }
    // The PME program with the given number of x slabs (0: the atomic form),
    // spreading in fixed point or in reals.
    cl::Program program(int slabs, bool fixedPoint = true) {
        VarnContext& cc = context();
        return cc.createProgram(cc.replaceStrings(VarnKernelSources::pme, {{"CHARGE", "charges[atom]"}}), programDefines(slabs, fixedPoint));
    }
    std::map<std::string, std::string> programDefines(int slabs, bool fixedPoint) {
        VarnContext& cc = context();
        std::map<std::string, std::string> defines = {{"PME_ORDER", "5"}, {"NUM_ATOMS", cc.intToString((int) atoms.size())},
                {"PADDED_NUM_ATOMS", cc.intToString(cc.getPaddedNumAtoms())}, {"RECIP_EXP_FACTOR", "1"},
                {"GRID_SIZE_X", cc.intToString(GX)}, {"GRID_SIZE_Y", cc.intToString(GY)}, {"GRID_SIZE_Z", cc.intToString(GZ)},
                {"EPSILON_FACTOR", "1"}, {"M_PI", cc.doubleToString(M_PI)}};
        if (fixedPoint)
            defines["USE_FIXED_POINT_CHARGE_SPREADING"] = "1";
        if (slabs > 0)
            defines["PME_SPREAD_SLABS"] = cc.intToString(slabs);
        return defines;
    }
    void setRecip(cl::Kernel& kernel, int index) {
        double recip[3][3];
        reciprocalBox(recip);
        for (int i = 0; i < 3; i++) {
            if (useDouble)
                kernel.setArg<mm_double4>(index+i, mm_double4(recip[i][0], recip[i][1], recip[i][2], 0));
            else
                kernel.setArg<mm_float4>(index+i, mm_float4((float) recip[i][0], (float) recip[i][1], (float) recip[i][2], 0));
        }
    }
    // The program's spreading kernel with its arguments, writing into grid.
    cl::Kernel spreadingKernel(cl::Program& p, VarnArray& grid, const char* name = "gridSpreadCharge") {
        VarnContext& cc = context();
        cl::Kernel kernel(p, name);
        kernel.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(1, grid.getDeviceBuffer());
        setPeriodicBoxArgs(cc, kernel, 2);
        setRecip(kernel, 7);
        kernel.setArg<cl::Buffer>(10, atomGridIndex->getDeviceBuffer());
        kernel.setArg<cl::Buffer>(11, chargeArray->getDeviceBuffer());
        return kernel;
    }
    // Grid index, sort, spreading and conversion; returns the real grid (plain layout).
    std::vector<double> spread(int slabs) {
        VarnContext& cc = context();
        cl::Program p = program(slabs);
        cl::Kernel gridIndex(p, "findAtomGridIndex"), finish(p, "finishSpreadCharge");
        cl::Kernel spreadKernel = spreadingKernel(p, *fixedGrid);
        gridIndex.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        gridIndex.setArg<cl::Buffer>(1, atomGridIndex->getDeviceBuffer());
        setPeriodicBoxArgs(cc, gridIndex, 2);
        setRecip(gridIndex, 7);
        finish.setArg<cl::Buffer>(0, fixedGrid->getDeviceBuffer());
        finish.setArg<cl::Buffer>(1, realGrid->getDeviceBuffer());
        if (slabs > 0) {
            // The slab form starts its planes from zero itself: it gets a
            // grid full of other values.
            std::vector<long long> junk(fixedGrid->getSize());
            for (size_t i = 0; i < junk.size(); i++)
                junk[i] = 0x123456789LL*(long long) (i+1);
            fixedGrid->upload(junk);
        }
        else
            cc.clearBuffer(*fixedGrid);
        cc.clearBuffer(*realGrid);
        prepareIndex(gridIndex, slabs);
        if (slabs > 0)
            cc.executeKernel(spreadKernel, slabs, 1);
        else
            cc.executeKernel(spreadKernel, (int) atoms.size());
        cc.executeKernel(finish, GX*GY*GZ);
        const std::vector<double> result = download(*realGrid, GX*GY*GZ);
        if (slabs > 0) {
            // CPU devices launch the conversion of the slab form with a few
            // work items, each converting one contiguous run (eight points
            // at a time and the rest one by one): as the force does, and
            // with 7, whose runs do not end on a multiple of eight.
            const int units = 2*(int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
            for (int items : {units, 7}) {
                cc.clearBuffer(*realGrid);
                cc.executeKernel(finish, items, 1);
                EXPECT_EQ(result, download(*realGrid, GX*GY*GZ)) << "conversion in " << items << " runs";
            }
        }
        return result;
    }
    // The slab form spreading reals straight into the real grid (plain
    // layout), with no conversion launch; returns that grid.
    std::vector<double> spreadReal(int slabs) {
        VarnContext& cc = context();
        cl::Program p = program(slabs, false);
        cl::Kernel spreadKernel = spreadingKernel(p, *realGrid);
        // It starts its planes from zero itself: it gets a grid full of other values.
        std::vector<double> junk(realGrid->getSize());
        for (size_t i = 0; i < junk.size(); i++)
            junk[i] = 1000.0+(double) i;
        if (useDouble)
            realGrid->upload(junk);
        else
            realGrid->upload(junk, true);
        cc.clearBuffer(*atomGridIndex);
        cc.executeKernel(spreadKernel, slabs, 1);
        return download(*realGrid, GX*GY*GZ);
    }
    // The grid of values uploaded, and the arguments 0-12 of an
    // interpolation kernel set to interpolate from it into `forces`.
    void setInterpolationArgs(cl::Kernel& kernel, const std::vector<double>& grid) {
        VarnContext& cc = context();
        std::vector<double> values(grid);
        values.resize(realGrid->getSize(), 0.0);
        if (useDouble)
            realGrid->upload(values);
        else
            realGrid->upload(values, true);
        kernel.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(1, forces->getDeviceBuffer());
        kernel.setArg<cl::Buffer>(2, realGrid->getDeviceBuffer());
        setPeriodicBoxArgs(cc, kernel, 3);
        setRecip(kernel, 8);
        kernel.setArg<cl::Buffer>(11, atomGridIndex->getDeviceBuffer());
        kernel.setArg<cl::Buffer>(12, chargeArray->getDeviceBuffer());
    }
    // Forces (x, y, z of every atom) interpolated from a grid of values, by
    // the program with the given slab define, launched as on CPU devices.
    std::vector<double> interpolate(int slabs, const std::vector<double>& grid) {
        VarnContext& cc = context();
        cl::Program p = program(slabs);
        cl::Kernel gridIndex(p, "findAtomGridIndex"), kernel(p, "gridInterpolateForce");
        gridIndex.setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
        gridIndex.setArg<cl::Buffer>(1, atomGridIndex->getDeviceBuffer());
        setPeriodicBoxArgs(cc, gridIndex, 2);
        setRecip(gridIndex, 7);
        setInterpolationArgs(kernel, grid);
        cc.clearBuffer(*forces);
        prepareIndex(gridIndex, slabs);
        const int units = 2*(int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
        cc.executeKernel(kernel, units, 1);
        std::vector<long long> fixed;
        forces->download(fixed);
        const int padded = cc.getPaddedNumAtoms();
        std::vector<double> result(3*atoms.size());
        for (size_t i = 0; i < atoms.size(); i++)
            for (int k = 0; k < 3; k++)
                result[3*i+k] = fixed[k*padded+i]/4294967296.0;
        return result;
    }
    // The sorted grid-index list for the forms that read it; the slab forms
    // take the atoms in their own order, so they get a list of zeros, which
    // would put every term on atom 0 if they read it.
    void prepareIndex(cl::Kernel& gridIndex, int slabs) {
        VarnContext& cc = context();
        if (slabs > 0)
            cc.clearBuffer(*atomGridIndex);
        else {
            cc.executeKernel(gridIndex, (int) atoms.size());
            sort->sort(*atomGridIndex);
        }
    }
    std::vector<double> download(VarnArray& array, int count) {
        std::vector<double> result(count);
        if (useDouble) {
            std::vector<double> values;
            array.download(values);
            std::copy(values.begin(), values.begin()+count, result.begin());
        }
        else {
            std::vector<float> values;
            array.download(values);
            std::copy(values.begin(), values.begin()+count, result.begin());
        }
        return result;
    }
    // The checks of the tests, against the references, at the present GZ.
    void checkSpreading();
    void checkInterpolation();
    void checkInterpolationIntoCopies();
    System system;
    std::vector<Atom> atoms;
    std::unique_ptr<VarnPlatform::PlatformData> data;
    std::unique_ptr<VarnArray> chargeArray, fixedGrid, realGrid, atomGridIndex, forces;
    std::unique_ptr<VarnSort> sort;
    bool useDouble = false;
};

void PmeGridKernelsTest::checkSpreading() {
    std::vector<double> expected, magnitude, slope;
    std::vector<int> terms;
    referenceGrid(atoms, expected, magnitude, slope, terms);
    const std::vector<double> atomic = spread(0);
    // Budget: the B-spline weights and their product carry a few roundings
    // each (16 eps of every term); the fractional coordinates, sums of three
    // products, are off by about 2 eps, i.e. 2 eps times the grid size in
    // grid units (4 eps of the slope); each term is truncated to 2^-32 on
    // its way into fixed point.
    for (int i = 0; i < GX*GY*GZ; i++)
        ASSERT_NEAR(expected[i], atomic[i], epsilon()*(16*magnitude[i]+4*slope[i])+terms[i]*std::ldexp(1.0, -32)) << "grid point " << i;
    // One slab; three (the first slab's stencils wrap around x = 0 as a
    // second run); seven uneven ones; one plane each.
    for (int slabs : {1, 3, 7, GX}) {
        const std::vector<double> grid = spread(slabs);
        for (int i = 0; i < GX*GY*GZ; i++)
            ASSERT_EQ(atomic[i], grid[i]) << slabs << " slabs, grid point " << i;
    }
    // In reals: the same budget for the terms, but no truncation; instead
    // each of a point's sequential adds rounds a running sum no larger than
    // the sum of absolute terms, by at most eps/2 of it (the budget takes
    // eps per term).
    const std::vector<double> real = spreadReal(1);
    for (int i = 0; i < GX*GY*GZ; i++)
        ASSERT_NEAR(expected[i], real[i], epsilon()*((16+terms[i])*magnitude[i]+4*slope[i])) << "real grid point " << i;
    for (int slabs : {3, 7, GX}) {
        const std::vector<double> grid = spreadReal(slabs);
        for (int i = 0; i < GX*GY*GZ; i++)
            ASSERT_EQ(real[i], grid[i]) << slabs << " slabs, real grid point " << i;
    }
}

void PmeGridKernelsTest::checkInterpolation() {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> grid(GX*GY*GZ);
    for (double& value : grid)
        value = unit(random);
    // Values as the device holds them, so that the reference sees the same grid.
    if (!useDouble)
        for (double& value : grid)
            value = (float) value;
    const std::vector<double> strided = interpolate(0, grid);
    const std::vector<double> contiguous = interpolate(7, grid);
    for (size_t i = 0; i < atoms.size(); i++) {
        double force[3], magnitude[3], slope[3];
        referenceForce(atoms[i], grid, force, magnitude, slope);
        // Budget: each of the 125 terms carries a few roundings of its
        // weights and products, and the running sums one per term: 32 eps of
        // the sum of absolute terms; the coordinates as for spreading (4 eps
        // of the slope); plus the truncation to fixed point.
        for (int k = 0; k < 3; k++) {
            const double tolerance = epsilon()*(32*magnitude[k]+4*slope[k])+std::ldexp(1.0, -31);
            EXPECT_NEAR(force[k], strided[3*i+k], tolerance) << "atom " << i << " component " << k;
            EXPECT_NEAR(force[k], contiguous[3*i+k], tolerance) << "atom " << i << " component " << k;
        }
    }
}

// The CPU interpolation with private fixed-point force copies (the context's
// pair force copies: a lock per copy, a block of 32 atoms valid in the epoch
// it carries). The forces of every atom, summed over the shared buffer and
// the copy blocks stamped with the launch's epoch, must be exactly the
// integers that the shared-buffer form adds (a work item that finds no free
// copy adds to the shared buffer), the copies must be used, and no copy may
// stay locked; with every copy locked the forces go to the shared buffer
// alone, bit for bit the same, and the copies are left alone.
void PmeGridKernelsTest::checkInterpolationIntoCopies() {
    VarnContext& cc = context();
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> grid(GX*GY*GZ);
    for (double& value : grid)
        value = unit(random);
    const std::vector<double> shared = interpolate(7, grid);

    const int copies = 3, blockSize = 32;   // fewer copies than work items
    const int padded = cc.getPaddedNumAtoms(), blocks = cc.getNumAtomBlocks();
    ASSERT_EQ(padded, blocks*blockSize);
    std::map<std::string, std::string> defines = programDefines(7, true);
    defines["PME_FORCE_COPIES"] = cc.intToString(copies);
    defines["PME_FORCE_BLOCKS"] = cc.intToString(blocks);
    defines["PME_FORCE_BLOCK_SIZE"] = cc.intToString(blockSize);
    cl::Program p = cc.createProgram(cc.replaceStrings(VarnKernelSources::pme, {{"CHARGE", "charges[atom]"}}), defines);
    cl::Kernel kernel(p, "gridInterpolateForce");
    VarnArray copyForces(cc, copies*3*padded, 8, "pairForceCopies"), locks(cc, copies, 4, "pairForceCopyLocks"),
            epochs(cc, copies*blocks, 4, "pairForceCopyEpochs");
    setInterpolationArgs(kernel, grid);
    kernel.setArg<cl::Buffer>(13, copyForces.getDeviceBuffer());
    kernel.setArg<cl::Buffer>(14, locks.getDeviceBuffer());
    kernel.setArg<cl::Buffer>(15, epochs.getDeviceBuffer());
    const unsigned int epoch = 7;
    kernel.setArg<cl_uint>(16, epoch);
    const int items = 2*(int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();

    for (bool allLocked : {false, true}) {
        // Junk in the copies under a stale epoch (the last block of copy 0
        // also under a future one), which must not reach the result.
        std::vector<long long> junk(copies*3*padded);
        for (size_t i = 0; i < junk.size(); i++)
            junk[i] = (long long) (i*2654435761ULL) << 20;
        copyForces.upload(junk);
        std::vector<unsigned int> staleEpochs(copies*blocks, epoch-1);
        staleEpochs[blocks-1] = epoch+1;
        epochs.upload(staleEpochs);
        locks.upload(std::vector<int>(copies, allLocked ? 1 : 0));
        cc.clearBuffer(*forces);
        cc.executeKernel(kernel, items, 1);

        std::vector<long long> sharedFixed, copyFixed;
        std::vector<unsigned int> epochsAfter;
        std::vector<int> locksAfter;
        forces->download(sharedFixed);
        copyForces.download(copyFixed);
        epochs.download(epochsAfter);
        locks.download(locksAfter);
        for (int c = 0; c < copies; c++)
            EXPECT_EQ(allLocked ? 1 : 0, locksAfter[c]) << "lock of copy " << c;
        if (allLocked) {
            EXPECT_EQ(staleEpochs, epochsAfter);
            EXPECT_EQ(junk, copyFixed);
        }
        if (!allLocked) {
            EXPECT_NE(epochsAfter.end(), std::find(epochsAfter.begin(), epochsAfter.end(), epoch)) << "no copy used";
        }
        for (size_t i = 0; i < atoms.size(); i++) {
            const int block = (int) i/blockSize;
            for (int k = 0; k < 3; k++) {
                unsigned long long sum = (unsigned long long) sharedFixed[k*padded+i];
                for (int c = 0; c < copies; c++)
                    if (epochsAfter[c*blocks+block] == epoch)
                        sum += (unsigned long long) copyFixed[(size_t) c*3*padded+k*padded+i];
                EXPECT_EQ(shared[3*i+k], ((long long) sum)/4294967296.0) << (allLocked ? "locked, " : "") << "atom " << i << " component " << k;
            }
        }
    }
}

TEST_P(PmeGridKernelsTest, InterpolationIntoForceCopiesMatchesSharedBufferForm) {
    checkInterpolationIntoCopies();
    // The point-by-point rows of a short z grid.
    const GridZ shortZ(6);
    checkInterpolationIntoCopies();
}

TEST_P(PmeGridKernelsTest, SlabSpreadingMatchesReferenceAndAtomicForm) {
    checkSpreading();
}

TEST_P(PmeGridKernelsTest, BothInterpolationFormsMatchReference) {
    checkInterpolation();
}

// A z grid shorter than eight points: the CPU forms take the stencil rows
// point by point there, with every z stencil wrapping or nearly so.
TEST_P(PmeGridKernelsTest, ShortZGridMatchesReference) {
    const GridZ shortZ(6);
    checkSpreading();
    checkInterpolation();
}

// Spreading fused with the forward plane passes of the FFT (CPU devices, the
// program of the fused convolution): the real grid is the slab form's, bit
// for bit, and each x plane's spectrum, transformed along z (half spectrum)
// and y, matches the double-precision 2-D DFT of the reference grid. Budget
// per plane: the spreading budget of its points (each point's error enters
// every coefficient with weight 1), plus the transform's roundings, eps
// (8 log2(GY GZ) + 16) of the sum of the plane's magnitudes.
TEST_P(PmeGridKernelsTest, SpreadingWithPlanePassesMatchesReferenceSpectrum) {
    VarnContext& cc = context();
    VarnFFT3D fft(cc, GX, GY, GZ, true);
    ASSERT_TRUE(fft.hasFusedLinesX());
    std::vector<double> expected, magnitude, slope;
    std::vector<int> terms;
    referenceGrid(atoms, expected, magnitude, slope, terms);
    const int zout = GZ/2+1;
    std::vector<double> reference(2*GX*GY*zout, 0.0), budget(GX, 0.0);
    for (int x = 0; x < GX; x++) {
        double planeMagnitude = 0;
        for (int i = x*GY*GZ; i < (x+1)*GY*GZ; i++) {
            budget[x] += epsilon()*((16+terms[i])*magnitude[i]+4*slope[i]);
            planeMagnitude += magnitude[i];
        }
        budget[x] += epsilon()*(8*std::log2((double) (GY*GZ))+16)*planeMagnitude;
        for (int ky = 0; ky < GY; ky++)
            for (int kz = 0; kz < zout; kz++) {
                double re = 0, im = 0;
                for (int y = 0; y < GY; y++)
                    for (int z = 0; z < GZ; z++) {
                        const double angle = -2*M_PI*((double) (ky*y)/GY+(double) (kz*z)/GZ);
                        const double value = expected[(x*GY+y)*GZ+z];
                        re += value*std::cos(angle);
                        im += value*std::sin(angle);
                    }
                reference[2*((x*GY+ky)*zout+kz)] = re;
                reference[2*((x*GY+ky)*zout+kz)+1] = im;
            }
    }
    VarnArray spectrum(cc, 2*GX*GY*zout, useDouble ? 8 : 4, "spectrum");
    for (int slabs : {3, 7}) {
        const std::vector<double> slabGrid = spreadReal(slabs);
        std::map<std::string, std::string> defines = programDefines(slabs, false);
        fft.addFusedLinesXDefines(defines);
        cl::Program p = cc.createProgram(cc.replaceStrings(VarnKernelSources::pme, {{"CHARGE", "charges[atom]"}})+"\n"+
                VarnKernelSources::fft3D_cpu+"\n"+VarnKernelSources::pmeConvolution_cpu, defines);
        cl::Kernel kernel = spreadingKernel(p, *realGrid, "gridSpreadChargePlanesForward");
        fft.setPlanesForwardArgs(kernel, 12, spectrum);
        std::vector<double> junk(realGrid->getSize(), 7.0);
        if (useDouble)
            realGrid->upload(junk);
        else
            realGrid->upload(junk, true);
        cc.clearBuffer(spectrum);
        cc.executeKernel(kernel, slabs, 1);
        const std::vector<double> grid = download(*realGrid, GX*GY*GZ);
        for (int i = 0; i < GX*GY*GZ; i++)
            ASSERT_EQ(slabGrid[i], grid[i]) << slabs << " slabs, grid point " << i;
        const std::vector<double> values = download(spectrum, 2*GX*GY*zout);
        for (int i = 0; i < 2*GX*GY*zout; i++)
            ASSERT_NEAR(reference[i], values[i], budget[i/(2*GY*zout)]) << slabs << " slabs, spectrum value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, PmeGridKernelsTest, testing::Values("single", "double"),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
