// Time per evaluation of the custom nonbonded force: a 16 000-atom
// Lennard-Jones fluid (sigma 0.34 nm, reduced density 0.8, periodic, 1 nm
// cutoff) written as an energy expression with combining rules, beside the
// same fluid with the standard nonbonded force and with a soft-core
// expression (step, select); then the same fluid with an
// interaction group of 1 000 atoms against the other 15 000. Forces and
// energy are evaluated together; "single" precision unless a precision is
// given as the first argument. Atoms are numbered along a Morton curve of
// their lattice cells so that blocks of 32 are compact.

#include "MortonLattice.h"
#include "raduvo/Context.h"
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>

using namespace RaduVO;

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Milliseconds per evaluation of forces and energy, after two warm-up evaluations. */
double timeEvaluations(System& system, const std::vector<Vec3>& positions, const std::string& precision, Platform& platform) {
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, platform, {{"Precision", precision}});
    context.setPositions(positions);
    context.getPotentialEnergy();
    context.getForces();
    const int repeats = 20;
    const double start = seconds();
    for (int r = 0; r < repeats; r++) {
        context.getForces();
        context.getPotentialEnergy();
    }
    return 1000*(seconds()-start)/(2*repeats);
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(VARN_PLUGIN_DIR);
    Platform& platform = Platform::getPlatformByName("VUD");
    const int n = 16000;
    const double sigma = 0.34, epsilon = 0.996, density = 0.8/(sigma*sigma*sigma), cutoff = 1.0;
    const double box = std::cbrt(n/density);
    const std::vector<Vec3> positions = VarnBench::mortonLattice(n, box, n);

    auto makeSystem = [&]() {
        System* system = new System();
        for (int i = 0; i < n; i++)
            system->addParticle(39.9);
        system->setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        return system;
    };
    auto makeCustom = [&]() {
        auto* force = new CustomNonbondedForce("4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(sigma1+sigma2); eps=sqrt(epsilon1*epsilon2)");
        force->addPerParticleParameter("sigma");
        force->addPerParticleParameter("epsilon");
        for (int i = 0; i < n; i++)
            force->addParticle({sigma, epsilon});
        force->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
        force->setCutoffDistance(cutoff);
        return force;
    };
    std::printf("# custom nonbonded force, %d-atom Lennard-Jones fluid, %s precision, box %.2f nm, cutoff %.1f nm\n",
            n, precision.c_str(), box, cutoff);

    std::unique_ptr<System> custom(makeSystem());
    custom->addForce(makeCustom());
    std::printf("custom force              %10.2f ms/evaluation\n", timeEvaluations(*custom, positions, precision, platform));

    // A soft-core form with step and select: the element-wise vector form on CPU devices covers it too.
    std::unique_ptr<System> soft(makeSystem());
    CustomNonbondedForce* softForce = makeCustom();
    softForce->setEnergyFunction("4*eps*(1/u^2-1/u)*select(step(r-0.9), 0.5, 1); u = 0.25+(r/sig)^6; "
            "sig=0.5*(sigma1+sigma2); eps=sqrt(epsilon1*epsilon2)");
    soft->addForce(softForce);
    std::printf("soft-core custom force    %10.2f ms/evaluation\n", timeEvaluations(*soft, positions, precision, platform));

    std::unique_ptr<System> standard(makeSystem());
    auto* nonbonded = new NonbondedForce();
    for (int i = 0; i < n; i++)
        nonbonded->addParticle(0.0, sigma, epsilon);
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(cutoff);
    nonbonded->setUseDispersionCorrection(false);
    standard->addForce(nonbonded);
    std::printf("standard force            %10.2f ms/evaluation\n", timeEvaluations(*standard, positions, precision, platform));

    // 1 000 atoms of one compact region against the other 15 000.
    std::unique_ptr<System> grouped(makeSystem());
    CustomNonbondedForce* group = makeCustom();
    std::set<int> set1, set2;
    for (int i = 0; i < n; i++)
        (i < 1000 ? set1 : set2).insert(i);
    group->addInteractionGroup(set1, set2);
    grouped->addForce(group);
    std::printf("group 1000 x 15000        %10.2f ms/evaluation\n", timeEvaluations(*grouped, positions, precision, platform));
    // The same with a cutoff force in the engine, so the group neighbour list is used.
    std::unique_ptr<System> listed(makeSystem());
    CustomNonbondedForce* group2 = makeCustom();
    group2->addInteractionGroup(set1, set2);
    listed->addForce(group2);
    auto* other = new CustomNonbondedForce("0");
    for (int i = 0; i < n; i++)
        other->addParticle({});
    other->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
    other->setCutoffDistance(cutoff);
    listed->addForce(other);
    std::printf("group 1000 x 15000, list  %10.2f ms/evaluation (with a zero engine force)\n",
            timeEvaluations(*listed, positions, precision, platform));
    return 0;
}
