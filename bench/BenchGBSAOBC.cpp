// Speed of the GBSA-OBC force: milliseconds per evaluation of forces and of
// the energy for a globular cluster of 5 000 atoms (a sphere of radius 2.3 nm,
// protein-like density), without cutoff and with a 2 nm cutoff, in single,
// mixed and double precision. The first evaluation (program build) is timed
// apart. Not a test.

#include "raduvo/Context.h"
#include "raduvo/GBSAOBCForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** 5 000 points of a jittered cubic lattice (0.13 nm) inside a sphere. */
std::vector<Vec3> cluster(int n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> jitter(-0.02, 0.02);
    std::vector<Vec3> pos;
    const double spacing = 0.13;
    for (int shell = 0; (int) pos.size() < n; shell++) {
        pos.clear();
        for (int i = -shell; i <= shell; i++)
            for (int j = -shell; j <= shell; j++)
                for (int k = -shell; k <= shell; k++)
                    if (i*i+j*j+k*k <= shell*shell)
                        pos.push_back(Vec3(i*spacing+jitter(rng), j*spacing+jitter(rng), k*spacing+jitter(rng)));
    }
    pos.resize(n);
    return pos;
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    const int n = 5000;
    const std::vector<Vec3> positions = cluster(n);
    std::printf("GBSA-OBC: globular cluster of %d atoms\n", n);
    std::printf("%-8s %-8s %12s %12s %12s\n", "prec", "cutoff", "first (ms)", "forces (ms)", "energy (ms)");
    for (const std::string precision : {"single", "mixed", "double"})
        for (const double cutoff : {0.0, 2.0}) {
            System system;
            GBSAOBCForce* force = new GBSAOBCForce();
            for (int i = 0; i < n; i++) {
                system.addParticle(12.0);
                force->addParticle((i%2 == 0 ? 0.4 : -0.4), 0.15, 0.8);
            }
            if (cutoff > 0) {
                force->setNonbondedMethod(GBSAOBCForce::CutoffNonPeriodic);
                force->setCutoffDistance(cutoff);
            }
            system.addForce(force);
            VerletIntegrator integrator(0.001);
            Context context(system, integrator, platform, {{"Precision", precision}});
            context.setPositions(positions);
            double start = now();
            context.getPotentialEnergy();
            const double first = now()-start;
            const int repeats = 20;
            start = now();
            for (int i = 0; i < repeats; i++)
                context.getForces();
            const double forces = (now()-start)/repeats;
            start = now();
            for (int i = 0; i < repeats; i++)
                context.getPotentialEnergy();
            const double energy = (now()-start)/repeats;
            std::printf("%-8s %-8s %12.1f %12.2f %12.2f\n", precision.c_str(), (cutoff > 0 ? "2 nm" : "none"), 1000*first,
                        1000*forces, 1000*energy);
        }
    return 0;
}
