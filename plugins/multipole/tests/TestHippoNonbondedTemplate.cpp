// The HIPPO pair-kernel template in the nonbonded engine: compiled with the
// engine's hooks around a simple pair body whose force is not along the pair
// axis and whose two torques differ, run over the exclusion tiles and all
// block pairs (no cutoff) or the neighbour list (periodic cutoff), with
// per-atom scalar and vector parameters and the torque buffer and an array
// as extra arguments. Energy, forces and torques are compared with a direct
// double-precision sum of the same pair terms, in every precision. With the
// force's own pair body, the energy and forces of permanent multipoles,
// repulsion, dispersion and charge transfer (no cutoff, fixed lab-frame
// moments) equal the double-precision pair reference and central differences
// of its energy.

#include "CommonAmoebaKernelSources.h"
#include "ComputeParameterInfo.h"
#include "HippoReference.h"
#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const double FixedScale = 4294967296.0;
const double Cutoff = 0.9;
const double ForceScale = 0.75;   // the extra argument's value

/*
 * The pair body. With delta = position 2 - position 1, per atom a scalar w
 * and a vector v: E = w1 w2/r; force on atom 1 = dE/d(delta) plus
 * s (v1 + v2) x delta (swapping the atoms reverses it, as the force on atom 2
 * must); torque on atom 1 = w2 v1 x delta/r, on atom 2 = w1 v2 x (-delta)/r.
 * Excluded pairs and, with a cutoff, pairs beyond it give nothing.
 */
const char* PairBody =
    "bool include = !isExcluded;\n"
    "#ifdef USE_CUTOFF\n"
    "include = include && (r2 < CUTOFF_SQUARED);\n"
    "#endif\n"
    "if (include) {\n"
    "    tempEnergy = w1*w2*rInv;\n"
    "    tempForce = (-w1*w2*rInv*rInv*rInv)*delta+forceScale[0]*cross(v1+v2, delta);\n"
    "    tempTorque1 = (w2*rInv)*cross(v1, delta);\n"
    "    tempTorque2 = (w1*rInv)*cross(v2, -delta);\n"
    "}\n";

struct TemplateCase {
    const char* name;
    bool periodic;
    std::string precision;
};

class HippoTemplateTest : public testing::TestWithParam<TemplateCase> {
};

Vec3 cross(const Vec3& a, const Vec3& b) {
    return Vec3(a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0]);
}

} // namespace

TEST_P(HippoTemplateTest, ForcesTorquesAndEnergyMatchDirectSum) {
    const TemplateCase& c = GetParam();
    const bool single = (c.precision != "double");
    const int n = 300;
    const int side = 7;
    const double spacing = 0.3, edge = side*spacing;
    const Vec3 boxA(edge, 0, 0), boxB(0, edge, 0), boxC(0, 0, edge);
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    system.setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
    std::mt19937 random(31);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<int> cells(side*side*side);
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = (int) i;
    std::shuffle(cells.begin(), cells.end(), random);
    std::vector<Vec3> positions;
    std::vector<double> w(n);
    std::vector<Vec3> v(n);
    auto round = [&](double x) {
        return single ? VarnTest::toFloat(x) : x;
    };
    for (int i = 0; i < n; i++) {
        const int cell = cells[i];
        positions.push_back(Vec3(((cell%side)+0.5+0.25*uniform(random))*spacing, (((cell/side)%side)+0.5+0.25*uniform(random))*spacing,
                                 ((cell/(side*side))+0.5+0.25*uniform(random))*spacing));
        if (c.periodic && i%5 == 0)
            positions.back() += boxA-boxC;   // an image of the same system
        w[i] = round(0.5+0.5*uniform(random));
        v[i] = Vec3(round(uniform(random)), round(uniform(random)), round(uniform(random)));
    }
    // Exclusions: consecutive triples and pairs far apart in index (off-diagonal exclusion tiles).
    std::vector<std::vector<int> > exclusions(n);
    std::set<std::pair<int, int> > excluded;
    for (int i = 0; i < n; i++)
        exclusions[i].push_back(i);
    auto exclude = [&](int a, int b) {
        if (excluded.insert({std::min(a, b), std::max(a, b)}).second) {
            exclusions[a].push_back(b);
            exclusions[b].push_back(a);
        }
    };
    for (int i = 0; i+2 < n; i += 3) {
        exclude(i, i+1);
        exclude(i, i+2);
        exclude(i+1, i+2);
    }
    for (int i = 0; i < n; i += 29)
        exclude(i, (i+150)%n);

    VarnPlatform::PlatformData data(system, "", "", c.precision, "false", "false", 1, nullptr);
    VarnContext& cc = *data.contexts[0];
    VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
    cc.setPeriodicBoxVectors(boxA, boxB, boxC);
    const int padded = cc.getPaddedNumAtoms();
    const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
    VarnArray wArray(cc, padded, realSize, "w"), vArray(cc, 3*padded, realSize, "v"), scaleArray(cc, 1, realSize, "forceScale");
    VarnArray torque(cc, 3*padded, 8, "torque");
    std::vector<double> wValues(padded, 0.0), vValues(3*padded, 0.0);
    for (int i = 0; i < n; i++) {
        wValues[i] = w[i];
        for (int k = 0; k < 3; k++)
            vValues[3*i+k] = v[i][k];
    }
    wArray.upload(wValues, true);
    vArray.upload(vValues, true);
    scaleArray.upload(std::vector<double>(1, ForceScale), true);
    nb.setKernelSource(CommonAmoebaKernelSources::hippoNonbonded);
    nb.addArgument(ComputeParameterInfo(torque, "torqueBuffers", "mm_ulong", 1, false));
    nb.addArgument(ComputeParameterInfo(scaleArray, "forceScale", "real", 1, true));
    nb.addParameter(ComputeParameterInfo(wArray, "w", "real", 1, true));
    nb.addParameter(ComputeParameterInfo(vArray, "v", "real", 3, true));
    nb.addInteraction(c.periodic, c.periodic, true, Cutoff, exclusions, PairBody, 0);
    nb.setUsePadding(false);
    cc.initializeContexts();
    EXPECT_EQ(32, nb.getForceThreadBlockSize());
    std::vector<mm_double4> posq(padded, mm_double4(0, 0, 0, 0));
    for (int i = 0; i < n; i++)
        posq[i] = mm_double4(positions[i][0], positions[i][1], positions[i][2], 0);
    VarnTest::writeVec4(cc.getPosq(), posq);
    posq = VarnTest::readVec4(cc.getPosq());
    for (int i = 0; i < n; i++)
        positions[i] = Vec3(posq[i].x, posq[i].y, posq[i].z);

    double energy = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        cc.setForcesValid(true);
        cc.clearAutoclearBuffers();
        cc.clearBuffer(torque);
        nb.prepareInteractions(1);
        nb.computeInteractions(1, true, true);
        if (cc.getForcesValid())
            break;
    }
    ASSERT_TRUE(cc.getForcesValid());
    energy = cc.reduceEnergy();
    std::vector<long long> fixedForce(3*padded), fixedTorque(3*padded);
    cc.getLongForceBuffer().download(fixedForce.data(), true);
    torque.download(fixedTorque.data(), true);

    // The direct sum over ordered pairs, with the nearest image under periodic boundaries.
    std::vector<Vec3> refForce(n), refTorque(n);
    std::vector<double> forceMagnitude(n, 0.0), torqueMagnitude(n, 0.0);
    double refEnergy = 0, energyMagnitude = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (i == j || excluded.count({std::min(i, j), std::max(i, j)}))
                continue;
            Vec3 d = positions[j]-positions[i];
            if (c.periodic) {
                d = VarnTest::nearestImageBySearch(d, boxA, boxB, boxC);
                if (d.dot(d) >= Cutoff*Cutoff)
                    continue;
            }
            const double r = std::sqrt(d.dot(d));
            const Vec3 central = d*(-w[i]*w[j]/(r*r*r));
            const Vec3 sideways = cross(v[i]+v[j], d)*ForceScale;
            refForce[i] += central+sideways;
            refTorque[i] += cross(v[i], d)*(w[j]/r);
            forceMagnitude[i] += std::sqrt(central.dot(central))+std::sqrt(sideways.dot(sideways));
            torqueMagnitude[i] += std::sqrt(v[i].dot(v[i]))*w[j];
            if (i < j) {
                refEnergy += w[i]*w[j]/r;
                energyMagnitude += std::fabs(w[i]*w[j]/r);
            }
        }
    // Each term is a few operations on values of its size (budget 20 rounding
    // units of real); each of the at most 2 x 10 fixed-point additions per
    // atom (one per tile it is in, force and torque each) truncates by less
    // than 2^-32.
    const double eps = VarnTest::realEpsilon(c.precision);
    int bad = 0;
    for (int i = 0; i < n && bad < 5; i++)
        for (int k = 0; k < 3; k++) {
            const double force = fixedForce[i+k*padded]/FixedScale, tq = fixedTorque[i+k*padded]/FixedScale;
            if (!(std::fabs(force-refForce[i][k]) <= 20*eps*forceMagnitude[i]+20/FixedScale)) {
                ADD_FAILURE() << "force on atom " << i << " component " << k << ": " << force << " vs " << refForce[i][k];
                bad++;
            }
            if (!(std::fabs(tq-refTorque[i][k]) <= 20*eps*torqueMagnitude[i]+20/FixedScale)) {
                ADD_FAILURE() << "torque on atom " << i << " component " << k << ": " << tq << " vs " << refTorque[i][k];
                bad++;
            }
        }
    // Energies are summed per work item in `mixed`, then reduced.
    EXPECT_NEAR(refEnergy, energy, 20*eps*energyMagnitude);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, HippoTemplateTest, testing::Values(
        TemplateCase{"NoCutoff", false, "single"},
        TemplateCase{"Periodic", true, "mixed"},
        TemplateCase{"Periodic", true, "double"}), [](const testing::TestParamInfo<TemplateCase>& info) {
    return std::string(info.param.name)+"_"+info.param.precision;
});

namespace {

class HippoTemplateBodyTest : public testing::TestWithParam<std::string> {
};

} // namespace

TEST_P(HippoTemplateBodyTest, ForcePairBodyMatchesPairReference) {
    const std::string precision = GetParam();
    const bool single = (precision != "double");
    auto round = [&](double x) {
        return single ? VarnTest::toFloat(x) : x;
    };
    const int n = 40;
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    std::mt19937 random(77);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Vec3> positions;
    for (int i = 0; i < n; i++)
        VarnTest::addSeparatedPoint(positions, 1.2, 0.22, random);
    // Exponents from small sets: equal ones and ones at least 10% apart.
    const double alphas[] = {12.0, 14.0, 12.0, 17.0}, pauliAlphas[] = {30.0, 35.0, 30.0, 41.0};
    std::vector<HippoReference::Site> sites(n);
    for (int i = 0; i < n; i++) {
        HippoReference::Site& s = sites[i];
        s.coreCharge = round(1+(i%3));
        s.valenceCharge = round(-s.coreCharge+0.4*uniform(random));
        s.alpha = round(alphas[i%4]);
        s.epsilon = round(2+uniform(random));
        s.damping = round(alphas[(i+1)%4]);
        s.c6 = round(0.002*(1.5+uniform(random)));
        s.pauliK = round(1.5+uniform(random));
        s.pauliQ = round(3+uniform(random));
        s.pauliAlpha = round(pauliAlphas[i%4]);
        s.dipole = Vec3(round(0.01*uniform(random)), round(0.01*uniform(random)), round(0.01*uniform(random)));
        double q[5];
        for (double& v : q)
            v = round(0.001*uniform(random));
        const double m[3][3] = {{q[0], q[1], q[2]}, {q[1], q[3], q[4]}, {q[2], q[4], -(q[0]+q[3])}};
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                s.quadrupole[a][b] = m[a][b];
    }
    std::vector<std::vector<int> > exclusions(n);
    std::set<std::pair<int, int> > excluded;
    for (int i = 0; i < n; i++)
        exclusions[i].push_back(i);
    for (int i = 0; i+1 < n; i += 2) {
        exclusions[i].push_back(i+1);
        exclusions[i+1].push_back(i);
        excluded.insert({i, i+1});
    }

    VarnPlatform::PlatformData data(system, "", "", precision, "false", "false", 1, nullptr);
    VarnContext& cc = *data.contexts[0];
    VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
    const int padded = cc.getPaddedNumAtoms();
    const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
    const char* scalarNames[] = {"coreCharge", "valenceCharge", "alpha", "epsilon", "damping", "c6", "pauliK", "pauliQ", "pauliAlpha",
                                 "qXX", "qXY", "qXZ", "qYY", "qYZ"};
    std::vector<std::unique_ptr<VarnArray> > arrays;
    auto makeArray = [&](const std::string& name, int size, const std::vector<double>& values) -> VarnArray& {
        arrays.emplace_back(new VarnArray(cc, size, realSize, name));
        arrays.back()->upload(values, true);
        return *arrays.back();
    };
    VarnArray torque(cc, 3*padded, 8, "torque");
    nb.setKernelSource(CommonAmoebaKernelSources::hippoInteractionHeader+CommonAmoebaKernelSources::hippoNonbonded);
    nb.addArgument(ComputeParameterInfo(torque, "torqueBuffers", "mm_ulong", 1, false));
    nb.addArgument(ComputeParameterInfo(makeArray("extrapolatedDipole", 3*n, std::vector<double>(3*n, 0.0)),
            "extrapolatedDipole", "real", 1, true));
    std::vector<std::vector<double> > scalars(14, std::vector<double>(padded, 0.0));
    std::vector<double> dipoles(3*padded, 0.0);
    for (int i = 0; i < n; i++) {
        const HippoReference::Site& s = sites[i];
        const double values[] = {s.coreCharge, s.valenceCharge, s.alpha, s.epsilon, s.damping, s.c6, s.pauliK, s.pauliQ, s.pauliAlpha,
                                 s.quadrupole[0][0], s.quadrupole[0][1], s.quadrupole[0][2], s.quadrupole[1][1], s.quadrupole[1][2]};
        for (int k = 0; k < 14; k++)
            scalars[k][i] = values[k];
        for (int k = 0; k < 3; k++)
            dipoles[3*i+k] = s.dipole[k];
    }
    for (int k = 0; k < 9; k++)
        nb.addParameter(ComputeParameterInfo(makeArray(scalarNames[k], padded, scalars[k]), scalarNames[k], "real", 1, true));
    nb.addParameter(ComputeParameterInfo(makeArray("dipole", 3*padded, dipoles), "dipole", "real", 3, true));
    nb.addParameter(ComputeParameterInfo(makeArray("inducedDipole", 3*padded, std::vector<double>(3*padded, 0.0)), "inducedDipole",
            "real", 3, true));
    for (int k = 9; k < 14; k++)
        nb.addParameter(ComputeParameterInfo(makeArray(scalarNames[k], padded, scalars[k]), scalarNames[k], "real", 1, true));
    // The token values of the force without PME: a single extrapolation
    // coefficient (no correction terms); the switch is not used without a cutoff.
    std::map<std::string, std::string> replacements = {
        {"ENERGY_SCALE_FACTOR", cc.doubleToString(HippoReference::EnergyScale)}, {"SWITCH_CUTOFF", "0.9"},
        {"SWITCH_C3", cc.doubleToString(10/std::pow(-0.1, 3))}, {"SWITCH_C4", cc.doubleToString(15/std::pow(-0.1, 4))},
        {"SWITCH_C5", cc.doubleToString(6/std::pow(-0.1, 5))}, {"MAX_EXTRAPOLATION_ORDER", "1"},
        {"EXTRAPOLATION_COEFFICIENTS_SUM", "1"}, {"USE_EWALD", "0"}, {"PME_ALPHA", "0"}, {"DPME_ALPHA", "0"},
        {"SQRT_PI", cc.doubleToString(1.7724538509055159)}};
    nb.addInteraction(false, false, true, 1.0, exclusions, cc.replaceStrings(CommonAmoebaKernelSources::hippoInteraction, replacements), 0);
    cc.initializeContexts();
    std::vector<mm_double4> posq(padded, mm_double4(0, 0, 0, 0));
    for (int i = 0; i < n; i++)
        posq[i] = mm_double4(positions[i][0], positions[i][1], positions[i][2], 0);
    VarnTest::writeVec4(cc.getPosq(), posq);
    posq = VarnTest::readVec4(cc.getPosq());
    for (int i = 0; i < n; i++)
        sites[i].pos = Vec3(posq[i].x, posq[i].y, posq[i].z);
    cc.setForcesValid(true);
    cc.clearAutoclearBuffers();
    cc.clearBuffer(torque);
    nb.prepareInteractions(1);
    nb.computeInteractions(1, true, true);
    const double energy = cc.reduceEnergy();
    std::vector<long long> fixedForce(3*padded);
    cc.getLongForceBuffer().download(fixedForce.data(), true);

    // The reference: the pair sum of the four terms, and its central differences.
    auto total = [&](const std::vector<HippoReference::Site>& s, double* magnitude) {
        double e = 0;
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++)
                if (!excluded.count({i, j})) {
                    const HippoReference::PairTerms t = HippoReference::pairEnergy(s[i], s[j]);
                    e += t.total();
                    if (magnitude != nullptr)
                        *magnitude += std::fabs(t.multipole)+std::fabs(t.repulsion)+std::fabs(t.dispersion)+std::fabs(t.chargeTransfer);
                }
        return e;
    };
    double energyMagnitude = 0;
    const double refEnergy = total(sites, &energyMagnitude);
    const double h = 1e-5;
    double maxForce = 0;
    std::vector<Vec3> refForce(n);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) {
            std::vector<HippoReference::Site> moved = sites;
            moved[i].pos[k] = sites[i].pos[k]+h;
            const double plus = total(moved, nullptr);
            moved[i].pos[k] = sites[i].pos[k]-h;
            refForce[i][k] = -(plus-total(moved, nullptr))/(2*h);
            maxForce = std::max(maxForce, std::fabs(refForce[i][k]));
        }
    // Energy: each term is a few hundred operations in the pair frame with
    // cancellations between the core, valence and damping parts; budget 100
    // rounding units of real on the sum of the terms' magnitudes (measured: 1.5
    // in single). Forces: 300 units of the largest force, as the gradients of
    // the damping polynomials cancel more (measured: 36 in single), plus the
    // central difference's truncation (h^2 times third derivatives: measured
    // 7e-9 of the largest force, allowed 1e-7).
    const double eps = VarnTest::realEpsilon(precision);
    EXPECT_NEAR(refEnergy, energy, 100*eps*energyMagnitude);
    const double forceTolerance = 300*eps*maxForce+1e-7*maxForce;
    int bad = 0;
    for (int i = 0; i < n && bad < 5; i++)
        for (int k = 0; k < 3; k++) {
            const double force = fixedForce[i+k*padded]/FixedScale;
            if (!(std::fabs(force-refForce[i][k]) <= forceTolerance)) {
                ADD_FAILURE() << "force on atom " << i << " component " << k << ": " << force << " vs " << refForce[i][k];
                bad++;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Precisions, HippoTemplateBodyTest, testing::Values("single", "double"),
        [](const testing::TestParamInfo<std::string>& info) {
    return info.param;
});
