// Drude benchmark: one step of polarizable water-like boxes of about 1 000
// and 4 000 particles with the Drude Langevin and the Drude SCF integrator,
// per precision, and for SCF the force evaluations per step.
//
// The model: rigid four-site water (O-H 0.09572 nm, H-O-H 104.52 degrees,
// SETTLE) with a Drude particle on the oxygen, charges and polarizability
// of SWM4-NDP with the negative site merged into the oxygen core (O core
// +0.60170 e, Drude -1.71636 e, H +0.55733 e, alpha 0.00097825 nm^3),
// Lennard-Jones on the oxygen, PME with a 0.9 nm cutoff, 1 fs steps. For
// Langevin the Drude particle carries 0.4 amu of the oxygen's mass (300 K,
// 5/ps; Drude 1 K, 20/ps; hard wall 0.02 nm); for SCF it is massless.
//
// Usage: BenchDrude [--steps N] [--precision P]... [--scf-tolerance T]... [--reaction-field]
// Each Langevin figure is the wall time of N steps (after a warm-up of N/4
// steps) divided by N, SCF the same over N/4 steps, with the device queue
// drained before the clock stops. SCF runs once per tolerance (default 1
// and 10 kJ/mol/nm); a step whose minimisation fails is reported with the
// minimiser's result code. --reaction-field replaces PME by a reaction-field
// cutoff, whose energy is continuous at the cutoff.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/DrudeSCFIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

struct PolarizableWater {
    System system;
    std::vector<Vec3> positions;
    int molecules = 0;
};

/** n^3 molecules on a cubic lattice at 0.997 g/cm^3, random orientations. */
PolarizableWater buildBox(int n, bool massiveDrude, bool pme) {
    PolarizableWater box;
    box.molecules = n*n*n;
    const double molarMass = 18.0154, density = 0.997;
    const double edge = std::cbrt(box.molecules*molarMass/(density*602.214076));
    box.system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(pme ? NonbondedForce::PME : NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(0.9);
    nonbonded->setEwaldErrorTolerance(5e-4);
    DrudeForce* drude = new DrudeForce();
    const double rOH = 0.09572, theta = 104.52*M_PI/180, rHH = 2*rOH*std::sin(theta/2);
    const double qCore = 0.60170, qDrude = -1.71636, qH = 0.55733, alpha = 0.00097825;
    const double drudeMass = (massiveDrude ? 0.4 : 0.0);
    std::mt19937 random(1);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double spacing = edge/n;
    for (int i = 0; i < box.molecules; i++) {
        const Vec3 o(spacing*(i%n+0.5), spacing*((i/n)%n+0.5), spacing*(i/(n*n)+0.5));
        // A random frame: u, and w perpendicular to it.
        Vec3 u(normal(random), normal(random), normal(random));
        u = u*(1/std::sqrt(u.dot(u)));
        Vec3 w = u.cross(Vec3(normal(random), normal(random), normal(random)));
        w = w*(1/std::sqrt(w.dot(w)));
        const int a = box.system.addParticle(15.9994-drudeMass);
        const int d = box.system.addParticle(drudeMass);
        const int h1 = box.system.addParticle(1.008), h2 = box.system.addParticle(1.008);
        box.positions.push_back(o);
        box.positions.push_back(o+w*0.002);   // Drude particles start slightly off their cores
        box.positions.push_back(o+u*rOH);
        box.positions.push_back(o+(u*std::cos(theta)+w*std::sin(theta))*rOH);
        box.system.addConstraint(a, h1, rOH);
        box.system.addConstraint(a, h2, rOH);
        box.system.addConstraint(h1, h2, rHH);
        nonbonded->addParticle(qCore, 0.318395, 0.882573);
        nonbonded->addParticle(qDrude, 1.0, 0.0);
        nonbonded->addParticle(qH, 1.0, 0.0);
        nonbonded->addParticle(qH, 1.0, 0.0);
        const int atoms[4] = {a, d, h1, h2};
        for (int j = 0; j < 4; j++)
            for (int k = j+1; k < 4; k++)
                nonbonded->addException(atoms[j], atoms[k], 0.0, 1.0, 0.0);
        drude->addParticle(d, a, -1, -1, -1, qDrude, alpha, 1.0, 1.0);
    }
    box.system.addForce(nonbonded);
    box.system.addForce(drude);
    return box;
}

int forceCount(Context& context) {
    auto* data = static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData());
    return data->contexts[0]->getComputeForceCount();
}

/** Milliseconds per step of `steps` steps after a warm-up; evaluations per step in `evaluations`. */
double timeSteps(Context& context, Integrator& integrator, int steps, double& evaluations) {
    integrator.step(std::max(1, steps/4));
    context.getPositions();
    const int before = forceCount(context);
    auto start = std::chrono::steady_clock::now();
    integrator.step(steps);
    context.getPositions();
    auto end = std::chrono::steady_clock::now();
    evaluations = (double) (forceCount(context)-before)/steps;
    return std::chrono::duration<double, std::milli>(end-start).count()/steps;
}

} // namespace

int main(int argc, char** argv) {
    int steps = 100;
    std::vector<double> scfTolerances;
    bool pme = true;
    std::vector<std::string> precisions;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--steps" && i+1 < argc)
            steps = std::atoi(argv[++i]);
        else if (arg == "--precision" && i+1 < argc)
            precisions.push_back(argv[++i]);
        else if (arg == "--scf-tolerance" && i+1 < argc)
            scfTolerances.push_back(std::atof(argv[++i]));
        else if (arg == "--reaction-field")
            pme = false;
        else {
            std::cerr << "usage: BenchDrude [--steps N] [--precision P]... [--scf-tolerance T] [--reaction-field]" << std::endl;
            return 1;
        }
    }
    if (precisions.empty())
        precisions = {"single", "mixed", "double"};
    if (scfTolerances.empty())
        scfTolerances = {1.0, 10.0};
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    Platform& platform = Platform::getPlatformByName("VUD");
    std::cout << "Polarizable water (4 sites + Drude particle per molecule), " << (pme ? "PME" : "reaction field") << " 0.9 nm, 1 fs"
            << std::endl;
    std::cout << std::left << std::setw(11) << "particles" << std::setw(10) << "precision" << std::setw(18) << "Langevin ms/step";
    for (double tolerance : scfTolerances)
        std::cout << "SCF (tolerance " << tolerance << "): ms/step, evaluations/step   ";
    std::cout << std::endl;
    for (int n : {6, 10}) {   // 216 molecules (864 particles), 1000 molecules (4000 particles)
        for (const std::string& precision : precisions) {
            const std::map<std::string, std::string> properties = {{"Precision", precision}};
            double langevinMs = 0, dummy;
            {
                PolarizableWater box = buildBox(n, true, pme);
                DrudeLangevinIntegrator integrator(300, 5, 1, 20, 0.001);
                integrator.setMaxDrudeDistance(0.02);
                integrator.setRandomNumberSeed(3);
                Context context(box.system, integrator, platform, properties);
                context.setPositions(box.positions);
                integrator.step(200);   // away from the lattice start
                langevinMs = timeSteps(context, integrator, steps, dummy);
            }
            std::cout << std::setw(11) << 4*n*n*n << std::setw(10) << precision << std::setw(18) << std::fixed << std::setprecision(2)
                    << langevinMs << std::flush;
            for (double tolerance : scfTolerances) {
                PolarizableWater box = buildBox(n, false, pme);
                DrudeSCFIntegrator integrator(0.001);
                integrator.setMinimizationErrorTolerance(tolerance);
                Context context(box.system, integrator, platform, properties);
                context.setPositions(box.positions);
                std::ostringstream cell;
                try {
                    double evaluations = 0;
                    const double ms = timeSteps(context, integrator, std::max(1, steps/4), evaluations);
                    cell << std::fixed << std::setprecision(2) << ms << ", " << std::setprecision(1) << evaluations;
                }
                catch (const RaduVOException& e) {
                    const std::string message = e.what();
                    const size_t code = message.find("code ");
                    cell << "fails (" << (code == std::string::npos ? message : message.substr(code+5, message.size()-code-6)) << ")";
                }
                std::cout << std::setw(45) << cell.str() << std::flush;
            }
            std::cout << std::endl;
        }
    }
    return 0;
}
