// The CMAP torsion force on a host Context, in each precision: energies
// against the bicubic interpolation of the host's patch coefficients
// (CMAPTorsionForceImpl::calcMapDerivatives) evaluated here in double
// precision at the reference dihedrals, forces against central finite
// differences of that energy; the coefficient layout and registration on a
// device context; parameter updates.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "VarnTestSupport.h"
#include "forces/CommonCalcCMAPTorsionForceKernel.h"
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/CMAPTorsionForceImpl.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

/**
 * The reference: for each term, both dihedrals mapped into [0, 2 pi), the
 * patch that holds them, and the bicubic polynomial of that patch with the
 * host's coefficients, optionally rounded to float as the device stores them
 * (the rounded patches no longer join exactly, so finite differences use the
 * unrounded ones).
 * `scale` sums |E| and |dE/dA| + |dE/dB| times one radian per term, the
 * error scale of the energy.
 */
struct CMAPReference {
    const CMAPTorsionForce& force;
    std::vector<std::vector<std::vector<double> > > coefficients;   // per map, per cell, 16 values
    CMAPReference(const CMAPTorsionForce& force, bool roundToFloat) : force(force) {
        for (int i = 0; i < force.getNumMaps(); i++) {
            int size;
            std::vector<double> energy;
            force.getMapParameters(i, size, energy);
            std::vector<std::vector<double> > c;
            CMAPTorsionForceImpl::calcMapDerivatives(size, energy, c);
            if (roundToFloat)
                for (auto& cell : c)
                    for (double& value : cell)
                        value = VarnTest::toFloat(value);
            coefficients.push_back(c);
        }
    }
    double energy(const std::vector<Vec3>& pos, double* scale = nullptr) const {
        double total = 0;
        if (scale != nullptr)
            *scale = 0;
        for (int i = 0; i < force.getNumTorsions(); i++) {
            int map, a[4], b[4];
            force.getTorsionParameters(i, map, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
            int size;
            std::vector<double> grid;
            force.getMapParameters(map, size, grid);
            const double delta = 2*M_PI/size;
            double angleA = std::fmod(VarnTest::dihedralAngle(pos[a[0]], pos[a[1]], pos[a[2]], pos[a[3]])+2*M_PI, 2*M_PI);
            double angleB = std::fmod(VarnTest::dihedralAngle(pos[b[0]], pos[b[1]], pos[b[2]], pos[b[3]])+2*M_PI, 2*M_PI);
            int s = std::min((int) (angleA/delta), size-1);
            int t = std::min((int) (angleB/delta), size-1);
            double da = angleA/delta-s, db = angleB/delta-t;
            const std::vector<double>& c = coefficients[map][s+size*t];
            double e = 0, dA = 0, dB = 0;
            for (int k = 0; k < 4; k++)
                for (int m = 0; m < 4; m++) {
                    e += c[4*k+m]*std::pow(da, k)*std::pow(db, m);
                    if (k > 0)
                        dA += c[4*k+m]*k*std::pow(da, k-1)*std::pow(db, m)/delta;
                    if (m > 0)
                        dB += c[4*k+m]*m*std::pow(da, k)*std::pow(db, m-1)/delta;
                }
            total += e;
            if (scale != nullptr)
                *scale += std::fabs(e)+std::fabs(dA)+std::fabs(dB);
        }
        return total;
    }
};

/** A smooth periodic map with some random detail, so every patch differs. */
std::vector<double> makeMap(int size, std::mt19937& random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> energy(size*size);
    for (int i = 0; i < size; i++)
        for (int j = 0; j < size; j++) {
            double a = 2*M_PI*i/size, b = 2*M_PI*j/size;
            energy[i+size*j] = VarnTest::toFloat(3*std::cos(a) + 2*std::sin(2*b) + std::cos(a-b) + 0.5*uniform(random));
        }
    return energy;
}

/**
 * Three CMAP terms: two on separate eight-atom groups (their dihedrals can be
 * set independently) with maps of sizes 24 and 10, and one of the usual
 * backbone kind, two torsions sharing three atoms.
 */
struct CMAPSystem {
    static const int NumAtoms = 21;
    System system;
    CMAPTorsionForce* force;
    std::vector<Vec3> positions;
    CMAPSystem() {
        std::mt19937 random(4321);
        for (int i = 0; i < NumAtoms; i++)
            system.addParticle(12.0);
        force = new CMAPTorsionForce();
        force->addMap(24, makeMap(24, random));
        force->addMap(10, makeMap(10, random));
        force->addTorsion(0, 0, 1, 2, 3, 4, 5, 6, 7);
        force->addTorsion(1, 8, 9, 10, 11, 12, 13, 14, 15);
        force->addTorsion(0, 16, 17, 18, 19, 17, 18, 19, 20);
        system.addForce(force);
        positions.resize(NumAtoms);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 16; i < NumAtoms; i++)
            positions[i] = Vec3(VarnTest::toFloat(0.14*(i-16)), VarnTest::toFloat(0.1*uniform(random)), VarnTest::toFloat(0.1*uniform(random)+0.05*(i%2)));
    }
    /** Places atoms first..first+3 as a dihedral of `phi` radians (bonds of about 0.15 nm). */
    void setDihedral(int first, double phi, const Vec3& origin) {
        Vec3 p[4] = {origin+Vec3(0.1, 0.11, 0.0), origin, origin+Vec3(0.15, 0, 0.01), Vec3()};
        Vec3 axis = (p[2]-p[1])/VarnTest::norm(p[2]-p[1]);
        Vec3 in = p[0]-p[1];
        in = in-axis*VarnTest::dot(in, axis);
        in = in/VarnTest::norm(in);
        Vec3 out = VarnTest::cross(axis, in);
        p[3] = p[2]+axis*0.04+(in*std::cos(phi)+out*std::sin(phi))*0.14;
        for (int i = 0; i < 4; i++)
            positions[first+i] = Vec3(VarnTest::toFloat(p[i][0]), VarnTest::toFloat(p[i][1]), VarnTest::toFloat(p[i][2]));
    }
};

/** A host Context of one precision with the force, shared by that precision's tests. */
class CMAPTorsionTest : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        CMAPSystem model;
        VerletIntegrator integrator = VerletIntegrator(0.001);
        std::unique_ptr<Context> context;
        std::unique_ptr<CMAPReference> reference, exactReference;
    };
    static std::map<std::string, std::unique_ptr<Shared> > shared;

    Shared& get() {
        std::unique_ptr<Shared>& s = shared[precision()];
        if (!s) {
            s.reset(new Shared());
            s->context.reset(new Context(s->model.system, s->integrator, VarnTest::platform(), properties()));
            s->reference.reset(new CMAPReference(*s->model.force, true));
            s->exactReference.reset(new CMAPReference(*s->model.force, false));
        }
        return *s;
    }
    double evaluate(const std::vector<Vec3>& positions, std::vector<Vec3>& forces) {
        Context& context = *get().context;
        context.setPositions(positions);
        double energy = context.getPotentialEnergy();
        forces = context.getForces();
        return energy;
    }
    /**
     * Energy within eps x 20 x the reference's error scale; forces within
     * eps x 20 x (largest force + error scale over 0.1 nm), plus the same
     * for the float coefficients (FLT_EPSILON x 20) and 1e-6 of that scale
     * for the finite differences. Configurations on patch edges use a
     * step of 1e-6 nm, which keeps the first-order error of a stencil across
     * the edge within that allowance; elsewhere the step is 1e-4 nm.
     */
    void check(const std::vector<Vec3>& pos, const std::string& what, double h = 1e-4) {
        Shared& s = get();
        std::vector<Vec3> forces;
        double energy = evaluate(pos, forces);
        double scale;
        double expectedEnergy = s.reference->energy(pos, &scale);
        EXPECT_NEAR(expectedEnergy, energy, realEps()*20*scale) << what;
        std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
            return s.exactReference->energy(p);
        }, pos, h);
        double maxForce = 0;
        for (const Vec3& f : expected)
            maxForce = std::max(maxForce, VarnTest::norm(f));
        const double forceScale = maxForce+scale/0.1;
        for (size_t i = 0; i < pos.size(); i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(expected[i][j], forces[i][j], (realEps()*20+FLT_EPSILON*20+1e-6)*forceScale) << what << ", atom " << i << ", component " << j;
    }
};

std::map<std::string, std::unique_ptr<CMAPTorsionTest::Shared> > CMAPTorsionTest::shared;

} // namespace

TEST_P(CMAPTorsionTest, RandomAnglePairs) {
    Shared& s = get();
    std::mt19937 random(99);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    for (int trial = 0; trial < 12; trial++) {
        for (int group = 0; group < 4; group++)
            s.model.setDihedral(4*group, angle(random), Vec3(0.3*group, 0.2*trial, 0.1));
        check(s.model.positions, "trial "+std::to_string(trial));
    }
}

TEST_P(CMAPTorsionTest, AnglesAtPatchAndPeriodEdges) {
    // Angles at 0, just below 2 pi (the last patch), on patch edges of both
    // maps, and within the arc-sine bands around 0 and 180 degrees.
    Shared& s = get();
    const double edge24 = 2*M_PI/24, edge10 = 2*M_PI/10;
    const double pairs[][2] = {{0.0, 0.0}, {-1e-4, -2e-4}, {2*M_PI-1e-3, 1e-3}, {M_PI, -M_PI+1e-3}, {5*edge24, 3*edge10},
            {7*edge24+1e-5, 7*edge10-1e-5}, {0.05, M_PI-0.05}, {-0.1, 3.0}};
    for (auto& pair : pairs) {
        for (int term = 0; term < 2; term++) {
            s.model.setDihedral(8*term, pair[0], Vec3(0.5*term, 0, 0));
            s.model.setDihedral(8*term+4, pair[1], Vec3(0.5*term, 0.4, 0));
        }
        check(s.model.positions, "angles "+std::to_string(pair[0])+", "+std::to_string(pair[1]), 1e-6);
    }
}

VARN_INSTANTIATE_PRECISIONS(CMAPTorsionTest);

TEST(CMAPTorsionLayout, MapPositionsAndEmptyShare) {
    // Maps of sizes 24 and 10: the second map starts at float4 4 x 24^2 = 2304.
    System system;
    for (int i = 0; i < 8; i++)
        system.addParticle(1.0);
    CMAPTorsionForce* force = new CMAPTorsionForce();
    std::mt19937 random(5);
    force->addMap(24, makeMap(24, random));
    force->addMap(10, makeMap(10, random));
    system.addForce(force);
    VarnPlatform platform;
    VarnPlatform::PlatformData data(system, "", "", "single", "false", "false", 1, nullptr);
    VarnContext& cc = *data.contexts[0];
    {
        // No terms: nothing registered, no force description.
        CommonCalcCMAPTorsionForceKernel kernel("CalcCMAPTorsionForce", platform, cc, system);
        kernel.initialize(system, *force);
        EXPECT_EQ(0, cc.getBondedUtilities().getGroupMask());
        EXPECT_TRUE(cc.getForceInfos().empty());
    }
    force->addTorsion(1, 0, 1, 2, 3, 4, 5, 6, 7);
    CommonCalcCMAPTorsionForceKernel kernel("CalcCMAPTorsionForce", platform, cc, system);
    kernel.initialize(system, *force);
    EXPECT_EQ(1, cc.getBondedUtilities().getGroupMask());
    ASSERT_EQ(1u, cc.getForceInfos().size());
    std::vector<int> particles;
    cc.getForceInfos()[0]->getParticlesInGroup(0, particles);
    EXPECT_EQ(std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}), particles);
    const std::string source = cc.getBondedUtilities().createKernelSource();
    EXPECT_NE(std::string::npos, source.find("__global float4* customArg1, __global int2* customArg2, __global int* customArg3"));
    EXPECT_NE(std::string::npos, source.find("int2 mapPos = customArg2[customArg3[index]];"));
}

// ---- Parameter updates through the host Context ----

TEST(CMAPTorsionUpdate, UpdatesAndRefusals) {
    CMAPSystem model;
    CMAPTorsionForce& force = *model.force;
    VerletIntegrator integrator(0.001);
    std::unique_ptr<Context> context(new Context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}}));
    for (int group = 0; group < 4; group++)
        model.setDihedral(4*group, 0.7*group-1.2, Vec3(0.3*group, 0, 0.1));
    context->setPositions(model.positions);
    const double tolerance = 1e-9;
    CMAPReference reference(force, true);
    const double initial = context->getPotentialEnergy();
    EXPECT_NEAR(reference.energy(model.positions), initial, tolerance);

    // New energies of the same size and a changed map assignment are taken up.
    std::mt19937 random(17);
    force.setMapParameters(1, 10, makeMap(10, random));
    force.setTorsionParameters(0, 1, 0, 1, 2, 3, 4, 5, 6, 7);
    force.updateParametersInContext(*context);
    CMAPReference updated(force, true);
    const double changed = context->getPotentialEnergy();
    EXPECT_NEAR(updated.energy(model.positions), changed, tolerance);
    EXPECT_GT(std::fabs(changed-initial), 1e-3);

    // Refused updates change nothing on the device, although the refused
    // force also carries valid changes made before the refused one.
    struct Refusal {
        const char* message;
        std::function<void(CMAPTorsionForce&)> change;
    };
    const Refusal refusals[] = {
        {"updateParametersInContext: The number of maps has changed", [&](CMAPTorsionForce& f) { f.addMap(10, makeMap(10, random)); }},
        {"updateParametersInContext: The number of CMAP torsions has changed", [](CMAPTorsionForce& f) { f.addTorsion(0, 0, 1, 2, 3, 4, 5, 6, 7); }},
        {"updateParametersInContext: The size of a map has changed", [&](CMAPTorsionForce& f) { f.setMapParameters(1, 12, makeMap(12, random)); }},
    };
    for (const Refusal& r : refusals) {
        const CMAPTorsionForce saved(force);
        force.setMapParameters(0, 24, makeMap(24, random));
        force.setTorsionParameters(1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
        r.change(force);
        try {
            force.updateParametersInContext(*context);
            ADD_FAILURE() << "accepted: " << r.message;
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string(r.message), e.what());
        }
        force = saved;
        EXPECT_EQ(changed, context->getPotentialEnergy()) << r.message;
    }
}

TEST(CMAPTorsionUpdate, EmptyShareAcceptsUpdates) {
    // Without terms nothing is on the device: new map energies, even a new
    // map, are accepted; a term appearing is refused.
    System system;
    for (int i = 0; i < 8; i++)
        system.addParticle(12.0);
    CMAPTorsionForce* force = new CMAPTorsionForce();
    std::mt19937 random(8);
    force->addMap(10, makeMap(10, random));
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", "single"}});
    context.setPositions(std::vector<Vec3>(8, Vec3()));
    force->setMapParameters(0, 10, makeMap(10, random));
    EXPECT_NO_THROW(force->updateParametersInContext(context));
    force->addMap(12, makeMap(12, random));
    EXPECT_NO_THROW(force->updateParametersInContext(context));
    EXPECT_EQ(0.0, context.getPotentialEnergy());
    force->addTorsion(0, 0, 1, 2, 3, 4, 5, 6, 7);
    try {
        force->updateParametersInContext(context);
        ADD_FAILURE() << "a new term was accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("updateParametersInContext: The number of CMAP torsions has changed"), e.what());
    }
}
