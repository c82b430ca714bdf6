// Virtual sites of the four kinds on a device context, in each precision:
// positions against the defining formulas evaluated in double precision, and
// the spreading of site forces against the transposed Jacobian of those
// formulas (fourth-order central differences), which conserves total force
// and torque.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

// Checks a device's virtual sites against host-side references. Sites builds a System and keeps,
// for each site, a lambda that repeats its placement formula in double precision. The fixture
// turns that into a device context, uploads the positions, has the device place the sites and
// reads them back. The same lambdas, differentiated numerically at those positions, then predict
// the forces after distribution. Placement therefore has to run before the force check, which
// takes its geometry from the downloaded positions.
const double FixedScale = 4294967296.0;   // 2^32, the fixed-point force unit

Vec3 add3(const Vec3& a, const Vec3& b) {
    return Vec3(a[0]+b[0], a[1]+b[1], a[2]+b[2]);
}
Vec3 sub3(const Vec3& a, const Vec3& b) {
    return Vec3(a[0]-b[0], a[1]-b[1], a[2]-b[2]);
}
Vec3 scale3(const Vec3& a, double s) {
    return Vec3(a[0]*s, a[1]*s, a[2]*s);
}
Vec3 cross3(const Vec3& a, const Vec3& b) {
    return Vec3(a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0]);
}
double norm3(const Vec3& a) {
    return std::sqrt(a[0]*a[0]+a[1]*a[1]+a[2]*a[2]);
}

/** One site: its particle, its parents and its position as a function of the parents' positions. */
struct SiteModel {
    // The entries of parents index System particles, and their order is the argument order of
    // place: its p[0] is the position of parents[0].
    int site;
    std::vector<int> parents;
    std::function<Vec3(const std::vector<Vec3>&)> place;
};

/**
 * Eleven parents and four sites of the four kinds; with `overlap`, a fifth
 * site (a two-particle average) shares a parent with the first.
 */
struct Sites {
    System system;
    std::vector<Vec3> positions;
    std::vector<SiteModel> sites;

    explicit Sites(bool overlap) {
        // The seed is fixed, so every precision is tested on the same geometry.
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> u(-0.2, 0.2);
        for (int i = 0; i < 11; i++) {
            system.addParticle(1.0+i);
            // Parents sit 0.3 apart along x with a jitter of up to 0.2 in each coordinate; parent
            // 8, for example, has x between 2.2 and 2.6. The y and z jitter keeps three
            // consecutive parents off a common line, where the cross products of the last two
            // kinds would vanish.
            positions.push_back(Vec3(0.3*i+u(gen), u(gen), u(gen)));
        }
        addSite(new TwoParticleAverageSite(0, 1, 0.3, 0.7), {0, 1}, [](const std::vector<Vec3>& p) {
            return add3(scale3(p[0], 0.3), scale3(p[1], 0.7));
        });
        addSite(new ThreeParticleAverageSite(2, 3, 4, 0.2, 0.3, 0.5), {2, 3, 4}, [](const std::vector<Vec3>& p) {
            return add3(add3(scale3(p[0], 0.2), scale3(p[1], 0.3)), scale3(p[2], 0.5));
        });
        // Unlike the two averages, whose derivatives are constant weights, the cross product makes
        // the derivatives depend on the parents' positions, so the force check here also depends
        // on the geometry.
        addSite(new OutOfPlaneSite(5, 6, 7, 0.4, 0.3, 1.5), {5, 6, 7}, [](const std::vector<Vec3>& p) {
            Vec3 r12 = sub3(p[1], p[0]), r13 = sub3(p[2], p[0]);
            return add3(add3(add3(p[0], scale3(r12, 0.4)), scale3(r13, 0.3)), scale3(cross3(r12, r13), 1.5));
        });
        // The origin weights sum to one, so the origin moves with the parents. The axis weights
        // sum to zero, which leaves pure differences: x = p[1]-p[0] and y = p[2]-p[0].
        const std::vector<double> ow = {0.5, 0.3, 0.2}, xw = {-1.0, 1.0, 0.0}, yw = {-1.0, 0.0, 1.0};
        const Vec3 local(0.05, 0.02, 0.03);
        // The capture is by value because the lambda is stored in sites and outlives these local
        // weight vectors.
        addSite(new LocalCoordinatesSite({8, 9, 10}, ow, xw, yw, local), {8, 9, 10}, [=](const std::vector<Vec3>& p) {
            Vec3 origin, x, y;
            for (int j = 0; j < 3; j++) {
                origin = add3(origin, scale3(p[j], ow[j]));
                x = add3(x, scale3(p[j], xw[j]));
                y = add3(y, scale3(p[j], yw[j]));
            }
            // z is taken from the raw x and y, since their lengths don't affect its direction. y
            // is then rebuilt from the unit vectors z and x, so it is perpendicular to both and
            // needs no scaling of its own.
            Vec3 z = cross3(x, y);
            x = scale3(x, 1/norm3(x));
            z = scale3(z, 1/norm3(z));
            y = cross3(z, x);
            return add3(add3(add3(origin, scale3(x, local[0])), scale3(y, local[1])), scale3(z, local[2]));
        });
        // The extra site shares parent 0 with the first site and parent 5 with the out-of-plane
        // site, so both parents collect force from two sites.
        if (overlap)
            addSite(new TwoParticleAverageSite(0, 5, 0.6, 0.4), {0, 5}, [](const std::vector<Vec3>& p) {
                return add3(scale3(p[0], 0.6), scale3(p[1], 0.4));
            });
    }
    // Appends the site as a massless particle. positions must grow in step with the System so that
    // both use the same index; with eleven parents the sites become particles 11, 12 and so on.
    void addSite(VirtualSite* site, std::vector<int> parents, std::function<Vec3(const std::vector<Vec3>&)> place) {
        int index = system.addParticle(0.0);
        system.setVirtualSite(index, site);
        // The parents lie far from this point, so a site the device failed to place would miss its
        // reference.
        positions.push_back(Vec3(9, 9, 9));    // replaced on the device
        sites.push_back({index, parents, place});
    }
    Vec3 reference(const SiteModel& s, const std::vector<Vec3>& pos) const {
        std::vector<Vec3> p;
        for (int i : s.parents)
            p.push_back(pos[i]);
        return s.place(p);
    }
};

class VirtualSiteTest : public testing::TestWithParam<std::string> {
protected:
    // Mixed precision falls into the float branch and is held to the same bounds as single.
    double realEps() const {
        return GetParam() == "double" ? DBL_EPSILON : FLT_EPSILON;
    }
    void build(const Sites& sites) {
        data.reset(new VarnPlatform::PlatformData(sites.system, "", "", GetParam(), "false", "false", 1, nullptr));
        data->initializeContexts(sites.system);
        const int padded = cc().getPaddedNumAtoms();
        if (cc().getUseDoublePrecision()) {
            std::vector<mm_double4> posq(padded);
            // Each particle gets a distinct w, which lets checkSites see whether placing a site
            // disturbs it.
            for (size_t i = 0; i < sites.positions.size(); i++)
                posq[i] = mm_double4(sites.positions[i][0], sites.positions[i][1], sites.positions[i][2], 0.1*i);
            cc().getPosq().upload(posq);
        }
        else {
            std::vector<mm_float4> posq(padded), correction(padded);
            for (size_t i = 0; i < sites.positions.size(); i++) {
                posq[i] = mm_float4((float) sites.positions[i][0], (float) sites.positions[i][1], (float) sites.positions[i][2], 0.1f*i);
                // The correction holds what rounding to float lost. For 0.3, posq stores about
                // 0.3000000119 and the correction about -1.19e-8, and their sum gives the original
                // back far more closely than a float could.
                correction[i] = mm_float4((float) (sites.positions[i][0]-posq[i].x), (float) (sites.positions[i][1]-posq[i].y),
                        (float) (sites.positions[i][2]-posq[i].z), 0);
            }
            cc().getPosq().upload(posq);
            if (cc().getUseMixedPrecision())
                cc().getPosqCorrection().upload(correction);
        }
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    /** Positions (posq + correction) and the w components. */
    std::vector<Vec3> positions(std::vector<double>& w) {
        const int n = cc().getNumAtoms();
        std::vector<Vec3> result(n);
        w.resize(n);
        if (cc().getUseDoublePrecision()) {
            std::vector<mm_double4> posq;
            cc().getPosq().download(posq);
            for (int i = 0; i < n; i++) {
                result[i] = Vec3(posq[i].x, posq[i].y, posq[i].z);
                w[i] = posq[i].w;
            }
        }
        else {
            std::vector<mm_float4> posq, correction;
            cc().getPosq().download(posq);
            if (cc().getUseMixedPrecision())
                cc().getPosqCorrection().download(correction);
            for (int i = 0; i < n; i++) {
                result[i] = Vec3(posq[i].x, posq[i].y, posq[i].z);
                // correction is filled in mixed precision only, so in single precision it is empty
                // and posq alone is the position.
                if (!correction.empty())
                    result[i] = add3(result[i], Vec3(correction[i].x, correction[i].y, correction[i].z));
                w[i] = posq[i].w;
            }
        }
        return result;
    }
    /** Place the sites, check them, then spread random site forces and check the parents. */
    void checkSites(const Sites& sites) {
        build(sites);
        const int n = cc().getNumAtoms();
        const int padded = cc().getPaddedNumAtoms();
        IntegrationUtilities& utilities = cc().getIntegrationUtilities();
        EXPECT_EQ((int) sites.sites.size(), utilities.getNumVirtualSites());
        utilities.computeVirtualSites();
        std::vector<double> w;
        std::vector<Vec3> pos = positions(w);
        for (const SiteModel& s : sites.sites) {
            // The reference uses the parents as downloaded, not the host originals, so rounding
            // during upload isn't counted as a placement error.
            Vec3 expected = sites.reference(s, pos);
            // The bound is 80 epsilon, about 9.5e-6 in single and mixed and 1.8e-14 in double.
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[k], pos[s.site][k], 20*realEps()*4) << "site " << s.site << " component " << k;
            EXPECT_NEAR(0.1*s.site, w[s.site], 1e-6) << "the site keeps its charge";
        }

        // Forces: random on every particle, fixed point; the sites' forces go to their parents.
        std::mt19937 gen(5);
        std::normal_distribution<double> normal(0.0, 10.0);
        std::vector<Vec3> force(n);
        std::vector<long long> fixed(3*padded, 0);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++) {
                // The buffer holds all x components, then all y, then all z, each block padded
                // entries long. A force of 2.5 is stored as 10737418240.
                fixed[i+k*padded] = (long long) std::llround(normal(gen)*FixedScale);
                // Reading the force back from the rounded integer makes the reference start from
                // exactly what the device receives.
                force[i][k] = fixed[i+k*padded]/FixedScale;
            }
        cc().getLongForceBuffer().upload(fixed);
        utilities.distributeForcesFromVirtualSites();
        std::vector<long long> result;
        cc().getLongForceBuffer().download(result);

        // Sites keep their own entries here, so the comparison below also requires distribution to
        // leave a site's own force unchanged.
        std::vector<Vec3> expected = force;
        Vec3 totalSiteForce, siteTorque;
        for (const SiteModel& s : sites.sites) {
            const Vec3& f = force[s.site];
            totalSiteForce = add3(totalSiteForce, f);
            siteTorque = add3(siteTorque, cross3(pos[s.site], f));
            // Transposed Jacobian by fourth-order central differences.
            const double h = 1e-3;
            for (int parent : s.parents)
                for (int k = 0; k < 3; k++) {
                    auto at = [&](double shift) {
                        // Each evaluation shifts a fresh copy, so displacements never accumulate.
                        std::vector<Vec3> moved = pos;
                        moved[parent][k] += shift;
                        return sites.reference(s, moved);
                    };
                    // For a coordinate with weight 0.3 and h = 0.001 this gives (8*0.0006 -
                    // 0.0012)/0.012 = 0.3, the weight itself.
                    Vec3 d = scale3(add3(sub3(scale3(at(h), 8), scale3(at(-h), 8)), sub3(at(-2*h), at(2*h))), 1/(12*h));
                    // The parent gains the derivative of the site position dotted with the site
                    // force. It is added, not assigned, because a parent may serve several sites.
                    expected[parent][k] += d[0]*f[0]+d[1]*f[1]+d[2]*f[2];
                }
        }
        Vec3 parentForceChange, parentTorqueChange;
        bool isSite[64] = {false};
        for (const SiteModel& s : sites.sites)
            isSite[s.site] = true;
        // In single and mixed the bound is about 2.4e-4. In double the epsilon term is negligible
        // and the 1e-7 floor decides, leaving room for the error of the finite differences.
        const double tol = 200*realEps()*10+1e-7;
        for (int i = 0; i < n; i++) {
            Vec3 f(result[i]/FixedScale, result[i+padded]/FixedScale, result[i+2*padded]/FixedScale);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[i][k], f[k], tol) << "particle " << i << " component " << k;
            // Sites still hold their force, so only what the parents gained is summed; that gain
            // must match the sites' total force and their torque about the origin.
            if (!isSite[i]) {
                parentForceChange = add3(parentForceChange, sub3(f, force[i]));
                parentTorqueChange = add3(parentTorqueChange, cross3(pos[i], sub3(f, force[i])));
            }
        }
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(totalSiteForce[k], parentForceChange[k], 10*tol) << "total force, component " << k;
            EXPECT_NEAR(siteTorque[k], parentTorqueChange[k], 40*tol) << "total torque, component " << k;
        }

        // The real4 forces hold the distributed totals.
        std::vector<double> real4(4*padded);
        if (cc().getUseDoublePrecision())
            cc().getForceBuffers().download(real4.data(), true);
        else {
            std::vector<float> narrow(4*cc().getForceBuffers().getSize());
            cc().getForceBuffers().download(narrow.data(), true);
            // Only the first padded elements are compared, four reals for each particle.
            real4.assign(narrow.begin(), narrow.begin()+4*padded);
        }
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(result[i+k*padded]/FixedScale, real4[4*i+k], 2*realEps()*std::fabs(real4[4*i+k])+1e-9) << "particle " << i;
    }
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

} // namespace

TEST_P(VirtualSiteTest, FourKindsArePlacedAndSpreadTheirForces) {
    Sites sites(false);
    checkSites(sites);
    EXPECT_FALSE(cc().getIntegrationUtilities().getHasOverlappingVirtualSites());
    // Here each parent belongs to one site, so the overlap define must be absent altogether, not
    // merely set to zero.
    EXPECT_EQ(0u, cc().getIntegrationUtilities().getDefines().count("HAS_OVERLAPPING_VSITES"));
    EXPECT_EQ("1", cc().getIntegrationUtilities().getDefines().at("NUM_LOCAL_COORDS"));
}

TEST_P(VirtualSiteTest, SitesSharingAParentAddAtomically) {
    Sites sites(true);
    checkSites(sites);
    EXPECT_TRUE(cc().getIntegrationUtilities().getHasOverlappingVirtualSites());
    EXPECT_EQ("1", cc().getIntegrationUtilities().getDefines().at("HAS_OVERLAPPING_VSITES"));
    // The overlapping site is itself a two-particle average, which raises that count to two.
    EXPECT_EQ("2", cc().getIntegrationUtilities().getDefines().at("NUM_2_AVERAGE"));
}

TEST_P(VirtualSiteTest, WithoutSitesNothingIsLaunched) {
    System system;
    system.addParticle(1.0);
    data.reset(new VarnPlatform::PlatformData(system, "", "", GetParam(), "false", "false", 1, nullptr));
    data->initializeContexts(system);
    IntegrationUtilities& utilities = cc().getIntegrationUtilities();
    EXPECT_EQ(0, utilities.getNumVirtualSites());
    // Even without sites these arrays must exist, with a single element each.
    for (const char* name : {"vsite2AvgAtoms", "vsiteLocalCoordsStartIndex", "vsiteLocalCoordsWeights"}) {
        ASSERT_NE(nullptr, utilities.findArray(name)) << name;
        EXPECT_EQ(1u, utilities.findArray(name)->getSize()) << name;
    }
    // A nonzero fill makes any clearing or adding visible, and the comparison covers the padding
    // too.
    std::vector<long long> fixed(3*cc().getPaddedNumAtoms(), 7);
    cc().getLongForceBuffer().upload(fixed);
    utilities.computeVirtualSites();
    utilities.distributeForcesFromVirtualSites();
    std::vector<long long> result;
    cc().getLongForceBuffer().download(result);
    EXPECT_EQ(fixed, result);
}

// The precision string doubles as the test name suffix, so it must stay a valid GoogleTest name.
INSTANTIATE_TEST_SUITE_P(Precisions, VirtualSiteTest, testing::Values(std::string("single"), std::string("mixed"), std::string("double")),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });
