/*
 * Builds a sparse approximate inverse of the matrix that couples distance constraints sharing an
 * atom. The constructor does all the work: it checks the input, indexes angles and constraints by
 * atom, fills the coupling matrix, splits it into connected blocks, inverts each block and drops
 * small entries. getMatrix then returns the rows, where each row lists (column, value) pairs in
 * ascending column order.
 */
#include "raduvo/internal/ReferenceCCMAAlgorithm.h"
#include "raduvo/RaduVOException.h"

#include <jama/jama_lu.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

namespace RaduVO {

// atom2 is the vertex and the angle is in radians, as the constructor uses them in its lookup key
// and in std::cos.
ReferenceCCMAAlgorithm::AngleInfo::AngleInfo(int atom1, int atom2, int atom3, double angle) :
        atom1(atom1), atom2(atom2), atom3(atom3), angle(angle) {
}

ReferenceCCMAAlgorithm::ReferenceCCMAAlgorithm(int numAtoms, int numConstraints,
        const std::vector<std::pair<int, int>>& atomIndices, const std::vector<double>& distance,
        std::vector<double>& masses, std::vector<AngleInfo>& angles, double elementCutoff) {
    if (numAtoms < 0 || numConstraints < 0)
        throw RaduVOException("ReferenceCCMAAlgorithm: negative atom or constraint count");
    if ((int) atomIndices.size() != numConstraints || (int) distance.size() != numConstraints)
        throw RaduVOException("ReferenceCCMAAlgorithm: atomIndices and distance must have one entry per constraint");
    if ((int) masses.size() != numAtoms)
        throw RaduVOException("ReferenceCCMAAlgorithm: masses must have one entry per atom");
    // Zero is allowed. NaN needs its own test because NaN < 0 is false.
    for (double m : masses)
        if (m < 0 || std::isnan(m))
            throw RaduVOException("ReferenceCCMAAlgorithm: masses must not be negative");
    auto inRange = [numAtoms](int atom) { return atom >= 0 && atom < numAtoms; };
    for (const auto& pair : atomIndices)
        if (!inRange(pair.first) || !inRange(pair.second))
            throw RaduVOException("ReferenceCCMAAlgorithm: constraint atom index out of range");
    for (const AngleInfo& angle : angles)
        if (!inRange(angle.atom1) || !inRange(angle.atom2) || !inRange(angle.atom3))
            throw RaduVOException("ReferenceCCMAAlgorithm: angle atom index out of range");

    std::vector<double> invMass(numAtoms);
    // A massless atom gets inverse mass 0 rather than infinity, so it adds nothing to the
    // coupling.
    for (int i = 0; i < numAtoms; i++)
        invMass[i] = (masses[i] == 0.0 ? 0.0 : 1.0 / masses[i]);

    // Angle lookup: (vertex, smaller outer atom, larger outer atom) -> angle.
    // The first angle given for a triple wins.
    std::map<std::tuple<int, int, int>, double> angleMap;
    // Sorting the outer atoms makes the direction irrelevant: 5-2-3 and 3-2-5 both get the key (2,
    // 3, 5).
    for (const AngleInfo& angle : angles) {
        auto key = std::make_tuple(angle.atom2, std::min(angle.atom1, angle.atom3), std::max(angle.atom1, angle.atom3));
        angleMap.emplace(key, angle.angle);
    }
    // Constraint lookup by unordered atom pair, for the law of cosines.
    std::map<std::pair<int, int>, int> constraintOfPair;
    for (int i = 0; i < numConstraints; i++) {
        auto key = std::make_pair(std::min(atomIndices[i].first, atomIndices[i].second),
                                  std::max(atomIndices[i].first, atomIndices[i].second));
        constraintOfPair.emplace(key, i);
    }
    // Listing constraints per atom lets the coupling loop visit just those that share an atom,
    // instead of testing each pair of constraints.
    std::vector<std::vector<int>> constraintsOfAtom(numAtoms);
    for (int i = 0; i < numConstraints; i++) {
        constraintsOfAtom[atomIndices[i].first].push_back(i);
        if (atomIndices[i].second != atomIndices[i].first)
            constraintsOfAtom[atomIndices[i].second].push_back(i);
    }

    // Sparse K: row i -> (column j -> value). Only pairs of constraints that
    // share an atom are coupled.
    std::vector<std::map<int, double>> coupling(numConstraints);
    for (int i = 0; i < numConstraints; i++) {
        coupling[i][i] = 1.0;
        const int ai = atomIndices[i].first, bi = atomIndices[i].second;
        const double wSum = invMass[ai] + invMass[bi];
        // Each end of constraint i takes a turn as the shared atom c; otherI and otherJ are then
        // the far ends of the two constraints, and the angle at c sets their coupling.
        for (int c : {ai, bi}) {
            const int otherI = (c == ai ? bi : ai);
            for (int j : constraintsOfAtom[c]) {
                if (j == i)
                    continue;
                const int otherJ = (atomIndices[j].first == c ? atomIndices[j].second : atomIndices[j].first);
                double cosine = 0.0;
                bool known = false;
                auto angle = angleMap.find(std::make_tuple(c, std::min(otherI, otherJ), std::max(otherI, otherJ)));
                if (angle != angleMap.end()) {
                    cosine = std::cos(angle->second);
                    known = true;
                }
                else {
                    // Without a listed angle, a constraint between the two far ends closes a
                    // triangle with three known sides. Sides di = dj = dk = 1 give cosine (1 + 1 -
                    // 1) / 2 = 0.5. The zero tests protect the division.
                    auto third = constraintOfPair.find(std::make_pair(std::min(otherI, otherJ), std::max(otherI, otherJ)));
                    if (third != constraintOfPair.end() && distance[i] != 0 && distance[j] != 0) {
                        double di = distance[i], dj = distance[j], dk = distance[third->second];
                        cosine = (di * di + dj * dj - dk * dk) / (2 * di * dj);
                        known = true;
                    }
                }
                // A pair with no known angle gets no entry. A wSum of 0 means both atoms of
                // constraint i are massless, and dividing by it is avoided.
                if (known && wSum != 0.0) {
                    // wSum belongs to row i, so K[i][j] and K[j][i] can differ. With equal masses
                    // of 1 and cosine 0.5 the value is 1 * 0.5 / 2 = 0.25.
                    double value = invMass[c] * cosine / wSum;
                    coupling[i][j] += value;
                }
            }
        }
    }

    // Connected components of K's graph (symmetric structure), each in
    // ascending constraint order.
    std::vector<int> component(numConstraints, -1);
    std::vector<std::vector<int>> blocks;
    for (int start = 0; start < numConstraints; start++) {
        if (component[start] != -1)
            continue;
        // Depth-first walk with an explicit stack. A constraint is marked when pushed, not when
        // popped, so it cannot enter the stack twice.
        std::vector<int> block, stack = {start};
        component[start] = (int) blocks.size();
        while (!stack.empty()) {
            int i = stack.back();
            stack.pop_back();
            block.push_back(i);
            for (const auto& entry : coupling[i])
                if (component[entry.first] == -1) {
                    component[entry.first] = (int) blocks.size();
                    stack.push_back(entry.first);
                }
        }
        // The walk visits constraints in no useful order; sorting them is what gives the output
        // rows ascending columns.
        std::sort(block.begin(), block.end());
        blocks.push_back(block);
    }

    matrix.assign(numConstraints, {});
    // Blocks are inverted one at a time, which keeps the dense LU small: its cost grows with the
    // cube of the block size.
    for (const std::vector<int>& block : blocks) {
        const int n = (int) block.size();
        std::map<int, int> local;
        for (int k = 0; k < n; k++)
            local[block[k]] = k;
        TNT::Array2D<double> k(n, n, 0.0);
        for (int r = 0; r < n; r++)
            for (const auto& entry : coupling[block[r]])
                k[r][local[entry.first]] = entry.second;
        JAMA::LU<double> lu(k);
        TNT::Array2D<double> inverse;
        // isNonsingular looks for pivots that are exactly zero. A nearly singular block can pass
        // it and still overflow, so the inverse is also tested for finite entries.
        bool ok = (lu.isNonsingular() != 0);
        if (ok) {
            TNT::Array2D<double> identity(n, n, 0.0);
            for (int r = 0; r < n; r++)
                identity[r][r] = 1.0;
            // Solving against the identity gives the inverse. Two constraints coupled by 0.25 both
            // ways give about 1.067 on the diagonal and -0.267 off it.
            inverse = lu.solve(identity);
            for (int r = 0; r < n && ok; r++)
                for (int col = 0; col < n && ok; col++)
                    ok = std::isfinite(inverse[r][col]);
        }
        for (int r = 0; r < n; r++) {
            std::vector<std::pair<int, double>>& row = matrix[block[r]];
            for (int col = 0; col < n; col++) {
                // A block that could not be inverted falls back to the identity, which treats its
                // constraints as independent.
                double value = ok ? inverse[r][col] : (r == col ? 1.0 : 0.0);
                // The diagonal is kept whatever its size. With a cutoff of 0.1, an off-diagonal
                // -0.267 stays and 0.07 goes; exact zeros go even when the cutoff is 0.
                if (r == col || std::fabs(value) >= elementCutoff)
                    if (r == col || value != 0.0)
                        row.push_back(std::make_pair(block[col], value));
            }
        }
    }
}

const std::vector<std::vector<std::pair<int, double>>>& ReferenceCCMAAlgorithm::getMatrix() const {
    return matrix;
}

} // namespace RaduVO
