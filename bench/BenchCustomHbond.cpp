// Speed of the custom hydrogen-bond force: milliseconds per evaluation of
// forces and energy for 1 000 donors x 1 000 acceptors (three atoms each;
// distance, angle and dihedral terms; every pair evaluated, no cutoff, and
// with a 1 nm cutoff on the d1-a1 distance in a periodic box), in single,
// mixed and double precision. Not a test.

#include "raduvo/Context.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double timeEvaluations(CustomHbondForce::NonbondedMethod method, const std::string& precision, Platform& platform) {
    const int groups = 1000;
    const double box = 6.0;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(0, box), small(-0.1, 0.1);
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    CustomHbondForce* force = new CustomHbondForce(
        "k*(distance(d1,a1)-0.29)^2*(1+cos(angle(a1,d1,d2)))+0.1*cos(dihedral(a2,a1,d1,d2))");
    force->addPerDonorParameter("k");
    force->setNonbondedMethod(method);
    force->setCutoffDistance(1.0);
    std::vector<Vec3> positions;
    for (int g = 0; g < 2*groups; g++) {
        Vec3 c(uniform(rng), uniform(rng), uniform(rng));
        for (int k = 0; k < 3; k++) {
            system.addParticle(k == 0 ? 16.0 : 1.0);
            positions.push_back(k == 0 ? c : c+Vec3(0.1+small(rng), small(rng), small(rng)));
        }
        int first = 3*g;
        if (g < groups)
            force->addDonor(first, first+1, first+2, {1.0});
        else
            force->addAcceptor(first, first+1, first+2);
    }
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, platform, {{"Precision", precision}});
    context.setPositions(positions);
    context.getForces();
    const int repeats = 10;
    double start = now();
    for (int r = 0; r < repeats; r++)
        context.getPotentialEnergy();
    return 1000*(now()-start)/repeats;
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    std::printf("Custom H-bond force, 1000 donors x 1000 acceptors\n%-8s %16s %22s\n", "prec", "no cutoff (ms)",
                "periodic 1 nm (ms)");
    for (const std::string precision : {"single", "mixed", "double"})
        std::printf("%-8s %16.2f %22.2f\n", precision.c_str(),
                    timeEvaluations(CustomHbondForce::NoCutoff, precision, platform),
                    timeEvaluations(CustomHbondForce::CutoffPeriodic, precision, platform));
    return 0;
}
