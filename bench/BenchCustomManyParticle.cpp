// Speed of the custom many-particle force: milliseconds per evaluation of an
// Axilrod-Teller three-body force on 4 000 atoms of a periodic liquid-like
// box (about 33 atoms/nm^3) with a 0.5 nm cutoff, in both permutation
// modes and in single, mixed and double precision. The first evaluation
// (program build, neighbour-list growth) is timed apart. Not a test.

#include "raduvo/Context.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

// Draws one random set of positions, then builds a fresh system, force and context around it for
// each pair of precision and permutation mode, so the rows printed differ only in those two
// settings. Each case evaluates the energy once for the first column and then averages ten force
// evaluations for the second. Times are read in seconds from a steady clock, which cannot jump
// back, and become milliseconds only on printing.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    const int numAtoms = 4000;
    // The edge follows from the density: 4000/33 is about 121.2 nm^3, which gives a cube of about
    // 4.95 nm, far more than twice the cutoff.
    const double box = std::cbrt(numAtoms/33.0);
    std::printf("Axilrod-Teller: %d atoms, box %.3f nm, cutoff 0.5 nm\n", numAtoms, box);
    std::printf("%-8s %-8s %12s %14s\n", "prec", "mode", "first (ms)", "per eval (ms)");
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(0, box);
    std::vector<Vec3> pos;
    for (int i = 0; i < numAtoms; i++)
        pos.push_back(Vec3(uniform(rng), uniform(rng), uniform(rng)));
    for (const std::string precision : {"single", "mixed", "double"})
        for (auto mode : {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::UniqueCentralParticle}) {
            System system;
            system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
            // The three cosines cover the three corners of the triangle, so renaming the particles
            // leaves the value unchanged. For an equilateral triangle of side 0.3 nm the numerator
            // is 1e-4*(1+3/8) and the denominator 0.027^3, giving about 7.0.
            CustomManyParticleForce* force = new CustomManyParticleForce(3,
                    "1e-4*(1+3*cos(angle(p1,p2,p3))*cos(angle(p2,p3,p1))*cos(angle(p3,p1,p2)))"
                    "/(distance(p1,p2)*distance(p2,p3)*distance(p1,p3))^3");
            force->setNonbondedMethod(CustomManyParticleForce::CutoffPeriodic);
            force->setCutoffDistance(0.5);
            force->setPermutationMode(mode);
            for (int i = 0; i < numAtoms; i++) {
                system.addParticle(40.0);
                // The parameter list is empty because the expression uses distances and angles
                // only; the force still gets one entry for each particle of the system.
                force->addParticle({});
            }
            system.addForce(force);
            VerletIntegrator integrator(0.001);
            Context context(system, integrator, platform, {{"Precision", precision}});
            context.setPositions(pos);
            double start = now();
            context.getPotentialEnergy();
            const double first = now()-start;
            const int repeats = 10;
            // Restarting the clock here keeps the first evaluation out of the average.
            start = now();
            for (int i = 0; i < repeats; i++)
                context.getForces();
            const double each = (now()-start)/repeats;
            std::printf("%-8s %-8s %12.1f %14.2f\n", precision.c_str(),
                        mode == CustomManyParticleForce::SinglePermutation ? "single" : "central", 1000*first, 1000*each);
        }
    return 0;
}
