#include "raduvo/internal/CMAPTorsionForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/SplineFitter.h"
#include <cmath>
#include <string>

namespace RaduVO {

CMAPTorsionForceImpl::CMAPTorsionForceImpl(const CMAPTorsionForce& owner) : BondedForceImpl(owner, "CMAPTorsionForce", "torsion") {
}

CMAPTorsionForceImpl::~CMAPTorsionForceImpl() = default;

int CMAPTorsionForceImpl::getNumTerms() const {
    return owner.getNumTorsions();
}

std::vector<std::vector<int>> CMAPTorsionForceImpl::getTermChains(int index) const {
    int map, a1, a2, a3, a4, b1, b2, b3, b4;
    owner.getTorsionParameters(index, map, a1, a2, a3, a4, b1, b2, b3, b4);
    return {{a1, a2, a3, a4}, {b1, b2, b3, b4}};
}

void CMAPTorsionForceImpl::checkTerm(int index) const {
    int map, a1, a2, a3, a4, b1, b2, b3, b4;
    owner.getTorsionParameters(index, map, a1, a2, a3, a4, b1, b2, b3, b4);
    if (map < 0 || map >= owner.getNumMaps())
        throw RaduVOException(termError(index, "uses a map index out of range"));
}

void CMAPTorsionForceImpl::calcMapDerivatives(int size, const std::vector<double>& energy,
                                              std::vector<std::vector<double>>& coefficients) {
    if (size < 2)
        throw RaduVOException("CMAPTorsionForce: a map must have at least 2 points per axis");
    if ((long long) energy.size() != (long long) size * size)
        throw RaduVOException("CMAPTorsionForce: a map of size S must have S*S energies");
    // The map extended by one row and column (the periodic images of the first
    // ones), so that the periodic 2-D spline sees the closing knots at 2 pi.
    const int n = size + 1;
    const double delta = 2.0 * 3.14159265358979323846 / size;
    std::vector<double> angles(n), extended(n * n);
    for (int i = 0; i < n; i++)
        angles[i] = i * delta;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++)
            extended[i + n * j] = energy[(i % size) + size * (j % size)];
    std::vector<std::vector<double>> cells;
    SplineFitter::create2DSpline(angles, angles, extended, true, cells);
    // create2DSpline numbers cell (s, t) as s + (n-1)*t = s + size*t, the
    // order the device expects.
    coefficients = cells;
}

} // namespace RaduVO
