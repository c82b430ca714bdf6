// Speed of the RMSD force: milliseconds per evaluation of forces for 1 000 and
// 50 000 particles, alone and wrapped in a collective-variable force (E = r),
// in single, mixed and double precision. Each evaluation has one host round
// trip (13 values down, 13 up) and a 4x4 eigenproblem on the host. Not a test.

#include "raduvo/Context.h"
#include "raduvo/CustomCVForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RMSDForce.h"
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

double timeForces(int n, bool wrapped, const std::string& precision, Platform& platform) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(0, 10);
    std::vector<Vec3> ref(n), pos(n);
    for (int i = 0; i < n; i++) {
        ref[i] = Vec3(uniform(rng), uniform(rng), uniform(rng));
        pos[i] = ref[i]+Vec3(uniform(rng), uniform(rng), uniform(rng))*0.01;
    }
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    if (wrapped) {
        CustomCVForce* cv = new CustomCVForce("r");
        cv->addCollectiveVariable("r", new RMSDForce(ref));
        system.addForce(cv);
    }
    else
        system.addForce(new RMSDForce(ref));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, platform, {{"Precision", precision}});
    context.setPositions(pos);
    context.getForces();
    const int repeats = 50;
    double t0 = now();
    for (int r = 0; r < repeats; r++)
        context.getForces();
    return 1000*(now()-t0)/repeats;
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    std::printf("%-8s %10s %12s %16s\n", "prec", "particles", "RMSD (ms)", "in a CV (ms)");
    for (const std::string precision : {"single", "mixed", "double"})
        for (int n : {1000, 50000})
            std::printf("%-8s %10d %12.3f %16.3f\n", precision.c_str(), n, timeForces(n, false, precision, platform),
                        timeForces(n, true, precision, platform));
    return 0;
}
