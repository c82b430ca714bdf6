/*
 * Builds a periodic box of rigid water as a System plus matching start positions, and supplies the
 * helpers that run and measure it. The cubic edge follows from the molecule count and density, and
 * the same conversion sets the smallest count that build accepts for a cutoff. build fills the
 * System, the nonbonded force and the positions in one loop, so index k means the same atom in all
 * three. equilibrate then works only through the integrator it is handed, changing its step size
 * and friction by stage. Platform loading, the clock and list parsing are independent of the box.
 */
#include "WaterBox.h"

#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Units.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace RaduVO;

namespace WaterBox {

namespace {

constexpr double pi = 3.14159265358979323846;

/** Grams per amu and cm^3 per nm^3. */
constexpr double gramsPerAmu = 1.0/6.02214076e23;
constexpr double cm3PerNm3 = 1e-21;

/** A uniformly distributed rotation (Shoemake's method), as a row-major 3x3 matrix. */
void randomRotation(std::mt19937& random, double r[9]) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Each call takes three draws from the shared generator, so a molecule's orientation depends
    // on the seed and on its place in the build order.
    double u1 = uniform(random), u2 = uniform(random), u3 = uniform(random);
    double a = std::sqrt(1-u1), b = std::sqrt(u1);
    // The four values form a unit quaternion: w*w+x*x is 1-u1 and y*y+z*z is u1, so the squares
    // sum to 1. The matrix below needs that to be a pure rotation that keeps bond lengths.
    double w = a*std::sin(2*pi*u2), x = a*std::cos(2*pi*u2), y = b*std::sin(2*pi*u3), z = b*std::cos(2*pi*u3);
    r[0] = 1-2*(y*y+z*z); r[1] = 2*(x*y-z*w);   r[2] = 2*(x*z+y*w);
    r[3] = 2*(x*y+z*w);   r[4] = 1-2*(x*x+z*z); r[5] = 2*(y*z-x*w);
    r[6] = 2*(x*z-y*w);   r[7] = 2*(y*z+x*w);   r[8] = 1-2*(x*x+y*y);
}

Vec3 rotate(const double r[9], const Vec3& v) {
    return Vec3(r[0]*v.x+r[1]*v.y+r[2]*v.z, r[3]*v.x+r[4]*v.y+r[5]*v.z, r[6]*v.x+r[7]*v.y+r[8]*v.z);
}

} // namespace

double WaterModel::distanceHH() const {
    // The two bonds and H-H form an isosceles triangle, halved at the angle: 2*0.1*sin(54.735
    // degrees) is about 0.1633 nm.
    return 2*bondOH*std::sin(0.5*angleHOH*pi/180);
}

double Box::density() const {
    double mass = molecules*WaterModel().moleculeMass()*gramsPerAmu;
    return mass/(edge*edge*edge*cm3PerNm3);
}

double Box::temperature(double kineticEnergy) const {
    // Inverts kinetic energy = degrees of freedom * BOLTZ * T / 2. The count is 6 per molecule,
    // because three constraints remove 3 of the 9 atomic coordinates.
    return 2*kineticEnergy/(degreesOfFreedom()*BOLTZ);
}

double edgeFor(int molecules, double density) {
    double mass = molecules*WaterModel().moleculeMass()*gramsPerAmu;
    return std::cbrt(mass/density/cm3PerNm3);
}

int minimumMolecules(double cutoff, double density) {
    double perNm3 = density*cm3PerNm3/(WaterModel().moleculeMass()*gramsPerAmu);
    // With the default 0.9 nm cutoff and 0.997 g/cm^3 there are about 33.33 molecules per nm^3;
    // times 1.8^3 = 5.832 nm^3 that is 194.4, rounded up to 195.
    int n = (int) std::ceil(perNm3*std::pow(2*cutoff, 3));
    // The edge must be strictly wider than twice the cutoff, so an exact fit or a rounding error
    // in the estimate adds another molecule.
    while (edgeFor(n, density) <= 2*cutoff)
        n++;
    return n;
}

Box build(const Options& options, const WaterModel& model) {
    if (options.molecules < minimumMolecules(options.cutoff, options.density)) {
        std::ostringstream message;
        message << "a box of " << options.molecules << " molecules is narrower than twice the " << options.cutoff
                << " nm cutoff; use at least " << minimumMolecules(options.cutoff, options.density) << " molecules";
        throw std::invalid_argument(message.str());
    }
    Box box;
    box.molecules = options.molecules;
    box.edge = edgeFor(options.molecules, options.density);
    const double edge = box.edge;
    box.system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));

    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::PME);
    nonbonded->setCutoffDistance(options.cutoff);
    nonbonded->setEwaldErrorTolerance(options.ewaldErrorTolerance);
    nonbonded->setUseDispersionCorrection(true);
    nonbonded->setForceGroup(options.directGroup);
    nonbonded->setReciprocalSpaceForceGroup(options.reciprocalGroup);
    box.system.addForce(nonbonded);

    // Simple cubic lattice with n^3 >= molecules sites; molecule i takes
    // site floor(i*n^3/molecules), so empty sites are spread evenly.
    int n = 1;
    // The cast widens the product before it is multiplied, so n*n*n is not computed in int.
    while ((long long) n*n*n < options.molecules)
        n++;
    const long long sites = (long long) n*n*n;
    const double spacing = edge/n;
    const double halfAngle = 0.5*model.angleHOH*pi/180;
    // Both hydrogens lie in the xy plane with the oxygen at the origin and y as the bisector.
    // Their separation, 2*h1.x, equals distanceHH(), so the start already satisfies the
    // constraints added below.
    const Vec3 h1(model.bondOH*std::sin(halfAngle), model.bondOH*std::cos(halfAngle), 0);
    const Vec3 h2(-h1.x, h1.y, 0);
    std::mt19937 random(options.seed);
    box.positions.reserve(3*options.molecules);
    for (int i = 0; i < options.molecules; i++) {
        // There are at least as many sites as molecules, so consecutive values differ by at least
        // 1 and no site is used twice. For 195 molecules n is 6 with 216 sites, and the last
        // molecule gets 194*216/195 = 214, which is ix 4, iy 5, iz 5.
        long long site = (long long) i*sites/options.molecules;
        int ix = (int) (site % n), iy = (int) ((site/n) % n), iz = (int) (site/((long long) n*n));
        // The half-cell offset puts oxygens at cell centres, so neighbours across a periodic face
        // are also one spacing apart.
        Vec3 oxygen((ix+0.5)*spacing, (iy+0.5)*spacing, (iz+0.5)*spacing);
        double r[9];
        randomRotation(random, r);
        // System particles, positions and nonbonded particles must be added in the same O, H, H
        // order, since they are matched by index alone.
        int o = box.system.addParticle(model.massO);
        int a = box.system.addParticle(model.massH);
        int b = box.system.addParticle(model.massH);
        box.positions.push_back(oxygen);
        box.positions.push_back(oxygen+rotate(r, h1));
        box.positions.push_back(oxygen+rotate(r, h2));
        nonbonded->addParticle(model.chargeO, model.sigmaO, model.epsilonO);
        // Hydrogens carry charge only: epsilon 0 switches off their Lennard-Jones term, so the
        // sigma of 1.0 has no effect.
        nonbonded->addParticle(model.chargeH, 1.0, 0.0);
        nonbonded->addParticle(model.chargeH, 1.0, 0.0);
        // Intramolecular pairs are excluded: the molecule is rigid.
        nonbonded->addException(o, a, 0.0, 1.0, 0.0);
        nonbonded->addException(o, b, 0.0, 1.0, 0.0);
        nonbonded->addException(a, b, 0.0, 1.0, 0.0);
        // Two equal O-H distances and the H-H distance: a SETTLE cluster.
        box.system.addConstraint(o, a, model.bondOH);
        box.system.addConstraint(o, b, model.bondOH);
        box.system.addConstraint(a, b, model.distanceHH());
    }
    return box;
}

void equilibrate(LangevinMiddleIntegrator& integrator, int steps, int interval,
                 const std::function<void(const std::string& stage)>& report) {
    struct Stage {
        const char* name;
        double stepScale, friction;   // friction 0: the integrator's own
        int steps;
    };
    const double stepSize = integrator.getStepSize(), friction = integrator.getFriction();
    // Integer division rounds these down and the last stage takes the remainder, so the total is
    // exactly steps. For 9 steps the stages get 0, 1, 4 and 4; a stage with 0 steps runs nothing
    // and reports nothing.
    const int first = steps/10, second = steps/5, third = steps/2;
    const Stage stages[] = {
        {"melt 0.5 fs", 0.25, 50.0, first},
        {"melt 1 fs", 0.5, 20.0, second},
        {"cool 2 fs", 1.0, 10.0, third},
        {"equilibrate", 1.0, 0.0, steps-first-second-third},
    };
    for (const Stage& stage : stages) {
        // Scales are relative to the caller's step size, so the femtosecond figures in the stage
        // names match a 2 fs integrator.
        integrator.setStepSize(std::min(stepSize, stepSize*stage.stepScale));
        // The stage friction is a lower bound: an integrator already set to a stronger friction
        // keeps its own.
        integrator.setFriction(stage.friction > 0 ? std::max(friction, stage.friction) : friction);
        int done = 0;
        while (done < stage.steps) {
            // The last chunk of a stage is cut short to end on the stage boundary: 25 steps at
            // interval 10 run as 10, 10 and 5.
            int chunk = (interval > 0 ? std::min(interval, stage.steps-done) : stage.steps-done);
            integrator.step(chunk);
            done += chunk;
            if (report)
                report(stage.name);
        }
    }
    integrator.setStepSize(stepSize);
    integrator.setFriction(friction);
}

Platform& loadPlatform(const std::string& name, const std::string& fallbackDirectory) {
    static bool loaded = false;
    if (!loaded) {
        std::string directory = Platform::defaultPluginDirectory();
        if (directory.empty())
            directory = fallbackDirectory;
        Platform::loadPluginsFromDirectory(directory);
        // Set only after loading returns, so a load that throws is tried again on the next call.
        loaded = true;
    }
    try {
        return Platform::getPlatformByName(name);
    }
    catch (const RaduVOException& e) {
        // The host's message already carries the loader's errors.
        std::string directory = Platform::defaultPluginDirectory();
        throw RaduVOException(std::string(e.what()) + "\n  (plug-in directory " +
                              (directory.empty() ? fallbackDirectory : directory) + ")");
    }
}

double now() {
    // The clock's starting point is arbitrary, so only differences between two calls mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    // Empty pieces are dropped but spaces are kept: "a,,b" gives "a" and "b", while "a, b" gives
    // "a" and " b".
    while (std::getline(stream, item, ','))
        if (!item.empty())
            items.push_back(item);
    if (items.empty())
        throw std::invalid_argument("empty list '" + text + "'");
    return items;
}

} // namespace WaterBox
