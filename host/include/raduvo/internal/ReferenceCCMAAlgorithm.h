#ifndef RADUVO_REFERENCECCMAALGORITHM_H_
#define RADUVO_REFERENCECCMAALGORITHM_H_

#include <utility>
#include <vector>

namespace RaduVO {

/**
 * Builds the constraint matrix of the CCMA constraint algorithm: the inverse M
 * of the linearised coupling matrix K of the constraint corrections.
 *
 * With w = 1/m (0 for a massless atom), K_ii = 1, and for constraints
 * i = (a_i, b_i) and j that share atom c,
 *     K_ij = w_c * cos(theta_ij) / (w_{a_i} + w_{b_i}),
 * theta_ij being the angle at c between the two bonds. The angle comes from an
 * AngleInfo whose vertex is c and whose outer atoms are the two other atoms
 * (either order); otherwise, when a third constraint joins those two atoms,
 * from the law of cosines with the three constraint lengths; otherwise
 * K_ij = 0. K is inverted block by block (the connected components of its
 * graph) with a dense LU decomposition; off-diagonal elements of M with
 * |value| < elementCutoff are dropped, the diagonal is always kept, and every
 * row lists its columns in ascending order. A block whose K is singular gets
 * the identity: CCMA then falls back to uncoupled corrections for it, which
 * still converge, only more slowly.
 */
class ReferenceCCMAAlgorithm {
public:
    struct AngleInfo {
        int atom1, atom2, atom3;   // atom2 is the vertex
        double angle;              // radians
        AngleInfo(int atom1, int atom2, int atom3, double angle);
    };
    /**
     * Throws RaduVOException when the sizes of atomIndices, distance or masses
     * do not match numConstraints and numAtoms, when a constraint or angle
     * names an atom outside [0, numAtoms), or when a mass is negative.
     */
    ReferenceCCMAAlgorithm(int numAtoms, int numConstraints, const std::vector<std::pair<int, int>>& atomIndices,
                           const std::vector<double>& distance, std::vector<double>& masses,
                           std::vector<AngleInfo>& angles, double elementCutoff);
    /** One row per constraint: (column, value) pairs, columns ascending. */
    const std::vector<std::vector<std::pair<int, double>>>& getMatrix() const;
private:
    std::vector<std::vector<std::pair<int, double>>> matrix;
};

} // namespace RaduVO

#endif
