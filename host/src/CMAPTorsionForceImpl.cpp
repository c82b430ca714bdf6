#include "raduvo/internal/CMAPTorsionForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/SplineFitter.h"
#include <cmath>
#include <string>

namespace RaduVO {

CMAPTorsionForceImpl::CMAPTorsionForceImpl(const CMAPTorsionForce& owner) : owner(owner) {
}

CMAPTorsionForceImpl::~CMAPTorsionForceImpl() = default;

const CMAPTorsionForce& CMAPTorsionForceImpl::getOwner() const {
    return owner;
}

void CMAPTorsionForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int map, a1, a2, a3, a4, b1, b2, b3, b4;
        owner.getTorsionParameters(i, map, a1, a2, a3, a4, b1, b2, b3, b4);
        for (int particle : {a1, a2, a3, a4, b1, b2, b3, b4})
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("CMAPTorsionForce: torsion " + std::to_string(i) + " has a particle index out of range");
        if (map < 0 || map >= owner.getNumMaps())
            throw RaduVOException("CMAPTorsionForce: torsion " + std::to_string(i) + " uses a map index out of range");
    }
    kernel = context.getPlatform().createKernel(CalcCMAPTorsionForceKernel::Name(), context);
    kernel.getAs<CalcCMAPTorsionForceKernel>().initialize(system, owner);
}

double CMAPTorsionForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCMAPTorsionForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> CMAPTorsionForceImpl::getKernelNames() {
    return {CalcCMAPTorsionForceKernel::Name()};
}

std::vector<std::pair<int, int>> CMAPTorsionForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int map, a1, a2, a3, a4, b1, b2, b3, b4;
        owner.getTorsionParameters(i, map, a1, a2, a3, a4, b1, b2, b3, b4);
        bonds.emplace_back(a1, a2);
        bonds.emplace_back(a2, a3);
        bonds.emplace_back(a3, a4);
        bonds.emplace_back(b1, b2);
        bonds.emplace_back(b2, b3);
        bonds.emplace_back(b3, b4);
    }
    return bonds;
}

void CMAPTorsionForceImpl::updateParametersInContext(ContextImpl& context) {
    // The device looks up each term's map by index, so a map index changed
    // since the context was created is checked before it gets there.
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int map, a1, a2, a3, a4, b1, b2, b3, b4;
        owner.getTorsionParameters(i, map, a1, a2, a3, a4, b1, b2, b3, b4);
        if (map < 0 || map >= owner.getNumMaps())
            throw RaduVOException("CMAPTorsionForce: torsion " + std::to_string(i) + " uses a map index out of range");
    }
    kernel.getAs<CalcCMAPTorsionForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& CMAPTorsionForceImpl::getKernel() {
    return kernel;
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
