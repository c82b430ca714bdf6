// Constraint classification (SETTLE, SHAKE, CCMA) and constraint application
// by the integration utilities of a device context, in each precision.
// Positions and displacements are checked against the constraint lengths in
// double precision on the host; momentum conservation checks that every
// correction is an internal force.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ReferenceCCMAAlgorithm.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

Vec3 scaled(const Vec3& a, double s) {
    return Vec3(a[0]*s, a[1]*s, a[2]*s);
}
double dot3(const Vec3& a, const Vec3& b) {
    return a[0]*b[0]+a[1]*b[1]+a[2]*b[2];
}
double norm3(const Vec3& a) {
    return std::sqrt(dot3(a, a));
}

/** A System with its positions, built piece by piece. */
struct Model {
    std::unique_ptr<System> system{new System()};
    std::vector<Vec3> positions;
    HarmonicAngleForce* angles = nullptr;

    int add(double mass, const Vec3& pos) {
        positions.push_back(pos);
        return system->addParticle(mass);
    }
    void constrain(int a, int b) {
        system->addConstraint(a, b, norm3(positions[a]-positions[b]));
    }
    /** A rigid water (O, H, H) at `origin`; hydrogen mass mH2 for the second H. */
    void water(const Vec3& origin, double mH2 = 1.008) {
        const double r = 0.09572, theta = 104.52*M_PI/180;
        int o = add(15.999, origin);
        int h1 = add(1.008, origin+Vec3(r, 0, 0));
        int h2 = add(mH2, origin+Vec3(r*std::cos(theta), r*std::sin(theta), 0));
        constrain(o, h1);
        constrain(o, h2);
        constrain(h1, h2);
    }
    /** A methyl-like group: centre and three hydrogens, equal bonds. */
    void methyl(const Vec3& origin) {
        int c = add(12.011, origin);
        const double r = 0.109;
        Vec3 dirs[3] = {Vec3(1, 0, -0.35), Vec3(-0.5, 0.866, -0.35), Vec3(-0.5, -0.866, -0.35)};
        for (const Vec3& d : dirs)
            constrain(c, add(1.008, origin+scaled(d, r/norm3(d))));
    }
    /** A zig-zag chain of n atoms with n-1 constraints and its bond angles. */
    void chain(const Vec3& origin, int n) {
        if (angles == nullptr) {
            angles = new HarmonicAngleForce();
            system->addForce(angles);
        }
        const double r = 0.153, half = 0.5*111.0*M_PI/180;
        int first = -1;
        for (int i = 0; i < n; i++) {
            Vec3 p = origin+Vec3(i*r*std::sin(half), (i%2)*r*std::cos(half), 0);
            int atom = add(12.011+i, p);
            if (first < 0)
                first = atom;
            else
                constrain(atom-1, atom);
        }
        for (int i = 0; i+2 < n; i++)
            angles->addAngle(first+i, first+i+1, first+i+2, 111.0*M_PI/180, 100.0);
    }
};

/** A device context on a Model, initialised, with host-side transfer helpers. */
class Device {
public:
    Device(const Model& model, const std::string& precision) : model(model) {
        data.reset(new VarnPlatform::PlatformData(*model.system, "", "", precision, "false", "false", 1, nullptr));
        data->initializeContexts(*model.system);
        setPositions(model.positions);
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    IntegrationUtilities& utilities() {
        return cc().getIntegrationUtilities();
    }
    bool mixedIsDouble() {
        return cc().getUseDoublePrecision() || cc().getUseMixedPrecision();
    }
    void setPositions(const std::vector<Vec3>& positions) {
        const int padded = cc().getPaddedNumAtoms();
        if (cc().getUseDoublePrecision()) {
            std::vector<mm_double4> posq(padded);
            for (size_t i = 0; i < positions.size(); i++)
                posq[i] = mm_double4(positions[i][0], positions[i][1], positions[i][2], 0);
            cc().getPosq().upload(posq);
        }
        else {
            std::vector<mm_float4> posq(padded), correction(padded);
            for (size_t i = 0; i < positions.size(); i++) {
                posq[i] = mm_float4((float) positions[i][0], (float) positions[i][1], (float) positions[i][2], 0);
                for (int k = 0; k < 3; k++)
                    (&correction[i].x)[k] = (float) (positions[i][k]-(&posq[i].x)[k]);
            }
            cc().getPosq().upload(posq);
            if (cc().getUseMixedPrecision())
                cc().getPosqCorrection().upload(correction);
        }
    }
    std::vector<Vec3> getPositions() {
        std::vector<Vec3> result(model.positions.size());
        if (cc().getUseDoublePrecision()) {
            std::vector<mm_double4> posq;
            cc().getPosq().download(posq);
            for (size_t i = 0; i < result.size(); i++)
                result[i] = Vec3(posq[i].x, posq[i].y, posq[i].z);
        }
        else {
            std::vector<mm_float4> posq, correction;
            cc().getPosq().download(posq);
            if (cc().getUseMixedPrecision())
                cc().getPosqCorrection().download(correction);
            for (size_t i = 0; i < result.size(); i++) {
                result[i] = Vec3(posq[i].x, posq[i].y, posq[i].z);
                if (!correction.empty())
                    result[i] = result[i]+Vec3(correction[i].x, correction[i].y, correction[i].z);
            }
        }
        return result;
    }
    /** Write xyz of a mixed4 array, keeping its w. */
    void setMixed4(ArrayInterface& array, const std::vector<Vec3>& values) {
        if (mixedIsDouble()) {
            std::vector<mm_double4> v;
            array.download(v);
            for (size_t i = 0; i < values.size(); i++)
                v[i] = mm_double4(values[i][0], values[i][1], values[i][2], v[i].w);
            array.upload(v);
        }
        else {
            std::vector<mm_float4> v;
            array.download(v);
            for (size_t i = 0; i < values.size(); i++)
                v[i] = mm_float4((float) values[i][0], (float) values[i][1], (float) values[i][2], v[i].w);
            array.upload(v);
        }
    }
    std::vector<Vec3> getMixed4(ArrayInterface& array) {
        std::vector<Vec3> result(model.positions.size());
        if (mixedIsDouble()) {
            std::vector<mm_double4> v;
            array.download(v);
            for (size_t i = 0; i < result.size(); i++)
                result[i] = Vec3(v[i].x, v[i].y, v[i].z);
        }
        else {
            std::vector<mm_float4> v;
            array.download(v);
            for (size_t i = 0; i < result.size(); i++)
                result[i] = Vec3(v[i].x, v[i].y, v[i].z);
        }
        return result;
    }
    template <class T>
    std::vector<T> download(const std::string& name) {
        std::vector<T> values;
        ComputeArray* array = utilities().findArray(name);
        if (array != nullptr)
            array->download(values);
        return values;
    }
private:
    const Model& model;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

std::vector<Vec3> randomVectors(int n, double scale, unsigned int seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::vector<Vec3> v(n);
    for (Vec3& x : v)
        x = Vec3(normal(gen), normal(gen), normal(gen));
    return v;
}

Vec3 momentum(const System& system, const std::vector<Vec3>& v) {
    Vec3 p;
    for (size_t i = 0; i < v.size(); i++)
        p = p+scaled(v[i], system.getParticleMass(i));
    return p;
}

/** Largest |r| of any proposed or constrained position, for rounding budgets. */
double maxCoordinate(const std::vector<Vec3>& positions) {
    double m = 1.0;
    for (const Vec3& p : positions)
        m = std::max(m, norm3(p));
    return m;
}

class ConstraintTest : public testing::TestWithParam<std::string> {
protected:
    double realEps() const {
        return GetParam() == "double" ? DBL_EPSILON : FLT_EPSILON;
    }
    /**
     * Perturb every atom by a random displacement, constrain, and check every
     * constraint length to the tolerance (with a rounding budget for the
     * float positions of "single") and the momentum of the displacements.
     */
    void checkPositions(const Model& model, double tol, double displacement, int seed) {
        Device device(model, GetParam());
        const int n = (int) model.positions.size();
        std::vector<Vec3> delta = randomVectors(n, displacement, seed);
        device.setMixed4(device.utilities().getPosDelta(), delta);
        device.utilities().applyConstraints(tol);
        std::vector<Vec3> pos = device.getPositions();
        std::vector<Vec3> corrected = device.getMixed4(device.utilities().getPosDelta());
        // "single" holds positions and displacements in float.
        const double rounding = 20*realEps()*maxCoordinate(model.positions);
        for (int i = 0; i < model.system->getNumConstraints(); i++) {
            int a, b;
            double d;
            model.system->getConstraintParameters(i, a, b, d);
            double r = norm3((pos[a]+corrected[a])-(pos[b]+corrected[b]));
            EXPECT_NEAR(d, r, 2*tol*d+rounding) << "constraint " << i;
        }
        Vec3 p0 = momentum(*model.system, delta), p1 = momentum(*model.system, corrected);
        double pScale = 0;
        for (int i = 0; i < n; i++)
            pScale += model.system->getParticleMass(i)*norm3(delta[i]);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p0[k], p1[k], 1e-4*pScale+100*realEps()*pScale) << "momentum component " << k;
    }
    /** Random velocities, constrained: no relative velocity along any constraint. */
    void checkVelocities(const Model& model, double tol, int seed) {
        Device device(model, GetParam());
        const int n = (int) model.positions.size();
        std::vector<Vec3> v = randomVectors(n, 1.0, seed);
        device.setMixed4(device.cc().getVelm(), v);
        device.utilities().applyVelocityConstraints(tol);
        std::vector<Vec3> constrained = device.getMixed4(device.cc().getVelm());
        std::vector<Vec3> pos = device.getPositions();
        const double epsV = (GetParam() == "single" ? FLT_EPSILON : DBL_EPSILON);
        for (int i = 0; i < model.system->getNumConstraints(); i++) {
            int a, b;
            double d;
            model.system->getConstraintParameters(i, a, b, d);
            Vec3 dir = scaled(pos[a]-pos[b], 1/d);
            double along = dot3(constrained[a]-constrained[b], dir);
            // CCMA stops when the correction, a reduced mass times the residual, falls below tol.
            EXPECT_NEAR(0.0, along, 10*tol+1e3*epsV) << "constraint " << i;
        }
        Vec3 p0 = momentum(*model.system, v), p1 = momentum(*model.system, constrained);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p0[k], p1[k], 1e-3*n+1e3*epsV*n) << "momentum component " << k;
    }
};

Model waterBox(int count) {
    Model m;
    for (int i = 0; i < count; i++)
        m.water(Vec3(0.3*(i%5), 0.3*((i/5)%5), 0.3*(i/25)));
    return m;
}

/** A mixed System: a water, a methyl group, a chain, an isolated bond, a scalene triangle, an HDO. */
Model mixedModel() {
    Model m;
    m.water(Vec3(0, 0, 0));                                          // atoms 0-2: SETTLE
    m.methyl(Vec3(1, 0, 0));                                         // atoms 3-6: SHAKE
    m.chain(Vec3(0, 1, 0), 4);                                       // atoms 7-10: CCMA
    int a = m.add(14.0, Vec3(2, 0, 0)), b = m.add(1.0, Vec3(2.1, 0, 0));
    m.constrain(b, a);                                               // atoms 11-12: SHAKE, centred on 11
    int t0 = m.add(12.0, Vec3(0, 2, 0)), t1 = m.add(13.0, Vec3(0.12, 2, 0)), t2 = m.add(14.0, Vec3(0.02, 2.15, 0));
    m.constrain(t0, t1);                                             // atoms 13-15: CCMA (three lengths)
    m.constrain(t1, t2);
    m.constrain(t2, t0);
    m.water(Vec3(2, 2, 0), 2.014);                                   // atoms 16-18: HDO, CCMA
    return m;
}

} // namespace

TEST_P(ConstraintTest, ClassificationFollowsTheClusterRules) {
    Model m = mixedModel();
    Device device(m, GetParam());
    // SETTLE: the one symmetric water, centred on its oxygen.
    std::vector<mm_int4> settle = device.download<mm_int4>("settleAtoms");
    ASSERT_EQ(1u, settle.size());
    EXPECT_EQ(0, settle[0].x);
    EXPECT_EQ(1, settle[0].y);
    EXPECT_EQ(2, settle[0].z);
    std::vector<mm_float2> settleParams = device.download<mm_float2>("settleParams");
    EXPECT_FLOAT_EQ(0.09572f, settleParams[0].x);
    // SHAKE: the methyl group and the isolated bond (centred on its smaller atom), by centre.
    std::vector<mm_int4> shake = device.download<mm_int4>("shakeAtoms");
    ASSERT_EQ(2u, shake.size());
    EXPECT_EQ(3, shake[0].x);
    EXPECT_EQ(4, shake[0].y);
    EXPECT_EQ(5, shake[0].z);
    EXPECT_EQ(6, shake[0].w);
    EXPECT_EQ(11, shake[1].x);
    EXPECT_EQ(12, shake[1].y);
    EXPECT_EQ(-1, shake[1].z);
    EXPECT_EQ(-1, shake[1].w);
    std::vector<mm_float4> shakeParams = device.download<mm_float4>("shakeParams");
    EXPECT_FLOAT_EQ((float) (1/12.011), shakeParams[0].x);
    EXPECT_FLOAT_EQ((float) (0.5/(1/12.011+1/1.008)), shakeParams[0].y);
    EXPECT_FLOAT_EQ((float) (0.109*0.109), shakeParams[0].z);
    EXPECT_FLOAT_EQ((float) (1/1.008), shakeParams[0].w);
    // CCMA: the chain, the scalene triangle and the HDO triangle (unequal peripheral masses),
    // stored in the order of their atoms.
    std::vector<mm_int2> ccma = device.download<mm_int2>("ccmaConstraintAtoms");
    std::vector<std::pair<int, int> > expected = {{7, 8}, {8, 9}, {9, 10}, {13, 14}, {14, 15}, {15, 13}, {16, 17}, {16, 18}, {17, 18}};
    ASSERT_EQ(expected.size(), ccma.size());
    for (size_t i = 0; i < ccma.size(); i++) {
        EXPECT_EQ(expected[i].first, ccma[i].x) << i;
        EXPECT_EQ(expected[i].second, ccma[i].y) << i;
    }
    std::vector<int> ccmaAtoms = device.download<int>("ccmaAtoms");
    EXPECT_EQ(std::vector<int>({7, 8, 9, 10, 13, 14, 15, 16, 17, 18}), ccmaAtoms);
    EXPECT_EQ("9", device.utilities().getDefines().at("NUM_CCMA_CONSTRAINTS"));
    EXPECT_EQ("10", device.utilities().getDefines().at("NUM_CCMA_ATOMS"));

    // Matrix rows: the host's matrix in sorted order, each ended by the column count.
    const int c = (int) ccma.size();
    std::vector<int> columns = device.download<int>("ConstraintMatrixColumn");
    ASSERT_EQ(0u, columns.size()%c);
    const int width = (int) columns.size()/c;
    std::vector<std::pair<int, int> > pairs;
    std::vector<double> dist;
    for (int i = 0; i < m.system->getNumConstraints(); i++) {
        int a, b;
        double d;
        m.system->getConstraintParameters(i, a, b, d);
        if (a >= 7 && !(a >= 11 && a <= 12)) {
            pairs.push_back({a, b});
            dist.push_back(d);
        }
    }
    std::vector<double> masses;
    for (int i = 0; i < m.system->getNumParticles(); i++)
        masses.push_back(m.system->getParticleMass(i));
    std::vector<ReferenceCCMAAlgorithm::AngleInfo> angleInfo = {ReferenceCCMAAlgorithm::AngleInfo(7, 8, 9, 111.0*M_PI/180),
            ReferenceCCMAAlgorithm::AngleInfo(8, 9, 10, 111.0*M_PI/180)};
    ReferenceCCMAAlgorithm reference(m.system->getNumParticles(), c, pairs, dist, masses, angleInfo, 0.1);
    size_t longest = 0;
    for (int row = 0; row < c; row++) {
        size_t len = reference.getMatrix()[row].size();   // these constraints are kept in sorted order already
        longest = std::max(longest, len);
        int j = 0;
        while (j < width && columns[row+j*c] < c)
            j++;
        ASSERT_LT(j, width) << "row " << row << " has no terminator";
        EXPECT_EQ(c, columns[row+j*c]);
    }
    EXPECT_EQ((int) longest+1, width);
    // Every CCMA atom lists its constraints, signed by its side.
    std::vector<int> count = device.download<int>("CcmaAtomConstraintsIndex");
    EXPECT_EQ(1, count[7]);
    EXPECT_EQ(2, count[8]);
    EXPECT_EQ(0, count[0]);
    std::vector<int> lists = device.download<int>("CcmaAtomConstraints");
    const int n = m.system->getNumParticles();
    EXPECT_EQ(1, lists[7]);          // atom 7 is the first atom of sorted constraint 0
    EXPECT_EQ(-1, lists[8]);         // atom 8 is its second atom ...
    EXPECT_EQ(2, lists[8+n]);        // ... and the first atom of sorted constraint 1
}

TEST_P(ConstraintTest, SystemWithoutConstraintsCreatesNoConstraintArrays) {
    Model m;
    m.add(1.0, Vec3(0, 0, 0));
    m.add(1.0, Vec3(1, 0, 0));
    m.system->addConstraint(0, 1, 1.0);
    m.system->setParticleMass(0, 0.0);
    m.system->setParticleMass(1, 0.0);      // between two massless particles: ignored
    Device device(m, GetParam());
    for (const char* name : {"settleAtoms", "shakeAtoms", "ccmaConstraintAtoms", "ConstraintMatrixColumn"})
        EXPECT_EQ(nullptr, device.utilities().findArray(name)) << name;
    EXPECT_EQ("0", device.utilities().getDefines().at("NUM_CCMA_CONSTRAINTS"));
    EXPECT_EQ("0", device.utilities().getDefines().at("NUM_CCMA_ATOMS"));
    device.utilities().applyConstraints(1e-5);      // nothing to do
    device.utilities().applyVelocityConstraints(1e-5);
}

TEST_P(ConstraintTest, SettleRestoresRigidWaters) {
    checkPositions(waterBox(10), 1e-5, 0.01, 1);
    checkVelocities(waterBox(10), 1e-5, 2);
}

TEST_P(ConstraintTest, ShakeRestoresMethylGroups) {
    Model m;
    for (int i = 0; i < 6; i++)
        m.methyl(Vec3(0.5*i, 0, 0));
    checkPositions(m, 1e-5, 0.005, 3);
    checkVelocities(m, 1e-5, 4);
}

TEST_P(ConstraintTest, CcmaRestoresMixedSystems) {
    checkPositions(mixedModel(), 1e-5, 0.005, 5);
    checkVelocities(mixedModel(), 1e-5, 6);
}

TEST_P(ConstraintTest, CcmaAboveOneThousandConstraintsUsesTheMultiKernelLoop) {
    Model m;
    for (int i = 0; i < 206; i++)
        m.chain(Vec3(0.8*(i%15), 0.5*(i/15), 0), 6);     // 206 x 5 = 1030 constraints
    ASSERT_GT(m.system->getNumConstraints(), 1024);
    checkPositions(m, 1e-5, 0.003, 7);
    checkVelocities(m, 1e-5, 8);
}

INSTANTIATE_TEST_SUITE_P(Precisions, ConstraintTest, testing::Values(std::string("single"), std::string("mixed"), std::string("double")),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });
