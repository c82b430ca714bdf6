// The AMOEBA multipole force without cutoff against the double-precision
// reference of MultipoleReference.h: lab frames, energies for the three
// polarization types, induced dipoles, forces against central differences
// of the energy, and the queries and parameter updates.

#include "MultipoleReference.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <memory>

using namespace RaduVO;
using namespace MultipoleTest;

namespace {

struct SystemSetup {
    Model model;
    System system;
    AmoebaMultipoleForce* force;
    std::unique_ptr<VerletIntegrator> integrator;
    std::unique_ptr<Context> context;
};

std::unique_ptr<SystemSetup> makeSetup(const std::string& precision, AmoebaMultipoleForce::PolarizationType type,
                                 double epsilon = 1e-5, bool quadrupoles = true) {
    std::unique_ptr<SystemSetup> s(new SystemSetup());
    s->model = buildModel(quadrupoles);
    for (size_t i = 0; i < s->model.positions.size(); i++)
        s->system.addParticle(i%3 == 0 ? 16.0 : 1.0);
    s->force = createForce(s->model, type);
    s->force->setMutualInducedTargetEpsilon(epsilon);
    s->force->setMutualInducedMaxIterations(200);
    s->system.addForce(s->force);
    s->integrator.reset(new VerletIntegrator(0.001));
    s->context.reset(new Context(s->system, *s->integrator, VarnTest::platform(), {{"Precision", precision}}));
    s->context->setPositions(s->model.positions);
    return s;
}

/** The positions the device computes with: rounded to float unless in double precision. */
std::vector<Vec3> devicePositions(const std::vector<Vec3>& positions, const std::string& precision) {
    std::vector<Vec3> p = positions;
    if (precision != "double")
        for (Vec3& v : p)
            v = Vec3(f32(v[0]), f32(v[1]), f32(v[2]));
    return p;
}

/** Dipoles (e nm) to Debye. */
const double Debye = 48.033324;

/** Error of a field component summed in 64-bit fixed point: up to 16 truncations of 2^-32. */
const double FieldError = 16/4294967296.0;

class AmoebaMultipole : public VarnTest::PrecisionTest {
protected:
    /** Absolute tolerance of an energy whose terms have magnitudes summing to `scale` (kJ/mol). */
    double energyTolerance(double scale) const {
        // About ten rounding units of real per pair term, on the sum of the
        // terms' magnitudes (the terms partly cancel).
        return realEps()*10*scale;
    }
};

} // namespace

TEST_P(AmoebaMultipole, LabFrameDipolesFollowEveryAxisType) {
    auto s = makeSetup(precision(), AmoebaMultipoleForce::Direct);
    const std::vector<Vec3> pos = devicePositions(s->model.positions, precision());
    Reference ref(s->model, *s->force, pos);
    // The chiral z-then-x atom of the four-atom molecule must be a reversed one
    // for this test to check the reversal; every axis type occurs.
    std::set<int> types;
    bool anyReversed = false;
    for (int i = 0; i < ref.n; i++) {
        types.insert(s->model.sites[i].axisType);
        anyReversed |= ref.reversed[i];
    }
    EXPECT_EQ(6u, types.size());
    EXPECT_TRUE(anyReversed);
    std::vector<Vec3> dipoles;
    s->force->getLabFramePermanentDipoles(*s->context, dipoles);
    ASSERT_EQ((size_t) ref.n, dipoles.size());
    // Frame vectors carry a few rounding units of real; dipoles are ~1e-3 e nm.
    for (int i = 0; i < ref.n; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(ref.labDipole[i][c], dipoles[i][c], realEps()*50*0.01) << "atom " << i << " axis type "
                    << s->model.sites[i].axisType;
}

TEST_P(AmoebaMultipole, EnergyAndDipolesMatchTheReference) {
    const AmoebaMultipoleForce::PolarizationType types[] = {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual,
                                                            AmoebaMultipoleForce::Extrapolated};
    const double epsilon = (precision() == "double" ? 1e-9 : 1e-5);
    for (AmoebaMultipoleForce::PolarizationType type : types) {
        auto s = makeSetup(precision(), type, epsilon);
        const std::vector<Vec3> pos = devicePositions(s->model.positions, precision());
        Reference ref(s->model, *s->force, pos);
        std::vector<Vec3> d, p;
        if (type == AmoebaMultipoleForce::Direct)
            ref.directDipoles(d, p);
        else if (type == AmoebaMultipoleForce::Mutual)
            ref.mutualDipoles(d, p);
        else
            ref.extrapolatedDipoles(d, p);
        const double permanent = ref.permanentEnergy()*EnergyScale;
        const double polarization = ref.polarizationEnergy(d, p)*EnergyScale;
        const double scale = std::max(std::fabs(permanent), 1.0)*ref.n;
        // Fields are summed in 64-bit fixed point: each component carries up
        // to FieldError; the extrapolated dipoles gather it once per order,
        // mutual dipoles carry the iteration error up to about 10 epsilon.
        const int orders = (type == AmoebaMultipoleForce::Extrapolated ? 4 : 1);
        double maxPolarity = 0, fieldSum = 0;
        for (int i = 0; i < ref.n; i++) {
            maxPolarity = std::max(maxPolarity, ref.polarity[i]);
            fieldSum += std::sqrt(ref.fieldP[i].dot(ref.fieldP[i]))+std::sqrt(ref.fieldD[i].dot(ref.fieldD[i]));
        }
        double dipoleError = maxPolarity*FieldError*orders*std::sqrt(3.0);
        if (type == AmoebaMultipoleForce::Mutual)
            dipoleError += 10*epsilon/Debye;
        const double energy = s->context->getPotentialEnergy();
        EXPECT_NEAR(permanent+polarization, energy, energyTolerance(scale)+0.5*EnergyScale*fieldSum*dipoleError) << "type " << type;

        std::vector<Vec3> induced;
        s->force->getInducedDipoles(*s->context, induced);
        double maxError = 0, maxDipole = 0;
        for (int i = 0; i < ref.n; i++)
            for (int c = 0; c < 3; c++) {
                maxError = std::max(maxError, std::fabs(induced[i][c]-d[i][c])*Debye);
                maxDipole = std::max(maxDipole, std::fabs(d[i][c])*Debye);
            }
        // Rounding of real on the dipole scale, and the fixed-point and iteration errors above.
        const double tolerance = realEps()*1000*maxDipole+dipoleError*Debye;
        EXPECT_LT(maxError, tolerance) << "type " << type << ", largest dipole " << maxDipole << " D";
    }
}

TEST_P(AmoebaMultipole, ForcesAreCentralDifferencesOfTheEnergy) {
    // The differences are taken of the energy in "double" precision (a float
    // energy cannot resolve them); the forces of the mode under test are
    // compared with them.
    const AmoebaMultipoleForce::PolarizationType types[] = {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual,
                                                            AmoebaMultipoleForce::Extrapolated};
    for (AmoebaMultipoleForce::PolarizationType type : types) {
        auto tested = makeSetup(precision(), type, precision() == "double" ? 1e-10 : 1e-6);
        auto exact = makeSetup("double", type, 1e-10);
        const std::vector<Vec3> pos = exact->model.positions;
        const std::vector<Vec3> forces = tested->context->getForces();
        // One atom of every axis type, and frame atoms around them.
        const int atoms[] = {0, 1, 30, 33, 35, 65, 66, 67, 68, 69, 70};
        const double h = 1e-4;
        for (int atom : atoms)
            for (int c = 0; c < 3; c++) {
                std::vector<Vec3> moved = pos;
                moved[atom][c] += h;
                exact->context->setPositions(moved);
                const double plus = exact->context->getPotentialEnergy();
                moved[atom][c] -= 2*h;
                exact->context->setPositions(moved);
                const double minus = exact->context->getPotentialEnergy();
                const double difference = -(plus-minus)/(2*h);
                // Truncation error h^2/6 E''' (below 1e-3 relative for these
                // curvatures), and the rounding of forces whose pair terms are
                // up to ten times the net force.
                const double tolerance = (1e-3+realEps()*2000)*std::max(1.0, std::fabs(difference));
                EXPECT_NEAR(difference, forces[atom][c], tolerance) << "type " << type << " atom " << atom << " component " << c;
            }
    }
}

VARN_INSTANTIATE_PRECISIONS(AmoebaMultipole);
