// Speed of the Gay-Berne force: milliseconds per evaluation of forces (and of
// forces with energy) for 4 000 ellipsoids in a periodic box with a 1.2 nm
// cutoff and switching from 1.0 nm, each with an x and a y axis particle
// (which take no part), in single, mixed and double precision. The first
// evaluation (program build, neighbour-list growth) is timed apart. Not a test.

#include "raduvo/Context.h"
#include "raduvo/GayBerneForce.h"
#include "raduvo/NonbondedForce.h"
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

// Places ellipsoids on a cubic lattice with random orientations, each as three consecutive
// particles, and times the force on that box once per precision. Particle indices, force entries
// and positions are all filled in the same order, centre first, then the x and y axis particles,
// and must stay in step. After one separately timed evaluation, two loops of 20 calls give the
// averages for forces and for energy.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    const int perSide = 16;                       // 4 096 ellipsoids
    // The box is 16*0.62 = 9.92 nm wide, so the lattice continues evenly across the periodic
    // boundary.
    const double spacing = 0.62, box = perSide*spacing;
    std::printf("Gay-Berne: %d ellipsoids (+ %d axis particles), box %.2f nm, cutoff 1.2 nm, switching from 1.0 nm\n",
                perSide*perSide*perSide, 2*perSide*perSide*perSide, box);
    std::printf("%-8s %12s %14s %16s\n", "prec", "first (ms)", "forces (ms)", "with energy (ms)");
    for (const std::string precision : {"single", "mixed", "double"}) {
        System system;
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        GayBerneForce* force = new GayBerneForce();
        force->setNonbondedMethod(GayBerneForce::CutoffPeriodic);
        force->setCutoffDistance(1.2);
        force->setUseSwitchingFunction(true);
        force->setSwitchingDistance(1.0);
        std::vector<Vec3> positions;
        // Seeding inside the precision loop gives every precision the same orientations, which
        // keeps the rows comparable.
        std::mt19937 rng(1);
        std::normal_distribution<double> normal;
        for (int i = 0; i < perSide; i++)
            for (int j = 0; j < perSide; j++)
                for (int k = 0; k < perSide; k++) {
                    // The half-cell shift puts centres from 0.31 to 9.61 nm; the last one is again
                    // 0.62 nm from the periodic image of the first.
                    Vec3 centre((i+0.5)*spacing, (j+0.5)*spacing, (k+0.5)*spacing);
                    // Three independent normal components favour no direction, so after scaling to
                    // unit length x is spread evenly over the sphere.
                    Vec3 x(normal(rng), normal(rng), normal(rng));
                    x = x/std::sqrt(x.dot(x));
                    Vec3 y(normal(rng), normal(rng), normal(rng));
                    // Takes away the part of y along x, which needs x to be of unit length
                    // already. With x = (1,0,0) and y = (3,4,0) this leaves (0,4,0), and the next
                    // line scales it to (0,1,0).
                    y = y-x*x.dot(y);
                    y = y/std::sqrt(y.dot(y));
                    // The force entry refers to the axis particles as c+1 and c+2, so they have to
                    // be added straight after the centre. The second ellipsoid has c = 3 and axis
                    // particles 4 and 5.
                    int c = system.addParticle(10.0);
                    system.addParticle(1.0);
                    system.addParticle(1.0);
                    force->addParticle(0.4, 1.0, c+1, c+2, 0.5, 0.35, 0.25, 1.0, 0.6, 1.6);
                    // Axis particles get an entry too, so that force indices match system indices.
                    // Zero well depth keeps them out of the interaction, and -1 means they have no
                    // axis particles of their own.
                    force->addParticle(0.3, 0.0, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1);
                    force->addParticle(0.3, 0.0, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1);
                    positions.push_back(centre);
                    // The axis particles sit 0.1 nm from the centre against x and y; these offsets
                    // are what carries the orientation into the positions.
                    positions.push_back(centre-x*0.1);
                    positions.push_back(centre-y*0.1);
                }
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, platform, {{"Precision", precision}});
        context.setPositions(positions);
        double t0 = now();
        context.getForces();
        double first = now()-t0;
        const int repeats = 20;
        // The clock restarts before each loop, so neither average includes the first evaluation or
        // the other loop.
        t0 = now();
        for (int r = 0; r < repeats; r++)
            context.getForces();
        double forces = (now()-t0)/repeats;
        t0 = now();
        for (int r = 0; r < repeats; r++)
            context.getPotentialEnergy();
        double energy = (now()-t0)/repeats;
        std::printf("%-8s %12.1f %14.2f %16.2f\n", precision.c_str(), 1000*first, 1000*forces, 1000*energy);
    }
    return 0;
}
