// The ring-polymer integrator on a Context of "VUD" in the three precision
// modes: one step of a free ring polymer against the exact propagator of the
// ring's normal modes (computed here by diagonalising the spring matrix),
// conservation of the ring-polymer Hamiltonian without thermostat, bead
// forces with and without contractions against direct references, and the
// transfer of beads to and from the context in a triclinic periodic box.

#include "CommonIntegrateRPMDStepKernel.h"
#include "RpmdTestSupport.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include "jama_eig.h"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <memory>
#include <random>

using namespace RaduVO;
using RpmdTest::BOLTZ;
using RpmdTest::HBAR;

namespace {

typedef std::vector<std::vector<Vec3>> Beads;

/**
 * The exact free ring-polymer propagator over dt for one particle: the ring's
 * spring matrix (per unit mass) omegaP^2 L, L the ring Laplacian, is
 * diagonalised; each eigenmode rotates in phase space with its frequency
 * (the zero mode drifts).
 */
void propagateFreeRing(int copies, double omegaP, double dt, std::vector<Vec3>& x, std::vector<Vec3>& v) {
    TNT::Array2D<double> laplacian(copies, copies, 0.0);
    for (int j = 0; j < copies; j++) {
        const int l = (j+1)%copies;
        laplacian[j][j] += 1;
        laplacian[l][l] += 1;
        laplacian[j][l] -= 1;
        laplacian[l][j] -= 1;
    }
    JAMA::Eigenvalue<double> eigen(laplacian);
    TNT::Array2D<double> modes;
    TNT::Array1D<double> eigenvalues;
    eigen.getV(modes);
    eigen.getRealEigenvalues(eigenvalues);
    for (int axis = 0; axis < 3; axis++) {
        std::vector<double> newX(copies, 0.0), newV(copies, 0.0);
        for (int k = 0; k < copies; k++) {
            double u = 0, w = 0;
            for (int j = 0; j < copies; j++) {
                u += modes[j][k]*x[j][axis];
                w += modes[j][k]*v[j][axis];
            }
            const double omega = omegaP*std::sqrt(std::max(0.0, eigenvalues[k]));
            double u1, w1;
            if (omega*dt < 1e-12) {
                u1 = u+w*dt;
                w1 = w;
            }
            else {
                u1 = u*std::cos(omega*dt)+w*std::sin(omega*dt)/omega;
                w1 = w*std::cos(omega*dt)-u*omega*std::sin(omega*dt);
            }
            for (int j = 0; j < copies; j++) {
                newX[j] += modes[j][k]*u1;
                newV[j] += modes[j][k]*w1;
            }
        }
        for (int j = 0; j < copies; j++) {
            x[j][axis] = newX[j];
            v[j][axis] = newV[j];
        }
    }
}

class RpmdIntegrator : public VarnTest::PrecisionTest {};

TEST_P(RpmdIntegrator, FreeRingPolymerStepIsExact) {
    const double temperature = 300, dt = 0.002;
    const std::vector<double> masses = {1.0, 2.0, 16.0, 0.0};
    for (int copies : {1, 6}) {
        System system;
        for (double mass : masses)
            system.addParticle(mass);
        RPMDIntegrator integrator(copies, temperature, 1.0, dt);
        integrator.setApplyThermostat(false);
        Context context(system, integrator, VarnTest::platform(), properties());
        std::mt19937 random(17+copies);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        const int n = (int) masses.size();
        Beads x(copies, std::vector<Vec3>(n)), v(copies, std::vector<Vec3>(n));
        for (int b = 0; b < copies; b++) {
            for (int i = 0; i < n; i++) {
                x[b][i] = Vec3(0.2*i, 0.1*i, -0.06*i)+Vec3(uniform(random), uniform(random), uniform(random))*0.05;
                v[b][i] = Vec3(uniform(random), uniform(random), uniform(random));
            }
            integrator.setPositions(b, x[b]);
            integrator.setVelocities(b, v[b]);
        }
        integrator.step(1);
        Beads x1, v1;
        RpmdTest::readBeads(context, integrator, x1, v1);
        const double omegaP = copies*BOLTZ*temperature/HBAR;
        for (int i = 0; i < n; i++) {
            std::vector<Vec3> px(copies), pv(copies);
            for (int b = 0; b < copies; b++) {
                px[b] = x[b][i];
                pv[b] = v[b][i];
            }
            if (masses[i] != 0)
                propagateFreeRing(copies, omegaP, dt, px, pv);
            // Positions are below 1 nm, velocities of order 1-10 nm/ps. The
            // transforms cost a few rounding units of the summed bead values
            // per pass; a rounding error of a mode's position reaches its
            // velocity multiplied by the mode frequency (at most 2 omegaP).
            const double xScale = 1.0, vScale = 10.0+2*omegaP*xScale;
            for (int b = 0; b < copies; b++)
                for (int axis = 0; axis < 3; axis++) {
                    EXPECT_NEAR(px[b][axis], x1[b][i][axis], 8*copies*mixedEps()*xScale) << "N " << copies << " particle " << i << " bead " << b;
                    EXPECT_NEAR(pv[b][axis], v1[b][i][axis], 8*copies*mixedEps()*vScale) << "N " << copies << " particle " << i << " bead " << b;
                }
        }
    }
}

/** A bent triatomic: two bonds and an angle, all nonlinear in the positions. */
struct Triatomic {
    double r0 = 0.1, kBond = 2e4, theta0 = 1.9, kAngle = 200;
    double energy(const std::vector<Vec3>& x) const {
        double e = 0;
        for (int i : {1, 2}) {
            Vec3 d = x[i]-x[0];
            double r = std::sqrt(d.dot(d));
            e += 0.5*kBond*(r-r0)*(r-r0);
        }
        Vec3 d1 = x[1]-x[0], d2 = x[2]-x[0];
        double theta = std::acos(d1.dot(d2)/std::sqrt(d1.dot(d1)*d2.dot(d2)));
        e += 0.5*kAngle*(theta-theta0)*(theta-theta0);
        return e;
    }
};

/** The ring-polymer Hamiltonian: bead kinetic energies, springs of frequency N kT/hbar, bead potentials. */
double ringHamiltonian(const Beads& x, const Beads& v, const std::vector<double>& masses, double temperature, const Triatomic& model) {
    const int copies = (int) x.size();
    const double omegaP = copies*BOLTZ*temperature/HBAR;
    double h = 0;
    for (int b = 0; b < copies; b++) {
        h += model.energy(x[b]);
        for (size_t i = 0; i < masses.size(); i++) {
            Vec3 d = x[b][i]-x[(b+1)%copies][i];
            h += 0.5*masses[i]*v[b][i].dot(v[b][i])+0.5*masses[i]*omegaP*omegaP*d.dot(d);
        }
    }
    return h;
}

TEST_P(RpmdIntegrator, ConservesRingPolymerHamiltonian) {
    const int copies = 8;
    const double temperature = 300, dt = 0.0002;
    const std::vector<double> masses = {16.0, 1.0, 1.0};
    Triatomic model;
    System system;
    for (double mass : masses)
        system.addParticle(mass);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    bonds->addBond(0, 1, model.r0, model.kBond);
    bonds->addBond(0, 2, model.r0, model.kBond);
    system.addForce(bonds);
    HarmonicAngleForce* angle = new HarmonicAngleForce();
    angle->addAngle(1, 0, 2, model.theta0, model.kAngle);
    system.addForce(angle);
    RPMDIntegrator integrator(copies, temperature, 1.0, dt);
    integrator.setApplyThermostat(false);
    Context context(system, integrator, VarnTest::platform(), properties());
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (int b = 0; b < copies; b++) {
        std::vector<Vec3> x = {Vec3(0, 0, 0), Vec3(0.1, 0, 0), Vec3(-0.03, 0.095, 0)};
        std::vector<Vec3> v(3);
        for (int i = 0; i < 3; i++) {
            x[i] += Vec3(gauss(random), gauss(random), gauss(random))*0.004;
            v[i] = Vec3(gauss(random), gauss(random), gauss(random))*std::sqrt(BOLTZ*temperature/masses[i]);
        }
        integrator.setPositions(b, x);
        integrator.setVelocities(b, v);
    }
    Beads x, v;
    RpmdTest::readBeads(context, integrator, x, v);
    const double h0 = ringHamiltonian(x, v, masses, temperature, model);
    const int blocks = 100, stepsPerBlock = 50;
    std::vector<double> times, energies;
    for (int block = 0; block <= blocks; block++) {
        if (block > 0)
            integrator.step(stepsPerBlock);
        RpmdTest::readBeads(context, integrator, x, v);
        times.push_back(block*stepsPerBlock*dt);
        energies.push_back(ringHamiltonian(x, v, masses, temperature, model));
    }
    // Least-squares drift of the Hamiltonian over 1 ps, and the largest
    // deviation. The splitting makes H fluctuate by O((omega dt)^2) of the
    // energy (omega ~ 150/ps for the bonds: ~1e-3 of the kinetic scale
    // N*3*3/2 kT = 90 kJ/mol); rounding adds a random walk of mixedEps per
    // step and degree of freedom.
    double tMean = 0, eMean = 0;
    for (size_t i = 0; i < times.size(); i++) {
        tMean += times[i]/times.size();
        eMean += energies[i]/times.size();
    }
    double num = 0, den = 0, maxDeviation = 0;
    for (size_t i = 0; i < times.size(); i++) {
        num += (times[i]-tMean)*(energies[i]-eMean);
        den += (times[i]-tMean)*(times[i]-tMean);
        maxDeviation = std::max(maxDeviation, std::fabs(energies[i]-h0));
    }
    const double driftPerNs = 1000*num/den;
    const double scale = copies*9*0.5*BOLTZ*temperature;
    std::cout << "Ring-polymer Hamiltonian " << h0 << " kJ/mol, drift " << driftPerNs << " kJ/mol/ns, largest deviation " << maxDeviation << " kJ/mol" << std::endl;
    EXPECT_LT(maxDeviation, 0.01*scale);
    const double driftBudget = (precision() == "single" ? 0.5 : 0.05)*scale;
    EXPECT_LT(std::fabs(driftPerNs), driftBudget);
}

/** Bead forces of a second kernel on the same context, after computeForces with the given contractions. */
Beads beadForces(Context& context, const System& system, int copies, const std::map<int, int>& contractions, const Beads& x,
        int* groupsNotContracted = nullptr, std::map<int, int>* groupsByCopies = nullptr, int integrationGroups = -1) {
    ContextImpl& impl = Platform::getContextImpl(context);
    Kernel kernel = VarnTest::platform().createKernel("IntegrateRPMDStep", impl);
    CommonIntegrateRPMDStepKernel& rpmd = kernel.getAs<CommonIntegrateRPMDStepKernel>();
    RPMDIntegrator settings(copies, 300, 1.0, 0.001, contractions);
    settings.setIntegrationForceGroups(integrationGroups);
    rpmd.initialize(system, settings);
    for (int b = 0; b < copies; b++)
        rpmd.setPositions(b, x[b]);
    rpmd.initializeKernels(impl);
    rpmd.computeForces(impl);
    if (groupsNotContracted != nullptr)
        *groupsNotContracted = rpmd.getGroupsNotContracted();
    if (groupsByCopies != nullptr)
        *groupsByCopies = rpmd.getGroupsByCopies();
    std::vector<long long> raw(rpmd.getBeadForces().getSize());
    rpmd.getBeadForces().download(raw.data(), true);
    const int padded = VarnTest::deviceContext(context).getPaddedNumAtoms();
    Beads f(copies, std::vector<Vec3>(system.getNumParticles()));
    for (int b = 0; b < copies; b++)
        for (int i = 0; i < system.getNumParticles(); i++)
            for (int axis = 0; axis < 3; axis++)
                f[b][i][axis] = raw[b*3*padded+axis*padded+i]/4294967296.0;
    return f;
}

/** Force on particle 0 of a harmonic bond (r0, k) to a fixed point. */
Vec3 bondForce(const Vec3& x, const Vec3& anchor, double r0, double k) {
    Vec3 d = x-anchor;
    double r = std::sqrt(d.dot(d));
    return d*(-k*(r-r0)/r);
}

/**
 * A bead signal carried through the C lowest normal modes (frequencies
 * 0 ... (C+1)/2-1 and -C/2 ... -1 for even C, -(C-1)/2 ... -1 for odd C) onto
 * `outCount` beads: real part, divided by the input length. From N beads to
 * C it gives the contracted positions; from C to N the spread forces.
 */
std::vector<Vec3> resampleLowModes(const std::vector<Vec3>& in, int outCount, int c) {
    const int n = (int) in.size();
    const int start = (c+1)/2;
    std::vector<Vec3> out(outCount);
    for (int m = 0; m < outCount; m++)
        for (int slot = 0; slot < c; slot++) {
            const int frequency = (slot < start ? slot : slot-c);
            for (int axis = 0; axis < 3; axis++) {
                std::complex<double> mode = 0;
                for (int j = 0; j < n; j++)
                    mode += in[j][axis]*std::polar(1.0, -2*M_PI*j*frequency/n);
                out[m][axis] += (mode*std::polar(1.0, 2*M_PI*m*frequency/outCount)).real()/n;
            }
        }
    return out;
}

TEST_P(RpmdIntegrator, BeadForcesWithContractions) {
    // Particle 0 is held by a bond (group 2) to the massless particle 1; a
    // constant force (group 1) acts on both.
    const double r0 = 0.15, k = 500;
    const Vec3 constant(1.5, -2.0, 0.5), anchor(0.1, 0.2, -0.1);
    System system;
    system.addParticle(1.0);
    system.addParticle(0.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, r0, k);
    bond->setForceGroup(2);
    system.addForce(bond);
    RpmdTest::ConstantForce* push = new RpmdTest::ConstantForce(constant);
    push->setForceGroup(1);
    system.addForce(push);
    VerletIntegrator verlet(0.001);
    Context context(system, verlet, VarnTest::platform(), properties());

    // A group outside the integration groups is evaluated only when it is contracted.
    struct Case {
        int copies;
        std::map<int, int> contractions;
        int integrationGroups;
        const char* what;
    };
    const std::vector<Case> cases = {
        {4, {}, -1, "nothing contracted"},
        {4, {{1, 1}, {2, 1}}, -1, "both groups on the centroid"},
        {4, {{1, 2}, {2, 4}}, -1, "constant force on 2 beads, bond on all beads"},
        {4, {{1, 1}, {2, 2}}, -1, "constant force on the centroid, bond on 2 beads"},
        {6, {{1, 2}, {2, 3}}, -1, "constant force on 2 of 6 beads, bond on 3"},
        {4, {{1, 2}}, 0, "constant force contracted outside the integration groups, bond not integrated"},
        {4, {}, 1<<2, "constant force neither contracted nor integrated"},
    };
    for (const Case& test : cases) {
        const int copies = test.copies;
        Beads x(copies, std::vector<Vec3>(2));
        std::vector<Vec3> bead0(copies);
        Vec3 centroid;
        for (int b = 0; b < copies; b++) {
            x[b][0] = Vec3(0.3+0.05*std::cos(b), 0.2-0.04*b, 0.03*b*b);
            x[b][1] = anchor;
            bead0[b] = x[b][0];
            centroid += x[b][0]/copies;
        }
        // The bond's force on each bead: direct on all beads, else at the
        // contracted positions spread back over the beads.
        auto bondGroup = test.contractions.find(2);
        const int bondCopies = (bondGroup == test.contractions.end() ? copies : bondGroup->second);
        std::vector<Vec3> expected(copies);
        if (bondCopies == copies)
            for (int b = 0; b < copies; b++)
                expected[b] = bondForce(x[b][0], anchor, r0, k);
        else {
            std::vector<Vec3> contracted = resampleLowModes(bead0, bondCopies, bondCopies);
            std::vector<Vec3> contractedForces(bondCopies);
            for (int m = 0; m < bondCopies; m++)
                contractedForces[m] = bondForce(contracted[m], anchor, r0, k);
            expected = resampleLowModes(contractedForces, copies, bondCopies);
        }
        Beads f = beadForces(context, system, copies, test.contractions, x, nullptr, nullptr, test.integrationGroups);
        const bool constantApplied = (test.contractions.count(1) != 0 || (test.integrationGroups&(1<<1)) != 0);
        const bool bondApplied = (test.contractions.count(2) != 0 || (test.integrationGroups&(1<<2)) != 0);
        const Vec3 push = (constantApplied ? constant : Vec3());
        if (!bondApplied)
            expected.assign(copies, Vec3());
        // Forces of order 50 kJ/mol/nm from float positions in single; the
        // contraction transforms add a few rounding units per pass. The
        // bonded kernels take native square roots (relative error up to 1e-7
        // whatever the precision).
        const double tol = (200*realEps()+2e-7)*60;
        for (int b = 0; b < copies; b++)
            for (int axis = 0; axis < 3; axis++) {
                if (bondCopies == 1) {
                    EXPECT_NEAR(bondForce(centroid, anchor, r0, k)[axis], expected[b][axis], 1e-12) << test.what << ", bead " << b;
                }
                EXPECT_NEAR(expected[b][axis]+push[axis], f[b][0][axis], tol) << test.what << ", bead " << b;
                EXPECT_NEAR(push[axis]-expected[b][axis], f[b][1][axis], tol) << test.what << ", anchor bead " << b;
            }
    }
}

VARN_INSTANTIATE_PRECISIONS(RpmdIntegrator);

TEST(RpmdContractionPlan, GroupsByBeadCount) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator verlet(0.001);
    Context context(system, verlet, VarnTest::platform(), {{"Precision", "double"}});
    Beads x(8, std::vector<Vec3>(1));
    int notContracted = 0;
    std::map<int, int> byCopies;
    beadForces(context, system, 8, {{3, 8}}, x, &notContracted, &byCopies);
    EXPECT_TRUE(byCopies.empty());
    EXPECT_EQ(-1, notContracted);
    beadForces(context, system, 8, {{1, 4}, {2, 4}, {5, 1}}, x, &notContracted, &byCopies);
    EXPECT_EQ((std::map<int, int>{{1, 1<<5}, {4, 6}}), byCopies);
    EXPECT_EQ(~((1<<1)|(1<<2)|(1<<5)), notContracted);
}

} // namespace
