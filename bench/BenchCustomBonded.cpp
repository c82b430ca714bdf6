// Speed of the custom bonded forces: milliseconds per evaluation of forces
// with energy for 100 000 custom bonds ("0.5*k*(r-r0)^2", per-bond k and r0)
// against as many harmonic bonds (the same energy), and for a centroid-bond
// force over 10 000 groups of 4 particles (5 000 bonds between group centres
// g1-g2, a harmonic distance), in single, mixed and double precision. Each
// force is alone in its Context; the first evaluation (program build) is
// timed apart. The times include the evaluation's fixed costs (positions
// upload, force clearing and reduction, download of the forces), which a
// System of the same particles without any force shows. Not a test.

#include "raduvo/Context.h"
#include "raduvo/CustomBondForce.h"
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** (first evaluation, mean of the following ones) in ms, forces and energy each time. */
std::pair<double, double> timeEvaluations(System& system, const std::vector<Vec3>& positions, const std::string& precision) {
    Platform& platform = Platform::getPlatformByName("VUD");
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, platform, {{"Precision", precision}});
    context.setPositions(positions);
    double t0 = now();
    context.getPotentialEnergy();
    context.getForces();
    const double first = now()-t0;
    const int repeats = 20;
    t0 = now();
    for (int r = 0; r < repeats; r++) {
        context.setPositions(positions);
        context.getPotentialEnergy();
        context.getForces();
    }
    return {1e3*first, 1e3*(now()-t0)/repeats};
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    const int numBonds = 100000;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Bonded pairs in a 10 nm cube.
    std::vector<Vec3> pairPositions;
    for (int i = 0; i < numBonds; i++) {
        Vec3 p(10*uniform(rng), 10*uniform(rng), 10*uniform(rng));
        pairPositions.push_back(p);
        pairPositions.push_back(p+Vec3(0.1+0.05*uniform(rng), 0.02, -0.01));
    }
    const int numGroups = 10000, groupSize = 4;
    std::vector<Vec3> groupPositions;
    for (int g = 0; g < numGroups; g++) {
        Vec3 c(10*uniform(rng), 10*uniform(rng), 10*uniform(rng));
        for (int k = 0; k < groupSize; k++)
            groupPositions.push_back(c+Vec3(0.1*uniform(rng), 0.1*uniform(rng), 0.1*uniform(rng)));
    }
    std::printf("%-8s %-44s %12s %16s\n", "prec", "force", "first (ms)", "per eval (ms)");
    for (const std::string precision : {"single", "mixed", "double"}) {
        const std::function<Force*()> makers[] = {
            [&]() -> Force* { return nullptr; },
            [&]() -> Force* {
                HarmonicBondForce* f = new HarmonicBondForce();
                for (int i = 0; i < numBonds; i++)
                    f->addBond(2*i, 2*i+1, 0.12, 3e4);
                return f;
            },
            [&]() -> Force* {
                CustomBondForce* f = new CustomBondForce("0.5*k*(r-r0)^2");
                f->addPerBondParameter("k");
                f->addPerBondParameter("r0");
                for (int i = 0; i < numBonds; i++)
                    f->addBond(2*i, 2*i+1, {3e4, 0.12});
                return f;
            },
            [&]() -> Force* { return nullptr; },
            [&]() -> Force* {
                CustomCentroidBondForce* f = new CustomCentroidBondForce(2, "0.5*k*(distance(g1,g2)-1)^2");
                f->addGlobalParameter("k", 100);
                for (int g = 0; g < numGroups; g++)
                    f->addGroup({groupSize*g, groupSize*g+1, groupSize*g+2, groupSize*g+3});
                for (int b = 0; b < numGroups/2; b++)
                    f->addBond({2*b, 2*b+1});
                return f;
            },
        };
        const char* names[] = {"no force, 200 000 particles (fixed costs)", "100 000 harmonic bonds", "100 000 custom bonds", "no force, 40 000 particles (fixed costs)", "centroid bonds, 10 000 groups of 4, 5 000 bonds"};
        for (int m = 0; m < 5; m++) {
            System system;
            const std::vector<Vec3>& positions = (m < 3 ? pairPositions : groupPositions);
            for (size_t i = 0; i < positions.size(); i++)
                system.addParticle(12.0);
            if (Force* force = makers[m]())
                system.addForce(force);
            const std::pair<double, double> t = timeEvaluations(system, positions, precision);
            std::printf("%-8s %-44s %12.1f %16.3f\n", precision.c_str(), names[m], t.first, t.second);
        }
    }
    return 0;
}
