// Speed of the HIPPO nonbonded force with PME (and dispersion PME) on
// periodic water boxes of about 650 to 6 000 atoms at 0.997 g/cm^3 (cutoff
// 0.7 nm, switching from 0.6 nm, Ewald error tolerance 5e-4, the default
// three extrapolation coefficients), in single precision unless a precision
// is given as the first argument. Not a test.
//
// For each box it prints the wall time of one evaluation of the forces (the
// fastest of five batches of five), then the device time of the
// launches of one evaluation (queue profiling, averaged over five),
// grouped by what they compute:
//   mpole recip  reciprocal space of the permanent multipoles and the
//                reciprocal forces of the induced dipoles (spreading, FFTs,
//                convolution, potentials, forces, self terms)
//   disp recip   the dispersion PME (grid index, sort, spreading, FFTs,
//                convolution, energy, interpolated forces)
//   perm field   real-space permanent field (tiles and exceptions)
//   order k      the field of the induced dipoles of extrapolation order k:
//                real space + reciprocal space (the last one is the field of
//                the final dipoles)
//   pair kernel  the engine's pair kernel (all five pair terms, torques, the
//                extrapolation correction)
//   other        frames, induced-dipole records, torque mapping, exceptions,
//                neighbour list, clearing and reductions

#include "AmoebaWaterSupport.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

std::vector<double> traceless(double xx, double xy, double xz, double yy, double yz) {
    return {xx, xy, xz, xy, yy, yz, xz, yz, -(xx+yy)};
}

/** HIPPO-like waters on the AMOEBA benchmarks' lattice, filling a periodic cube. */
struct WaterBox {
    System system;
    HippoNonbondedForce* force;
    std::vector<Vec3> positions;
    double edge;

    WaterBox(int numWaters, double cutoff) {
        edge = std::cbrt(numWaters*0.0299);
        const int perSide = (int) std::ceil(std::cbrt((double) numWaters));
        {
            // The lattice and orientations of the AMOEBA water benchmarks.
            System scratch;
            AmoebaMultipoleForce amoeba;
            AmoebaBench::addWaters(scratch, amoeba, positions, numWaters, edge/perSide);
        }
        force = new HippoNonbondedForce();
        for (int w = 0; w < numWaters; w++) {
            const int o = 3*w;
            system.addParticle(15.999);
            system.addParticle(1.008);
            system.addParticle(1.008);
            force->addParticle(-0.38, {0, 0, 0.0065}, traceless(0.0003, 0, 0, -0.0001, 0), 6, 48, 1500, 33, 0.045,
                               2.6, 6, 45, 0.0009, HippoNonbondedForce::Bisector, o+1, o+2, -1);
            for (int h = 1; h <= 2; h++)
                force->addParticle(0.19, {-0.0006, 0, -0.0015}, traceless(0.00005, 0, -0.00003, 0.00002, 0), 1, 34,
                                   300, 38, 0.012, 0.9, 0.6, 40, 0.0003, HippoNonbondedForce::ZThenX, o, o+3-h, -1);
            // Intramolecular pairs: only the induced dipoles see each other, scaled.
            force->addException(o, o+1, 0, 0, 0.2, 0, 0, 0);
            force->addException(o, o+2, 0, 0, 0.2, 0, 0, 0);
            force->addException(o+1, o+2, 0, 0, 0.2, 0, 0, 0);
        }
        system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
        force->setNonbondedMethod(HippoNonbondedForce::PME);
        force->setCutoffDistance(cutoff);
        force->setSwitchingDistance(cutoff-0.1);
        force->setEwaldErrorTolerance(5e-4);
        system.addForce(force);
    }
};

VarnContext& deviceContext(Context& context) {
    auto* data = static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData());
    return *data->contexts.at(0);
}

/** Groups the launches of evaluations by the part of the HIPPO evaluation they belong to. */
class Classifier {
public:
    /** The part of a launch; names used by several parts go to the part of the last unambiguous launch. */
    std::string part(const std::string& name) {
        static const std::set<std::string> multipoleRecip = {"transformMultipolesToFractionalCoordinates",
                "gridSpreadFixedMultipoles", "computeFixedPotentialFromGrid", "transformPotentialToCartesianCoordinates",
                "computeFixedMultipoleForceAndEnergy", "computeInducedDipoleForceAndEnergy",
                "calculateSelfEnergyAndTorque"};
        static const std::set<std::string> dispersionRecip = {"findAtomGridIndex", "gridSpreadCharge",
                "gridEvaluateEnergy", "gridInterpolateForce"};
        static const std::set<std::string> inducedRecip = {"gridSpreadInducedDipoles",
                "computeInducedPotentialFromGrid", "recordInducedFieldDipoles"};
        static const std::set<std::string> perAtom = {"computeLabFrameMoments", "recordInducedDipoles",
                "initExtrapolatedDipoles", "iterateExtrapolatedDipoles", "computeExtrapolatedDipoles",
                "computePolarizationEnergy", "mapTorqueToForce", "computeNonbondedExceptions"};
        if (name == "computeLabFrameMoments")
            fields = 0;
        if (name == "computeField")
            fields++;
        if (multipoleRecip.count(name))
            region = "mpole recip";
        else if (dispersionRecip.count(name))
            region = "disp recip";
        else if (inducedRecip.count(name) || name == "computeField" || name == "computeFieldExceptions")
            region = (fields <= 1 ? "perm field" : "order "+std::to_string(fields-1));
        else if (name == "computeNonbonded")
            region = "pair kernel";
        else if (perAtom.count(name))
            region = "other";
        else if (name.rfind("fft", 0) != 0 && name != "reciprocalConvolution" && name != "finishSpreadCharge"
                 && shared.count(name) == 0)
            region = "other";
        return region;
    }

private:
    /** Sorting and clearing kernels, used by the dispersion grid index, the fields and the neighbour list. */
    const std::set<std::string> shared = {"sortShortList", "sortShortList2", "computeRange",
            "assignElementsToBuckets", "assignElementsToBuckets2", "computeBucketPositions", "copyDataToBuckets",
            "sortBuckets", "clearBuffer"};
    std::string region = "other";
    int fields = 0;
};

struct Result {
    double wall = -1;
    int grid = 0, dispersionGrid = 0;
    std::map<std::string, double> parts;
};

Result timeBox(int numWaters, double cutoff, const std::string& precision) {
    WaterBox box(numWaters, cutoff);
    VerletIntegrator integrator(0.001);
    Context context(box.system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(box.positions);
    Result result;
    double alpha;
    int ny, nz;
    box.force->getPMEParametersInContext(context, alpha, result.grid, ny, nz);
    box.force->getDPMEParametersInContext(context, alpha, result.dispersionGrid, ny, nz);
    context.getForces();
    const int batches = 5, repeats = 5;
    int moves = 0;
    auto move = [&]() {
        // A fresh position each time, so every evaluation is complete.
        std::vector<Vec3> moved = box.positions;
        moved[0][0] += 1e-6*(++moves);
        context.setPositions(moved);
    };
    for (int batch = 0; batch < batches; batch++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; i++) {
            move();
            context.getForces();
        }
        auto end = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(end-start).count()/repeats;
        if (result.wall < 0 || ms < result.wall)
            result.wall = ms;
    }
    // Profiled evaluations: the device time of each launch, by part.
    VarnContext& cc = deviceContext(context);
    cl::CommandQueue queue(cc.getContext(), cc.getDevice(), CL_QUEUE_PROFILING_ENABLE);
    std::vector<VarnContext::LaunchRecord> log;
    cc.getQueue().finish();
    cc.setQueue(queue);
    cc.setLaunchLog(&log);
    const int profiled = 5;
    for (int i = 0; i < profiled; i++) {
        move();
        context.getForces();
    }
    queue.finish();
    cc.setLaunchLog(nullptr);
    cc.restoreDefaultQueue();
    Classifier classifier;
    for (const VarnContext::LaunchRecord& record : log) {
        const double ms = 1e-6*(double) (record.end.getProfilingInfo<CL_PROFILING_COMMAND_END>()
                                         -record.start.getProfilingInfo<CL_PROFILING_COMMAND_START>());
        result.parts[classifier.part(record.name)] += ms/profiled;
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    std::printf("HIPPO with PME, %s precision: wall milliseconds per evaluation, then device milliseconds by part\n",
                precision.c_str());
    const char* columns[] = {"mpole recip", "disp recip", "perm field", "order 1", "order 2", "order 3", "pair kernel",
                             "other"};
    std::printf("%6s %5s %5s %8s", "atoms", "grid", "dgrid", "wall");
    for (const char* c : columns)
        std::printf(" %11s", c);
    std::printf("\n");
    for (int waters : {216, 512, 1000, 2000}) {
        try {
            const Result r = timeBox(waters, 0.7, precision);
            std::printf("%6d %5d %5d %8.2f", 3*waters, r.grid, r.dispersionGrid, r.wall);
            for (const char* c : columns) {
                auto found = r.parts.find(c);
                std::printf(" %11.2f", found == r.parts.end() ? 0.0 : found->second);
            }
            std::printf("\n");
        }
        catch (const RaduVOException& e) {
            std::printf("%6d failed: %s\n", 3*waters, e.what());
        }
    }
    return 0;
}
