// The custom generalized-Born force: the host class (accessors, copies) and
// the checks a Context makes when it is created with one, on the platform.
#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/CustomGBForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

/** Three particles with one parameter, a pairwise Born sum, a radius and two energy terms. */
CustomGBForce* obcLikeForce() {
    CustomGBForce* force = new CustomGBForce();
    force->addPerParticleParameter("q");
    force->addGlobalParameter("k", 1.5);
    for (int i = 0; i < 3; i++)
        force->addParticle({0.1*(i+1)});
    force->addComputedValue("I", "1/r^4", CustomGBForce::ParticlePairNoExclusions);
    force->addComputedValue("B", "1/(1+I)", CustomGBForce::SingleParticle);
    force->addEnergyTerm("k*q^2/B", CustomGBForce::SingleParticle);
    force->addEnergyTerm("q1*q2/sqrt(r^2+B1*B2)", CustomGBForce::ParticlePair);
    return force;
}

} // namespace

TEST(CustomGBForceHost, AccessorsAndCopies) {
    CustomGBForce* force = obcLikeForce();
    force->addExclusion(0, 2);
    force->addTabulatedFunction("f", new Continuous1DFunction({0.0, 1.0, 4.0, 9.0}, 0.0, 3.0));
    force->addEnergyParameterDerivative("k");
    EXPECT_THROW(force->addEnergyParameterDerivative("q"), RaduVOException);
    EXPECT_EQ("CustomGBForce: index out of range", VarnTest::messageOf([&] {
        std::vector<double> p;
        force->getParticleParameters(3, p);
    }));
    EXPECT_EQ("CustomGBForce: illegal computation type", VarnTest::messageOf([&] {
        force->addEnergyTerm("1", (CustomGBForce::ComputationType) 3);
    }));
    std::unique_ptr<CustomGBForce> copy(static_cast<CustomGBForce*>(force->clone()));
    delete force;   // the copy owns its own tabulated function
    ASSERT_EQ(2, copy->getNumComputedValues());
    std::string name, expression;
    CustomGBForce::ComputationType type;
    copy->getComputedValueParameters(1, name, expression, type);
    EXPECT_EQ("B", name);
    EXPECT_EQ("1/(1+I)", expression);
    EXPECT_EQ(CustomGBForce::SingleParticle, type);
    copy->getEnergyTermParameters(1, expression, type);
    EXPECT_EQ("q1*q2/sqrt(r^2+B1*B2)", expression);
    EXPECT_EQ(CustomGBForce::ParticlePair, type);
    int p1, p2;
    copy->getExclusionParticles(0, p1, p2);
    EXPECT_EQ(0, p1);
    EXPECT_EQ(2, p2);
    EXPECT_EQ(1, copy->getNumTabulatedFunctions());
    EXPECT_EQ("f", copy->getTabulatedFunctionName(0));
    double min, max;
    std::vector<double> values;
    static_cast<const Continuous1DFunction&>(copy->getTabulatedFunction(0)).getFunctionParameters(values, min, max);
    EXPECT_EQ(std::vector<double>({0.0, 1.0, 4.0, 9.0}), values);
    EXPECT_EQ("k", copy->getEnergyParameterDerivativeName(0));
    EXPECT_EQ(1.5, copy->getGlobalParameterDefaultValue(0));
    EXPECT_FALSE(copy->usesPeriodicBoundaryConditions());
    copy->setNonbondedMethod(CustomGBForce::CutoffPeriodic);
    EXPECT_TRUE(copy->usesPeriodicBoundaryConditions());
}

// Each bad force is refused when the Context is created, with its message.
TEST(CustomGBForceChecks, ContextCreationRefusesBadForces) {
    const struct {
        std::string message;
        std::function<void(CustomGBForce&)> spoil;
        std::string deviceIndex;
    } cases[] = {
        {"CustomGBForce does not support using multiple devices", [](CustomGBForce&) {}, "0,0"},
        {"CustomGBForce: the force must have at least one computed value", nullptr, ""},   // built below
        {"The first computed value for a CustomGBForce must be of type ParticlePair or ParticlePairNoExclusions.",
            [](CustomGBForce& f) { f.setComputedValueParameters(0, "I", "q", CustomGBForce::SingleParticle); }, ""},
        {"A CustomGBForce may only have one computed value of type ParticlePair or ParticlePairNoExclusions.",
            [](CustomGBForce& f) { f.setComputedValueParameters(1, "B", "r", CustomGBForce::ParticlePair); }, ""},
        {"CustomGBForce: Wrong number of parameters for particle 1",
            [](CustomGBForce& f) { f.setParticleParameters(1, {0.1, 0.2}); }, ""},
        {"CustomGBForce: Illegal particle index for an exclusion: 3", [](CustomGBForce& f) { f.addExclusion(0, 3); }, ""},
        {"CustomGBForce: exclusion 0 joins particle 1 to itself", [](CustomGBForce& f) { f.addExclusion(1, 1); }, ""},
        {"CustomGBForce: Multiple exclusions are specified for particles 2 and 0",
            [](CustomGBForce& f) { f.addExclusion(0, 2); f.addExclusion(2, 0); }, ""},
        {"CustomGBForce must have exactly as many particles as the System it belongs to.",
            [](CustomGBForce& f) { f.addParticle({0.4}); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        System system;
        for (int i = 0; i < 3; i++)
            system.addParticle(1.0);
        CustomGBForce* force;
        if (!c.spoil) {
            // A force with energy terms only.
            force = new CustomGBForce();
            force->addPerParticleParameter("q");
            for (int i = 0; i < 3; i++)
                force->addParticle({0.1});
            force->addEnergyTerm("q", CustomGBForce::SingleParticle);
        }
        else {
            force = obcLikeForce();
            c.spoil(*force);
        }
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        std::map<std::string, std::string> properties;
        if (!c.deviceIndex.empty())
            properties["DeviceIndex"] = c.deviceIndex;
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform(), properties); }));
    }
}
