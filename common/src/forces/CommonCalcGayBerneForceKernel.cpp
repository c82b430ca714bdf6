/*
 * Evaluates Gay-Berne forces between ellipsoidal particles on the device, skipping particles that
 * take part in nothing. Setup decides which particles are real, records exceptions and exclusions,
 * and compiles five kernels. sortAtoms then numbers the real particles by the context's current
 * atom order, and the exclusion lists and exception positions are written in that numbering, so it
 * must run again whenever the order changes. An evaluation builds the particle frames, finds
 * blocks and neighbours, computes forces and torques, and last turns torques into forces. With a
 * cutoff, the middle steps repeat until the neighbour list fits its arrays.
 */
#include "CommonCalcGayBerneForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "raduvo/GayBerneForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace RaduVO {

namespace {

constexpr int BlockSize = 32;   // positions per bounding block and entries per neighbour block

/** The device's per-particle values of one particle, computed in double and stored as float. */
void particleValues(const GayBerneForce& force, int i, mm_int2& axis, mm_float4& sig, mm_float2& eps, mm_float4& scale,
                    double& epsilon) {
    double sigma, sx, sy, sz, ex, ey, ez;
    int xparticle, yparticle;
    force.getParticleParameters(i, sigma, epsilon, xparticle, yparticle, sx, sy, sz, ex, ey, ez);
    axis = mm_int2(xparticle, yparticle);
    // Constant factors are folded in once here. With sigma 0.4, epsilon 4 and sx = sy = sz = 2,
    // sig becomes (0.2, 1, 1, 1) and eps becomes (2, 2), the latter from sqrt(4)*(4+4)*0.125.
    sig = mm_float4((float) (0.5*sigma), (float) (0.25*sx*sx), (float) (0.25*sy*sy), (float) (0.25*sz*sz));
    eps = mm_float2((float) std::sqrt(epsilon), (float) (std::sqrt(sx*sy)*(sz*sz+sx*sy)*0.125));
    // Each of ex, ey and ez must be above 0, as a zero would give an infinite scale.
    scale = mm_float4((float) (1/std::sqrt(ex)), (float) (1/std::sqrt(ey)), (float) (1/std::sqrt(ez)), 0.0f);
}

} // namespace

CommonCalcGayBerneForceKernel::CommonCalcGayBerneForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcGayBerneForceKernel(name, platform), cc(cc), forceInfo(nullptr), argumentsBound(false), numRealParticles(0),
        maxNeighborBlocks(0), nonbondedMethod(0) {
}

CommonCalcGayBerneForceKernel::~CommonCalcGayBerneForceKernel() {
}

void CommonCalcGayBerneForceKernel::initialize(const System& system, const GayBerneForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int numParticles = force.getNumParticles();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
    sigParams.initialize<mm_float4>(cc, paddedNumAtoms, "sigParams");
    epsParams.initialize<mm_float2>(cc, paddedNumAtoms, "epsParams");
    scale.initialize<mm_float4>(cc, paddedNumAtoms, "scale");
    axisParticleIndices.initialize<mm_int2>(cc, paddedNumAtoms, "axisParticleIndices");
    sortedParticles.initialize<int>(cc, paddedNumAtoms, "sortedParticles");
    // The three matrix arrays hold nine values per padded atom, one 3 by 3 matrix each.
    aMatrix.initialize(cc, 9*paddedNumAtoms, realSize, "aMatrix");
    bMatrix.initialize(cc, 9*paddedNumAtoms, realSize, "bMatrix");
    gMatrix.initialize(cc, 9*paddedNumAtoms, realSize, "gMatrix");

    // Per-particle parameters; a particle is real when its epsilon is not 0.
    std::vector<mm_float4> sigVec(paddedNumAtoms), scaleVec(paddedNumAtoms);
    std::vector<mm_float2> epsVec(paddedNumAtoms);
    std::vector<mm_int2> axisVec(paddedNumAtoms, mm_int2(0, 0));
    // Padding slots stay false, so the count of real particles below cannot pick them up.
    isRealParticle.assign(paddedNumAtoms, false);
    for (int i = 0; i < numParticles; i++) {
        double epsilon;
        particleValues(force, i, axisVec[i], sigVec[i], epsVec[i], scaleVec[i], epsilon);
        // The test uses the double value handed back by particleValues, so an epsilon too small
        // for a float still marks the particle as real.
        isRealParticle[i] = (epsilon != 0);
    }
    sigParams.upload(sigVec);
    epsParams.upload(epsVec);
    scale.upload(scaleVec);
    axisParticleIndices.upload(axisVec);

    // Exceptions with nonzero epsilon are computed on their own and make both
    // particles real; an exception between two real particles removes the
    // pair from the ordinary interaction.
    std::vector<mm_float2> exceptionParamsVec;
    exceptionAtoms.clear();
    excludedPairs.clear();
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int p1, p2;
        double sigma, epsilon;
        force.getExceptionParameters(i, p1, p2, sigma, epsilon);
        if (epsilon != 0) {
            exceptionParamsVec.push_back(mm_float2((float) sigma, (float) epsilon));
            exceptionAtoms.push_back(std::make_pair(p1, p2));
            isRealParticle[p1] = true;
            isRealParticle[p2] = true;
        }
        // An exception with epsilon 0 between two particles already marked real adds only an
        // exclusion: the pair is dropped from the ordinary interaction and nothing replaces it.
        if (isRealParticle[p1] && isRealParticle[p2])
            excludedPairs.push_back(std::make_pair(p1, p2));
    }
    numRealParticles = (int) std::count(isRealParticle.begin(), isRealParticle.end(), true);
    const int numExceptions = (int) exceptionAtoms.size();
    // At least one element is allocated even when there is nothing to store, because these arrays
    // are bound as kernel arguments regardless.
    exclusions.initialize<int>(cc, std::max<size_t>(1, excludedPairs.size()), "exclusions");
    // The extra entry marks the end of the last particle's list, so each list runs from its own
    // start to the next one.
    exclusionStartIndex.initialize<int>(cc, numRealParticles+1, "exclusionStartIndex");
    exceptionParticles.initialize<mm_int4>(cc, std::max(1, numExceptions), "exceptionParticles");
    exceptionParams.initialize<mm_float2>(cc, std::max(1, numExceptions), "exceptionParams");
    if (numExceptions > 0)
        exceptionParams.upload(exceptionParamsVec);

    nonbondedMethod = (int) force.getNonbondedMethod();
    // Both registrations come before the early return below: copyParametersToContext needs
    // forceInfo even when no particle is real, and the listener then finds sortAtoms doing
    // nothing.
    forceInfo = new ForceInfo(force);
    cc.addForce(forceInfo);
    cc.addReorderListener(new ReorderListener(*this));
    if (numRealParticles == 0)
        return;   // Nothing takes part: nothing to compute.

    // The division rounds up so that a partly filled last block counts: 70 real particles give
    // (70+31)/32 = 3 blocks.
    const int numBlocks = (numRealParticles+BlockSize-1)/BlockSize;
    const int real4Size = 4*realSize;
    blockCenter.initialize(cc, numBlocks, real4Size, "blockCenter");
    blockBoundingBox.initialize(cc, numBlocks, real4Size, "blockBoundingBox");
    sortedPos.initialize(cc, numRealParticles, real4Size, "sortedPos");
    // This is only a starting capacity, which execute enlarges when needed. With 100 real
    // particles there is room for 200 neighbour blocks, or 6400 entries.
    maxNeighborBlocks = 2*numRealParticles;
    neighbors.initialize<int>(cc, BlockSize*maxNeighborBlocks, "neighbors");
    neighborIndex.initialize<int>(cc, maxNeighborBlocks, "neighborIndex");
    neighborBlockCount.initialize<int>(cc, 1, "neighborBlockCount");
    neighborCountEvent = cc.createEvent();
    // Three 64-bit components per padded atom. Torques are accumulated, so the buffer is
    // registered for clearing.
    torque.initialize<long long>(cc, 3*paddedNumAtoms, "torque");
    cc.addAutoclearBuffer(torque);

    std::map<std::string, std::string> defines;
    const bool useCutoff = (nonbondedMethod != GayBerneForce::NoCutoff);
    const double cutoff = force.getCutoffDistance();
    const bool useSwitch = (useCutoff && force.getUseSwitchingFunction());
    // USE_SWITCH is always defined, as 1 or 0, while USE_CUTOFF and USE_PERIODIC are left
    // undefined when off; kernel code has to test them accordingly.
    defines["USE_SWITCH"] = (useSwitch ? "1" : "0");
    defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoff*cutoff);
    if (useCutoff) {
        defines["USE_CUTOFF"] = "1";
        if (nonbondedMethod == GayBerneForce::CutoffPeriodic)
            defines["USE_PERIODIC"] = "1";
        if (useSwitch) {
            const double s = force.getSwitchingDistance();
            defines["SWITCH_CUTOFF"] = cc.doubleToString(s);
            // The coefficients make a fifth-order polynomial fall from 1 to 0 between the two
            // distances. For s = 0.8 and cutoff 1.0 they are -1250, 9375 and -18750; at the
            // cutoff, 0.2 past s, the terms are -10, +15 and -6, which sum to -1. The distances
            // must differ, or the divisions have a zero denominator.
            defines["SWITCH_C3"] = cc.doubleToString(10/std::pow(s-cutoff, 3.0));
            defines["SWITCH_C4"] = cc.doubleToString(15/std::pow(s-cutoff, 4.0));
            defines["SWITCH_C5"] = cc.doubleToString(6/std::pow(s-cutoff, 5.0));
        }
    }
    defines["PADDED_NUM_ATOMS"] = cc.intToString(paddedNumAtoms);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::gayBerne, defines);
    // Arguments are not bound here but on the first execute.
    framesKernel = program->createKernel("computeEllipsoidFrames");
    blockBoundsKernel = program->createKernel("findBlockBounds");
    neighborsKernel = program->createKernel("findNeighbors");
    forceKernel = program->createKernel("computeForce");
    torqueKernel = program->createKernel("applyTorques");
}

// Rebuilds whatever depends on the sorted numbering. It runs before the first evaluation, after
// each reordering and after a parameter update.
void CommonCalcGayBerneForceKernel::sortAtoms() {
    if (numRealParticles == 0)
        return;
    // Real particles in the context's current atom order.
    const std::vector<int>& order = cc.getAtomIndex();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Position -1 marks a particle that is not real. For order 3, 0, 2, 1 with particle 0 not
    // real, sorted starts 3, 2, 1 and the positions of particles 0 to 3 are -1, 2, 1, 0.
    std::vector<int> sorted(paddedNumAtoms, 0), position(paddedNumAtoms, -1);
    int next = 0;
    for (int i = 0; i < cc.getNumAtoms(); i++) {
        int p = order[i];
        if (isRealParticle[p]) {
            sorted[next] = p;
            position[p] = next++;
        }
    }
    sortedParticles.upload(sorted);
    // Each entry carries both the particle indices and the sorted positions. Atoms of a stored
    // exception were made real in initialize, so neither position can be -1.
    if (!exceptionAtoms.empty()) {
        std::vector<mm_int4> particles;
        for (const auto& pair : exceptionAtoms)
            particles.push_back(mm_int4(pair.first, pair.second, position[pair.first], position[pair.second]));
        exceptionParticles.upload(particles);
    }

    // Exclusion lists by sorted position. The device looks a pair up only in
    // the list of its smaller sorted position, so that is where each goes.
    std::vector<std::vector<int>> lists(numRealParticles);
    // Both members of an excluded pair were real when it was recorded, and that flag is never
    // taken back, so the positions are valid list indices.
    for (const auto& pair : excludedPairs) {
        int pos1 = position[pair.first], pos2 = position[pair.second];
        lists[std::min(pos1, pos2)].push_back(std::max(pos1, pos2));
    }
    // The flat array takes the device array's size, which is 1 when no pair is excluded, so the
    // upload lengths agree. If position 0 excludes 2 and positions 1 and 2 exclude nothing, flat
    // is {2} and start is {0, 1, 1, 1}.
    std::vector<int> flat(exclusions.getSize(), 0), start(numRealParticles+1, 0);
    int count = 0;
    for (int i = 0; i < numRealParticles; i++) {
        std::sort(lists[i].begin(), lists[i].end());
        start[i] = count;
        for (int partner : lists[i])
            flat[count++] = partner;
    }
    start[numRealParticles] = count;
    exclusions.upload(flat);
    exclusionStartIndex.upload(start);
}

double CommonCalcGayBerneForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    // Leaving here is required, not just faster: with no real particles initialize returned before
    // creating the kernels and several arrays.
    if (numRealParticles == 0)
        return 0.0;
    ContextGuard guard(cc);
    const bool useCutoff = (nonbondedMethod != GayBerneForce::NoCutoff);
    if (!argumentsBound) {
        argumentsBound = true;
        // The sorted arrays have to be filled before the first launch, as initialize only
        // allocates them and no reordering need have happened yet.
        sortAtoms();
        framesKernel->addPrimitiveArg(numRealParticles);
        framesKernel->addArrayArg(cc.getPosq());
        framesKernel->addArrayArg(axisParticleIndices);
        framesKernel->addArrayArg(sigParams);
        framesKernel->addArrayArg(scale);
        framesKernel->addArrayArg(aMatrix);
        framesKernel->addArrayArg(bMatrix);
        framesKernel->addArrayArg(gMatrix);
        framesKernel->addArrayArg(sortedParticles);

        blockBoundsKernel->addPrimitiveArg(numRealParticles);
        // Slots 1 to 5 are left for the periodic box, which is written before each launch.
        for (int i = 0; i < 5; i++)
            blockBoundsKernel->addEmptyArg();
        blockBoundsKernel->addArrayArg(sortedParticles);
        blockBoundsKernel->addArrayArg(cc.getPosq());
        blockBoundsKernel->addArrayArg(sortedPos);
        blockBoundsKernel->addArrayArg(blockCenter);
        blockBoundsKernel->addArrayArg(blockBoundingBox);
        blockBoundsKernel->addArrayArg(neighborBlockCount);

        // The capacity sits at index 1, the box at 2 to 6, and the two neighbour arrays at 10 and
        // 11. The resizing code below depends on these numbers, so an argument added in between
        // shifts them.
        neighborsKernel->addPrimitiveArg(numRealParticles);
        neighborsKernel->addPrimitiveArg(maxNeighborBlocks);
        for (int i = 0; i < 5; i++)
            neighborsKernel->addEmptyArg();
        neighborsKernel->addArrayArg(sortedPos);
        neighborsKernel->addArrayArg(blockCenter);
        neighborsKernel->addArrayArg(blockBoundingBox);
        neighborsKernel->addArrayArg(neighbors);
        neighborsKernel->addArrayArg(neighborIndex);
        neighborsKernel->addArrayArg(neighborBlockCount);
        neighborsKernel->addArrayArg(exclusions);
        neighborsKernel->addArrayArg(exclusionStartIndex);

        forceKernel->addArrayArg(cc.getLongForceBuffer());
        forceKernel->addArrayArg(torque);
        forceKernel->addPrimitiveArg(numRealParticles);
        forceKernel->addPrimitiveArg((int) exceptionAtoms.size());
        forceKernel->addArrayArg(cc.getEnergyBuffer());
        forceKernel->addArrayArg(sortedPos);
        forceKernel->addArrayArg(sigParams);
        forceKernel->addArrayArg(epsParams);
        forceKernel->addArrayArg(sortedParticles);
        forceKernel->addArrayArg(aMatrix);
        forceKernel->addArrayArg(bMatrix);
        forceKernel->addArrayArg(gMatrix);
        forceKernel->addArrayArg(exclusions);
        forceKernel->addArrayArg(exclusionStartIndex);
        forceKernel->addArrayArg(exceptionParticles);
        forceKernel->addArrayArg(exceptionParams);
        // These arguments exist only with a cutoff: capacity at 16, neighbour arrays at 17 and 18,
        // the count at 19 and the box from 20 to 24.
        if (useCutoff) {
            forceKernel->addPrimitiveArg(maxNeighborBlocks);
            forceKernel->addArrayArg(neighbors);
            forceKernel->addArrayArg(neighborIndex);
            forceKernel->addArrayArg(neighborBlockCount);
            for (int i = 0; i < 5; i++)
                forceKernel->addEmptyArg();
        }

        torqueKernel->addArrayArg(cc.getLongForceBuffer());
        torqueKernel->addArrayArg(torque);
        torqueKernel->addPrimitiveArg(numRealParticles);
        torqueKernel->addArrayArg(cc.getPosq());
        torqueKernel->addArrayArg(axisParticleIndices);
        torqueKernel->addArrayArg(sortedParticles);
    }
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const int forceThreads = nb.getNumForceThreadBlocks()*nb.getForceThreadBlockSize();
    const int numBlocks = (numRealParticles+BlockSize-1)/BlockSize;
    // Frames depend on positions and parameters but not on the neighbour list, so they are built
    // once, outside the retry loop.
    framesKernel->execute(numRealParticles);
    // Without a cutoff no neighbour list is built, so nothing can overflow and a single pass is
    // enough.
    if (!useCutoff) {
        setPeriodicBoxArgs(cc, blockBoundsKernel, 1);
        blockBoundsKernel->execute(numBlocks);
        forceKernel->execute(forceThreads);
    }
    else {
        while (true) {
            setPeriodicBoxArgs(cc, blockBoundsKernel, 1);
            blockBoundsKernel->execute(numBlocks);
            setPeriodicBoxArgs(cc, neighborsKernel, 2);
            neighborsKernel->execute(numRealParticles);
            // The count reaches the host while the force kernel runs; an
            // overflowing pass adds nothing and is repeated with more room.
            int* pinnedCount = static_cast<int*>(cc.getPinnedBuffer());
            // This download does not block. The value in the pinned buffer may be read only after
            // the event queued behind it has been waited for.
            neighborBlockCount.download(pinnedCount, false);
            neighborCountEvent->enqueue();
            setPeriodicBoxArgs(cc, forceKernel, 20);
            forceKernel->execute(forceThreads);
            neighborCountEvent->wait();
            const int count = *pinnedCount;
            if (count <= maxNeighborBlocks)
                break;
            // The new capacity gets a margin of ten percent so that small growth does not force
            // another repeat: a count of 205 against a capacity of 200 gives 226 blocks and 7232
            // entries.
            maxNeighborBlocks = (int) std::ceil(count*1.1);
            neighbors.resize(BlockSize*maxNeighborBlocks);
            neighborIndex.resize(maxNeighborBlocks);
            // Both kernels must see the enlarged arrays and the matching capacity before the next
            // pass; a stale capacity would report the same overflow again.
            neighborsKernel->setArrayArg(10, neighbors);
            neighborsKernel->setArrayArg(11, neighborIndex);
            forceKernel->setArrayArg(17, neighbors);
            forceKernel->setArrayArg(18, neighborIndex);
            neighborsKernel->setPrimitiveArg(1, maxNeighborBlocks);
            forceKernel->setPrimitiveArg(16, maxNeighborBlocks);
        }
    }
    // Torques are applied after the loop, when a pass that fitted has filled the torque buffer.
    torqueKernel->execute(numRealParticles);
    return 0.0;
}

// Checks the whole force before uploading, so a refused update leaves the device values as they
// were. Real particles, exception pairs and exclusions stay as initialize fixed them.
void CommonCalcGayBerneForceKernel::copyParametersToContext(ContextImpl& context, const GayBerneForce& force) {
    (void) context;
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    // The nonzero exceptions must be the same pairs in the same order; one of
    // them may now have epsilon 0, no other exception may become nonzero.
    std::vector<mm_float2> exceptionParamsVec;
    size_t matched = 0;
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int p1, p2;
        double sigma, epsilon;
        force.getExceptionParameters(i, p1, p2, sigma, epsilon);
        // Stored pairs are matched in sequence and in the same atom order. With 0-1 and 4-5
        // stored, a 2-3 exception between them is passed over while its epsilon is 0 and refused
        // once it is not; 1-0 in place of 0-1 would not match.
        if (matched < exceptionAtoms.size() && exceptionAtoms[matched] == std::make_pair(p1, p2)) {
            exceptionParamsVec.push_back(mm_float2((float) sigma, (float) epsilon));
            matched++;
        }
        else if (epsilon != 0)
            throw RaduVOException("updateParametersInContext: The set of non-excluded exceptions has changed");
    }
    // Stored pairs left over mean an exception was removed or moved, which would leave the
    // parameter array shorter than the list of atoms.
    if (matched < exceptionAtoms.size())
        throw RaduVOException("updateParametersInContext: The set of non-excluded exceptions has changed");
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    std::vector<mm_float4> sigVec(paddedNumAtoms), scaleVec(paddedNumAtoms);
    std::vector<mm_float2> epsVec(paddedNumAtoms);
    for (int i = 0; i < force.getNumParticles(); i++) {
        mm_int2 axis;
        double epsilon;
        // The axis particles are read into a local and not uploaded, so the device keeps those
        // given to initialize.
        particleValues(force, i, axis, sigVec[i], epsVec[i], scaleVec[i], epsilon);
        // Only a change from ignored to active is refused, since such a particle has no sorted
        // position. A real particle whose epsilon becomes 0 stays in the list with a zero
        // strength.
        if (epsilon != 0 && !isRealParticle[i])
            throw RaduVOException("updateParametersInContext: The set of ignored particles (ones with epsilon=0) has changed");
    }
    // Everything is checked: upload.
    ContextGuard guard(cc);
    sigParams.upload(sigVec);
    epsParams.upload(epsVec);
    scale.upload(scaleVec);
    if (!exceptionAtoms.empty())
        exceptionParams.upload(exceptionParamsVec);
    cc.invalidateMolecules(forceInfo);
    // The sorted numbering is rebuilt from the atom order as it stands after the molecules were
    // invalidated.
    sortAtoms();
}

CommonCalcGayBerneForceKernel::ForceInfo::ForceInfo(const GayBerneForce& force) : force(force) {
}

// The axis particles are fetched but not compared: they are indices, which differ between two
// copies of the same molecule. The particle groups below tell the context about them instead.
bool CommonCalcGayBerneForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double sigma1, epsilon1, sx1, sy1, sz1, ex1, ey1, ez1;
    double sigma2, epsilon2, sx2, sy2, sz2, ex2, ey2, ez2;
    int x1, y1, x2, y2;
    force.getParticleParameters(particle1, sigma1, epsilon1, x1, y1, sx1, sy1, sz1, ex1, ey1, ez1);
    force.getParticleParameters(particle2, sigma2, epsilon2, x2, y2, sx2, sy2, sz2, ex2, ey2, ez2);
    return (sigma1 == sigma2 && epsilon1 == epsilon2 && sx1 == sx2 && sy1 == sy2 && sz1 == sz2 && ex1 == ex2 &&
            ey1 == ey2 && ez1 == ez2);
}

// Groups are numbered with the exceptions first, then one per particle. With 3 exceptions and 10
// particles there are 13 groups, and group 5 belongs to particle 2.
int CommonCalcGayBerneForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumExceptions()+force.getNumParticles();
}

void CommonCalcGayBerneForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    const int numExceptions = force.getNumExceptions();
    if (index < numExceptions) {
        int p1, p2;
        double sigma, epsilon;
        force.getExceptionParameters(index, p1, p2, sigma, epsilon);
        particles = {p1, p2};
        return;
    }
    const int p = index-numExceptions;
    double sigma, epsilon, sx, sy, sz, ex, ey, ez;
    int xparticle, yparticle;
    force.getParticleParameters(p, sigma, epsilon, xparticle, yparticle, sx, sy, sz, ex, ey, ez);
    // The group ties a particle to the axis particles that define its frame. A negative index
    // means that axis is not set, so a group has one to three members.
    particles = {p};
    if (xparticle >= 0)
        particles.push_back(xparticle);
    if (yparticle >= 0)
        particles.push_back(yparticle);
}

bool CommonCalcGayBerneForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    const int numExceptions = force.getNumExceptions();
    // Particle groups carry no parameters of their own; the values of their particles are compared
    // in areParticlesIdentical.
    if (group1 >= numExceptions || group2 >= numExceptions)
        return true;
    int p1, p2;
    double sigma1, epsilon1, sigma2, epsilon2;
    force.getExceptionParameters(group1, p1, p2, sigma1, epsilon1);
    force.getExceptionParameters(group2, p1, p2, sigma2, epsilon2);
    // Only the parameters decide; p1 and p2 are scratch that the second call overwrites.
    return (sigma1 == sigma2 && epsilon1 == epsilon2);
}

CommonCalcGayBerneForceKernel::ReorderListener::ReorderListener(CommonCalcGayBerneForceKernel& owner) : owner(owner) {
}

// Sorted positions follow the atom order, so keeping the old ones after a reordering would leave
// the blocks grouping particles by an outdated order.
void CommonCalcGayBerneForceKernel::ReorderListener::execute() {
    owner.sortAtoms();
}

} // namespace RaduVO
