// The custom generalized-Born force: the host class (accessors, copies), the
// checks a Context makes when it is created with one, the OBC model written
// as a custom force against the built-in force and the OBC reference, and a
// force beyond OBC (position-dependent and chained values, pair terms with
// and without exclusions, a tabulated function, a parameter derivative)
// against a double-precision reference written here and its central
// differences.
#include "ObcReference.h"
#include "VarnTestSupport.h"

#include "CommonKernelSources.h"

#include "raduvo/Context.h"
#include "raduvo/CustomGBForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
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

// ---- The OBC model as a custom GB force ----

namespace {

using ObcReference::Model;

/** A number as expression text, to the last bit. */
std::string num(double x) {
    std::ostringstream out;
    out << std::setprecision(17) << x;
    return out.str();
}

/**
 * OBC written out: the halved descreening integral as the pair value I, the
 * Born radius B as a per-particle value, the self, surface-area and pair
 * terms, and with a cutoff the shift of every pair term as a second pair term
 * (the generated code of both declares temporaries, in one scope). Parameters: the
 * charge, the offset radius and the scaled offset radius, as the built-in
 * force stores them.
 */
CustomGBForce* customObc(const Model& model) {
    auto* force = new CustomGBForce();
    force->addPerParticleParameter("q");
    force->addPerParticleParameter("or");
    force->addPerParticleParameter("sr");
    force->addComputedValue("I", "step(r+sr2-or1)*0.5*(1/L-1/U+0.25*(r-sr2^2/r)*(1/(U^2)-1/(L^2))+0.5*log(L/U)/r)"
            "+step(sr2-r-or1)*(1/or1-1/L); U=r+sr2; L=max(or1, D); D=abs(r-sr2)", CustomGBForce::ParticlePairNoExclusions);
    const std::string offset = num(ObcReference::dielectricOffset);
    force->addComputedValue("B", "1/(1/or-tanh(psi-"+num(ObcReference::obcBeta)+"*psi^2+"+num(ObcReference::obcGamma)+
            "*psi^3)/radius); psi=I*or; radius=or+"+offset, CustomGBForce::SingleParticle);
    const std::string p = num(model.prefactor());
    force->addEnergyTerm("0.5*"+p+"*q^2/B", CustomGBForce::SingleParticle);
    force->addEnergyTerm(num(75.39822368615503/6*model.surfaceEnergy)+"*(radius+"+num(ObcReference::probeRadius)+
            ")^2*(radius/B)^6; radius=or+"+offset, CustomGBForce::SingleParticle);
    force->addEnergyTerm(p+"*q1*q2/f; f=sqrt(r^2+B1*B2*exp(-r^2/(4*B1*B2)))", CustomGBForce::ParticlePairNoExclusions);
    // The shift as a pair term of its own: two pair terms whose code shares one scope.
    if (model.method != GBSAOBCForce::NoCutoff)
        force->addEnergyTerm(num(-model.prefactor()/model.cutoff)+"*q1*q2", CustomGBForce::ParticlePairNoExclusions);
    for (size_t i = 0; i < model.charge.size(); i++) {
        const double rho = model.radius[i]-0.009;
        force->addParticle({model.charge[i], rho, rho*model.scale[i]});
    }
    force->setNonbondedMethod((CustomGBForce::NonbondedMethod) (int) model.method);
    force->setCutoffDistance(model.cutoff);
    return force;
}

/** Charges as the custom force stores them: per-particle parameters are floats. */
void roundCharges(Model& model) {
    for (double& q : model.charge)
        q = VarnTest::toFloat(q);
}

/** A System of the model holding one force. */
System systemWith(const Model& model, Force* force) {
    System system;
    for (size_t i = 0; i < model.charge.size(); i++)
        system.addParticle(1.0);
    if (model.method == GBSAOBCForce::CutoffPeriodic)
        system.setDefaultPeriodicBoxVectors(Vec3(model.box, 0, 0), Vec3(0, model.box, 0), Vec3(0, 0, model.box));
    system.addForce(force);
    return system;
}

GBSAOBCForce* builtInObc(const Model& model) {
    auto* force = new GBSAOBCForce();
    for (size_t i = 0; i < model.charge.size(); i++)
        force->addParticle(model.charge[i], model.radius[i], model.scale[i]);
    force->setNonbondedMethod(model.method);
    force->setCutoffDistance(model.cutoff);
    force->setSoluteDielectric(model.solute);
    force->setSolventDielectric(model.solvent);
    force->setSurfaceAreaEnergy(model.surfaceEnergy);
    return force;
}

class CustomGB : public VarnTest::PrecisionTest {
protected:
    /**
     * The rounding of the generated code: per-particle parameters are floats
     * and the code multiplies them as loaded, so every mode carries a few
     * float units per term (8 of them, on the magnitude of the terms); in
     * single and mixed the native functions add their 1e-6.
     */
    double native() const {
        return 8*FLT_EPSILON+(precision() == "double" ? 0.0 : ObcReference::nativeError);
    }
};

} // namespace

// The custom formulation equals the reference, and the built-in force on the
// same cluster, for each method: energies within the OBC energy tolerance of
// the reference (twice it from each other), forces within the OBC force
// tolerance of the central differences of the reference. Parameters, chain
// factors and energy derivatives of the custom force are floats in every
// mode: 8 float units are added to the relative budgets (native()).
TEST_P(CustomGB, ObcFormulationMatchesTheBuiltInForce) {
    const struct {
        GBSAOBCForce::NonbondedMethod method;
        double box, cutoff;
    } cases[] = {
        {GBSAOBCForce::NoCutoff, 0, 1.2},
        {GBSAOBCForce::CutoffNonPeriodic, 0, 1.2},
        {GBSAOBCForce::CutoffPeriodic, 3.0, 1.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Model model;
        model.method = c.method;
        model.cutoff = c.cutoff;
        model.box = c.box;
        std::vector<Vec3> pos = ObcReference::makeCluster(model, 120, (model.box > 0 ? model.box/2 : 1.3), 17+c.method);
        roundCharges(model);
        System custom = systemWith(model, customObc(model));
        System builtIn = systemWith(model, builtInObc(model));
        VerletIntegrator integrator1(0.001), integrator2(0.001);
        Context customContext(custom, integrator1, VarnTest::platform(), properties());
        Context builtInContext(builtIn, integrator2, VarnTest::platform(), properties());
        customContext.setPositions(pos);
        builtInContext.setPositions(pos);
        // The custom pair value is the halved descreening sum: its fixed-point
        // unit is two units of the doubled sum the reference bounds.
        ObcReference::expectMatches(model, pos, customContext, 11, realEps(), native(), 2);
        const double tol = ObcReference::energyTolerance(model, pos, realEps(), native(), 2);
        EXPECT_NEAR(builtInContext.getPotentialEnergy(), customContext.getPotentialEnergy(), 2*tol);
        const std::vector<Vec3> f1 = customContext.getForces(), f2 = builtInContext.getForces();
        double largest = 0, kappa, scale;
        for (const Vec3& f : f2)
            largest = std::max(largest, std::sqrt(f.dot(f)));
        ObcReference::referenceEnergy(model, pos, &scale, &kappa);
        const double forceTol = 2*(realEps()*(256*kappa+pos.size())+100*native()+1e-7)*largest;
        for (size_t i = 0; i < pos.size(); i++)
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(f2[i][k], f1[i][k], forceTol) << "atom " << i << " component " << k;
    }
}

// A dense cluster within one cutoff of itself overflows the first neighbour
// list: the pair kernels skip the listed tiles, and the repeated evaluation
// gives the reference energy, every time.
TEST_P(CustomGB, OverflowingNeighbourListGivesTheSameEnergy) {
    Model model;
    model.method = GBSAOBCForce::CutoffNonPeriodic;
    model.cutoff = 7.0;
    std::vector<Vec3> pos = ObcReference::makeCluster(model, 1500, 3.2, 3);
    roundCharges(model);
    System system = systemWith(model, customObc(model));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double expected = ObcReference::referenceEnergy(model, pos);
    const double tol = ObcReference::energyTolerance(model, pos, realEps(), native(), 2);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tol);
    EXPECT_GT(VarnTest::deviceContext(context).getNonbondedUtilities().getInteractingTiles().getSize(), 20u*47);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tol);
}

// ---- A force beyond OBC ----

namespace {

/**
 * Values I = sum over pairs (not excluded) of s2*exp(-k*r^2), A = I*(1+0.1*x^2)+g*y*z (the position of the atom
 * itself), B = log(1+A^2)+k*I; energy sum of q*B+f(A) over atoms, g*q1*q2*B1*B2/(r+0.5) over pairs that are not
 * excluded and k*(A1+A2)*exp(-2*r) over all pairs; f a tabulated function; with a cutoff every pair sum only
 * over r < cutoff.
 */
struct Beyond {
    std::vector<double> q, s;
    std::set<std::pair<int, int>> excluded;
    bool useCutoff = false;
    bool valueExcludes = true;      // I of type ParticlePair (else ParticlePairNoExclusions)
    double cutoff = 1.0;
    // Parameters and globals as the device holds them (floats).
    double k = VarnTest::toFloat(1.3), g = VarnTest::toFloat(0.4);
    std::vector<double> table;
    double tableMin = -2, tableMax = 12;
    std::unique_ptr<Dirado::CustomFunction> f;
    mutable double tableMagnitude = 0;  // sum of |f(A)| of the last energy

    CustomGBForce* makeForce() {
        auto* force = new CustomGBForce();
        force->addPerParticleParameter("q");
        force->addPerParticleParameter("s");
        force->addGlobalParameter("k", k);
        force->addGlobalParameter("g", g);
        force->addEnergyParameterDerivative("k");
        force->addTabulatedFunction("f", new Continuous1DFunction(table, tableMin, tableMax));
        force->addComputedValue("I", "s2*exp(-k*r^2)",
                valueExcludes ? CustomGBForce::ParticlePair : CustomGBForce::ParticlePairNoExclusions);
        force->addComputedValue("A", "I*(1+0.1*x^2)+g*y*z", CustomGBForce::SingleParticle);
        force->addComputedValue("B", "log(1+A^2)+k*I", CustomGBForce::SingleParticle);
        force->addEnergyTerm("q*B+f(A)", CustomGBForce::SingleParticle);
        force->addEnergyTerm("g*q1*q2*B1*B2/(r+0.5)", CustomGBForce::ParticlePair);
        force->addEnergyTerm("k*(A1+A2)*exp(-2*r)", CustomGBForce::ParticlePairNoExclusions);
        for (size_t i = 0; i < q.size(); i++)
            force->addParticle({q[i], s[i]});
        for (auto& e : excluded)
            force->addExclusion(e.first, e.second);
        force->setNonbondedMethod(useCutoff ? CustomGBForce::CutoffNonPeriodic : CustomGBForce::NoCutoff);
        force->setCutoffDistance(cutoff);
        f.reset(RaduVO::createReferenceTabulatedFunction(force->getTabulatedFunction(0)));
        return force;
    }

    /**
     * The energy for global k; `magnitude` receives the sum of magnitudes of
     * its terms, `fixedPoint` a bound of the energy error from the device's
     * fixed-point pair sums of I (at most 2 (blocks + 1) truncations below
     * 2^-32 per atom, each moving the energy by |dE/dI| of the atom, taken
     * from a central difference in I).
     */
    double energy(const std::vector<Vec3>& pos, double kValue, double* magnitude = nullptr, double* fixedPoint = nullptr,
                  const std::vector<double>* shiftI = nullptr) const {
        const int n = (int) pos.size();
        std::vector<std::vector<double>> dist(n, std::vector<double>(n, 0.0));
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                const Vec3 d = pos[j]-pos[i];
                dist[i][j] = dist[j][i] = std::sqrt(d.dot(d));
            }
        auto counts = [&](int i, int j) {
            return !useCutoff || dist[i][j] < cutoff;
        };
        auto isExcluded = [&](int i, int j) {
            return excluded.count(std::make_pair(std::min(i, j), std::max(i, j))) != 0;
        };
        std::vector<double> I(n, 0.0), A(n), B(n);
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++)
                if (j != i && counts(i, j) && !(valueExcludes && isExcluded(i, j)))
                    I[i] += s[j]*std::exp(-kValue*dist[i][j]*dist[i][j]);
            if (shiftI != nullptr)
                I[i] += (*shiftI)[i];
            A[i] = I[i]*(1+0.1*pos[i][0]*pos[i][0])+g*pos[i][1]*pos[i][2];
            B[i] = std::log(1+A[i]*A[i])+kValue*I[i];
        }
        double e = 0, m = 0, tables = 0;
        for (int i = 0; i < n; i++) {
            const double term = q[i]*B[i]+f->evaluate(&A[i]);
            e += term;
            m += std::fabs(q[i]*B[i])+std::fabs(f->evaluate(&A[i]));
            tables += std::fabs(f->evaluate(&A[i]));
        }
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++)
                if (counts(i, j)) {
                    double term = kValue*(A[i]+A[j])*std::exp(-2*dist[i][j]);
                    m += std::fabs(term);
                    if (!isExcluded(i, j)) {
                        const double pair = g*q[i]*q[j]*B[i]*B[j]/(dist[i][j]+0.5);
                        term += pair;
                        m += std::fabs(pair);
                    }
                    e += term;
                }
        if (magnitude != nullptr)
            *magnitude = m;
        tableMagnitude = tables;
        if (fixedPoint != nullptr) {
            const int numBlocks = (n+31)/32;
            *fixedPoint = 0;
            for (int i = 0; i < n; i++) {
                std::vector<double> shift(n, 0.0);
                shift[i] = 1e-6;
                const double plus = energy(pos, kValue, nullptr, nullptr, &shift);
                shift[i] = -1e-6;
                const double minus = energy(pos, kValue, nullptr, nullptr, &shift);
                *fixedPoint += std::fabs(plus-minus)/2e-6*2*(numBlocks+1)*std::ldexp(1.0, -32);
            }
        }
        return e;
    }
};

/** n atoms on a jittered cubic lattice of spacing 0.42 nm, with exclusions near and far in index. */
std::vector<Vec3> beyondFixture(Beyond& model, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Vec3> pos;
    const int side = (int) std::ceil(std::cbrt((double) n));
    for (int i = 0; i < n; i++) {
        const int a = i%side, b = (i/side)%side, c = i/(side*side);
        pos.push_back(Vec3((a-side/2.0)*0.42+0.05*u(rng), (b-side/2.0)*0.42+0.05*u(rng), (c-side/2.0)*0.42+0.05*u(rng)));
        model.q.push_back(VarnTest::toFloat(0.6*u(rng)));
        model.s.push_back(VarnTest::toFloat(0.75+0.25*u(rng)));
    }
    for (int i = 0; i+1 < n; i += 3)
        model.excluded.insert(std::make_pair(i, i+1));
    for (int i = 0; i+37 < n; i += 5)
        model.excluded.insert(std::make_pair(i, i+37));
    for (int i = 0; i <= 40; i++) {
        const double x = model.tableMin+i*(model.tableMax-model.tableMin)/40;
        model.table.push_back(std::sin(0.5*x)+0.1*x);
    }
    return pos;
}

} // namespace

// Energy against the reference, forces on every 5th atom against Richardson
// central differences of it (step 1e-5 nm; truncation of order h^4), and
// dE/dk against central differences in k, without and with a cutoff. The
// tolerances: 64 rounding units per term plus one per accumulated atom, on
// the sum of magnitudes of the terms, plus the native functions' 1e-6 in
// single and mixed and the 8 float units of the float parameters, chain
// factors and derivative buffers in every mode (native()), plus the
// fixed-point pair sums, plus 4 float units of every table value (its
// coefficients are floats); forces 256 units plus one per atom, plus 100
// times native(), on the largest force, plus 1e-7 for the difference quotient.
TEST_P(CustomGB, BeyondObcMatchesFiniteDifferences) {
    const struct {
        bool useCutoff, valueExcludes;
    } cases[] = {{false, true}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.useCutoff);
        SCOPED_TRACE(c.valueExcludes);
        Beyond model;
        model.useCutoff = c.useCutoff;
        model.valueExcludes = c.valueExcludes;
        model.cutoff = 1.1;
        std::vector<Vec3> pos = beyondFixture(model, 70, 5);
        System system;
        for (size_t i = 0; i < pos.size(); i++)
            system.addParticle(1.0);
        system.addForce(model.makeForce());
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        double magnitude, fixedPoint;
        const double expected = model.energy(pos, model.k, &magnitude, &fixedPoint);
        const double n = (double) pos.size();
        // The table's spline coefficients are floats in every mode: a few float units of each value.
        const double energyTol = (realEps()*(64+n)+native())*magnitude+4*FLT_EPSILON*model.tableMagnitude+fixedPoint;
        EXPECT_NEAR(expected, context.getPotentialEnergy(), energyTol);

        const std::vector<Vec3> forces = context.getForces();
        double largest = 0;
        for (const Vec3& f : forces)
            largest = std::max(largest, std::sqrt(f.dot(f)));
        ASSERT_GT(largest, 0.0);
        const double forceTol = (realEps()*(256+n)+100*native()+1e-7)*largest;
        for (size_t i = 0; i < pos.size(); i += 5) {
            std::vector<Vec3> p = pos;
            for (int d = 0; d < 3; d++) {
                auto central = [&](double h) {
                    p[i][d] = pos[i][d]+h;
                    const double plus = model.energy(p, model.k);
                    p[i][d] = pos[i][d]-h;
                    const double minus = model.energy(p, model.k);
                    p[i][d] = pos[i][d];
                    return (plus-minus)/(2*h);
                };
                const double h = 1e-5;
                EXPECT_NEAR(-(4*central(h/2)-central(h))/3, forces[i][d], forceTol) << "atom " << i << " component " << d;
            }
        }

        auto centralK = [&](double h) {
            return (model.energy(pos, model.k+h)-model.energy(pos, model.k-h))/(2*h);
        };
        const double dEdk = (4*centralK(5e-6)-centralK(1e-5))/3;
        EXPECT_NEAR(dEdk, context.getEnergyParameterDerivatives().at("k"), energyTol/model.k+1e-7*std::fabs(dEdk));
    }
}

// An update changes the particles' parameters and a table whose values
// changed; a refused update (a table of another size beside changed
// parameters, or another particle count) leaves the energy bit for bit.
TEST_P(CustomGB, UpdatesChangeParametersAndTablesOrNothing) {
    Beyond model;
    std::vector<Vec3> pos = beyondFixture(model, 40, 9);
    System system;
    for (size_t i = 0; i < pos.size(); i++)
        system.addParticle(1.0);
    CustomGBForce* force = model.makeForce();
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    auto tolerance = [&]() {
        double magnitude, fixedPoint;
        model.energy(pos, model.k, &magnitude, &fixedPoint);
        return (realEps()*(64+pos.size())+native())*magnitude+4*FLT_EPSILON*model.tableMagnitude+fixedPoint;
    };
    const double before = context.getPotentialEnergy();
    EXPECT_NEAR(model.energy(pos, model.k), before, tolerance());

    for (size_t i = 0; i < pos.size(); i += 3) {
        model.q[i] = VarnTest::toFloat(-0.7*model.q[i]+0.05);
        model.s[i] = VarnTest::toFloat(1.2*model.s[i]);
        force->setParticleParameters((int) i, {model.q[i], model.s[i]});
    }
    for (double& v : model.table)
        v = 0.5*v+0.2;
    auto& table = dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(0));
    table.setFunctionParameters(model.table, model.tableMin, model.tableMax);
    model.f.reset(RaduVO::createReferenceTabulatedFunction(table));
    force->updateParametersInContext(context);
    const double after = context.getPotentialEnergy();
    EXPECT_NEAR(model.energy(pos, model.k), after, tolerance());
    EXPECT_GT(std::fabs(after-before), 1000*tolerance());

    force->setParticleParameters(0, {0.9, 0.9});
    std::vector<double> longer = model.table;
    longer.push_back(1.0);
    table.setFunctionParameters(longer, model.tableMin, model.tableMax);
    EXPECT_EQ("Error uploading array TabulatedFunction: The specified vector does not match the size of the array",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());

    table.setFunctionParameters(model.table, model.tableMin, model.tableMax);
    force->addParticle({0.1, 0.5});
    EXPECT_EQ("updateParametersInContext: The number of particles has changed",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
}

// The GPU forms of the two pair programs build for every method, with and
// without exclusions, in every precision, with pieces of the shape the force
// generates (they are not launched: PoCL's work groups do not have the GPU's
// shape).
TEST_P(CustomGB, GpuTextsBuild) {
    Model model;
    std::vector<Vec3> pos = ObcReference::makeCluster(model, 4, 0.6, 5);
    System system = systemWith(model, builtInObc(model));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    std::map<std::string, std::string> pieces = {
        {"PARAMETER_ARGUMENTS", ", GLOBAL const float* RESTRICT global_params1, GLOBAL const real* RESTRICT global_values1, "
            "GLOBAL mm_ulong* RESTRICT derivBuffers, GLOBAL mm_ulong* RESTRICT global_dValue0dParam1, "
            "GLOBAL mixed* RESTRICT energyParamDerivs"},
        {"ATOM_PARAMETER_DATA", "LOCAL float local_params1[LOCAL_BUFFER_SIZE];\nLOCAL real local_values1[LOCAL_BUFFER_SIZE];\n"
            "LOCAL real local_deriv1[LOCAL_BUFFER_SIZE];\nLOCAL real local_dValue0dParam1[LOCAL_BUFFER_SIZE];\n"},
        {"LOAD_LOCAL_PARAMETERS_FROM_1", "local_params1[localAtomIndex] = params11;\n"},
        {"LOAD_LOCAL_PARAMETERS_FROM_GLOBAL", "local_params1[localAtomIndex] = global_params1[j];\n"
            "local_values1[localAtomIndex] = global_values1[j];\nlocal_dValue0dParam1[localAtomIndex] = 0;\n"},
        {"LOAD_ATOM1_PARAMETERS", "float params11 = global_params1[atom1];\nreal values11 = global_values1[atom1];\n"
            "real dValue0dParam1 = 0;\n"},
        {"LOAD_ATOM2_PARAMETERS", "float params12 = local_params1[atom2];\nreal values12 = local_values1[atom2];\n"
            "real deriv1_2 = 0;\nreal temp_dValue0dParam1_1 = 0;\nreal temp_dValue0dParam1_2 = 0;\n"},
        {"COMPUTE_VALUE", "tempValue1 = params12*invR;\ntempValue2 = params11*invR;\ntemp_dValue0dParam1_1 = r;\n"
            "temp_dValue0dParam1_2 = r;\n"},
        {"ADD_TEMP_DERIVS1", "dValue0dParam1 += temp_dValue0dParam1_1;\n"},
        {"ADD_TEMP_DERIVS2", "local_dValue0dParam1[tbx+tj] += temp_dValue0dParam1_2;\n"},
        {"STORE_PARAM_DERIVS1", "ATOMIC_ADD(&global_dValue0dParam1[offset1], (mm_ulong) realToFixedPoint(dValue0dParam1));\n"},
        {"STORE_PARAM_DERIVS2", "ATOMIC_ADD(&global_dValue0dParam1[offset2], (mm_ulong) realToFixedPoint(local_dValue0dParam1[LOCAL_ID]));\n"},
        {"CLEAR_LOCAL_DERIVATIVES", "local_deriv1[localAtomIndex] = 0.0f;\n"},
        {"DECLARE_ATOM1_DERIVATIVES", "real deriv1_1 = 0;\n"},
        {"RECORD_DERIVATIVE_2", "local_deriv1[atom2] += deriv1_2;\n"},
        {"STORE_DERIVATIVES_1", "STORE_DERIVATIVE_1(1)\n"},
        {"STORE_DERIVATIVES_2", "STORE_DERIVATIVE_2(1)\n"},
        {"COMPUTE_INTERACTION", "if (!isExcluded) {\ntempEnergy += params11*params12*values11*values12*invR;\n"
            "dEdR += -params11*params12*values11*values12*invR*invR;\n}\n/*2*/ deriv1_1 += params11*invR;\n"
            "/*2*/ deriv1_2 += params12*invR;\nenergyParamDeriv0 += interactionScale*r;\n"},
        {"INIT_PARAM_DERIVS", "mixed energyParamDeriv0 = 0;\n"},
        {"SAVE_PARAM_DERIVS", "energyParamDerivs[GLOBAL_ID*1+0] += energyParamDeriv0;\n"},
    };
    for (int method = 0; method < 3; method++)
        for (bool exclusions : {false, true}) {
            SCOPED_TRACE(method);
            SCOPED_TRACE(exclusions);
            std::map<std::string, std::string> defines = {{"CUTOFF_SQUARED", "1.44"}, {"CUTOFF", "1.2"},
                {"NUM_ATOMS", "100"}, {"PADDED_NUM_ATOMS", "128"}, {"NUM_BLOCKS", "4"}, {"LOCAL_BUFFER_SIZE", "64"},
                {"TILE_SIZE", "32"}, {"NUM_TILES_WITH_EXCLUSIONS", "4"}, {"FIRST_EXCLUSION_TILE", "0"},
                {"LAST_EXCLUSION_TILE", "4"}, {"USE_EXCLUSIONS", "1"}};
            if (!exclusions) {
                defines.erase("USE_EXCLUSIONS");
                pieces["COMPUTE_INTERACTION"] = "tempEnergy += params11*params12*invR;\n";
            }
            if (method > 0)
                defines["USE_CUTOFF"] = "1";
            if (method > 1)
                defines["USE_PERIODIC"] = "1";
            cl::Program value = cc.createProgram(cc.replaceStrings(CommonKernelSources::customGBValueN2, pieces), defines);
            EXPECT_NO_THROW(cl::Kernel(value, "computeN2Value"));
            cl::Program energy = cc.createProgram(cc.replaceStrings(CommonKernelSources::customGBEnergyN2, pieces), defines);
            EXPECT_NO_THROW(cl::Kernel(energy, "computeN2Energy"));
        }
}

VARN_INSTANTIATE_PRECISIONS(CustomGB);
