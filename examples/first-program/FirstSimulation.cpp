// A first simulation on the Varn platform: 216 argon atoms in a periodic box,
// Lennard-Jones through a NonbondedForce, Langevin-middle dynamics at 120 K.
// Start your own program from this one: build a System, add forces, pick an
// integrator, make a Context on the platform "VUD", step and read the state.
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

using namespace RaduVO;

int main() {
    try {
        // 1. The platform lives in a plug-in: load the plug-in directory the
        //    host library was built or installed with (RADUVO_PLUGIN_DIR
        //    overrides it), then ask for the platform by name.
        const std::string plugins = Platform::defaultPluginDirectory();
        Platform::loadPluginsFromDirectory(plugins);
        Platform& platform = Platform::getPlatformByName("VUD");
        std::cout << "Plug-ins from " << plugins << std::endl;

        // 2. The System: 6 x 6 x 6 argon atoms on a cubic lattice at liquid
        //    density. Units: nm, ps, amu, kJ/mol, elementary charges.
        const int perSide = 6;
        const double spacing = 0.38, edge = perSide*spacing;   // nm
        System system;
        system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
        NonbondedForce* lj = new NonbondedForce();             // the System takes ownership
        lj->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        lj->setCutoffDistance(1.0);                            // nm
        lj->setUseDispersionCorrection(true);
        std::vector<Vec3> positions;
        for (int i = 0; i < perSide; i++)
            for (int j = 0; j < perSide; j++)
                for (int k = 0; k < perSide; k++) {
                    system.addParticle(39.948);                // mass, amu
                    lj->addParticle(0.0, 0.3405, 0.9960);      // charge, sigma (nm), epsilon (kJ/mol)
                    positions.push_back(Vec3(i, j, k)*spacing);
                }
        system.addForce(lj);

        // 3. An integrator and a Context on the platform. The properties choose
        //    the precision ("single", "mixed", "double") and, on a machine
        //    with several OpenCL devices, the device ("DeviceIndex").
        LangevinMiddleIntegrator integrator(120.0, 5.0, 0.004);   // K, 1/ps, ps
        integrator.setRandomNumberSeed(7);
        Context context(system, integrator, platform, {{"Precision", "mixed"}});
        context.setPositions(positions);
        std::cout << "Platform " << platform.getName() << " on " << platform.getPropertyValue(context, "DeviceName")
                  << ", " << system.getNumParticles() << " atoms" << std::endl;

        // 4. Run: 10 blocks of 100 steps, printing the energies and the
        //    temperature (3N degrees of freedom: the Langevin thermostat acts
        //    on every one, the centre of mass included).
        const double kB = 0.0083144626;   // kJ/mol/K
        const int dof = 3*system.getNumParticles();
        std::printf("%8s %10s %14s %14s %8s\n", "step", "time(ps)", "Epot(kJ/mol)", "Ekin(kJ/mol)", "T(K)");
        for (int block = 0; block <= 10; block++) {
            if (block > 0)
                integrator.step(100);
            double potential = context.getPotentialEnergy(), kinetic = context.getKineticEnergy();
            std::printf("%8lld %10.2f %14.2f %14.2f %8.1f\n", context.getStepCount(), context.getTime(), potential,
                        kinetic, 2*kinetic/(dof*kB));
            if (!std::isfinite(potential))
                throw RaduVOException("the simulation became unstable");
        }
        return 0;
    }
    catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}
