// Speed of generalized Kirkwood implicit solvent with the AMOEBA multipole
// force on water clusters of about 1 000 and 3 000 atoms, in single precision
// unless a precision is given as the first argument. The multipole kernel
// drives the GK kernel from its own evaluation, so the GK share is the
// difference of evaluations with and without the GK force (cavity term
// included): for direct and for mutual polarization (target epsilon 1e-5 D)
// it prints milliseconds per evaluation of forces of the multipoles alone,
// of multipoles with GK, of both with WCA dispersion, and the GK and WCA
// shares (the differences). The GK kernel's own steps are
// then timed alone: the Born radii (descreening sum and reduction) and the
// finishing step (reaction-field forces and torques, cavity term, chain
// rule, polarization energy difference); the rest of the difference is the
// reaction fields inside the multipole kernels (permanent field, and for
// mutual polarization the solvent dipoles' iterations). Not a test.

#include "AmoebaWaterCluster.h"
#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "ContextGuard.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaGeneralizedKirkwoodForceImpl.h"
#include "raduvo/internal/ContextImpl.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace RaduVO;

namespace {

const int Repeats = 5;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()-start).count();
}

/** Milliseconds per force evaluation; with GK also the kernel's Born radii and finishing step alone. */
double timeEvaluation(int numWaters, AmoebaMultipoleForce::PolarizationType type, bool withGk, bool withWca,
                      const std::string& precision, double& bornRadii, double& finishing) {
    AmoebaWaterCluster cluster(numWaters, type, withGk, withWca);
    cluster.force->setMutualInducedMaxIterations(200);
    VerletIntegrator integrator(0.001);
    Context context(cluster.system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(cluster.positions);
    context.getForces();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Repeats; i++) {
        // A fresh position each time, so every evaluation is complete.
        std::vector<Vec3> moved = cluster.positions;
        moved[0][0] += 1e-6*(i+1);
        context.setPositions(moved);
        context.getForces();
    }
    const double total = millisecondsSince(start)/Repeats;
    if (withGk && !withWca) {
        // The kernel's steps alone, after an evaluation has built them (the arrays passed to
        // computeBornRadii are bound on its first call only); a blocking download ends each timing.
        ContextImpl& impl = Platform::getContextImpl(context);
        CommonCalcAmoebaGeneralizedKirkwoodForceKernel* gk = nullptr;
        for (ForceImpl* force : impl.getForceImpls())
            if (auto* gkImpl = dynamic_cast<AmoebaGeneralizedKirkwoodForceImpl*>(force))
                gk = &dynamic_cast<CommonCalcAmoebaGeneralizedKirkwoodForceKernel&>(gkImpl->getKernel().getImpl());
        ComputeContext& cc = *static_cast<VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0];
        ContextGuard guard(cc);
        std::vector<char> sink(gk->getBornRadii().getSize()*gk->getBornRadii().getElementSize());
        ComputeArray& a = gk->getField();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < Repeats; i++)
            gk->computeBornRadii(a, a, a, a, a, a, a, a);
        gk->getBornRadii().download(sink.data(), true);
        bornRadii = millisecondsSince(start)/Repeats;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < Repeats; i++)
            gk->finishComputation();
        gk->getBornRadii().download(sink.data(), true);
        finishing = millisecondsSince(start)/Repeats;
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    std::printf("AMOEBA multipoles with generalized Kirkwood, %s precision; milliseconds per evaluation\n", precision.c_str());
    std::printf("%6s %8s %11s %8s %9s %8s %8s %11s %10s %8s\n", "atoms", "dipoles", "multipoles", "+GK", "+GK+WCA", "GK",
                "WCA", "Born radii", "finishing", "fields");
    for (int numWaters : {333, 1000})
        for (auto type : {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual}) {
            double born = 0, finishing = 0;
            const double alone = timeEvaluation(numWaters, type, false, false, precision, born, finishing);
            const double both = timeEvaluation(numWaters, type, true, false, precision, born, finishing);
            const double all = timeEvaluation(numWaters, type, true, true, precision, born, finishing);
            const double gk = both-alone;
            std::printf("%6d %8s %11.1f %8.1f %9.1f %8.1f %8.1f %11.1f %10.1f %8.1f\n", 3*numWaters,
                        type == AmoebaMultipoleForce::Direct ? "direct" : "mutual", alone, both, all, gk, all-both, born,
                        finishing, gk-born-finishing);
            std::fflush(stdout);
        }
    return 0;
}
