// The CCMA constraint matrix: the inverse of the linearised coupling matrix,
// rebuilt here from the geometry of each test molecule.

#include "ExpectMessage.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ReferenceCCMAAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

// Multiplies the matrix from ReferenceCCMAAlgorithm by a coupling matrix K computed independently
// from a small molecule, and expects the identity. The molecule builders supply positions, masses
// and constraints; lengths turns positions into constraint distances, couplingMatrix builds K, and
// dense expands the sparse result for the product. Constraint order ties these together: entry i
// of the constraints, of the distances and of the matrix rows means the same constraint.
struct Molecule {
    std::vector<Vec3> positions;
    std::vector<double> masses;
    std::vector<std::pair<int, int>> constraints;
    std::vector<ReferenceCCMAAlgorithm::AngleInfo> angles;
};

std::vector<double> lengths(const Molecule& m) {
    std::vector<double> d;
    for (auto c : m.constraints) {
        Vec3 delta = m.positions[c.first] - m.positions[c.second];
        d.push_back(std::sqrt(delta.dot(delta)));
    }
    return d;
}

// Dense coupling matrix of the reference: K_ii = 1, and for constraints i, j
// sharing atom c, w_c cos(theta)/(w_a + w_b) with theta the bond angle at c
// taken from the angle list when one matches, else from the positions when a
// third constraint closes the triangle, else 0.
std::vector<std::vector<double>> couplingMatrix(const Molecule& m) {
    const int n = (int) m.constraints.size();
    std::vector<std::vector<double>> k(n, std::vector<double>(n, 0.0));
    // Inverse mass, with mass 0 standing for an atom that cannot move. At least one atom of a
    // constraint needs a mass, because the sum of the two inverse masses is the divisor below.
    auto w = [&](int atom) { return m.masses[atom] == 0 ? 0.0 : 1.0 / m.masses[atom]; };
    auto constrained = [&](int a, int b) {
        for (auto c : m.constraints)
            if ((c.first == a && c.second == b) || (c.first == b && c.second == a))
                return true;
        return false;
    };
    for (int i = 0; i < n; i++) {
        k[i][i] = 1.0;
        for (int j = 0; j < n; j++) {
            if (j == i)
                continue;
            auto ci = m.constraints[i], cj = m.constraints[j];
            for (int c : {ci.first, ci.second}) {
                if (c != cj.first && c != cj.second)
                    continue;
                // oi and oj are the outer ends of the angle at the shared atom c, whichever way
                // round the constraints were written.
                int oi = (c == ci.first ? ci.second : ci.first), oj = (c == cj.first ? cj.second : cj.first);
                double cosine = 0;
                // Tracked apart from cosine, since a listed angle of 90 degrees also has a cosine
                // near 0 and must still stop the fallback to positions.
                bool known = false;
                for (const auto& angle : m.angles)
                    if (angle.atom2 == c && ((angle.atom1 == oi && angle.atom3 == oj) || (angle.atom1 == oj && angle.atom3 == oi))) {
                        cosine = std::cos(angle.angle);
                        known = true;
                        break;
                    }
                if (!known && constrained(oi, oj)) {
                    Vec3 u = m.positions[oi] - m.positions[c], v = m.positions[oj] - m.positions[c];
                    cosine = u.dot(v) / std::sqrt(u.dot(u) * v.dot(v));
                    known = true;
                }
                // In water, constraints 0-1 and 1-2 share atom 1, whose angle has cosine 0.791.
                // With w = 0.0625 and 0.992 this gives K[0][2] = 0.992*0.791/1.055 = 0.744, but
                // K[2][0] = 0.992*0.791/1.984 = 0.395, so K is not symmetric.
                if (known)
                    k[i][j] += w(c) * cosine / (w(ci.first) + w(ci.second));
            }
        }
    }
    return k;
}

// Columns absent from a sparse row stay 0. A repeated column would overwrite the earlier value
// instead of adding to it.
std::vector<std::vector<double>> dense(const std::vector<std::vector<std::pair<int, double>>>& sparse, int n) {
    std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        for (auto entry : sparse[i])
            m[i][entry.first] = entry.second;
    return m;
}

Molecule water() {
    Molecule m;
    const double angle = 1.8242, r = 0.09572;
    m.positions = {Vec3(0, 0, 0), Vec3(r, 0, 0), Vec3(r * std::cos(angle), r * std::sin(angle), 0)};
    m.masses = {15.999, 1.008, 1.008};
    // The third constraint closes the triangle, so all three angles follow from the positions with
    // no angle list.
    m.constraints = {{0, 1}, {0, 2}, {1, 2}};
    return m;
}

// A bent four-atom chain 0-1-2-3 with three constraints, one of them written
// in reversed atom order.
Molecule chain() {
    Molecule m;
    m.positions = {Vec3(0, 0, 0), Vec3(0.15, 0, 0), Vec3(0.2, 0.14, 0), Vec3(0.35, 0.16, 0.05)};
    m.masses = {12.0, 14.0, 12.0, 16.0};
    // Atoms 0 and 2 are not constrained to each other, nor are 1 and 3, so without an angle list
    // the couplings are 0 and K is the identity.
    m.constraints = {{0, 1}, {2, 1}, {2, 3}};
    return m;
}

} // namespace

// With elementCutoff 0 the matrix is exactly the inverse of K: K M = I.
// The cases fix where the angles come from.
TEST(CCMAMatrixTest, MatrixInvertsCouplingMatrix) {
    struct Case {
        std::string name;
        Molecule molecule;
        bool coupled;   // whether K has any off-diagonal element
    };
    Molecule waterWithAngle = water();
    // 1.7 differs from the 1.8242 in the positions, so using the wrong source would show. Only the
    // angle at atom 0 is replaced; the other two still come from the triangle.
    waterWithAngle.angles.emplace_back(2, 0, 1, 1.7);   // an angle entry wins over the triangle
    Molecule chainWithAngles = chain();
    chainWithAngles.angles.emplace_back(0, 1, 2, 1.9);
    chainWithAngles.angles.emplace_back(3, 2, 1, 2.1);
    Molecule lightWater = water();
    lightWater.masses[0] = 0.0;   // a massless vertex couples nothing through itself
    const Case cases[] = {{"water, law of cosines", water(), true},
                          {"water, angle entry", waterWithAngle, true},
                          {"chain with angles", chainWithAngles, true},
                          {"chain without angles", chain(), false},
                          {"massless vertex", lightWater, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Molecule m = c.molecule;
        const int n = (int) m.constraints.size();
        std::vector<double> d = lengths(m);
        ReferenceCCMAAlgorithm ccma((int) m.masses.size(), n, m.constraints, d, m.masses, m.angles, 0.0);
        std::vector<std::vector<double>> k = couplingMatrix(m), inverse = dense(ccma.getMatrix(), n);
        bool offDiagonal = false;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                double product = 0;
                for (int l = 0; l < n; l++)
                    product += k[i][l] * inverse[l][j];
                EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-12) << i << " " << j;
                if (i != j && k[i][j] != 0)
                    offDiagonal = true;
            }
        // Guards against a case that passes trivially because K turned out to be the identity.
        EXPECT_EQ(offDiagonal, c.coupled);
        // Strictly rising columns also rule out duplicates, which dense would hide.
        for (const auto& row : ccma.getMatrix())
            for (size_t e = 1; e < row.size(); e++)
                EXPECT_LT(row[e - 1].first, row[e].first);
    }
}

// Two molecules give two independent blocks; elementCutoff drops small
// off-diagonal elements but never the diagonal.
TEST(CCMAMatrixTest, BlocksAndCutoff) {
    Molecule a = water(), b = water();
    Molecule both = a;
    for (Vec3 p : b.positions)
        both.positions.push_back(p + Vec3(1, 0, 0));
    both.masses.insert(both.masses.end(), b.masses.begin(), b.masses.end());
    // Atoms of the second copy follow the three of the first, so its constraint 0-1 becomes 3-4.
    for (auto c : b.constraints)
        both.constraints.emplace_back(c.first + 3, c.second + 3);
    std::vector<double> d = lengths(both);
    ReferenceCCMAAlgorithm full(6, 6, both.constraints, d, both.masses, both.angles, 0.0);
    std::vector<std::vector<double>> m = dense(full.getMatrix(), 6);
    double smallest = 1e300;
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) {
            // Constraints 0 to 2 belong to the first molecule and 3 to 5 to the second, so integer
            // division by 3 gives the block.
            if (i / 3 != j / 3) {
                EXPECT_EQ(m[i][j], 0.0) << i << " " << j;
            }
            else if (i != j)
                smallest = std::min(smallest, std::fabs(m[i][j]));
        }
    ASSERT_GT(smallest, 0.0);
    // Just above the smallest element, so at least that one must be dropped. Elements of equal
    // size go with it, which is why the final check asks only for more than zero.
    const double cutoff = smallest * 1.0001;
    ReferenceCCMAAlgorithm pruned(6, 6, both.constraints, d, both.masses, both.angles, cutoff);
    int dropped = 0;
    for (int i = 0; i < 6; i++) {
        const auto& row = pruned.getMatrix()[i];
        bool hasDiagonal = false;
        for (auto entry : row) {
            hasDiagonal |= (entry.first == i);
            if (entry.first != i) {
                EXPECT_GE(std::fabs(entry.second), cutoff);
            }
        }
        EXPECT_TRUE(hasDiagonal);
        dropped += (int) full.getMatrix()[i].size() - (int) row.size();
    }
    EXPECT_GT(dropped, 0);
}

TEST(CCMAMatrixTest, IllegalInputThrows) {
    Molecule m = water();
    // Taken from the valid constraints, because lengths would index past the positions with the
    // bad pair 0-3.
    std::vector<double> d = lengths(m);
    std::vector<std::pair<int, int>> badPairs = {{0, 1}, {0, 3}, {1, 2}};
    expectMessage([&] { ReferenceCCMAAlgorithm(3, 3, badPairs, d, m.masses, m.angles, 0.0); },
                  "ReferenceCCMAAlgorithm: constraint atom index out of range");
    std::vector<double> negative = {15.999, -1.0, 1.008};
    expectMessage([&] { ReferenceCCMAAlgorithm(3, 3, m.constraints, d, negative, m.angles, 0.0); },
                  "ReferenceCCMAAlgorithm: masses must not be negative");
    std::vector<ReferenceCCMAAlgorithm::AngleInfo> badAngles = {ReferenceCCMAAlgorithm::AngleInfo(1, 0, -1, 1.0)};
    expectMessage([&] { ReferenceCCMAAlgorithm(3, 3, m.constraints, d, m.masses, badAngles, 0.0); },
                  "ReferenceCCMAAlgorithm: angle atom index out of range");
    // Claims two constraints while both lists hold three.
    expectMessage([&] { ReferenceCCMAAlgorithm(3, 2, m.constraints, d, m.masses, m.angles, 0.0); },
                  "ReferenceCCMAAlgorithm: atomIndices and distance must have one entry per constraint");
}
