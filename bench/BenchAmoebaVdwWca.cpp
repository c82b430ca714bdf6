// Speed of the AMOEBA van der Waals force (bond-reduced hydrogens; without
// cutoff on a cluster, and with a 0.9 nm cutoff in a periodic box) and of the
// WCA dispersion force (all pairs) on water clusters of about 1 000 and
// 3 000 atoms, in single precision unless a precision is given as the first
// argument. Prints milliseconds per evaluation of forces. Not a test.

#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

/** Waters on a cubic lattice of 0.31 nm: O then two H at fixed offsets. */
std::vector<Vec3> waterPositions(int numWaters, int& perSide) {
    perSide = (int) std::ceil(std::cbrt((double) numWaters));
    std::vector<Vec3> positions;
    for (int w = 0; w < numWaters; w++) {
        const Vec3 o(0.31*(w%perSide), 0.31*((w/perSide)%perSide), 0.31*(w/(perSide*perSide)));
        positions.push_back(o);
        positions.push_back(o+Vec3(0.0757, 0.0586, 0));
        positions.push_back(o+Vec3(-0.0757, 0.0586, 0));
    }
    return positions;
}

/** Milliseconds per force evaluation of a system holding the one force. */
double timeForces(System& system, const std::vector<Vec3>& positions, const std::string& precision) {
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(positions);
    context.getForces();
    const int repeats = 20;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++) {
        std::vector<Vec3> moved = positions;
        moved[0][0] += 1e-6*(i+1);
        context.setPositions(moved);
        context.getForces();
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end-start).count()/repeats;
}

double timeVdw(int numWaters, bool periodic, const std::string& precision) {
    int perSide;
    const std::vector<Vec3> positions = waterPositions(numWaters, perSide);
    System system;
    AmoebaVdwForce* force = new AmoebaVdwForce();
    for (int w = 0; w < numWaters; w++) {
        system.addParticle(15.999);
        system.addParticle(1.008);
        system.addParticle(1.008);
        force->addParticle(3*w, 0.3405, 0.46, 1.0);
        force->addParticle(3*w, 0.2655, 0.056, 0.91);
        force->addParticle(3*w, 0.2655, 0.056, 0.91);
        for (int i = 0; i < 3; i++) {
            std::vector<int> others;
            for (int j = 0; j < 3; j++)
                if (j != i)
                    others.push_back(3*w+j);
            force->setParticleExclusions(3*w+i, others);
        }
    }
    if (periodic) {
        const double box = std::max(0.31*perSide, 1.9);
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        force->setNonbondedMethod(AmoebaVdwForce::CutoffPeriodic);
        force->setCutoffDistance(0.9);
    }
    system.addForce(force);
    return timeForces(system, positions, precision);
}

double timeWca(int numWaters, const std::string& precision) {
    int perSide;
    const std::vector<Vec3> positions = waterPositions(numWaters, perSide);
    System system;
    AmoebaWcaDispersionForce* force = new AmoebaWcaDispersionForce();
    for (int w = 0; w < numWaters; w++) {
        system.addParticle(15.999);
        system.addParticle(1.008);
        system.addParticle(1.008);
        force->addParticle(0.1702, 0.46);
        force->addParticle(0.1327, 0.056);
        force->addParticle(0.1327, 0.056);
    }
    system.addForce(force);
    return timeForces(system, positions, precision);
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    std::printf("AMOEBA van der Waals and WCA dispersion, %s precision, ms per force evaluation\n", precision.c_str());
    std::printf("%8s %16s %18s %10s\n", "atoms", "vdW no cutoff", "vdW 0.9 nm, PBC", "WCA");
    for (int numWaters : {333, 1000}) {
        const double cluster = timeVdw(numWaters, false, precision);
        const double periodic = timeVdw(numWaters, true, precision);
        const double wca = timeWca(numWaters, precision);
        std::printf("%8d %16.2f %18.2f %10.2f\n", 3*numWaters, cluster, periodic, wca);
    }
    return 0;
}
