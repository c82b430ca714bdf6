/*
 * Checks parameter updates for CustomHbondForce and NonbondedForce over the whole force before any
 * device context uploads. recordShape stores what the last accepted force looked like (a donor
 * count, or a list of particle pairs), and checkUpdate compares the new force with it. The base
 * wrapper calls recordShape after initialize and after each successful copy, so a refused update
 * leaves the record as it was.
 */
#include "VarnParallelForceKernels.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/NonbondedForce.h"

namespace RaduVO {

void VarnParallelCalcCustomHbondForceKernel::recordShape(const CustomHbondForce& force) {
    numDonors = force.getNumDonors();
}

void VarnParallelCalcCustomHbondForceKernel::checkUpdate(const CustomHbondForce& force) const {
    if (force.getNumDonors() != numDonors)
        throw RaduVOException("updateParametersInContext: The number of donors has changed");
    if (force.getNumAcceptors() == 0)
        return;     // no context has anything to upload
    std::vector<double> parameters;
    int d1, d2, d3;
    // An inner kernel reads its own share of the donors, so a bad donor in a later share could
    // otherwise surface after context 0 had uploaded.
    for (int i = 0; i < numDonors; i++) {
        force.getDonorParameters(i, d1, d2, d3, parameters);
        if ((int) parameters.size() != force.getNumPerDonorParameters())
            throw RaduVOException("updateParametersInContext: A donor has the wrong number of parameters");
    }
}

/** The particle pairs of the non-excluded exceptions, in order. */
static std::vector<std::pair<int, int> > nonExcludedExceptionParticles(const NonbondedForce& force) {
    std::vector<std::pair<int, int> > particles;
    for (int index : VarnCalcNonbondedForceKernel::getNonExcludedExceptions(force)) {
        int p1, p2;
        double chargeProd, sigma, epsilon;
        force.getExceptionParameters(index, p1, p2, chargeProd, sigma, epsilon);
        particles.push_back(std::make_pair(p1, p2));
    }
    return particles;
}

void VarnParallelCalcNonbondedForceKernel::recordShape(const NonbondedForce& force) {
    exceptionParticles = nonExcludedExceptionParticles(force);
}

void VarnParallelCalcNonbondedForceKernel::checkUpdate(const NonbondedForce& force) const {
    // A changed particle count is refused by every context alike, context 0 first.
    if (force.getNumParticles() != data.contexts[0]->getNumAtoms())
        return;
    // Order counts, also within a pair: (3,7) turned into (7,3) is refused.
    if (nonExcludedExceptionParticles(force) != exceptionParticles)
        throw RaduVOException("updateParametersInContext: The set of non-excluded exceptions has changed");
}

} // namespace RaduVO
