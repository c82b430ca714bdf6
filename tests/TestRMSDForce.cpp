// The RMSD force against a Kabsch superposition computed here with a singular
// value decomposition (independent of the platform's quaternion
// eigenproblem), and its forces against central differences of that RMSD.
#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RMSDForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <jama_svd.h>
#include <tnt_array2d.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace RaduVO;

namespace {

/**
 * RMSD after optimal superposition of the particles `used` (all when empty):
 * both sets centred, the rotation from the SVD of the 3x3 covariance with
 * the reflection excluded.
 */
double kabschRMSD(const std::vector<Vec3>& pos, const std::vector<Vec3>& ref, std::vector<int> used) {
    // The list is taken by value, so filling it in here leaves the caller's list alone. An empty
    // list means every particle, the same convention the tests expect of RMSDForce.
    if (used.empty())
        for (size_t i = 0; i < pos.size(); i++)
            used.push_back((int) i);
    const double n = (double) used.size();
    Vec3 cp, cr;
    for (int i : used) {
        cp += pos[i];
        cr += ref[i];
    }
    // Plain averages without masses. Both centres come from the listed particles only, so the
    // others have no influence on the result.
    cp = cp*(1/n);
    cr = cr*(1/n);
    TNT::Array2D<double> H(3, 3, 0.0);
    for (int i : used) {
        Vec3 p = pos[i]-cp, r = ref[i]-cr;
        // Rows of H follow pos and columns follow ref. With H = U S V^T this makes V U^T the
        // rotation that takes p to r; swapping the indices would give its inverse.
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                H[a][b] += p[a]*r[b];
    }
    JAMA::SVD<double> svd(H);
    TNT::Array2D<double> U, V;
    svd.getU(U);
    svd.getV(V);
    // d = sign(det(V U^T)) keeps the rotation proper.
    auto det3 = [](const TNT::Array2D<double>& m) {
        return m[0][0]*(m[1][1]*m[2][2]-m[1][2]*m[2][1])-m[0][1]*(m[1][0]*m[2][2]-m[1][2]*m[2][0])
              +m[0][2]*(m[1][0]*m[2][1]-m[1][1]*m[2][0]);
    };
    // Both determinants are +1 or -1 up to rounding, so only the sign of their product matters.
    // JAMA orders singular values from largest to smallest, so negating the third column gives up
    // the least overlap when a reflection has to be undone.
    double d = (det3(U)*det3(V) < 0 ? -1 : 1);
    // Rotation applied to p: R = V diag(1, 1, d) U^T maps p onto r.
    double R[3][3];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            R[a][b] = V[a][0]*U[b][0]+V[a][1]*U[b][1]+d*V[a][2]*U[b][2];
    double sum = 0;
    // The residual is summed directly from the rotated coordinates instead of being derived from
    // the singular values, which avoids subtracting nearly equal sums when the fit is close.
    for (int i : used) {
        Vec3 p = pos[i]-cp, r = ref[i]-cr;
        for (int a = 0; a < 3; a++) {
            double rotated = R[a][0]*p[0]+R[a][1]*p[1]+R[a][2]*p[2];
            sum += (rotated-r[a])*(rotated-r[a]);
        }
    }
    return std::sqrt(sum/n);
}

std::vector<Vec3> randomPositions(int n, unsigned seed, double scale) {
    // A fixed seed makes each set repeatable, and different seeds give the tests unrelated
    // reference and current positions.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<Vec3> pos(n);
    for (Vec3& p : pos)
        p = Vec3(uniform(rng), uniform(rng), uniform(rng));
    return pos;
}

/** A rotation about an arbitrary axis by an arbitrary angle, then a translation. */
std::vector<Vec3> rotatedCopy(const std::vector<Vec3>& ref) {
    Vec3 axis = Vec3(0.3, -0.7, 0.2);
    // The rotation formula below needs a unit axis. This one starts with squared length
    // 0.09+0.49+0.04 = 0.62, and without scaling the copy would be distorted and its RMSD no
    // longer zero.
    axis = axis*(1/std::sqrt(axis.dot(axis)));
    const double angle = 1.234, c = std::cos(angle), s = std::sin(angle);
    std::vector<Vec3> pos;
    // Rodrigues' formula: the part of r across the axis turns by the angle and the part along it
    // is kept. The shift is the same for all points, so centring removes it.
    for (const Vec3& r : ref)
        pos.push_back(r*c+axis.cross(r)*s+axis*(axis.dot(r)*(1-c))+Vec3(1.5, -0.4, 2.2));
    return pos;
}

class RMSD : public VarnTest::PrecisionTest {
protected:
    void makeSystem(System& system, int n) {
        for (int i = 0; i < n; i++)
            system.addParticle(1.0);
    }
};

TEST_P(RMSD, SuperposedCopyGivesZero) {
    const int n = 30;
    std::vector<Vec3> ref = randomPositions(n, 1, 1.0);
    System system;
    makeSystem(system, n);
    system.addForce(new RMSDForce(ref));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(rotatedCopy(ref));
    // The msd is a difference of sums of size ~n: rounding leaves about
    // sqrt(eps) of the coordinate scale.
    EXPECT_LT(context.getPotentialEnergy(), 10*std::sqrt(realEps()));
}

TEST_P(RMSD, EnergyIsKabschRMSDAndForcesItsGradient) {
    const int n = 40;
    std::vector<Vec3> ref = randomPositions(n, 2, 1.0);
    std::vector<Vec3> pos = randomPositions(n, 3, 1.0);
    struct Case {
        const char* name;
        std::vector<int> particles;
    };
    // The subset is deliberately out of order, with 0 last, so the result must not depend on a
    // sorted list.
    const Case cases[] = {{"all particles", {}}, {"a subset", {3, 7, 8, 12, 20, 21, 22, 30, 39, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        System system;
        makeSystem(system, n);
        system.addForce(new RMSDForce(ref, c.particles));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        const double expected = kabschRMSD(pos, ref, c.particles);
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(500, expected));
        std::vector<Vec3> forces = context.getForces();
        // An empty list starts every flag as true; otherwise all start false and the loop sets the
        // listed ones.
        std::vector<bool> used(n, c.particles.empty());
        for (int p : c.particles)
            used[p] = true;
        // The truncation error goes as h squared, about 1e-10, and double rounding divided by h
        // gives about 1e-11, so this step keeps both small.
        const double h = 1e-5;
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++) {
                std::vector<Vec3> plus = pos, minus = pos;
                plus[i][k] += h;
                minus[i][k] -= h;
                // The force is minus the gradient, hence the sign. The superposition is solved
                // again for each displaced set, so the change of the best rotation is included.
                double fd = -(kabschRMSD(plus, ref, c.particles)-kabschRMSD(minus, ref, c.particles))/(2*h);
                // Forces are about 1/n; central differences are good to 1e-9.
                EXPECT_NEAR(fd, forces[i][k], tolerance(2000, 1.0/n)+1e-8) << "particle " << i << " component " << k;
                // The reference RMSD never reads an unlisted particle, so its force has to be
                // exactly zero, not merely within the tolerance.
                if (!used[i]) {
                    EXPECT_EQ(0.0, forces[i][k]);
                }
            }
    }
}

TEST_P(RMSD, UpdatesChangeTheSetAndRefuseBadInput) {
    const int n = 20;
    std::vector<Vec3> ref = randomPositions(n, 4, 1.0);
    std::vector<Vec3> pos = randomPositions(n, 5, 1.0);
    System system;
    makeSystem(system, n);
    RMSDForce* force = new RMSDForce(ref, {1, 2, 3, 4, 5});
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    EXPECT_NEAR(kabschRMSD(pos, ref, {1, 2, 3, 4, 5}), context.getPotentialEnergy(), tolerance(500, 1));
    // A subset of another size, and new reference positions.
    std::vector<int> subset = {0, 5, 6, 9, 10, 11, 12, 19};
    std::vector<Vec3> ref2 = randomPositions(n, 6, 1.0);
    // The set grows from 5 to 8 particles and the reference changes too; one update call has to
    // carry both to the existing context.
    force->setParticles(subset);
    force->setReferencePositions(ref2);
    force->updateParametersInContext(context);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(kabschRMSD(pos, ref2, subset), energy, tolerance(500, 1));

    struct Case {
        std::vector<Vec3> reference;
        std::vector<int> particles;
        std::string message;
    };
    // Each case breaks one rule only. The first has 21 reference positions for 20 particles, the
    // second names index 20 when the last valid one is 19, and the third repeats 5.
    const Case cases[] = {
        {randomPositions(n+1, 7, 1.0), subset, "updateParametersInContext: The number of reference positions has changed"},
        {ref2, {0, 5, 20}, "RMSDForce: entry 2 of the particle list names particle 20, which is not in the System"},
        {ref2, {0, 5, 5}, "RMSDForce: particle 5 is listed more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        force->setReferencePositions(c.reference);
        force->setParticles(c.particles);
        try {
            force->updateParametersInContext(context);
            ADD_FAILURE() << "the update was accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(c.message, e.what());
        }
        // Compared exactly: a refused update must leave the context with the last accepted set and
        // reference, even though the force object now holds the bad values.
        EXPECT_EQ(energy, context.getPotentialEnergy());
    }

    // The same checks when a context is created.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        System other;
        makeSystem(other, n);
        other.addForce(new RMSDForce(c.reference, c.particles));
        VerletIntegrator otherIntegrator(0.001);
        // Only the exception type is checked, because the first case's message names
        // updateParametersInContext, which is not called here.
        EXPECT_THROW(Context(other, otherIntegrator, VarnTest::platform(), properties()), RaduVOException);
    }
}

TEST_P(RMSD, NaNPositionsAreReported) {
    const int n = 10;
    std::vector<Vec3> ref = randomPositions(n, 8, 1.0);
    System system;
    makeSystem(system, n);
    system.addForce(new RMSDForce(ref));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> pos = ref;
    pos[3][1] = std::numeric_limits<double>::quiet_NaN();
    // This call is outside the try block, so the positions must be accepted here and the error
    // must come from the energy evaluation.
    context.setPositions(pos);
    try {
        context.getPotentialEnergy();
        ADD_FAILURE() << "no error";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("NaN encountered during RMSD force calculation"), e.what());
    }
}

TEST_P(RMSD, ReorderingIdenticalMoleculesKeepsTheEnergy) {
    // Identical diatomic molecules in a periodic box with a cutoff nonbonded
    // force (so the context reorders atoms); half of them in the set. Each
    // particle of the set has its own reference, so reordering may swap the
    // molecules outside the set but none inside it.
    const int numMolecules = 64, n = 2*numMolecules;
    const double box = 3.0;
    std::vector<Vec3> ref, pos;
    std::vector<int> set;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> uniform(0, box);
    for (int m = 0; m < numMolecules; m++) {
        Vec3 centre(uniform(rng), uniform(rng), uniform(rng));
        ref.push_back(centre);
        ref.push_back(centre+Vec3(0.1, 0, 0));
        pos.push_back(centre+Vec3(0.05, -0.03, 0.02));
        pos.push_back(centre+Vec3(0.12, 0.04, -0.01));
        // Even molecules join the set: m = 2 adds particles 4 and 5.
        if (m%2 == 0) {
            set.push_back(2*m);
            set.push_back(2*m+1);
        }
    }
    System system;
    makeSystem(system, n);
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    HarmonicBondForce* bonds = new HarmonicBondForce();
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(1.0);
    for (int m = 0; m < numMolecules; m++) {
        // Every molecule gets the same bond and nonbonded parameters, so only membership of the
        // set can tell them apart.
        bonds->addBond(2*m, 2*m+1, 0.1, 1000.0);
        nonbonded->addParticle(0, 0.3, 0);
        nonbonded->addParticle(0, 0.3, 0);
    }
    // The argument 1 of getPotentialEnergy is a bit mask selecting group 0, where the RMSD force
    // stays; moving the other two to group 1 keeps them out of the compared energy.
    bonds->setForceGroup(1);
    nonbonded->setForceGroup(1);
    system.addForce(bonds);
    system.addForce(nonbonded);
    system.addForce(new RMSDForce(ref, set));
    // The tiny step triggers the reordering while hardly moving the atoms.
    VerletIntegrator integrator(1e-9);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double before = context.getPotentialEnergy(1);
    EXPECT_NEAR(kabschRMSD(pos, ref, set), before, tolerance(500, 1));
    integrator.step(1);   // the first step reorders the atoms
    const std::vector<int>& order = VarnTest::deviceContext(context).getAtomIndex();
    bool moved = false;
    for (int i = 0; i < n; i++) {
        moved = moved || order[i] != i;
        if (std::find(set.begin(), set.end(), i) != set.end()) {
            EXPECT_EQ(i, order[i]) << "a particle of the set was swapped";
        }
    }
    // Without a reordering the energy comparison below would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(moved) << "the atoms were not reordered";
    // The positions are given again in the original particle order, so an equal energy shows that
    // the force still pairs each particle with its own reference.
    context.setPositions(pos);
    EXPECT_NEAR(before, context.getPotentialEnergy(1), tolerance(500, 1));
}

VARN_INSTANTIATE_PRECISIONS(RMSD);

} // namespace
