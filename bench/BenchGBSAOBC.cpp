// Speed of the GBSA-OBC force: milliseconds per evaluation of forces and of
// the energy for a globular cluster of 5 000 atoms (a sphere of radius 2.3 nm,
// protein-like density), without cutoff and with a 2 nm cutoff, in single,
// mixed and double precision, for the built-in force and for the same model
// written as a custom GB force. The first evaluation (program build) is timed
// apart. Not a test.

#include "raduvo/Context.h"
#include "raduvo/CustomGBForce.h"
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

/** The OBC model as a custom GB force (charge, offset radius, scaled offset radius per particle). */
CustomGBForce* customObc(double cutoff) {
    auto* force = new CustomGBForce();
    force->addPerParticleParameter("q");
    force->addPerParticleParameter("or");
    force->addPerParticleParameter("sr");
    force->addComputedValue("I", "step(r+sr2-or1)*0.5*(1/L-1/U+0.25*(r-sr2^2/r)*(1/(U^2)-1/(L^2))+0.5*log(L/U)/r)"
            "+step(sr2-r-or1)*(1/or1-1/L); U=r+sr2; L=max(or1, D); D=abs(r-sr2)", CustomGBForce::ParticlePairNoExclusions);
    force->addComputedValue("B", "1/(1/or-tanh(psi-0.8*psi^2+4.85*psi^3)/radius); psi=I*or; radius=or+0.009",
            CustomGBForce::SingleParticle);
    const std::string p = "(-138.935456*(1-1/78.5))";
    force->addEnergyTerm("0.5*"+p+"*q^2/B", CustomGBForce::SingleParticle);
    force->addEnergyTerm("28.3919551*(radius+0.14)^2*(radius/B)^6; radius=or+0.009", CustomGBForce::SingleParticle);
    force->addEnergyTerm(p+"*q1*q2*(1/f-"+(cutoff > 0 ? std::to_string(1/cutoff) : std::string("0"))+
            "); f=sqrt(r^2+B1*B2*exp(-r^2/(4*B1*B2)))", CustomGBForce::ParticlePairNoExclusions);
    if (cutoff > 0) {
        force->setNonbondedMethod(CustomGBForce::CutoffNonPeriodic);
        force->setCutoffDistance(cutoff);
    }
    return force;
}

} // namespace

int main() {
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    const int n = 5000;
    const std::vector<Vec3> positions = cluster(n);
    std::printf("GBSA-OBC: globular cluster of %d atoms\n", n);
    std::printf("%-8s %-8s %-8s %12s %12s %12s\n", "force", "prec", "cutoff", "first (ms)", "forces (ms)", "energy (ms)");
    for (const bool custom : {false, true})
    for (const std::string precision : {"single", "mixed", "double"})
        for (const double cutoff : {0.0, 2.0}) {
            System system;
            for (int i = 0; i < n; i++)
                system.addParticle(12.0);
            if (custom) {
                CustomGBForce* force = customObc(cutoff);
                for (int i = 0; i < n; i++)
                    force->addParticle({(i%2 == 0 ? 0.4 : -0.4), 0.15-0.009, (0.15-0.009)*0.8});
                system.addForce(force);
            }
            else {
                GBSAOBCForce* force = new GBSAOBCForce();
                for (int i = 0; i < n; i++)
                    force->addParticle((i%2 == 0 ? 0.4 : -0.4), 0.15, 0.8);
                if (cutoff > 0) {
                    force->setNonbondedMethod(GBSAOBCForce::CutoffNonPeriodic);
                    force->setCutoffDistance(cutoff);
                }
                system.addForce(force);
            }
            VerletIntegrator integrator(0.001);
            Context context(system, integrator, platform, {{"Precision", precision}});
            context.setPositions(positions);
            double start = now();
            context.getPotentialEnergy();
            const double first = now()-start;
            const int repeats = (custom ? 5 : 20);
            start = now();
            for (int i = 0; i < repeats; i++)
                context.getForces();
            const double forces = (now()-start)/repeats;
            start = now();
            for (int i = 0; i < repeats; i++)
                context.getPotentialEnergy();
            const double energy = (now()-start)/repeats;
            std::printf("%-8s %-8s %-8s %12.1f %12.2f %12.2f\n", (custom ? "custom" : "OBC"), precision.c_str(), (cutoff > 0 ? "2 nm" : "none"), 1000*first,
                        1000*forces, 1000*energy);
        }
    return 0;
}
