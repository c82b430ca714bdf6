/*
 * Stands between a HippoNonbondedForce and the platform kernel that computes it. Work starts in
 * initialize, which checks the force against the System and then creates and sets up the kernel.
 * The energy, dipole, PME and update calls go straight to that kernel, so they need initialize to
 * have run first. Parameters reach the kernel at initialize and again through
 * updateParametersInContext.
 */
#include "raduvo/internal/HippoNonbondedForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/ContextImpl.h"

#include <string>

namespace RaduVO {

HippoNonbondedForceImpl::HippoNonbondedForceImpl(const HippoNonbondedForce& owner) : owner(owner) {
}

HippoNonbondedForceImpl::~HippoNonbondedForceImpl() = default;

const HippoNonbondedForce& HippoNonbondedForceImpl::getOwner() const {
    return owner;
}

// The checks run before the kernel is created, so an inconsistent force is refused with a message
// that names the particle or exception, and no kernel is built for it.
void HippoNonbondedForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("HippoNonbondedForce must have exactly as many particles as the System it belongs to.");
    // The switch of repulsion and charge transfer divides by powers of
    // (cutoff - switching distance): it needs a switching range.
    if (owner.getNonbondedMethod() == HippoNonbondedForce::PME &&
        !(owner.getSwitchingDistance() < owner.getCutoffDistance()))
        throw RaduVOException("HippoNonbondedForce: the switching distance must be less than the cutoff distance");
    for (int i = 0; i < numParticles; i++) {
        double charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
        std::vector<double> dipole, quadrupole;
        int axisType, atomZ, atomX, atomY;
        owner.getParticleParameters(i, charge, dipole, quadrupole, coreCharge, alpha, epsilon, damping, c6, pauliK,
                                    pauliQ, pauliAlpha, polarizability, axisType, atomZ, atomX, atomY);
        // The range test and the three flags below compare enumerator values, so they depend on
        // the order in which the axis types are declared. Types up to ZOnly need a Z atom and
        // those up to ThreeFold also an X atom, while NoAxisType needs none and its atom indices
        // go unchecked.
        if (axisType < HippoNonbondedForce::ZThenX || axisType > HippoNonbondedForce::NoAxisType)
            throw RaduVOException("HippoNonbondedForce: particle " + std::to_string(i) + " has an illegal axis type");
        // The frame atoms each axis type needs must exist.
        const bool needsZ = (axisType <= HippoNonbondedForce::ZOnly);
        const bool needsX = (axisType <= HippoNonbondedForce::ThreeFold);
        const bool needsY = (axisType == HippoNonbondedForce::ZBisect || axisType == HippoNonbondedForce::ThreeFold);
        if ((needsZ && (atomZ < 0 || atomZ >= numParticles)) || (needsX && (atomX < 0 || atomX >= numParticles)) ||
            (needsY && (atomY < 0 || atomY >= numParticles)))
            throw RaduVOException("HippoNonbondedForce: particle " + std::to_string(i) +
                                  " has an axis atom index out of range");
    }
    for (int e = 0; e < owner.getNumExceptions(); e++) {
        int p1, p2;
        double mm, dm, dd, disp, rep, ct;
        owner.getExceptionParameters(e, p1, p2, mm, dm, dd, disp, rep, ct);
        // With 10 particles the legal indices are 0 to 9, and the two must differ, since an
        // exception describes a pair.
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles || p1 == p2)
            throw RaduVOException("HippoNonbondedForce: exception " + std::to_string(e) +
                                  " has an illegal particle index");
    }
    kernel = context.getPlatform().createKernel(CalcHippoNonbondedForceKernel::Name(), context);
    kernel.getAs<CalcHippoNonbondedForceKernel>().initialize(system, owner);
}

double HippoNonbondedForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy,
                                                    int groups) {
    // Bit g of groups selects force group g. For a force in group 3 the mask is 8, so groups = 5
    // (bits 0 and 2) returns 0.0 without touching the kernel. The unsigned arithmetic keeps bit 31
    // usable, and groups = -1 selects each group.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcHippoNonbondedForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> HippoNonbondedForceImpl::getKernelNames() {
    return {CalcHippoNonbondedForceKernel::Name()};
}

void HippoNonbondedForceImpl::getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    kernel.getAs<CalcHippoNonbondedForceKernel>().getLabFramePermanentDipoles(context, dipoles);
}

void HippoNonbondedForceImpl::getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    kernel.getAs<CalcHippoNonbondedForceKernel>().getInducedDipoles(context, dipoles);
}

void HippoNonbondedForceImpl::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    kernel.getAs<CalcHippoNonbondedForceKernel>().getPMEParameters(alpha, nx, ny, nz);
}

void HippoNonbondedForceImpl::getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    kernel.getAs<CalcHippoNonbondedForceKernel>().getDPMEParameters(alpha, nx, ny, nz);
}

void HippoNonbondedForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcHippoNonbondedForceKernel>().copyParametersToContext(context, owner);
    // Forces computed earlier used the old parameters; without this the context could go on
    // treating them as current.
    context.setForcesValid(false);
}

Kernel& HippoNonbondedForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
