/*
 * Checks torsion-torsion grids and terms and presents the terms as particle chains, while
 * BondedForceImpl supplies the shared setup. Grids are validated first, then control passes to the
 * base class. The methods getNumTerms, getTermChains and checkTerm describe the terms one index at
 * a time, reading from the owner on each call. A separate helper swaps the two axes of a grid.
 */
#include "raduvo/internal/AmoebaTorsionTorsionForceImpl.h"
#include "raduvo/RaduVOException.h"
#include <string>

namespace RaduVO {

AmoebaTorsionTorsionForceImpl::AmoebaTorsionTorsionForceImpl(const AmoebaTorsionTorsionForce& owner) :
        BondedForceImpl(owner, "AmoebaTorsionTorsionForce", "torsion-torsion") {
}

AmoebaTorsionTorsionForceImpl::~AmoebaTorsionTorsionForceImpl() = default;

/** A grid the device can interpolate in: square, at least 2 x 2, six numbers per point. */
static void checkGrid(const AmoebaTorsionTorsionForce::Grid& grid, int index) {
    // Built once so that each message names the offending grid.
    const std::string prefix = "AmoebaTorsionTorsionForce: grid "+std::to_string(index)+" ";
    if (grid.size() < 2)
        throw RaduVOException(prefix+"must have at least 2 rows");
    for (const auto& row : grid) {
        // Comparing each row with the number of rows tests squareness and equal row lengths
        // together: a 3-row grid needs 3 points in each row.
        if (row.size() != grid.size())
            throw RaduVOException(prefix+"must be square");
        for (const auto& point : row)
            if (point.size() != 6)
                throw RaduVOException(prefix+"must have 6 values per point");
    }
}

void AmoebaTorsionTorsionForceImpl::initialize(ContextImpl& context) {
    // Runs before the base setup, so a malformed grid stops initialization early.
    for (int i = 0; i < owner.getNumTorsionTorsionGrids(); i++)
        checkGrid(owner.getTorsionTorsionGrid(i), i);
    BondedForceImpl::initialize(context);
}

int AmoebaTorsionTorsionForceImpl::getNumTerms() const {
    return owner.getNumTorsionTorsions();
}

std::vector<std::vector<int>> AmoebaTorsionTorsionForceImpl::getTermChains(int index) const {
    int p1, p2, p3, p4, p5, chiral, grid;
    owner.getTorsionTorsionParameters(index, p1, p2, p3, p4, p5, chiral, grid);
    // The chirality atom, when there is one, forms a chain of its own: its
    // index is checked like the others, and it adds no bond.
    if (chiral >= 0)
        return {{p1, p2, p3, p4, p5}, {chiral}};
    return {{p1, p2, p3, p4, p5}};
}

void AmoebaTorsionTorsionForceImpl::checkTerm(int index) const {
    int p1, p2, p3, p4, p5, chiral, grid;
    owner.getTorsionTorsionParameters(index, p1, p2, p3, p4, p5, chiral, grid);
    // Owners accept any grid index when a term is added, so it is compared here with the number of
    // grids present. With no grids at all, every index fails.
    if (grid < 0 || grid >= owner.getNumTorsionTorsionGrids())
        throw RaduVOException(termError(index, "uses a grid index out of range"));
}

// Returns a transposed copy and leaves the input alone. The point at row 0, column 1 moves to row
// 1, column 0, with its values kept in order.
AmoebaTorsionTorsionForce::Grid AmoebaTorsionTorsionForceImpl::reorderGrid(const AmoebaTorsionTorsionForce::Grid& grid) {
    const size_t n = grid.size();
    // Needed because the loops below use n for both directions; a shorter row would be read past
    // its end, and a longer one would lose points.
    for (const auto& row : grid)
        if (row.size() != n)
            throw RaduVOException("AmoebaTorsionTorsionForceImpl::reorderGrid: the grid must be square");
    AmoebaTorsionTorsionForce::Grid out(n, std::vector<std::vector<double>>(n));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
            out[j][i] = grid[i][j];
    return out;
}

} // namespace RaduVO
