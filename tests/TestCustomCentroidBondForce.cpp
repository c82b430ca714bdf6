// The custom centroid-bond force, in each precision, against a
// double-precision reference written here: the weighted centres of the
// groups and the bond energies by direct formulas (nearest periodic image by
// search), forces by central finite differences of the reference energy.

#include "VarnTestSupport.h"
#include "forces/CommonCalcCustomCentroidBondForceKernel.h"
#include "raduvo/Context.h"
#include "raduvo/CustomBondForce.h"
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/CustomCentroidBondForceImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <memory>

using namespace RaduVO;

namespace {

const Vec3 boxA(2.0, 0, 0), boxB(0.5, 2.25, 0), boxC(-0.375, 0.625, 2.375);

const int TablePoints = 31;      // on [0, 3]: 10 cells per nm

std::vector<double> tableValues(double phase) {
    std::vector<double> values(TablePoints);
    for (int i = 0; i < TablePoints; i++)
        values[i] = std::cos(0.3*i+phase);
    return values;
}

Vec3 nearestImage(const Vec3& d) {
    return VarnTest::nearestImageBySearch(d, boxA, boxB, boxC);
}

/**
 * Ten particles of different masses in six groups: weighted (0), mass
 * weighted (1, 2, 5), weighted but in no bond (3) and empty (4, centre at the
 * origin). Periodic centroid bonds g0-g1, g1-g5 (g1 in two bonds, g5 several
 * cells away) and g4-g2; after them a custom bond force that asks for the
 * derivative by another parameter, so the context's derivative rows grow
 * after the centroid force was initialised.
 */
struct CentroidSystem {
    System system;
    CustomCentroidBondForce* centroid;
    CustomBondForce* later;
    std::vector<Vec3> positions;
    std::map<std::string, double> globals = {{"nu", 0.75}, {"mu", 1.5}};

    CentroidSystem() {
        const double masses[] = {1, 3, 12, 1, 16, 14, 2, 2, 12, 16};
        for (double m : masses)
            system.addParticle(m);
        system.setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
        positions = {Vec3(0.1, 0.2, 0.3), Vec3(0.25, 0.125, 0.375), Vec3(0.75, 0.5, 0.25), Vec3(0.875, 0.625, 0.25),
                Vec3(0.8125, 0.4375, 0.375), Vec3(1.25, 1.5, 1.0), Vec3(1.5, 0.25, 1.75), Vec3(1.625, 0.375, 1.875),
                Vec3(0.5, 0.875, 0.5), Vec3(0.625, 1.0, 0.5625)};
        positions[8] += boxA*2-boxB+boxC;
        positions[9] += boxA*2-boxB+boxC;
        centroid = new CustomCentroidBondForce(2, "k*(distance(g1,g2)-r0)^2+nu*(x1-z2)+tb(distance(g1,g2))");
        centroid->addTabulatedFunction("tb", new Continuous1DFunction(tableValues(0.0), 0.0, 3.0));
        centroid->addPerBondParameter("k");
        centroid->addPerBondParameter("r0");
        centroid->addGlobalParameter("nu", globals["nu"]);
        centroid->addEnergyParameterDerivative("nu");
        centroid->addGroup({0, 1}, {1, 3});
        centroid->addGroup({2, 3, 4});
        centroid->addGroup({5});
        centroid->addGroup({6, 7}, {2, 2});
        centroid->addGroup({});
        centroid->addGroup({8, 9});
        centroid->addBond({0, 1}, {500, 0.375});
        centroid->addBond({1, 5}, {800, 0.5});
        centroid->addBond({4, 2}, {300, 1.75});
        centroid->setUsesPeriodicBoundaryConditions(true);
        later = new CustomBondForce("mu*r");
        later->addGlobalParameter("mu", globals["mu"]);
        later->addEnergyParameterDerivative("mu");
        later->addBond(0, 6);
        later->setForceGroup(1);
        system.addForce(centroid);
        system.addForce(later);
    }

    /** The energy of the centroid bonds, its error scale in `scale`. */
    double centroidEnergy(const std::vector<Vec3>& pos, double nu, double* scale = nullptr, double* table = nullptr) const {
        double tableError = 0;
        std::vector<std::vector<double> > weights;
        CustomCentroidBondForceImpl::computeNormalizedWeights(*centroid, system, weights);
        std::vector<Vec3> centers(centroid->getNumGroups());
        for (int g = 0; g < centroid->getNumGroups(); g++) {
            std::vector<int> particles;
            std::vector<double> stored;
            centroid->getGroupParameters(g, particles, stored);
            for (size_t k = 0; k < particles.size(); k++)
                centers[g] += pos[particles[k]]*weights[g][k];
        }
        double energy = 0, s = 0;
        std::unique_ptr<Dirado::CustomFunction> tb(createReferenceTabulatedFunction(centroid->getTabulatedFunction(0)));
        for (int i = 0; i < centroid->getNumBonds(); i++) {
            std::vector<int> groups;
            std::vector<double> p;
            centroid->getBondParameters(i, groups, p);
            const Vec3 a = centers[groups[0]], b = centers[groups[1]];
            const double r = VarnTest::norm(nearestImage(b-a));
            const double e = p[0]*(r-p[1])*(r-p[1])+nu*(a[0]-b[2])+tb->evaluate(&r);
            energy += e;
            // Plus the float rounding of the table coefficients: 32 float
            // units x (1 + grid size) of the values (at most 1) and, for
            // forces, 10 (cells per nm) times that per nm.
            s += std::fabs(e)+std::fabs(2*p[0]*(r-p[1]))*VarnTest::norm(b-a)+2*std::fabs(nu)*5;
            tableError += FLT_EPSILON*32*(1+TablePoints);
        }
        if (scale != nullptr)
            *scale = s;
        if (table != nullptr)
            *table = tableError;
        return energy;
    }
    double laterEnergy(const std::vector<Vec3>& pos, double mu) const {
        return mu*VarnTest::norm(pos[6]-pos[0]);
    }
};

class CentroidBondTest : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        CentroidSystem model;
        VerletIntegrator integrator = VerletIntegrator(0.001);
        std::unique_ptr<Context> context;
    };
    static std::map<std::string, std::unique_ptr<Shared> > shared;
    Shared& get() {
        std::unique_ptr<Shared>& s = shared[precision()];
        if (!s) {
            s.reset(new Shared());
            s->context.reset(new Context(s->model.system, s->integrator, VarnTest::platform(), properties()));
            s->context->setPositions(s->model.positions);
        }
        return *s;
    }
};

std::map<std::string, std::unique_ptr<CentroidBondTest::Shared> > CentroidBondTest::shared;

} // namespace

TEST_P(CentroidBondTest, EnergiesAndForcesMatchReference) {
    // Tolerances: energy eps x 20 x the error scale; forces eps x 40 x the
    // force scale (largest reference force plus the energy scale over
    // 0.1 nm) plus 1e-7 of it for the finite differences (h = 1e-4 nm).
    // Particles of the unused group 3 get no force.
    Shared& s = get();
    double scale, table;
    const double nu = s.model.globals["nu"];
    const double reference = s.model.centroidEnergy(s.model.positions, nu, &scale, &table);
    EXPECT_NEAR(reference, s.context->getPotentialEnergy(1), realEps()*20*scale+table);
    const std::vector<Vec3> forces = s.context->getForces(1);
    const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
        return s.model.centroidEnergy(p, nu);
    }, s.model.positions, 1e-4);
    double maxForce = 0;
    for (const Vec3& v : expected)
        maxForce = std::max(maxForce, VarnTest::norm(v));
    const double forceScale = maxForce+scale/0.1;
    for (size_t i = 0; i < expected.size(); i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(expected[i][j], forces[i][j], realEps()*40*forceScale+1e-7*forceScale+10*table) << "atom " << i << ", component " << j;
    for (int i : {6, 7})
        EXPECT_EQ(0.0, VarnTest::norm(forces[i]));
}

TEST_P(CentroidBondTest, ParametersAndDerivativesOfTwoForces) {
    // A changed global reaches the next evaluation; the derivatives by nu
    // (centroid force) and mu (a later force) equal central differences of
    // the references in the parameter (both linear: rounding only).
    Shared& s = get();
    s.context->setParameter("nu", -1.25);
    double scale, table;
    const double reference = s.model.centroidEnergy(s.model.positions, -1.25, &scale, &table);
    EXPECT_NEAR(reference, s.context->getPotentialEnergy(1), realEps()*20*scale+table);
    const std::map<std::string, double> derivs = s.context->getEnergyParameterDerivatives();
    const double h = 1e-3;
    const double dnu = (s.model.centroidEnergy(s.model.positions, -1.25+h)-s.model.centroidEnergy(s.model.positions, -1.25-h))/(2*h);
    const double dmu = (s.model.laterEnergy(s.model.positions, 1.5+h)-s.model.laterEnergy(s.model.positions, 1.5-h))/(2*h);
    EXPECT_NEAR(dnu, derivs.at("nu"), realEps()*20*scale+1e-9*scale);
    EXPECT_NEAR(dmu, derivs.at("mu"), realEps()*20*std::fabs(dmu)+1e-9);
    EXPECT_EQ(0.0, s.context->getEnergyParameterDerivatives(2).at("nu"));
    EXPECT_EQ(0.0, s.context->getEnergyParameterDerivatives(1).at("mu"));
    s.context->setParameter("nu", s.model.globals["nu"]);
}

VARN_INSTANTIATE_PRECISIONS(CentroidBondTest);

TEST(CentroidBondUpdate, UpdatesAndRefusals) {
    // Per-bond parameters and tables reach the device; a refused update
    // uploads nothing, not even the valid change it carries.
    CentroidSystem model;
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions(model.positions);
    CustomCentroidBondForce& f = *model.centroid;
    const double before = context.getPotentialEnergy(1);
    f.setBondParameters(1, {1, 5}, {1200, 0.25});
    f.updateParametersInContext(context);
    const double after = context.getPotentialEnergy(1);
    EXPECT_NEAR(model.centroidEnergy(model.positions, model.globals["nu"]), after, 1e-6);
    EXPECT_GT(std::fabs(after-before), 1e-3);
    // A new table of the same size and range is taken up; one of another
    // size is refused before the valid bond change it carries is uploaded.
    Continuous1DFunction& tb = dynamic_cast<Continuous1DFunction&>(f.getTabulatedFunction(0));
    tb.setFunctionParameters(tableValues(0.5), 0.0, 3.0);
    f.updateParametersInContext(context);
    const double withTable = context.getPotentialEnergy(1);
    EXPECT_NEAR(model.centroidEnergy(model.positions, model.globals["nu"]), withTable, 1e-6);
    EXPECT_GT(std::fabs(withTable-after), 1e-3);
    f.setBondParameters(0, {0, 1}, {50, 0.25});
    tb.setFunctionParameters(tableValues(0.5), 0.0, 3.5);
    EXPECT_EQ("updateParametersInContext: The range or grid of tabulated function tb has changed",
            VarnTest::messageOf([&] { f.updateParametersInContext(context); }));
    EXPECT_EQ(withTable, context.getPotentialEnergy(1));
    tb.setFunctionParameters(tableValues(0.5), 0.0, 3.0);
    f.addBond({3, 4}, {1, 1});
    EXPECT_EQ("updateParametersInContext: The number of bonds has changed", VarnTest::messageOf([&] { f.updateParametersInContext(context); }));
    EXPECT_EQ(withTable, context.getPotentialEnergy(1));
}

TEST(CentroidBondHost, WeightsAndChecks) {
    // Stored weights are normalised, missing ones come from the masses;
    // inconsistent weights and bad indices are refused when a Context is made.
    System system;
    system.addParticle(16);
    system.addParticle(1);
    system.addParticle(0);
    CustomCentroidBondForce f(2, "distance(g1,g2)");
    f.addGroup({0, 1}, {1, 3});
    f.addGroup({0, 1});
    f.addGroup({2});
    std::vector<std::vector<double> > w;
    CustomCentroidBondForceImpl::computeNormalizedWeights(f, system, w);
    EXPECT_EQ(std::vector<double>({0.25, 0.75}), w[0]);
    EXPECT_NEAR(16.0/17, w[1][0], 1e-15);
    EXPECT_EQ(std::vector<double>({1.0}), w[2]);     // massless: equal weights
    CustomCentroidBondForce bad(2, "distance(g1,g2)");
    bad.addGroup({0, 1}, {1, -1});
    EXPECT_EQ("CustomCentroidBondForce: invalid weights for group 0",
            VarnTest::messageOf([&] { CustomCentroidBondForceImpl::computeNormalizedWeights(bad, system, w); }));
    const struct {
        std::function<void(CustomCentroidBondForce&)> make;
        const char* message;
    } cases[] = {
        {[](CustomCentroidBondForce& c) { c.addGroup({0, 5}); }, "CustomCentroidBondForce: group 0 has a particle index out of range"},
        {[](CustomCentroidBondForce& c) { c.addGroup({0}, {1, 2}); }, "CustomCentroidBondForce: invalid weights for group 0"},
        {[](CustomCentroidBondForce& c) { c.addGroup({0}); c.addBond({0, 1}); }, "CustomCentroidBondForce: bond 0 has a group index out of range"},
        {[](CustomCentroidBondForce& c) { c.addGroup({0}); c.addBond({0}); }, "CustomCentroidBondForce: bond 0 has the wrong number of groups"},
    };
    for (auto& c : cases) {
        System s;
        s.addParticle(1);
        s.addParticle(1);
        CustomCentroidBondForce* force = new CustomCentroidBondForce(2, "distance(g1,g2)");
        c.make(*force);
        s.addForce(force);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(s, integrator, VarnTest::platform()); }));
    }
}

TEST(CentroidBondForceInfo, GroupsAndIdentity) {
    // A bond lists its groups' particles, duplicates included; bonds differ
    // when parameters or a position's stored weights differ.
    CustomCentroidBondForce f(2, "distance(g1,g2)");
    f.addPerBondParameter("k");
    f.addGroup({0, 1}, {1, 2});
    f.addGroup({1, 2});
    f.addGroup({3, 4}, {1, 2});
    f.addGroup({5, 6}, {1, 3});
    f.addBond({0, 1}, {1});
    f.addBond({2, 1}, {1});
    f.addBond({3, 1}, {1});
    f.addBond({0, 1}, {2});
    CommonCalcCustomCentroidBondForceKernel::ForceInfo info(f);
    EXPECT_EQ(4, info.getNumParticleGroups());
    std::vector<int> particles = {7};
    info.getParticlesInGroup(0, particles);
    EXPECT_EQ(std::vector<int>({7, 0, 1, 1, 2}), particles);
    EXPECT_TRUE(info.areGroupsIdentical(0, 1));
    EXPECT_FALSE(info.areGroupsIdentical(0, 2));
    EXPECT_FALSE(info.areGroupsIdentical(0, 3));
}
