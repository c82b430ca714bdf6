/*
 * Runs a WCA dispersion term on the device in three stages: initialize builds the per-atom
 * parameter array and compiles one kernel, execute launches it over the nonbonded engine's current
 * tile range, and copyParametersToContext replaces the parameters without recompiling. The kernel
 * gets the context's energy buffer for the pair part, while a constant part is computed on the
 * host, kept in totalMaximumDispersionEnergy and returned. Both parts depend on the radii and
 * epsilons, so they have to be refreshed together.
 */
#include "CommonCalcAmoebaWcaDispersionForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "ContextGuard.h"
#include "NonbondedUtilities.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaWcaDispersionForceImpl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace RaduVO {

namespace {

// The list covers the padded atom count because the device array has that length and is uploaded
// whole. With 3 particles and 32 padded atoms, entries 0 to 2 hold values and 3 to 31 stay (0, 0).
std::vector<mm_float2> radiusEpsilonList(const AmoebaWcaDispersionForce& force, int paddedNumAtoms) {
    std::vector<mm_float2> values(paddedNumAtoms, mm_float2(0, 0));
    for (int i = 0; i < force.getNumParticles(); i++) {
        double radius, epsilon;
        force.getParticleParameters(i, radius, epsilon);
        values[i] = mm_float2((float) radius, (float) epsilon);
    }
    return values;
}

} // namespace

bool CommonCalcAmoebaWcaDispersionForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double radius1, epsilon1, radius2, epsilon2;
    force.getParticleParameters(particle1, radius1, epsilon1);
    force.getParticleParameters(particle2, radius2, epsilon2);
    return (radius1 == radius2 && epsilon1 == epsilon2);
}

CommonCalcAmoebaWcaDispersionForceKernel::CommonCalcAmoebaWcaDispersionForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CalcAmoebaWcaDispersionForceKernel(name, platform), cc(cc), system(system),
        totalMaximumDispersionEnergy(0), forceThreadBlockSize(32), info(nullptr) {
}

CommonCalcAmoebaWcaDispersionForceKernel::~CommonCalcAmoebaWcaDispersionForceKernel() {
}

void CommonCalcAmoebaWcaDispersionForceKernel::initialize(const System& system, const AmoebaWcaDispersionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("AmoebaWcaDispersionForce does not support using multiple devices");
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    radiusEpsilon.initialize(cc, paddedNumAtoms, sizeof(mm_float2), "radiusEpsilon");
    radiusEpsilon.upload(radiusEpsilonList(force, paddedNumAtoms));
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // An engine block size of 1 gives 32 here, one of 64 gives 64. The same number goes into
    // THREAD_BLOCK_SIZE and into the launch in execute, and the two have to agree.
    forceThreadBlockSize = std::max(32, nb.getForceThreadBlockSize());

    std::map<std::string, std::string> defines;
    defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = cc.intToString(paddedNumAtoms);
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(forceThreadBlockSize);
    defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
    // These become compile-time constants of the program, unlike the radii and epsilons, which
    // live in an array.
    defines["EPSO"] = cc.doubleToString(force.getEpso());
    defines["EPSH"] = cc.doubleToString(force.getEpsh());
    defines["RMINO"] = cc.doubleToString(force.getRmino());
    defines["RMINH"] = cc.doubleToString(force.getRminh());
    defines["AWATER"] = cc.doubleToString(force.getAwater());
    defines["SHCTD"] = cc.doubleToString(force.getShctd());
    defines["M_PI"] = cc.doubleToString(M_PI);
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::amoebaWcaForce, defines);
    forceKernel = program->createKernel("computeWCAForce");
    forceKernel->addArrayArg(cc.getLongForceBuffer());
    forceKernel->addArrayArg(cc.getEnergyBuffer());
    forceKernel->addArrayArg(cc.getPosq());
    // Slots 3 and 4 take the first tile and the tile count, set before each launch. An argument
    // added ahead of them would shift those indices.
    forceKernel->addEmptyArg();
    forceKernel->addEmptyArg();
    forceKernel->addArrayArg(radiusEpsilon);
    totalMaximumDispersionEnergy = AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(force);
    // The pair expression is empty because computeWCAForce evaluates the pairs itself.
    nb.addInteraction(false, false, false, 0, std::vector<std::vector<int>>(), "", force.getForceGroup());
    // The pointer is kept so that copyParametersToContext can name this force when it invalidates
    // the molecules.
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcAmoebaWcaDispersionForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    ContextGuard guard(cc);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const unsigned int startTileIndex = (unsigned int) nb.getStartTileIndex();
    const unsigned int numTiles = (unsigned int) nb.getNumTiles();
    const int numBlocks = nb.getNumForceThreadBlocks();
    forceKernel->setPrimitiveArg(3, startTileIndex);
    forceKernel->setPrimitiveArg(4, numTiles);
    forceKernel->execute(numBlocks*forceThreadBlockSize, forceThreadBlockSize);
    // The constant is returned whatever the flags say.
    return totalMaximumDispersionEnergy;
}

void CommonCalcAmoebaWcaDispersionForceKernel::copyParametersToContext(ContextImpl& context, const AmoebaWcaDispersionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Checked before the upload, so a refused update leaves both the array and the constant as
    // they were.
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    radiusEpsilon.upload(radiusEpsilonList(force, cc.getPaddedNumAtoms()));
    totalMaximumDispersionEnergy = AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(force);
    // Atoms that counted as identical before may differ now, so groupings based on info no longer
    // hold.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
