// LJ-PME (dispersion handled by particle-mesh Ewald) of the standard
// nonbonded force, in each precision, against a direct double-precision
// lattice sum written here, and the LJ-PME parameter queries.
//
// What LJ-PME computes: within the cutoff every pair has its Lorentz-Berthelot
// Lennard-Jones energy, shifted to be continuous at the cutoff; beyond it (all
// periodic images) a pair contributes -c6 (1 - g(beta r)) / r^6 with the
// geometric-mean c6 = 4 sqrt(eps_i eps_j) sigma_i^3 sigma_j^3 and
// g(x) = exp(-x^2) (1 + x^2 + x^4/2). The reference sums exactly that over
// images out to 5 nm and adds the smooth-density tail beyond; it shares no
// code or formula with the reciprocal-space mesh.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <random>

using namespace RaduVO;

namespace {

const double BoxSize = 2.5;
const double Cutoff = 1.0;
const double Tolerance = 5e-4;

/** The separation parameter for which g(beta rc) equals the tolerance (bisection on beta rc). */
double dispersionAlpha() {
    double low = 0.0, high = 50.0;
    for (int i = 0; i < 200; i++) {
        const double x = 0.5*(low+high);
        const double g = std::exp(-x*x)*(1 + x*x + 0.5*x*x*x*x);
        (g > Tolerance ? low : high) = x;
    }
    return 0.5*(low+high)/Cutoff;
}

struct LJSystem {
    System system;
    NonbondedForce* force;
    std::vector<Vec3> positions;

    /**
     * 200 particles of two species, at least 0.3 nm apart, without charges
     * unless `charged`. With `exceptions`, 20 pairs of near neighbours (closer
     * than 0.6 nm, so their plain difference is the nearest image) become
     * exceptions, alternately pure exclusions and scaled pairs.
     */
    explicit LJSystem(bool charged = false, bool exceptions = false) {
        system.setDefaultPeriodicBoxVectors(Vec3(BoxSize, 0, 0), Vec3(0, BoxSize, 0), Vec3(0, 0, BoxSize));
        force = new NonbondedForce();
        force->setNonbondedMethod(NonbondedForce::LJPME);
        force->setCutoffDistance(Cutoff);
        force->setEwaldErrorTolerance(Tolerance);
        std::mt19937 random(99);
        for (int i = 0; i < 200; i++) {
            system.addParticle(40.0);
            const double q = (charged ? (i%2 == 0 ? 0.3 : -0.3) : 0.0);
            if (i%4 == 0)
                force->addParticle(q, 0.30, 0.5);
            else
                force->addParticle(q, 0.34, 0.99);
            VarnTest::addSeparatedPoint(positions, BoxSize, 0.3, random);
        }
        if (exceptions) {
            std::vector<bool> used(positions.size(), false);
            int count = 0;
            for (size_t i = 0; i < positions.size() && count < 20; i++) {
                for (size_t j = i+1; j < positions.size() && !used[i]; j++) {
                    const Vec3 d = positions[j]-positions[i];
                    if (used[j] || d.dot(d) >= 0.6*0.6)
                        continue;
                    double q1, s1, e1, q2, s2, e2;
                    force->getParticleParameters(i, q1, s1, e1);
                    force->getParticleParameters(j, q2, s2, e2);
                    if (count%2 == 0)
                        force->addException(i, j, 0.0, 1.0, 0.0);
                    else
                        force->addException(i, j, 0.5*q1*q2, 0.5*(s1+s2), 0.5*std::sqrt(e1*e2));
                    used[i] = used[j] = true;
                    count++;
                }
            }
        }
        system.addForce(force);
    }
};

/**
 * The reference energy, and |E| summed over the pairs inside the cutoff (the
 * rounding scale of the device's pair sum) and over the long-range terms (the
 * scale of the mesh error).
 */
struct Reference {
    double energy = 0, pairScale = 0, longRangeScale = 0;
};

/**
 * The lattice sum at `pos` (the system's positions when null). With
 * `onlyAtom` >= 0 only the pairs that include that atom are summed, plus the
 * position-independent tail: the same energy up to a constant, for finite
 * differences with respect to that atom; the sum then runs over the whole
 * fixed cube of images, so that it is a smooth function of the positions.
 */
Reference latticeSum(const LJSystem& system, double beta, const std::vector<Vec3>* pos = nullptr, int onlyAtom = -1) {
    const std::vector<Vec3>& positions = (pos == nullptr ? system.positions : *pos);
    const NonbondedForce& f = *system.force;
    const int n = f.getNumParticles();
    std::vector<double> sigma(n), epsilon(n), sqrtC6(n);
    for (int i = 0; i < n; i++) {
        double q;
        f.getParticleParameters(i, q, sigma[i], epsilon[i]);
        sqrtC6[i] = 2*std::pow(sigma[i], 3.0)*std::sqrt(epsilon[i]);
    }
    auto g = [&](double r) {
        const double x2 = beta*beta*r*r;
        return std::exp(-x2)*(1 + x2 + 0.5*x2*x2);
    };
    const double rc6 = std::pow(Cutoff, 6.0);
    const double reach = 5.0;
    const int images = (int) std::ceil(reach/BoxSize)+1;
    // Exceptions replace the pair at its plain difference: no mesh part and no
    // cutoff, just the exception's own Lennard-Jones term.
    std::map<std::pair<int, int>, int> exceptionOf;
    for (int e = 0; e < f.getNumExceptions(); e++) {
        int a, b;
        double cp, sg, ep;
        f.getExceptionParameters(e, a, b, cp, sg, ep);
        exceptionOf[std::make_pair(std::min(a, b), std::max(a, b))] = e;
    }
    Reference ref;
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            if (onlyAtom >= 0 && i != onlyAtom && j != onlyAtom)
                continue;
            const auto exception = exceptionOf.find(std::make_pair(i, j));
            const double c6 = sqrtC6[i]*sqrtC6[j];
            const double s = 0.5*(sigma[i]+sigma[j]), e = std::sqrt(epsilon[i]*epsilon[j]);
            const double s6c = std::pow(s, 6.0)/rc6;
            // Each unordered pair once; a particle with its own images counts half.
            const double weight = (i == j ? 0.5 : 1.0);
            for (int x = -images; x <= images; x++)
                for (int y = -images; y <= images; y++)
                    for (int z = -images; z <= images; z++) {
                        if (i == j && x == 0 && y == 0 && z == 0)
                            continue;
                        if (exception != exceptionOf.end() && x == 0 && y == 0 && z == 0) {
                            int a, b;
                            double cp, sg, ep;
                            f.getExceptionParameters(exception->second, a, b, cp, sg, ep);
                            const Vec3 d = positions[j]-positions[i];
                            const double s6 = std::pow(sg*sg/d.dot(d), 3.0);
                            ref.energy += 4*ep*(s6*s6-s6);
                            ref.pairScale += std::fabs(4*ep*(s6*s6-s6));
                            continue;
                        }
                        const Vec3 d = positions[j]-positions[i] + Vec3(x, y, z)*BoxSize;
                        const double r2 = d.dot(d);
                        const double r = std::sqrt(r2);
                        // (For differences the fixed cube of images is kept whole: a
                        // pair crossing the reach would make the sum jump.)
                        if (r >= reach && onlyAtom < 0)
                            continue;
                        if (r < Cutoff) {
                            const double s6 = std::pow(s*s/r2, 3.0);
                            const double shift = 4*e*(s6c-s6c*s6c) - c6/rc6*(1-g(Cutoff));
                            const double energy = 4*e*(s6*s6-s6) + shift;
                            ref.energy += weight*energy;
                            ref.pairScale += std::fabs(energy);
                        }
                        else {
                            const double energy = -c6*(1-g(r))/(r2*r2*r2);
                            ref.energy += weight*energy;
                            ref.longRangeScale += std::fabs(weight*energy);
                        }
                    }
        }
    // Beyond the reach the density is taken as uniform: -(1/2V) (sum sqrt c6)^2 4 pi / (3 R^3).
    double sum = 0;
    for (double c : sqrtC6)
        sum += c;
    const double tail = -0.5*sum*sum/std::pow(BoxSize, 3.0)*4*M_PI/(3*std::pow(reach, 3.0));
    ref.energy += tail;
    ref.longRangeScale += std::fabs(tail);
    return ref;
}

class LJPMETest : public VarnTest::PrecisionTest {
};

} // namespace

/**
 * The size of the mesh's own terms: the k = 0 term of the dispersion
 * reciprocal sum, pi^(3/2) beta^3 (sum sqrt c6)^2 / (6 V), of which the
 * energies the mesh adds and the self term removes are a few times.
 */
double meshScale(const LJSystem& s, double beta) {
    double sum = 0;
    for (int i = 0; i < s.force->getNumParticles(); i++) {
        double q, sigma, epsilon;
        s.force->getParticleParameters(i, q, sigma, epsilon);
        sum += 2*std::pow(sigma, 3.0)*std::sqrt(epsilon);
    }
    return std::pow(M_PI, 1.5)*std::pow(beta, 3.0)*sum*sum/(6*std::pow(BoxSize, 3.0));
}

// With the parameters the error tolerance selects, the energy agrees with the
// lattice sum to a few tolerances of the mesh's scale: the dispersion grid the
// host picks is coarse (here 15^3, half the density of the electrostatic
// rule) and its error, about 4 tolerances of that scale, dominates. The
// fine-grid test below checks the mesh itself closely. The context reports
// alpha and the grid.
TEST_P(LJPMETest, EnergyMatchesLatticeSum) {
    LJSystem s;
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    const double beta = dispersionAlpha();
    Reference ref = latticeSum(s, beta);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(ref.energy, energy, 8*Tolerance*meshScale(s, beta) + (10*realEps() + 10*FLT_EPSILON)*ref.pairScale);

    double alpha;
    int nx, ny, nz;
    s.force->getLJPMEParametersInContext(context, alpha, nx, ny, nz);
    EXPECT_NEAR(beta, alpha, 1e-6*beta);
    const int minimum = std::max(6, (int) std::ceil(beta*BoxSize/(3*std::pow(Tolerance, 0.2))));
    for (int size : {nx, ny, nz}) {
        EXPECT_GE(size, minimum);
        EXPECT_LE(size, minimum+2);
    }
    try {
        s.force->getPMEParametersInContext(context, alpha, nx, ny, nz);
        ADD_FAILURE() << "PME parameters of an LJ-PME context";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("getPMEParametersInContext: This Context is not using PME"), e.what());
    }
}

// On a fine dispersion grid (64^3, same alpha) the mesh error falls to about
// 1e-7 of its scale, leaving the rounding of the precision and of the float
// parameters. Exclusions and scaled pairs are corrected in reciprocal space.
TEST_P(LJPMETest, FineGridConverges) {
    LJSystem s(false, true);
    ASSERT_EQ(20, s.force->getNumExceptions());
    const double beta = dispersionAlpha();
    s.force->setLJPMEParameters(beta, 64, 64, 64);
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    Reference ref = latticeSum(s, beta);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(ref.energy, energy, 1e-6*meshScale(s, beta) + (10*realEps() + 10*FLT_EPSILON)*ref.pairScale);
}

// The forces are minus the gradient of the energy: each atom's force against
// central differences of the lattice sum (only the pairs of that atom change),
// with exclusions and scaled pairs. Positions and parameters are
// float-representable, so every precision sees the same configuration. The
// device still derives per-particle factors in float (sqrt(epsilon), the
// sigma^3 sqrt(epsilon) weights of the mesh), a relative error of a few
// FLT_EPSILON per pair in every precision (measured in "double": 2.2
// FLT_EPSILON of the largest force); 10 FLT_EPSILON covers it. On the fine grid
// the mesh's force error is below 1e-7 of the largest force (measured: 2e-7
// on a 32^3 grid, where it dominates), inside that budget. Rounding: each
// force sums about 60 pairs inside the cutoff and a mesh interpolation of 125
// grid points, each term rounded in `real`; 50 rounding units of `real` times
// the largest force covers that (measured in "single": 14). The differences
// themselves (h = 1e-4 nm, one Richardson step) are exact to about 1e-9 of
// the force.
TEST_P(LJPMETest, ForcesAreTheEnergyGradient) {
    static LJSystem s = [] {
        LJSystem system(false, true);
        for (Vec3& p : system.positions)
            p = Vec3(VarnTest::toFloat(p[0]), VarnTest::toFloat(p[1]), VarnTest::toFloat(p[2]));
        for (int i = 0; i < system.force->getNumParticles(); i++) {
            double q, sigma, epsilon;
            system.force->getParticleParameters(i, q, sigma, epsilon);
            system.force->setParticleParameters(i, q, VarnTest::toFloat(sigma), VarnTest::toFloat(epsilon));
        }
        for (int e = 0; e < system.force->getNumExceptions(); e++) {
            int a, b;
            double chargeProd, sigma, epsilon;
            system.force->getExceptionParameters(e, a, b, chargeProd, sigma, epsilon);
            system.force->setExceptionParameters(e, a, b, chargeProd, VarnTest::toFloat(sigma), VarnTest::toFloat(epsilon));
        }
        return system;
    }();
    const double beta = dispersionAlpha();
    // The reference is the same for the three precisions: computed once.
    static const std::vector<Vec3> expected = [&] {
        std::vector<Vec3> gradient(s.positions.size());
        // Every second atom (either kind of particle, and the partners of exceptions).
        for (size_t i = 0; i < s.positions.size(); i += 2) {
            // Differences with respect to atom i only.
            gradient[i] = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
                std::vector<Vec3> moved = s.positions;
                moved[i] = p[0];
                return latticeSum(s, beta, &moved, (int) i).energy;
            }, {s.positions[i]}, 1e-4)[0];
        }
        return gradient;
    }();
    s.force->setLJPMEParameters(beta, 64, 64, 64);
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    const std::vector<Vec3> forces = context.getForces();
    ASSERT_EQ(expected.size(), forces.size());
    double maxForce = 0;
    for (const Vec3& f : expected)
        maxForce = std::max(maxForce, std::sqrt(f.dot(f)));
    ASSERT_GT(maxForce, 10.0);
    const double tolerance = (50*realEps() + 10*FLT_EPSILON)*maxForce;
    for (size_t i = 0; i < forces.size(); i += 2)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expected[i][k], forces[i][k], tolerance) << "atom " << i << " axis " << k;
}

// With charges both meshes run, one after the other on the shared grids: the
// energy of the charged system minus that of the neutral one equals the
// energy of plain PME on the same charges, which uses the same alpha and grid.
TEST_P(LJPMETest, ChargesAddPMEElectrostatics) {
    LJSystem charged(true), neutral(false);
    // The electrostatics alone: the same charges with no Lennard-Jones terms, plain PME.
    LJSystem coulomb(true);
    coulomb.force->setNonbondedMethod(NonbondedForce::PME);
    for (int i = 0; i < coulomb.force->getNumParticles(); i++) {
        double q, sigma, epsilon;
        coulomb.force->getParticleParameters(i, q, sigma, epsilon);
        coulomb.force->setParticleParameters(i, q, sigma, 0.0);
    }
    double energies[3];
    LJSystem* systems[3] = {&charged, &neutral, &coulomb};
    for (int i = 0; i < 3; i++) {
        VerletIntegrator integrator(0.001);
        Context context(systems[i]->system, integrator, VarnTest::platform(), properties());
        context.setPositions(systems[i]->positions);
        energies[i] = context.getPotentialEnergy();
        if (i == 2) {
            double alpha;
            int nx, ny, nz;
            try {
                coulomb.force->getLJPMEParametersInContext(context, alpha, nx, ny, nz);
                ADD_FAILURE() << "LJ-PME parameters of a PME context";
            }
            catch (const RaduVOException& e) {
                EXPECT_EQ(std::string("getPMEParametersInContext: This Context is not using PME"), e.what());
            }
        }
    }
    // Both runs of the Coulomb mesh use the same grid and alpha, so only rounding separates them.
    const double scale = std::fabs(energies[0]) + std::fabs(energies[1]) + std::fabs(energies[2]);
    EXPECT_NEAR(energies[0]-energies[1], energies[2], 100*realEps()*scale);
}

// With charges, a coarse electrostatic grid and a finer dispersion grid: the
// dispersion mesh's launch then has more work items than the electrostatic
// one, and both add their energies to one buffer. A repeated evaluation at
// the same positions must give the first one's energies exactly (the sums are
// done in a fixed order), with forces and energies or energies alone, so that
// nothing carries over from one evaluation to the next; the first one matches
// the single-queue form (DisablePmeStream) to rounding.
TEST_P(LJPMETest, RepeatedEnergiesWithAFinerDispersionGrid) {
    LJSystem s(true);
    s.force->setPMEParameters(3.0, 10, 10, 10);
    s.force->setLJPMEParameters(dispersionAlpha(), 32, 32, 32);
    s.force->setReciprocalSpaceForceGroup(1);
    const int recip = 1<<1;
    double first[2];
    for (int form = 0; form < 2; form++) {
        std::map<std::string, std::string> options = properties();
        if (form == 1)
            options["DisablePmeStream"] = "true";
        VerletIntegrator integrator(0.001);
        Context context(s.system, integrator, VarnTest::platform(), options);
        context.setPositions(s.positions);
        first[form] = context.getPotentialEnergy(recip);
        const double total = context.getPotentialEnergy();
        for (int repeat = 0; repeat < 3; repeat++) {
            context.getForces();
            EXPECT_EQ(first[form], context.getPotentialEnergy(recip)) << "form " << form << " repeat " << repeat;
            EXPECT_EQ(total, context.getPotentialEnergy()) << "form " << form << " repeat " << repeat;
        }
    }
    EXPECT_NEAR(first[1], first[0], 10*realEps()*std::fabs(first[1]));
}

// An excluded pair under LJ-PME: the direct-space group (the reciprocal
// part in another group) holds, for a pair excluded by an exception of zero
// epsilon, only the pair's dispersion correction c6 (1 - g(beta r))/r^6 and
// constant self terms, with c6 = 4 sqrt(eps_a eps_b) sigma_a^3 sigma_b^3 and g
// as above. One pair from 0.1 to 2 nm (beta r from about 0.3 to 6), against
// that formula in double precision. Tolerances: the pair's parameters are
// kept as floats in every precision (a few float rounding units of the
// value), and 16 rounding units of the precision on c6/r^6 and 6 c6/r^7
// (the magnitudes of the terms that cancel at small beta r). Energies are
// compared as differences from the last distance, which drop the constants.
TEST_P(LJPMETest, ExcludedPairDispersionCorrectionAcrossDistances) {
    const int n = 8, a = 2, b = 5;
    const double sigmaA = 0.3125, sigmaB = 0.375, epsA = 0.5, epsB = 0.75;
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(5, 0, 0), Vec3(0, 5, 0), Vec3(0, 0, 5));
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(NonbondedForce::LJPME);
    force->setCutoffDistance(Cutoff);
    force->setEwaldErrorTolerance(Tolerance);
    force->setUseDispersionCorrection(false);
    force->setReciprocalSpaceForceGroup(1);
    std::vector<Vec3> positions(n);
    for (int i = 0; i < n; i++) {
        system.addParticle(1.0);
        force->addParticle(0.0, (i == a ? sigmaA : (i == b ? sigmaB : 0.3)), (i == a ? epsA : (i == b ? epsB : 0.0)));
        positions[i] = Vec3(0.3+0.6*i, 4.5, 0.2+0.55*i);
    }
    force->addException(a, b, 0.0, 1.0, 0.0);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    double beta;
    int nx, ny, nz;
    force->getLJPMEParametersInContext(context, beta, nx, ny, nz);
    const double c6 = 4*std::sqrt(epsA*epsB)*std::pow(sigmaA*sigmaB, 3);
    const Vec3 direction(0.48, -0.6, 0.64);   // unit length
    std::vector<double> distances, energies, referenceEnergies, energyTolerances;
    for (double r0 : {0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.45, 0.6, 0.8, 1.0, 1.2, 1.5, 2.0}) {
        positions[a] = Vec3(0.5, 0.6, 0.7);
        positions[b] = positions[a]+direction*r0;
        for (int i : {a, b})
            for (int k = 0; k < 3; k++)
                positions[i][k] = (double) (float) positions[i][k];
        const Vec3 d = positions[b]-positions[a];
        const double r = std::sqrt(d.dot(d)), x = beta*r, x2 = x*x;
        const double coef = c6/std::pow(r, 6), gaussian = std::exp(-x2);
        const double energy = coef*(1-gaussian*(1+x2+0.5*x2*x2));
        const double dEdr = -6*energy/r+coef*beta*std::pow(x, 5)*gaussian;
        const double rounding = 16*realEps();
        const double paramRounding = 8*FLT_EPSILON;
        context.setPositions(positions);
        const std::vector<Vec3> forces = context.getForces(1<<0);
        const double forceTolerance = rounding*6*coef/r+paramRounding*std::fabs(dEdr)+1e-6;
        for (int k = 0; k < 3; k++) {
            const double expected = dEdr*d[k]/r;   // force on a
            EXPECT_NEAR(expected, forces[a][k], forceTolerance) << "r " << r << " component " << k;
            EXPECT_NEAR(-expected, forces[b][k], forceTolerance) << "r " << r << " component " << k;
        }
        distances.push_back(r);
        energies.push_back(context.getPotentialEnergy(1<<0));
        referenceEnergies.push_back(energy);
        energyTolerances.push_back(rounding*coef+paramRounding*std::fabs(energy)+mixedEps()*std::fabs(energies.back()));
    }
    for (size_t i = 0; i+1 < distances.size(); i++)
        EXPECT_NEAR(referenceEnergies[i]-referenceEnergies.back(), energies[i]-energies.back(),
                    energyTolerances[i]+energyTolerances.back()) << "r " << distances[i];
}

VARN_INSTANTIATE_PRECISIONS(LJPMETest);
