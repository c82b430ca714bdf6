#ifndef VARN_EXAMPLES_WATERBOX_H_
#define VARN_EXAMPLES_WATERBOX_H_

// A periodic box of rigid three-site water (SPC/E) for the demo and the
// benchmark: the System with its PME nonbonded force and rigid-body
// constraints, a lattice start, an equilibration schedule, and the
// bookkeeping (degrees of freedom, temperature, density) both print.

#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include <functional>
#include <string>
#include <vector>

namespace RaduVO {
class LangevinMiddleIntegrator;
class Platform;
}

namespace WaterBox {

/**
 * SPC/E water (Berendsen, Grigera and Straatsma 1987): a rigid molecule
 * with O-H 0.1 nm and the tetrahedral H-O-H angle, charges on all three
 * sites and Lennard-Jones on the oxygen only.
 */
struct WaterModel {
    const char* name = "SPC/E";
    double chargeO = -0.8476;              // e
    double chargeH = 0.4238;               // e
    double sigmaO = 0.316557;              // nm
    double epsilonO = 0.650194;            // kJ/mol
    double bondOH = 0.1;                   // nm
    double angleHOH = 109.47;              // degrees
    double massO = 15.9994;                // amu
    double massH = 1.008;                  // amu
    /** H-H distance implied by the two bonds and the angle (nm). */
    double distanceHH() const;
    double moleculeMass() const {
        return massO + 2*massH;
    }
};

/** How to build a box. */
struct Options {
    int molecules = 1000;
    double cutoff = 0.9;                   // nm, direct-space cutoff of PME
    double density = 0.997;                // g/cm^3 of the start (fixed box)
    double ewaldErrorTolerance = 5e-4;
    unsigned seed = 1;                     // orientations of the lattice start
    /** Force group of the direct space and of the nonbonded exclusions. */
    int directGroup = 0;
    /** Force group of the PME reciprocal space. */
    int reciprocalGroup = 1;
};

/** A built box. Particles are ordered O, H, H per molecule. */
struct Box {
    RaduVO::System system;
    std::vector<RaduVO::Vec3> positions;   // lattice start, nm
    double edge = 0;                       // cubic box edge, nm
    int molecules = 0;
    /** 3 translational + 3 rotational per rigid molecule; no motion remover. */
    int degreesOfFreedom() const {
        return 6*molecules;
    }
    int atoms() const {
        return 3*molecules;
    }
    /** Mass density of the (fixed) box in g/cm^3. */
    double density() const;
    /** Temperature (K) that a kinetic energy (kJ/mol) of this box means. */
    double temperature(double kineticEnergy) const;
};

/** The cubic box edge (nm) that holds molecules at the given density. */
double edgeFor(int molecules, double density);

/**
 * The fewest molecules whose box at the given density is wider than twice
 * the cutoff (the minimum-image condition of a periodic cutoff).
 */
int minimumMolecules(double cutoff, double density);

/**
 * Builds the System (one NonbondedForce with PME, three constraints per
 * molecule so the platform treats each water as a SETTLE cluster) and the
 * lattice start: molecules spread evenly over the sites of a simple cubic
 * lattice, each with a random orientation. Throws std::invalid_argument
 * when the box would be too small for the cutoff.
 */
Box build(const Options& options, const WaterModel& model = WaterModel());

/**
 * Melts the lattice start with Langevin dynamics at the integrator's
 * temperature. The lattice holds close hydrogen contacts and releases much
 * heat as it melts, so the stages start with short steps and strong
 * friction: 10 % of the steps at a quarter of the step size (friction
 * 50/ps), 20 % at half of it (20/ps), 50 % at the full step (10/ps) and the
 * rest with the integrator's own step size and friction, which are
 * restored at the end. report, when given, is called after every chunk of
 * at most interval steps (0: whole stages) with the stage's name.
 */
void equilibrate(RaduVO::LangevinMiddleIntegrator& integrator, int steps, int interval = 0,
                 const std::function<void(const std::string& stage)>& report = {});

/**
 * Loads the plug-ins once (RADUVO_PLUGIN_DIR, else the build's plug-in
 * directory) and returns the platform by name; when it is absent, the
 * exception's message lists the plug-in load errors as well.
 */
RaduVO::Platform& loadPlatform(const std::string& name, const std::string& fallbackDirectory);

/** Seconds on a monotonic clock. */
double now();

/** The non-empty items of a comma-separated list; an empty list throws std::invalid_argument. */
std::vector<std::string> splitList(const std::string& text);

} // namespace WaterBox

#endif
