// The custom compound-bond force evaluated by the merged bonded kernel, in
// each precision, against a double-precision reference written here: the
// distance, angle and dihedral by direct formulas (nearest periodic image by
// search where the force is periodic), the tabulated function through the
// host's reference evaluation of the same spline, forces by central finite
// differences of the reference energy. One Context per precision.

#include "VarnTestSupport.h"
#include "forces/CommonCalcCustomCompoundBondForceKernel.h"
#include "dirado/Operation.h"
#include "raduvo/Context.h"
#include "raduvo/CustomCompoundBondForce.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/CustomCompoundBondForceImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

const Vec3 boxA(2.0, 0, 0), boxB(0.5, 2.25, 0), boxC(-0.375, 0.625, 2.375);

Vec3 nearestImage(const Vec3& d) {
    return VarnTest::nearestImageBySearch(d, boxA, boxB, boxC);
}

const char* const energyText = "k*(distance(p1,p2)-r0)^2+30*(angle(p1,p2,p3)-1.9)^2+4*(1+cos(2*dihedral(p1,p2,p3,p4)-0.3))"
        "+gs*fn(distance(p3,p4))+2*x1-z4";
const int TablePoints = 41;      // on [0, 1]: 40 intervals

std::vector<double> tableValues(double phase) {
    std::vector<double> values(TablePoints);
    for (int i = 0; i < TablePoints; i++)
        values[i] = std::sin(3.0*i/(TablePoints-1)+phase);
    return values;
}

/**
 * Two compound-bond forces of four-particle bonds: group 0 without and
 * group 1 with periodic boundary conditions, whose bond spans several cells.
 */
struct CompoundSystem {
    System system;
    CustomCompoundBondForce* plain;
    CustomCompoundBondForce* periodic;
    std::vector<Vec3> positions;
    double gs = 1.5;

    CustomCompoundBondForce* makeForce(bool usesPeriodic) {
        CustomCompoundBondForce* f = new CustomCompoundBondForce(4, energyText);
        f->addPerBondParameter("k");
        f->addPerBondParameter("r0");
        f->addGlobalParameter("gs", gs);
        f->addEnergyParameterDerivative("gs");
        f->addTabulatedFunction("fn", new Continuous1DFunction(tableValues(0.0), 0.0, 1.0));
        f->setUsesPeriodicBoundaryConditions(usesPeriodic);
        return f;
    }
    CompoundSystem() {
        for (int i = 0; i < 12; i++)
            system.addParticle(10.0);
        system.setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
        positions = {Vec3(0.1, 0.2, 0.3), Vec3(0.25, 0.25, 0.375), Vec3(0.3125, 0.375, 0.25), Vec3(0.5, 0.4375, 0.3125),
                Vec3(1.0, 1.0, 1.0), Vec3(1.125, 0.9375, 1.125), Vec3(1.25, 1.0625, 1.1875), Vec3(1.25, 1.25, 1.0),
                Vec3(0.5, 0.5, 0.5), Vec3(0.625, 0.5, 0.625), Vec3(0.6875, 0.625, 0.5), Vec3(0.875, 0.6875, 0.5625)};
        // The periodic bond's particles are moved by whole cells.
        positions[9] += boxA-boxB;
        positions[10] += boxC*2;
        positions[11] += -boxA+boxB+boxC;
        for (Vec3& p : positions)
            p = Vec3(VarnTest::toFloat(p[0]), VarnTest::toFloat(p[1]), VarnTest::toFloat(p[2]));
        plain = makeForce(false);
        plain->addBond({0, 1, 2, 3}, {2000, 0.125});
        plain->addBond({4, 5, 6, 7}, {3000, 0.1875});
        periodic = makeForce(true);
        periodic->addBond({8, 9, 10, 11}, {2500, 0.15625});
        periodic->setForceGroup(1);
        system.addForce(plain);
        system.addForce(periodic);
    }

    /** Energy of one force (value) with its error scale and its table's share of it (table). */
    struct Reference {
        double energy = 0, scale = 0, table = 0;
    };
    static Reference reference(const CustomCompoundBondForce& f, const std::vector<Vec3>& pos, double gsValue) {
        Reference ref;
        std::unique_ptr<Dirado::CustomFunction> fn(createReferenceTabulatedFunction(f.getTabulatedFunction(0)));
        const bool wrap = f.usesPeriodicBoundaryConditions();
        auto delta = [&](const Vec3& a, const Vec3& b) {
            return wrap ? nearestImage(a-b) : a-b;
        };
        for (int i = 0; i < f.getNumBonds(); i++) {
            std::vector<int> p;
            std::vector<double> prm;
            f.getBondParameters(i, p, prm);
            const Vec3 d12 = delta(pos[p[0]], pos[p[1]]), d32 = delta(pos[p[2]], pos[p[1]]), d34 = delta(pos[p[2]], pos[p[3]]);
            const double r12 = VarnTest::norm(d12);
            const double theta = std::atan2(VarnTest::norm(d12.cross(d32)), d12.dot(d32));
            const Vec3 n1 = d12.cross(d32), n2 = d32.cross(d34);
            double phi = std::atan2(VarnTest::norm(n1.cross(n2)), n1.dot(n2));
            if (d12.dot(n2) < 0)
                phi = -phi;
            const double r34 = VarnTest::norm(d34);
            const double table = gsValue*fn->evaluate(&r34);
            const double terms[] = {prm[0]*(r12-prm[1])*(r12-prm[1]), 30*(theta-1.9)*(theta-1.9), 4*(1+std::cos(2*phi-0.3)), table,
                    2*pos[p[0]][0], -pos[p[3]][2]};
            for (double t : terms) {
                ref.energy += t;
                ref.scale += std::fabs(t);
            }
            // |dE/dq| times the size of each coordinate: lengths of 0.2 nm, radians, coordinates up to 5 nm.
            ref.scale += std::fabs(2*prm[0]*(r12-prm[1]))*r12+std::fabs(60*(theta-1.9))/std::sin(theta)+8+3*5;
            ref.table += std::fabs(gsValue);
        }
        return ref;
    }
};

class CompoundBondTest : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        CompoundSystem model;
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

std::map<std::string, std::unique_ptr<CompoundBondTest::Shared> > CompoundBondTest::shared;

} // namespace

TEST_P(CompoundBondTest, EnergiesAndForcesMatchReference) {
    // Tolerances: energy eps x 20 x the error scale, plus for the table the
    // float rounding of its coefficients: 32 float units x (1 + grid size)
    // per unit of table value (values are at most 1), and 40 (cells per nm)
    // times that for forces. Forces: eps x 40 x the force scale (largest
    // reference force plus the energy scale over 0.1 nm) plus 1e-7 of it
    // for the finite differences (h = 1e-4 nm).
    Shared& s = get();
    for (int group = 0; group < 2; group++) {
        const CustomCompoundBondForce& f = (group == 0 ? *s.model.plain : *s.model.periodic);
        const double energy = s.context->getPotentialEnergy(1<<group);
        const std::vector<Vec3> forces = s.context->getForces(1<<group);
        const CompoundSystem::Reference ref = CompoundSystem::reference(f, s.model.positions, s.model.gs);
        const double tableError = FLT_EPSILON*32*(1+TablePoints)*ref.table;
        EXPECT_NEAR(ref.energy, energy, realEps()*20*ref.scale+tableError) << group;
        const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
            return CompoundSystem::reference(f, p, s.model.gs).energy;
        }, s.model.positions, 1e-4);
        double maxForce = 0;
        for (const Vec3& v : expected)
            maxForce = std::max(maxForce, VarnTest::norm(v));
        const double forceScale = maxForce+ref.scale/0.1;
        const double tolerance = realEps()*40*forceScale+1e-7*forceScale+40*tableError;
        for (size_t i = 0; i < expected.size(); i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(expected[i][j], forces[i][j], tolerance) << "group " << group << ", atom " << i << ", component " << j;
    }
}

TEST_P(CompoundBondTest, GlobalParameterAndItsDerivative) {
    // dE/dgs is the sum of the table values: central differences of the
    // reference in gs (linear, so exact up to rounding) within the table's
    // float rounding and eps x 20 of its scale.
    Shared& s = get();
    s.context->setParameter("gs", -0.75);
    const double both = s.context->getPotentialEnergy(3);
    const double expected = CompoundSystem::reference(*s.model.plain, s.model.positions, -0.75).energy+
            CompoundSystem::reference(*s.model.periodic, s.model.positions, -0.75).energy;
    EXPECT_NEAR(expected, both, realEps()*20*std::fabs(expected)+FLT_EPSILON*32*(1+TablePoints)*3*0.75+realEps()*2000);
    const double derivative = s.context->getEnergyParameterDerivatives(3).at("gs");
    double reference = 0;
    for (const CustomCompoundBondForce* f : {s.model.plain, s.model.periodic})
        reference += (CompoundSystem::reference(*f, s.model.positions, 0.5).energy-CompoundSystem::reference(*f, s.model.positions, -0.5).energy);
    EXPECT_NEAR(reference, derivative, FLT_EPSILON*32*(1+TablePoints)*3+realEps()*200);
    s.context->setParameter("gs", s.model.gs);
}

VARN_INSTANTIATE_PRECISIONS(CompoundBondTest);

TEST(CompoundBondUpdate, UpdatesAndRefusalsChangeAllOrNothing) {
    // Per-bond parameters and tabulated functions reach the device; a refused
    // update (a changed bond count, a changed table size, a changed range at
    // the same size) uploads nothing, not even the valid changes it carries,
    // and a function refused once is uploaded by the next valid update.
    CompoundSystem model;
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions(model.positions);
    CustomCompoundBondForce& f = *model.plain;
    Continuous1DFunction& fn = dynamic_cast<Continuous1DFunction&>(f.getTabulatedFunction(0));
    auto energy = [&] {
        return context.getPotentialEnergy(1);
    };
    auto expected = [&] {
        return CompoundSystem::reference(f, model.positions, model.gs).energy;
    };
    const double tolerance = 1e-6;     // float table coefficients, value scale 1.5
    const double original = energy();
    f.setBondParameters(1, {4, 5, 6, 7}, {1500, 0.125});
    fn.setFunctionParameters(tableValues(0.5), 0.0, 1.0);
    f.updateParametersInContext(context);
    const double updated = energy();
    EXPECT_NEAR(expected(), updated, tolerance);
    EXPECT_GT(std::fabs(updated-original), 0.1);

    struct Refusal {
        const char* message;
        std::function<void()> breakIt, mendIt;
    };
    // The bond count last: there is no way back from an added bond.
    const Refusal refusals[] = {
        {"Error uploading array TabulatedFunction: The specified vector does not match the size of the array",
            [&] { fn.setFunctionParameters(std::vector<double>(TablePoints+3, 0.25), 0.0, 1.0); },
            [&] { fn.setFunctionParameters(tableValues(0.5), 0.0, 1.0); }},
        {"updateParametersInContext: The range or grid of tabulated function fn has changed",
            [&] { fn.setFunctionParameters(tableValues(1.5), 0.0, 1.25); },
            [&] { fn.setFunctionParameters(tableValues(0.5), 0.0, 1.0); }},
        {"updateParametersInContext: The number of bonds has changed",
            [&] { f.addBond({0, 2, 4, 6}, {1, 0.1}); }, [] {}},
    };
    for (const Refusal& r : refusals) {
        const double before = energy();
        f.setBondParameters(0, {0, 1, 2, 3}, {4321, 0.125});      // a valid change carried along
        r.breakIt();
        EXPECT_EQ(r.message, VarnTest::messageOf([&] { f.updateParametersInContext(context); }));
        EXPECT_EQ(before, energy()) << r.message;
        f.setBondParameters(0, {0, 1, 2, 3}, {2000, 0.125});
        r.mendIt();
    }
}

TEST(CompoundBondUpdate, RefusedTableIsUploadedLater) {
    // A table refused for its size is uploaded by the next valid update even
    // when the valid table carries the update count the refused one had: the
    // refusal did not record the count.
    CompoundSystem model;
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions(model.positions);
    CustomCompoundBondForce& f = *model.plain;
    Continuous1DFunction& fn = dynamic_cast<Continuous1DFunction&>(f.getTabulatedFunction(0));
    Continuous1DFunction good = fn;
    fn.setFunctionParameters(std::vector<double>(TablePoints+1, 0.5), 0.0, 1.0);
    EXPECT_EQ("Error uploading array TabulatedFunction: The specified vector does not match the size of the array",
            VarnTest::messageOf([&] { f.updateParametersInContext(context); }));
    good.setFunctionParameters(tableValues(0.7), 0.0, 1.0);
    ASSERT_EQ(fn.getUpdateCount(), good.getUpdateCount());
    fn = good;
    f.updateParametersInContext(context);
    EXPECT_NEAR(CompoundSystem::reference(f, model.positions, model.gs).energy, context.getPotentialEnergy(1), 1e-6);
}

TEST(CompoundBondExpression, GeometricCallsBecomePointFunctions) {
    // angle(p1, p2, p3) becomes pointangle of x1 ... z3; a point argument
    // that is not a particle of the bond is refused.
    CustomCompoundBondForce f(3, "k*(angle(p1,p2,p3)-t0)^2");
    const Dirado::ParsedExpression e = CustomCompoundBondForceImpl::prepareExpression(f, {});
    const Dirado::ExpressionTreeNode& power = e.getRootNode().getChildren()[1];
    const Dirado::ExpressionTreeNode& call = power.getChildren()[0].getChildren()[0];
    EXPECT_EQ("pointangle", call.getOperation().getName());
    ASSERT_EQ(9u, call.getChildren().size());
    const char* names[] = {"x1", "y1", "z1", "x2", "y2", "z2", "x3", "y3", "z3"};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(names[i], call.getChildren()[i].getOperation().getName());
    CustomCompoundBondForce bad(2, "distance(p1,p3)");
    EXPECT_EQ("CustomCompoundBondForce: invalid argument to distance",
            VarnTest::messageOf([&] { CustomCompoundBondForceImpl::prepareExpression(bad, {}); }));
    CustomCompoundBondForce bad2(2, "distance(p1,2*p2)");
    EXPECT_EQ("CustomCompoundBondForce: invalid argument to distance",
            VarnTest::messageOf([&] { CustomCompoundBondForceImpl::prepareExpression(bad2, {}); }));
}

TEST(CompoundBondForceInfo, GroupsAndIdentity) {
    CustomCompoundBondForce f(3, "k");
    f.addPerBondParameter("k");
    f.addBond({0, 1, 2}, {1});
    f.addBond({3, 4, 5}, {1});
    f.addBond({6, 7, 8}, {2});
    f.addBond({6, 7, 8}, {std::nan("")});
    CommonCalcCustomCompoundBondForceKernel::ForceInfo info(f);
    EXPECT_EQ(4, info.getNumParticleGroups());
    std::vector<int> particles = {9};
    info.getParticlesInGroup(1, particles);
    EXPECT_EQ(std::vector<int>({3, 4, 5}), particles);
    EXPECT_TRUE(info.areGroupsIdentical(0, 1));
    EXPECT_FALSE(info.areGroupsIdentical(0, 2));
    EXPECT_FALSE(info.areGroupsIdentical(3, 3));
}
