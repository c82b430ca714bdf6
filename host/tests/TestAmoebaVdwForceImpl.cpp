// The host side of the AMOEBA van der Waals force: the type and pair tables
// for each combining rule against hand computation, type pairs, explicit
// parameters as types, the refused mixture, and the dispersion correction
// against a brute-force quadrature written here.

#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaVdwForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

// Two types (0.3, 0.5) and (0.4, 2.0): the off-diagonal entries by each rule.
TEST(AmoebaVdwForceImpl, CombiningRulesMatchHandComputation) {
    const double s1 = 0.3, s2 = 0.4, e1 = 0.5, e2 = 2.0;
    struct SigmaCase {
        const char* rule;
        double expected;
    };
    const SigmaCase sigmaCases[] = {
        {"ARITHMETIC", 0.35},
        {"GEOMETRIC", std::sqrt(0.12)},
        {"CUBIC-MEAN", (0.027+0.064)/(0.09+0.16)},
    };
    struct EpsilonCase {
        const char* rule;
        double expected;
    };
    const EpsilonCase epsilonCases[] = {
        {"ARITHMETIC", 1.25},
        {"GEOMETRIC", 1.0},
        {"HARMONIC", 2*1.0/2.5},
        {"W-H", 2*1.0*0.027*0.064/(0.027*0.027+0.064*0.064)},
        {"HHG", 4*1.0/std::pow(std::sqrt(0.5)+std::sqrt(2.0), 2)},
    };
    for (const SigmaCase& sc : sigmaCases)
        for (const EpsilonCase& ec : epsilonCases) {
            SCOPED_TRACE(std::string(sc.rule)+" "+ec.rule);
            AmoebaVdwForce force;
            force.setSigmaCombiningRule(sc.rule);
            force.setEpsilonCombiningRule(ec.rule);
            force.addParticleType(s1, e1);
            force.addParticleType(s2, e2);
            force.addParticle(0, 1, 1.0);
            force.addParticle(1, 0, 1.0);
            force.addParticle(2, 1, 1.0);
            std::vector<int> types;
            std::vector<std::vector<double>> sigma, epsilon;
            AmoebaVdwForceImpl::createParameterMatrix(force, types, sigma, epsilon);
            EXPECT_EQ(std::vector<int>({1, 0, 1}), types);
            ASSERT_EQ(2u, sigma.size());
            EXPECT_NEAR(sc.expected, sigma[0][1], 1e-15);
            EXPECT_EQ(sigma[0][1], sigma[1][0]);
            EXPECT_NEAR(ec.expected, epsilon[0][1], 1e-15);
            EXPECT_EQ(epsilon[0][1], epsilon[1][0]);
            // A type with itself keeps its own values under every rule.
            EXPECT_NEAR(s2, sigma[1][1], 1e-15);
            EXPECT_NEAR(e2, epsilon[1][1], 1e-15);
        }
}

TEST(AmoebaVdwForceImpl, TypePairsOverrideAndExplicitParametersBecomeTypes) {
    AmoebaVdwForce typed;
    typed.addParticleType(0.3, 0.5);
    typed.addParticleType(0.4, 2.0);
    typed.addTypePair(1, 0, 0.33, 0.77);
    typed.addParticle(0, 0, 1.0);
    typed.addParticle(1, 1, 1.0);
    std::vector<int> types;
    std::vector<std::vector<double>> sigma, epsilon;
    AmoebaVdwForceImpl::createParameterMatrix(typed, types, sigma, epsilon);
    EXPECT_EQ(0.33, sigma[0][1]);
    EXPECT_EQ(0.33, sigma[1][0]);
    EXPECT_EQ(0.77, epsilon[0][1]);
    EXPECT_EQ(0.77, epsilon[1][0]);

    // Explicit parameters: distinct (sigma, epsilon) numbered by first appearance.
    AmoebaVdwForce plain;
    plain.addParticle(0, 0.4, 2.0, 1.0);
    plain.addParticle(1, 0.3, 0.5, 1.0);
    plain.addParticle(2, 0.4, 2.0, 1.0);
    plain.addParticle(3, 0.4, 0.5, 1.0);
    AmoebaVdwForceImpl::createParameterMatrix(plain, types, sigma, epsilon);
    EXPECT_EQ(std::vector<int>({0, 1, 0, 2}), types);
    ASSERT_EQ(3u, sigma.size());
    EXPECT_DOUBLE_EQ(0.4, sigma[0][0]);
    EXPECT_DOUBLE_EQ(2.0, epsilon[0][0]);
    EXPECT_DOUBLE_EQ(0.5, epsilon[2][2]);

    AmoebaVdwForce mixture;
    mixture.addParticleType(0.3, 0.5);
    mixture.addParticle(0, 0.3, 0.5, 1.0);
    mixture.addParticle(1, 0, 1.0);
    EXPECT_THROW({
        try {
            AmoebaVdwForceImpl::createParameterMatrix(mixture, types, sigma, epsilon);
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string("AmoebaVdwForce: particles must all use types or all use explicit parameters"), e.what());
            throw;
        }
    }, RaduVOException);
}

/** The buffered 14-7 energy. */
double buffered147(double sigma, double epsilon, double r) {
    const double rho = r/sigma;
    return epsilon*std::pow(1.07/(rho+0.07), 7)*(1.12/(std::pow(rho, 7)+0.12)-2);
}

/** Composite Simpson's rule with n (even) intervals. */
double simpson(const std::function<double(double)>& f, double a, double b, int n) {
    const double h = (b-a)/n;
    double sum = f(a)+f(b);
    for (int i = 1; i < n; i++)
        sum += (i%2 == 1 ? 4 : 2)*f(a+i*h);
    return sum*h/3;
}

// Ten particles of one type and five of another, cutoff 0.9: the correction
// equals 4 pi times the pair-count-weighted integrals of E r^2, beyond the
// cutoff and, times one minus the taper, over the taper region; the tail is
// summed by Simpson's rule out to 200 nm, and the remainder beyond from the
// leading attractive term (-4 eps sigma^6 r^-6, or -2 eps 1.07^7 sigma^7 r^-7).
TEST(AmoebaVdwForceImpl, DispersionCorrectionMatchesQuadrature) {
    const double rc = 0.9;
    for (AmoebaVdwForce::PotentialFunction function : {AmoebaVdwForce::Buffered147, AmoebaVdwForce::LennardJones}) {
        AmoebaVdwForce force;
        force.setNonbondedMethod(AmoebaVdwForce::CutoffPeriodic);
        force.setCutoffDistance(rc);
        force.setPotentialFunction(function);
        force.setSigmaCombiningRule("ARITHMETIC");
        force.setEpsilonCombiningRule("GEOMETRIC");
        const double params[2][2] = {{0.35, 0.6}, {0.3, 1.5}};
        const int counts[2] = {10, 5};
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < counts[t]; i++)
                force.addParticle(force.getNumParticles(), params[t][0], params[t][1], 1.0);
        System system;
        for (int i = 0; i < force.getNumParticles(); i++)
            system.addParticle(1.0);
        auto energy = [&](double sigma, double epsilon, double r) {
            if (function == AmoebaVdwForce::LennardJones)
                return 4*epsilon*(std::pow(sigma/r, 12)-std::pow(sigma/r, 6));
            return buffered147(sigma, epsilon, r);
        };
        auto taper = [&](double r) {
            const double y = (r-0.9*rc)/(0.1*rc);
            return 1-10*y*y*y+15*y*y*y*y-6*y*y*y*y*y;
        };
        double expected = 0;
        for (int a = 0; a < 2; a++)
            for (int b = a; b < 2; b++) {
                const double sigma = 0.5*(params[a][0]+params[b][0]);
                const double epsilon = std::sqrt(params[a][1]*params[b][1]);
                const double pairs = (a == b ? 0.5*counts[a]*(counts[a]-1) : counts[a]*counts[b]);
                double integral = simpson([&](double r) { return energy(sigma, epsilon, r)*r*r*(1-taper(r)); }, 0.9*rc, rc, 2000);
                // The tail in pieces of growing length.
                double start = rc;
                for (double end : {2.0, 5.0, 20.0, 200.0}) {
                    integral += simpson([&](double r) { return energy(sigma, epsilon, r)*r*r; }, start, end, 20000);
                    start = end;
                }
                integral += (function == AmoebaVdwForce::LennardJones ? -4*epsilon*std::pow(sigma, 6)/(3*std::pow(start, 3)) :
                             -2*epsilon*std::pow(1.07, 7)*std::pow(sigma, 7)/(4*std::pow(start, 4)));
                expected += pairs*integral;
            }
        expected *= 4*M_PI;
        const double correction = AmoebaVdwForceImpl::calcDispersionCorrection(system, force);
        EXPECT_LT(correction, 0);
        EXPECT_NEAR(expected, correction, 1e-9*std::fabs(expected));
        force.setNonbondedMethod(AmoebaVdwForce::NoCutoff);
        EXPECT_EQ(0.0, AmoebaVdwForceImpl::calcDispersionCorrection(system, force));
    }
}

TEST(AmoebaVdwForceImpl, LambdaIsDefinedWithAnAlchemicalMethod) {
    AmoebaVdwForce force;
    force.addParticle(0, 0.3, 0.5, 1.0);
    AmoebaVdwForceImpl plain(force);
    EXPECT_TRUE(plain.getDefaultParameters().empty());
    force.setAlchemicalMethod(AmoebaVdwForce::Decouple);
    AmoebaVdwForceImpl alchemical(force);
    EXPECT_EQ((std::map<std::string, double>{{"AmoebaVdwLambda", 1.0}}), alchemical.getDefaultParameters());
    EXPECT_EQ("AmoebaVdwLambda", AmoebaVdwForce::Lambda());
}

} // namespace
