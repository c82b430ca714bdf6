// The AMOEBA multipole force without cutoff against the double-precision
// reference of MultipoleReference.h: lab frames, energies for the three
// polarization types, induced dipoles, forces against central differences
// of the energy, the torque mapping of every axis type against the gradient
// of a frame energy, and the queries and parameter updates.

#include "CommonAmoebaKernelSources.h"
#include "FrameTestSupport.h"
#include "MultipoleReference.h"
#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <functional>
#include <map>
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

// The per-atom program's torque mapping, run on its own arrays: the forces it
// gives for the torque on a dipole and quadrupole in a uniform field and field
// gradient are minus the gradient of that energy over the atom and its frame
// atoms, and sum to zero, for every axis type.
TEST_P(AmoebaMultipole, TorqueMappingIsTheGradientOfTheFrameEnergy) {
    const int numAtoms = 13;
    System system;
    for (int i = 0; i < numAtoms; i++)
        system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    ComputeContext& cc = VarnTest::deviceContext(context);
    const int padded = cc.getPaddedNumAtoms();
    // The positions the device holds, rounded to float below double precision.
    const std::vector<Vec3> pos = devicePositions(FrameTest::scatteredPositions(numAtoms, 5), precision());
    std::vector<mm_double4> posq(padded, mm_double4(0, 0, 0, 0));
    for (int i = 0; i < numAtoms; i++)
        posq[i] = mm_double4(pos[i][0], pos[i][1], pos[i][2], 0);
    VarnTest::writeVec4(cc.getPosq(), posq);
    // The defines the multipole kernel builds this program with, for a system without exclusion tiles.
    const std::map<std::string, std::string> defines = {
        {"NUM_ATOMS", cc.intToString(numAtoms)}, {"PADDED_NUM_ATOMS", cc.intToString(padded)},
        {"NUM_BLOCKS", cc.intToString(cc.getNumAtomBlocks())}, {"ENERGY_SCALE_FACTOR", cc.doubleToString(EnergyScale)},
        {"DIRECT_POLARIZATION", ""}, {"INCLUDE_QUADRUPOLES", ""}, {"TILE_SIZE", cc.intToString(ComputeContext::TileSize)},
        {"NUM_TILES_WITH_EXCLUSIONS", "0"}, {"FIRST_EXCLUSION_TILE", "0"}, {"LAST_EXCLUSION_TILE", "0"}};
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+
            CommonAmoebaKernelSources::sphericalMultipoles+CommonAmoebaKernelSources::multipoles+CommonAmoebaKernelSources::multipoleTorques, defines);
    FrameTest::checkTorqueMapping(cc, program, pos, realEps());
}

TEST_P(AmoebaMultipole, QueriesMatchDirectSums) {
    auto s = makeSetup(precision(), AmoebaMultipoleForce::Direct);
    const std::vector<Vec3> pos = devicePositions(s->model.positions, precision());
    Reference ref(s->model, *s->force, pos);
    std::vector<Vec3> d, p;
    ref.directDipoles(d, p);
    // The largest fixed-point error of an induced dipole component (e nm).
    double inducedError = 0;
    for (int i = 0; i < ref.n; i++)
        inducedError = std::max(inducedError, ref.polarity[i]*FieldError);

    // Total dipoles are the sum of the permanent and induced ones.
    std::vector<Vec3> permanent, induced, total;
    s->force->getLabFramePermanentDipoles(*s->context, permanent);
    s->force->getInducedDipoles(*s->context, induced);
    s->force->getTotalDipoles(*s->context, total);
    for (int i = 0; i < ref.n; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(permanent[i][c]+induced[i][c], total[i][c], realEps()*4*0.05) << i;

    // The potential at points near and away from the atoms.
    std::vector<Vec3> points = {Vec3(0.05, 0.02, -0.03), Vec3(1.5, 1.2, 0.9), Vec3(-0.4, 0.3, 0.2)};
    for (int atom : {30, 66, 70})
        points.push_back(pos[atom]+Vec3(0.06, -0.04, 0.05));
    std::vector<double> potential;
    s->force->getElectrostaticPotential(points, *s->context, potential);
    ASSERT_EQ(points.size(), potential.size());
    for (size_t k = 0; k < points.size(); k++) {
        const double expected = ref.potential(devicePositions({points[k]}, precision())[0], d);
        // Terms up to q/r ~ 20 (x the energy scale) per atom, rounding of real on each; and the
        // induced dipoles' fixed-point error seen from 0.05 nm.
        EXPECT_NEAR(expected, potential[k], (realEps()*100*20+inducedError/0.0025)*EnergyScale*ref.n) << "point " << k;
    }

    // System moments about the centre of mass.
    double M = 0;
    Vec3 centre;
    for (int i = 0; i < ref.n; i++) {
        M += s->system.getParticleMass(i);
        centre += pos[i]*s->system.getParticleMass(i);
    }
    centre = centre/M;
    double Q = 0, D[3] = {0, 0, 0}, S[3][3] = {{0}};
    for (int i = 0; i < ref.n; i++) {
        const Vec3 r = pos[i]-centre, dip = ref.labDipole[i]+d[i];
        Q += ref.charge[i];
        for (int a = 0; a < 3; a++) {
            D[a] += ref.charge[i]*r[a]+dip[a];
            for (int b = 0; b < 3; b++)
                S[a][b] += ref.charge[i]*r[a]*r[b]+r[a]*dip[b]+r[b]*dip[a];
        }
    }
    const double trace = (S[0][0]+S[1][1]+S[2][2])/3;
    std::vector<double> expected = {Q, D[0]*48.0321, D[1]*48.0321, D[2]*48.0321};
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            double theta = 1.5*(S[a][b]-(a == b ? trace : 0));
            for (int i = 0; i < ref.n; i++)
                theta += 1.5*2*ref.labQuadrupole[i][3*a+b];
            expected.push_back(theta*480.321);
        }
    std::vector<double> moments;
    s->force->getSystemMultipoleMoments(*s->context, moments);
    ASSERT_EQ(13u, moments.size());
    for (int k = 0; k < 13; k++)
        // Charges ~1 e at ~1 nm from the centre, in Debye (x48) or Buckingham (x480), summed over the atoms.
        EXPECT_NEAR(expected[k], moments[k], (realEps()*100+inducedError*10)*480*ref.n) << "moment " << k;
}

TEST_P(AmoebaMultipole, QueriesEvaluateOnlyAfterAtomsMovedAndIncludeTheirOwnGroup) {
    auto s = makeSetup(precision(), AmoebaMultipoleForce::Direct);
    // The integrator's groups leave the multipole force (group 3) out.
    s->force->setForceGroup(3);
    s->integrator->setIntegrationForceGroups(1<<0);
    s->context->reinitialize();
    ContextImpl& impl = Platform::getContextImpl(*s->context);
    s->context->setPositions(s->model.positions);
    s->context->getPotentialEnergy(1<<3 | 1<<5);
    std::vector<Vec3> dipoles;
    s->force->getInducedDipoles(*s->context, dipoles);
    EXPECT_EQ(1<<3 | 1<<5, impl.getLastForceGroups()) << "a query at unchanged positions must not evaluate";

    std::vector<Vec3> moved = s->model.positions;
    for (Vec3& v : moved)
        v = v*1.03;
    s->context->setPositions(moved);
    s->force->getInducedDipoles(*s->context, dipoles);
    EXPECT_EQ(1<<0 | 1<<3, impl.getLastForceGroups());
    // The dipoles are those of the moved atoms.
    Reference ref(s->model, *s->force, devicePositions(moved, precision()));
    std::vector<Vec3> d, p;
    ref.directDipoles(d, p);
    for (int i = 0; i < ref.n; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(d[i][c], dipoles[i][c], realEps()*1000*0.01+1e-3*FieldError) << i;
}

TEST_P(AmoebaMultipole, ParameterUpdatesAndTheirMessages) {
    auto s = makeSetup(precision(), AmoebaMultipoleForce::Direct, 1e-5, false);
    const double before = s->context->getPotentialEnergy();
    // Move charge between two atoms of one water: the energy changes as the reference says.
    double charge, thole, damping, polarity;
    int axisType, atomZ, atomX, atomY;
    std::vector<double> dipole, quadrupole;
    s->force->getMultipoleParameters(1, charge, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
    s->force->setMultipoleParameters(1, charge+0.1, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
    s->model.sites[1].charge += 0.1;
    s->force->updateParametersInContext(*s->context);
    std::vector<Vec3> dipoles;
    s->force->getInducedDipoles(*s->context, dipoles);
    Reference ref(s->model, *s->force, devicePositions(s->model.positions, precision()));
    std::vector<Vec3> d, p;
    ref.directDipoles(d, p);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(d[0][c], dipoles[0][c], realEps()*1000*0.01+1e-3*FieldError) << "the query after an update re-evaluates";
    const double expected = (ref.permanentEnergy()+ref.polarizationEnergy(d, p))*EnergyScale;
    const double after = s->context->getPotentialEnergy();
    EXPECT_GT(std::fabs(after-before), 1.0);
    EXPECT_NEAR(expected, after, realEps()*10*std::fabs(expected)*ref.n+1e-4);

    // Refused updates change nothing.
    auto message = [](const std::function<void()>& call) {
        try {
            call();
        }
        catch (const RaduVOException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::vector<double> withQuadrupole = quadrupole;
    withQuadrupole[0] = 1e-4;
    withQuadrupole[8] = -1e-4;
    s->force->setMultipoleParameters(1, charge+0.2, dipole, withQuadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
    EXPECT_EQ("updateParametersInContext: Cannot set a non-zero quadrupole moment, because quadrupoles were excluded from the kernel",
              message([&] { s->force->updateParametersInContext(*s->context); }));
    EXPECT_NEAR(after, s->context->getPotentialEnergy(), realEps()*10*std::fabs(after));
    s->force->setMultipoleParameters(1, charge+0.1, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
    s->force->addMultipole(0, {0, 0, 0}, std::vector<double>(9, 0.0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0, 0, 0);
    EXPECT_EQ("updateParametersInContext: The number of multipoles has changed",
              message([&] { s->force->updateParametersInContext(*s->context); }));
    double alpha;
    int nx, ny, nz;
    EXPECT_EQ("getPMEParametersInContext: This Context is not using PME",
              message([&] { s->force->getPMEParametersInContext(*s->context, alpha, nx, ny, nz); }));
}

TEST(AmoebaMultipoleSetup, RefusedConfigurations) {
    auto message = [](const std::function<void()>& call) {
        try {
            call();
        }
        catch (const RaduVOException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Mutual polarization that cannot converge in the iterations allowed fails the evaluation.
    auto s = makeSetup("double", AmoebaMultipoleForce::Mutual, 1e-14);
    s->force->setMutualInducedMaxIterations(1);
    s->context->reinitialize();
    s->context->setPositions(s->model.positions);
    EXPECT_EQ("AmoebaMultipoleForce: the induced dipoles did not converge", message([&] { s->context->getPotentialEnergy(); }));
    // A limit of 0 gives the direct dipoles.
    s->force->setMutualInducedMaxIterations(0);
    s->context->reinitialize();
    s->context->setPositions(s->model.positions);
    std::vector<Vec3> dipoles;
    s->force->getInducedDipoles(*s->context, dipoles);
    Reference ref(s->model, *s->force, s->model.positions);
    std::vector<Vec3> d, p;
    ref.directDipoles(d, p);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(d[0][c], dipoles[0][c], 1e-10);
    // One device context only.
    System system;
    system.addParticle(1.0);
    AmoebaMultipoleForce* force = new AmoebaMultipoleForce();
    force->addMultipole(1.0, {0, 0, 0}, std::vector<double>(9, 0.0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0.39, 0.1, 0.001);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    EXPECT_EQ("AmoebaMultipoleForce does not support using multiple devices",
              message([&] { Context context(system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}}); }));
}

VARN_INSTANTIATE_PRECISIONS(AmoebaMultipole);
