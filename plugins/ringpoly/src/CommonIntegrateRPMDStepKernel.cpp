/*
 * Advances a system in which each particle is represented by numCopies coupled beads, keeping all
 * beads in device arrays while the context holds one bead at a time. The bead arrays are stored
 * copy after copy in original particle order, so a reordering of the context's atoms does not move
 * them. initialize() must come first: it allocates the arrays, plans which force groups are
 * evaluated on fewer beads and compiles the programs, whose Fourier transforms createFFT() writes
 * as source text. Arguments are bound on first use, and each execute() then moves the beads,
 * passes them through the context for new forces and finishes the velocities.
 */
#include "CommonIntegrateRPMDStepKernel.h"
#include "CommonRpmdKernelSources.h"
#include "ContextGuard.h"
#include "IntegrationUtilities.h"
#include "NonbondedUtilities.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"

#include <cmath>
#include <sstream>

namespace RaduVO {

namespace {

/** kJ/(mol K) */
const double BOLTZ = 0.00831446261815324;
/** Planck's constant over 2 pi, kJ ps/mol. */
const double HBAR = 0.06350778785318356;

/** Whether n >= 1 has no prime factor other than 2, 3 and 5. */
bool hasOnlyFactors235(int n) {
    // Zero has to be turned away before the loop, because 0%2 is 0 and the division would never
    // end.
    if (n < 1)
        return false;
    // Divides each factor out completely: 12 goes to 6, 3 and then 1 and is accepted, while 14
    // stops at 7 and is refused.
    for (int factor : {2, 3, 5})
        while (n%factor == 0)
            n /= factor;
    return (n == 1);
}

/** The entries of a device array of float4 or double4 (told apart by the element size), widened to double. */
std::vector<mm_double4> downloadVec4(ArrayInterface& array) {
    std::vector<mm_double4> values(array.getSize());
    if (array.getElementSize() == (int) sizeof(mm_double4))
        array.download(values.data(), true);
    else {
        std::vector<mm_float4> floats(array.getSize());
        // The copy must have finished before the loop below reads the staging vector.
        array.download(floats.data(), true);
        for (size_t i = 0; i < floats.size(); i++)
            values[i] = mm_double4(floats[i].x, floats[i].y, floats[i].z, floats[i].w);
    }
    return values;
}

/** Writes `count` double4 values into a float4 or double4 array from element `offset` on (blocking). */
void uploadVec4(ArrayInterface& array, const std::vector<mm_double4>& values, int offset) {
    if (array.getElementSize() == (int) sizeof(mm_double4))
        array.uploadSubArray(values.data(), offset, (int) values.size(), true);
    else {
        std::vector<mm_float4> floats(values.size());
        for (size_t i = 0; i < values.size(); i++)
            floats[i] = mm_float4((float) values[i].x, (float) values[i].y, (float) values[i].z, (float) values[i].w);
        // The upload blocks because the staging vector is destroyed when the function returns.
        array.uploadSubArray(floats.data(), offset, (int) floats.size(), true);
    }
}

} // namespace

// Touches no device resource; arrays and kernels stay empty until initialize() runs.
CommonIntegrateRPMDStepKernel::CommonIntegrateRPMDStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateRPMDStepKernel(name, platform), cc(cc), hasInitializedKernels(false), numCopies(0), numParticles(0),
        workgroupSize(0), groupsNotContracted(0) {
}

CommonIntegrateRPMDStepKernel::~CommonIntegrateRPMDStepKernel() {
    // The kernels are released in the body, while the guard is held; left to the member
    // destructors, this would happen after the guard is gone.
    ContextGuard guard(cc);
    forceContractionKernels.clear();
    positionContractionKernels.clear();
    translateKernel.reset();
    copyFromContextKernel.reset();
    copyToContextKernel.reset();
    velocitiesKernel.reset();
    stepKernel.reset();
    pileKernel.reset();
}

void CommonIntegrateRPMDStepKernel::initialize(const System& system, const RPMDIntegrator& integrator) {
    cc.initializeContexts();
    ContextGuard guard(cc);
    numCopies = integrator.getNumCopies();
    numParticles = system.getNumParticles();
    // One work group handles all beads of one particle, so that the transforms can run over the
    // beads in local memory.
    workgroupSize = numCopies;
    if (!hasOnlyFactors235(numCopies))
        throw RaduVOException("RPMDIntegrator: the number of copies must be a multiple of powers of 2, 3, and 5.");
    const bool mixedIsDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    const int elementSize = (mixedIsDouble ? (int) sizeof(mm_double4) : (int) sizeof(mm_float4));
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Three 64-bit values per padded atom and copy. The cast comes first so that the whole product
    // is computed in size_t and not in int.
    forces.initialize<long long>(cc, (size_t) numCopies*paddedNumAtoms*3, "rpmdForces");
    positions.initialize(cc, (size_t) numCopies*paddedNumAtoms, elementSize, "rpmdPositions");
    velocities.initialize(cc, (size_t) numCopies*paddedNumAtoms, elementSize, "rpmdVelocities");
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    // Until setPositions() and setVelocities() are called, each bead sits at the origin at rest
    // with an inverse mass of 1 in w. Those setters write only the first numParticles entries of a
    // copy, so they leave the padding as it is set here.
    std::vector<mm_double4> zeros(positions.getSize(), mm_double4(0, 0, 0, 0));
    std::vector<mm_double4> unitMass(velocities.getSize(), mm_double4(0, 0, 0, 1));
    uploadVec4(positions, zeros, 0);
    uploadVec4(velocities, unitMass, 0);

    // The contraction plan. Groups contracted to all beads count as not contracted.
    groupsNotContracted = -1;
    // Bits start out all set in groupsNotContracted and are cleared group by group. With 8 copies
    // and groups 1 and 2 contracted to 4 and group 3 to 1, groupsByCopies holds 4 -> 6 and 1 -> 8,
    // and bits 1 to 3 are cleared.
    int maxContractedCopies = 0;
    for (const auto& contraction : integrator.getContractions()) {
        const int group = contraction.first;
        const int copies = contraction.second;
        if (group < 0 || group > 31)
            throw RaduVOException("RPMDIntegrator: Force group must be between 0 and 31");
        if (copies < 0 || copies > numCopies)
            throw RaduVOException("RPMDIntegrator: Number of copies for contraction cannot be greater than the total number of copies being simulated");
        // A count of 0 passes the range test above and is refused here, since hasOnlyFactors235()
        // rejects values below 1.
        if (!hasOnlyFactors235(copies))
            throw RaduVOException("RPMDIntegrator: Number of copies for contraction must be a multiple of powers of 2, 3, and 5.");
        if (copies != numCopies) {
            // Groups with the same bead count share one mask and so one contraction and one set of
            // force evaluations. The unsigned 1u keeps the shift defined for group 31.
            groupsByCopies[copies] |= (int) (1u<<group);
            if (copies > maxContractedCopies)
                maxContractedCopies = copies;
            groupsNotContracted &= ~(int) (1u<<group);
        }
    }
    // Groups that the integrator leaves out are also removed from the evaluation on the full set
    // of beads.
    groupsNotContracted &= integrator.getIntegrationForceGroups();
    // The contracted arrays are sized for the largest count and shared by every smaller one, so
    // computeForces() has to finish one count before it starts the next. Without contractions they
    // are never allocated.
    if (maxContractedCopies > 0) {
        contractedForces.initialize<long long>(cc, (size_t) maxContractedCopies*paddedNumAtoms*3, "rpmdContractedForces");
        contractedPositions.initialize(cc, (size_t) maxContractedCopies*paddedNumAtoms, elementSize, "rpmdContractedPositions");
    }

    // The programs.
    // Constants of mixed arithmetic are written as double literals in "mixed"
    // precision too: a float constant or twiddle would make the normal-mode
    // transforms inexact inverses, and bead positions would drift by a float
    // rounding unit on every step. For the same reason the device code
    // divides transform results by the exact bead counts instead of scaling
    // by rounded factors such as 1/sqrt(numCopies).
    std::map<std::string, std::string> defines;
    // The same defines go into the contraction programs below, so their work groups also have
    // numCopies members even when a transform there is shorter.
    defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = cc.intToString(paddedNumAtoms);
    defines["NUM_COPIES"] = cc.intToString(numCopies);
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(workgroupSize);
    defines["HBAR"] = mixedToString(HBAR);
    std::map<std::string, std::string> replacements;
    // The transform length is fixed in the generated text, so another number of copies needs a
    // newly compiled program.
    replacements["FFT_Q_FORWARD"] = createFFT(numCopies, "q", true);
    replacements["FFT_Q_BACKWARD"] = createFFT(numCopies, "q", false);
    replacements["FFT_V_FORWARD"] = createFFT(numCopies, "v", true);
    replacements["FFT_V_BACKWARD"] = createFFT(numCopies, "v", false);
    ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonRpmdKernelSources::rpmd, replacements), defines);
    pileKernel = program->createKernel("applyPileThermostat");
    stepKernel = program->createKernel("integrateStep");
    velocitiesKernel = program->createKernel("advanceVelocities");
    copyToContextKernel = program->createKernel("copyDataToContext");
    copyFromContextKernel = program->createKernel("copyDataFromContext");
    translateKernel = program->createKernel("applyCellTranslations");
    for (const auto& entry : groupsByCopies) {
        const int copies = entry.first;
        // Contracting transforms positions forward over all beads and back over fewer; forces take
        // the opposite way. With 8 copies contracted to 4, q uses lengths 8 then 4, and f uses 4
        // then 8. Each distinct count therefore needs its own program.
        std::map<std::string, std::string> contraction;
        contraction["NUM_CONTRACTED_COPIES"] = cc.intToString(copies);
        contraction["FFT_Q_FORWARD"] = createFFT(numCopies, "q", true);
        contraction["FFT_Q_BACKWARD"] = createFFT(copies, "q", false);
        contraction["FFT_F_FORWARD"] = createFFT(copies, "f", true);
        contraction["FFT_F_BACKWARD"] = createFFT(numCopies, "f", false);
        ComputeProgram contractionProgram = cc.compileProgram(cc.replaceStrings(CommonRpmdKernelSources::rpmdContraction, contraction), defines);
        positionContractionKernels[copies] = contractionProgram->createKernel("contractPositions");
        forceContractionKernels[copies] = contractionProgram->createKernel("contractForces");
    }
}

// Must run only once, because each call appends arguments. The order of the calls fixes the
// indices used elsewhere; addEmptyArg() holds a place for a value or array that is set later by
// index.
void CommonIntegrateRPMDStepKernel::initializeKernels(ContextImpl& context) {
    (void) context;
    hasInitializedKernels = true;
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const bool mixed = cc.getUseMixedPrecision();
    pileKernel->addArrayArg(velocities);
    pileKernel->addArrayArg(integration.getRandom());
    // Indices 2 to 5 take the start of the random values, the step size, kT and the friction, all
    // set in execute().
    pileKernel->addEmptyArg();
    pileKernel->addEmptyArg();
    pileKernel->addEmptyArg();
    pileKernel->addEmptyArg();
    stepKernel->addArrayArg(positions);
    stepKernel->addArrayArg(velocities);
    stepKernel->addArrayArg(forces);
    // Indices 3 and 4 take the step size and kT.
    stepKernel->addEmptyArg();
    stepKernel->addEmptyArg();
    velocitiesKernel->addArrayArg(velocities);
    velocitiesKernel->addArrayArg(forces);
    velocitiesKernel->addEmptyArg();
    // In mixed precision the context keeps each position as posq plus
    // posqCorrection; the transfer kernels take the correction as a last
    // argument so that bead positions pass to and from the context unrounded.
    translateKernel->addArrayArg(positions);
    translateKernel->addArrayArg(cc.getPosq());
    translateKernel->addArrayArg(cc.getAtomIndexArray());
    translateKernel->addEmptyArg();
    if (mixed)
        translateKernel->addArrayArg(cc.getPosqCorrection());
    copyToContextKernel->addArrayArg(velocities);
    copyToContextKernel->addArrayArg(cc.getVelm());
    // Index 2 is the bead position array and index 5 the copy number. The array is left open
    // because computeForces() switches between the full and the contracted positions.
    copyToContextKernel->addEmptyArg();
    copyToContextKernel->addArrayArg(cc.getPosq());
    copyToContextKernel->addArrayArg(cc.getAtomIndexArray());
    copyToContextKernel->addEmptyArg();
    if (mixed)
        copyToContextKernel->addArrayArg(cc.getPosqCorrection());
    copyFromContextKernel->addArrayArg(cc.getLongForceBuffer());
    // Index 1 receives the forces, index 5 the positions and index 7 the copy number. Adding an
    // argument in front of any of these shifts the indices that computeForces() relies on.
    copyFromContextKernel->addEmptyArg();
    copyFromContextKernel->addArrayArg(cc.getVelm());
    copyFromContextKernel->addArrayArg(velocities);
    copyFromContextKernel->addArrayArg(cc.getPosq());
    copyFromContextKernel->addEmptyArg();
    copyFromContextKernel->addArrayArg(cc.getAtomIndexArray());
    copyFromContextKernel->addEmptyArg();
    if (mixed)
        copyFromContextKernel->addArrayArg(cc.getPosqCorrection());
    // Both maps are empty when nothing is contracted, so the unallocated contracted arrays are
    // never bound.
    for (auto& entry : positionContractionKernels) {
        entry.second->addArrayArg(positions);
        entry.second->addArrayArg(contractedPositions);
    }
    for (auto& entry : forceContractionKernels) {
        entry.second->addArrayArg(forces);
        entry.second->addArrayArg(contractedForces);
    }
}

void CommonIntegrateRPMDStepKernel::executeBeadKernel(ComputeKernel& kernel) {
    // With 8 copies of 100 particles this starts 800 work items in groups of 8, one group per
    // particle. The global size counts real particles, not padded ones.
    kernel->execute(numCopies*numParticles, workgroupSize);
}

std::string CommonIntegrateRPMDStepKernel::mixedToString(double value) const {
    if (!cc.getUseMixedPrecision())
        return cc.doubleToString(value);
    // Sixteen digits after the point give 17 significant digits, enough to restore a double
    // exactly. Without an f suffix the literal is a double: 0.25 becomes 2.5000000000000000e-01.
    std::stringstream text;
    text.precision(16);
    text << std::scientific << value;
    return text.str();
}

void CommonIntegrateRPMDStepKernel::setMixedArg(ComputeKernel& kernel, int index, double value) {
    // The type passed must match the width of the device's mixed type, which is double in both
    // double and mixed precision, hence the cast in the single precision branch only.
    if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision())
        kernel->setPrimitiveArg(index, value);
    else
        kernel->setPrimitiveArg(index, (float) value);
}

void CommonIntegrateRPMDStepKernel::execute(ContextImpl& context, const RPMDIntegrator& integrator, bool forcesAreValid) {
    ContextGuard guard(cc);
    if (!hasInitializedKernels)
        initializeKernels(context);
    // The step kernel reads the forces of the current bead positions, so stale ones have to be
    // replaced before anything moves.
    if (!forcesAreValid)
        computeForces(context);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const double dt = integrator.getStepSize();
    const double kT = integrator.getTemperature()*BOLTZ;
    const double friction = integrator.getFriction();
    const int numValues = numCopies*numParticles;

    // Random values are reserved on every step, with or without thermostat.
    pileKernel->setPrimitiveArg(2, (unsigned int) integration.prepareRandomNumbers(numValues));
    setMixedArg(pileKernel, 3, dt);
    setMixedArg(pileKernel, 4, kT);
    setMixedArg(pileKernel, 5, friction);
    setMixedArg(stepKernel, 3, dt);
    setMixedArg(stepKernel, 4, kT);
    setMixedArg(velocitiesKernel, 2, dt);
    if (integrator.getApplyThermostat())
        executeBeadKernel(pileKernel);
    // The order matters: this kernel uses the old forces, computeForces() then refills the array
    // for the moved beads, and the velocity kernel finishes with the new ones.
    executeBeadKernel(stepKernel);
    computeForces(context);
    executeBeadKernel(velocitiesKernel);
    if (integrator.getApplyThermostat()) {
        // The second thermostat pass needs its own random values; reusing the first set would
        // correlate the two passes. The step size, kT and friction set above are still bound.
        pileKernel->setPrimitiveArg(2, (unsigned int) integration.prepareRandomNumbers(numValues));
        executeBeadKernel(pileKernel);
    }
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);

    // The context holds the last bead; a reordering may wrap its molecules
    // into the box, and every other bead of those particles follows.
    cc.reorderAtoms();
    if (cc.getAtomsWereReordered() && cc.getNonbondedUtilities().getUsePeriodic()) {
        // The last bead is the reference because computeForces() always leaves it in the context.
        // The kernel runs once per atom, not once per bead.
        translateKernel->setPrimitiveArg(3, numCopies-1);
        translateKernel->execute(cc.getNumAtoms());
    }
}

// Fills the forces array for all beads by loading them into the context one after another. The
// arguments must already be bound, which execute() ensures before calling it.
void CommonIntegrateRPMDStepKernel::computeForces(ContextImpl& context) {
    const int numAtoms = cc.getNumAtoms();
    // The arrays are bound anew on each call, since a previous call with contractions leaves the
    // contracted ones attached to copyFromContextKernel.
    copyToContextKernel->setArrayArg(2, positions);
    copyFromContextKernel->setArrayArg(1, forces);
    copyFromContextKernel->setArrayArg(5, positions);
    for (int i = 0; i < numCopies; i++) {
        copyToContextKernel->setPrimitiveArg(5, i);
        copyToContextKernel->execute(numAtoms);
        // Virtual sites depend on the particles just loaded, so they are recomputed for each bead
        // before its forces.
        context.computeVirtualSites();
        Vec3 initialBox[3], finalBox[3];
        context.getPeriodicBoxVectors(initialBox[0], initialBox[1], initialBox[2]);
        // This call may let a force alter the context's state, including the box. All beads share
        // one box, so a change made while a single bead is loaded is refused. The negated equality
        // also catches a NaN component.
        context.updateContextState();
        context.getPeriodicBoxVectors(finalBox[0], finalBox[1], finalBox[2]);
        for (int vec = 0; vec < 3; vec++)
            for (int axis = 0; axis < 3; axis++)
                if (!(initialBox[vec][axis] == finalBox[vec][axis]))
                    throw RaduVOException("Standard barostats cannot be used with RPMDIntegrator.  Use RPMDMonteCarloBarostat instead.");
        // Requests forces but no energy, and only for the groups that need every bead.
        context.calcForcesAndEnergy(true, false, groupsNotContracted);
        copyFromContextKernel->setPrimitiveArg(7, i);
        copyFromContextKernel->execute(numAtoms);
    }
    if (!groupsByCopies.empty()) {
        copyToContextKernel->setArrayArg(2, contractedPositions);
        copyFromContextKernel->setArrayArg(1, contractedForces);
        copyFromContextKernel->setArrayArg(5, contractedPositions);
        for (const auto& entry : groupsByCopies) {
            const int copies = entry.first;
            const int groups = entry.second;
            // Fills contractedPositions from all beads, so it must run before the loop that loads
            // the contracted copies.
            executeBeadKernel(positionContractionKernels[copies]);
            for (int i = 0; i < copies; i++) {
                copyToContextKernel->setPrimitiveArg(5, i);
                copyToContextKernel->execute(numAtoms);
                context.computeVirtualSites();
                // updateContextState() is not repeated here, so state updates happen once per real
                // bead however many contractions there are.
                context.calcForcesAndEnergy(true, false, groups);
                copyFromContextKernel->setPrimitiveArg(7, i);
                copyFromContextKernel->execute(numAtoms);
            }
            // Runs after the loop over all beads, which stores the forces of the uncontracted
            // groups in the same forces array.
            executeBeadKernel(forceContractionKernels[copies]);
        }
        // The context now holds a contracted copy, which is no real bead. Reloading the last bead
        // restores the state that execute() needs for its translation step.
        copyToContextKernel->setArrayArg(2, positions);
        copyToContextKernel->setPrimitiveArg(5, numCopies-1);
        copyToContextKernel->execute(numAtoms);
    }
}

void CommonIntegrateRPMDStepKernel::setPositions(int copy, const std::vector<Vec3>& pos) {
    if (!positions.isInitialized())
        throw RaduVOException("RPMDIntegrator: Cannot set positions before the integrator is added to a Context");
    // An exact match is required because pos is indexed by particle number below.
    if ((int) pos.size() != numParticles)
        throw RaduVOException("RPMDIntegrator: wrong number of values passed to setPositions()");
    if (copy < 0 || copy >= numCopies)
        throw RaduVOException("RPMDIntegrator: copy index out of range");
    ContextGuard guard(cc);

    // The context stores each atom shifted by whole box vectors (its cell
    // offsets); the beads are kept in that frame so that they can be copied
    // in unchanged. The shift uses the full vectors, as triclinic boxes need.
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    const std::vector<int>& order = cc.getAtomIndex();
    const std::vector<mm_int4>& offsets = cc.getPosCellOffsets();
    std::vector<mm_double4> posq = downloadVec4(cc.getPosq());
    std::vector<mm_double4> values(numParticles);
    // Slots follow the context's current order, whereas bead arrays follow the particle order, so
    // the result goes to values[atom]. If slot 0 holds particle 5, its offset and w belong to
    // entry 5.
    for (int slot = 0; slot < numParticles; slot++) {
        const int atom = order[slot];
        const mm_int4& offset = offsets[slot];
        // With a box vector of length 2 along x and an offset of -1, a position of 2.5 is stored
        // as 0.5.
        const Vec3 shifted = pos[atom]+a*offset.x+b*offset.y+c*offset.z;
        values[atom] = mm_double4(shifted[0], shifted[1], shifted[2], posq[slot].w);
    }
    // Copy 2 with 128 padded atoms starts at element 256. Stepping by numParticles instead would
    // run into the padding of the previous copy.
    uploadVec4(positions, values, copy*cc.getPaddedNumAtoms());
}

void CommonIntegrateRPMDStepKernel::setVelocities(int copy, const std::vector<Vec3>& vel) {
    if (!velocities.isInitialized())
        throw RaduVOException("RPMDIntegrator: Cannot set velocities before the integrator is added to a Context");
    if ((int) vel.size() != numParticles)
        throw RaduVOException("RPMDIntegrator: wrong number of values passed to setVelocities()");
    if (copy < 0 || copy >= numCopies)
        throw RaduVOException("RPMDIntegrator: copy index out of range");
    ContextGuard guard(cc);

    // Each particle keeps its own inverse mass, found in the slot that holds it.
    const std::vector<int>& order = cc.getAtomIndex();
    std::vector<mm_double4> velm = downloadVec4(cc.getVelm());
    std::vector<mm_double4> values(numParticles);
    // Velocities need no cell offset, because shifting a particle by whole box vectors does not
    // change them.
    for (int slot = 0; slot < numParticles; slot++) {
        const int atom = order[slot];
        values[atom] = mm_double4(vel[atom][0], vel[atom][1], vel[atom][2], velm[slot].w);
    }
    uploadVec4(velocities, values, copy*cc.getPaddedNumAtoms());
}

void CommonIntegrateRPMDStepKernel::copyToContext(int copy, ContextImpl& context) {
    if (copy < 0 || copy >= numCopies)
        throw RaduVOException("RPMDIntegrator: copy index out of range");
    ContextGuard guard(cc);
    if (!hasInitializedKernels)
        initializeKernels(context);
    // Index 2 has no array until someone binds it, and this method may be called before the first
    // step, so it sets the array itself.
    copyToContextKernel->setArrayArg(2, positions);
    copyToContextKernel->setPrimitiveArg(5, copy);
    copyToContextKernel->execute(cc.getNumAtoms());
}

double CommonIntegrateRPMDStepKernel::computeKineticEnergy(ContextImpl& context, const RPMDIntegrator& integrator) {
    (void) context;
    (void) integrator;
    // Works on the velocities that the context currently holds; the bead arrays are not read here.
    return cc.getIntegrationUtilities().computeKineticEnergy(0.0);
}

// Writes device source for a transform of one length over the beads of a work group, with the
// result back in the variable's own arrays. Nothing is scaled, so forward followed by backward
// multiplies by the size. The surrounding kernel must declare temp, w, blockStart and
// indexInBlock. A size of 1 produces no passes.
std::string CommonIntegrateRPMDStepKernel::createFFT(int size, const std::string& variable, bool forward) {
    const std::string sign = (forward ? "1.0f" : "-1.0f");
    // Both directions read the same twiddle table; the backward one uses its conjugates and flips
    // the sign of the imaginary terms.
    const std::string multReal = (forward ? "multiplyComplexRealPart" : "multiplyComplexRealPartConj");
    const std::string multImag = (forward ? "multiplyComplexImagPart" : "multiplyComplexImagPartConj");
    // These factors are not exact in float and therefore go through mixedToString(). The 0.5f,
    // 0.25f and 1.0f used below are exact and lose nothing as float literals.
    const std::string k3 = mixedToString(0.8660254037844386);
    const std::string k5a = mixedToString(0.9510565162951535);
    const std::string k5b = mixedToString(0.5590169943749475);
    const std::string k5c = mixedToString(0.6180339887498949);
    std::stringstream source;
    source << "{\n";
    source << "LOCAL_ARG mixed3* real0 = " << variable << "real;\n";
    source << "LOCAL_ARG mixed3* imag0 = " << variable << "imag;\n";
    // temp supplies the second buffer pair, with the imaginary parts LOCAL_SIZE entries after the
    // real ones.
    source << "LOCAL_ARG mixed3* real1 = &temp[blockStart];\n";
    source << "LOCAL_ARG mixed3* imag1 = &temp[blockStart+LOCAL_SIZE];\n";

    // Stockham passes: each reads buffer a and writes buffer b = 1-a, so no
    // reordering pass is needed; an odd number of passes ends with one copy.
    int m = size;
    int L = 1;
    int pass = 0;
    // At the top of each round m*L equals size. Radix 4 is tried before 2 to save a pass: 12
    // splits into 4 and 3, 8 into 4 and 2.
    while (m >= 2) {
        int radix;
        if (m%5 == 0)
            radix = 5;
        else if (m%4 == 0)
            radix = 4;
        else if (m%3 == 0)
            radix = 3;
        else if (m%2 == 0)
            radix = 2;
        else
            throw RaduVOException("Illegal size for FFT: "+cc.intToString(size));
        const int before = m;
        m /= radix;
        // Each of the first stride work items computes one butterfly and the others skip the pass.
        // For size 12 the first pass has stride 3 and reads i, i+3, i+6 and i+9; the second has
        // stride 4 and reads i, i+4 and i+8.
        const int stride = m*L;
        const int in = pass%2;
        const int out = 1-in;
        source << "{\n";
        source << "// Pass " << (pass+1) << " (radix " << radix << ")\n";
        source << "if (indexInBlock < " << stride << ") {\n";
        source << "int i = indexInBlock;\n";
        source << "int j = i/" << L << ";\n";
        for (int k = 0; k < radix; k++) {
            const std::string index = (k == 0 ? "[i]" : "[i+"+std::to_string(k*stride)+"]");
            source << "mixed3 c" << k << "r = real" << in << index << ";\n";
            source << "mixed3 c" << k << "i = imag" << in << index << ";\n";
        }
        // Real and imaginary parts of each output, in output order.
        std::vector<std::pair<std::string, std::string>> outputs;
        if (radix == 2) {
            outputs.emplace_back("c0r+c1r", "c0i+c1i");
            outputs.emplace_back("c0r-c1r", "c0i-c1i");
        }
        else if (radix == 3) {
            source << "mixed3 d0r = c1r+c2r;\n";
            source << "mixed3 d0i = c1i+c2i;\n";
            source << "mixed3 d1r = c0r-0.5f*d0r;\n";
            source << "mixed3 d1i = c0i-0.5f*d0i;\n";
            source << "mixed3 d2r = " << sign << "*" << k3 << "*(c1i-c2i);\n";
            source << "mixed3 d2i = " << sign << "*" << k3 << "*(c2r-c1r);\n";
            outputs.emplace_back("c0r+d0r", "c0i+d0i");
            outputs.emplace_back("d1r+d2r", "d1i+d2i");
            outputs.emplace_back("d1r-d2r", "d1i-d2i");
        }
        else if (radix == 4) {
            // Multiplying by plus or minus i only swaps parts and changes signs, so this radix
            // needs no irrational factor.
            source << "mixed3 d0r = c0r+c2r;\n";
            source << "mixed3 d0i = c0i+c2i;\n";
            source << "mixed3 d1r = c0r-c2r;\n";
            source << "mixed3 d1i = c0i-c2i;\n";
            source << "mixed3 d2r = c1r+c3r;\n";
            source << "mixed3 d2i = c1i+c3i;\n";
            source << "mixed3 d3r = " << sign << "*(c1i-c3i);\n";
            source << "mixed3 d3i = " << sign << "*(c3r-c1r);\n";
            outputs.emplace_back("d0r+d2r", "d0i+d2i");
            outputs.emplace_back("d1r+d3r", "d1i+d3i");
            outputs.emplace_back("d0r-d2r", "d0i-d2i");
            outputs.emplace_back("d1r-d3r", "d1i-d3i");
        }
        else {
            // Inputs 1 and 4, and 2 and 3, meet conjugate roots of unity. Their sums feed the part
            // shared by outputs 1 and 4 or 2 and 3, their differences the part that changes sign
            // between the two.
            source << "mixed3 d0r = c1r+c4r;\n";
            source << "mixed3 d0i = c1i+c4i;\n";
            source << "mixed3 d1r = c2r+c3r;\n";
            source << "mixed3 d1i = c2i+c3i;\n";
            source << "mixed3 d2r = " << k5a << "*(c1r-c4r);\n";
            source << "mixed3 d2i = " << k5a << "*(c1i-c4i);\n";
            source << "mixed3 d3r = " << k5a << "*(c2r-c3r);\n";
            source << "mixed3 d3i = " << k5a << "*(c2i-c3i);\n";
            source << "mixed3 d4r = d0r+d1r;\n";
            source << "mixed3 d4i = d0i+d1i;\n";
            source << "mixed3 d5r = " << k5b << "*(d0r-d1r);\n";
            source << "mixed3 d5i = " << k5b << "*(d0i-d1i);\n";
            source << "mixed3 d6r = c0r-0.25f*d4r;\n";
            source << "mixed3 d6i = c0i-0.25f*d4i;\n";
            source << "mixed3 d7r = d6r+d5r;\n";
            source << "mixed3 d7i = d6i+d5i;\n";
            source << "mixed3 d8r = d6r-d5r;\n";
            source << "mixed3 d8i = d6i-d5i;\n";
            source << "mixed3 d9r = " << sign << "*(d2i+" << k5c << "*d3i);\n";
            source << "mixed3 d9i = " << sign << "*(-d2r-" << k5c << "*d3r);\n";
            source << "mixed3 d10r = " << sign << "*(" << k5c << "*d2i-d3i);\n";
            source << "mixed3 d10i = " << sign << "*(d3r-" << k5c << "*d2r);\n";
            outputs.emplace_back("c0r+d4r", "c0i+d4i");
            outputs.emplace_back("d7r+d9r", "d7i+d9i");
            outputs.emplace_back("d8r+d10r", "d8i+d10i");
            outputs.emplace_back("d8r-d10r", "d8i-d10i");
            outputs.emplace_back("d7r-d9r", "d7i-d9i");
        }
        // Writes each output in its final order. In the first pass for size 12, L is 1, so i = 2
        // gives j = 2 and fills elements 8 to 11; no two work items write the same element.
        for (int k = 0; k < radix; k++) {
            std::string index;
            if (radix == 2)
                index = (k == 0 ? "[i+j*"+std::to_string(L)+"]" : "[i+(j+1)*"+std::to_string(L)+"]");
            else if (k == 0)
                index = "[i+"+std::to_string(radix-1)+"*j*"+std::to_string(L)+"]";
            else
                index = "[i+("+std::to_string(radix-1)+"*j+"+std::to_string(k)+")*"+std::to_string(L)+"]";
            const std::string& re = outputs[k].first;
            const std::string& im = outputs[k].second;
            if (k == 0) {
                source << "real" << out << index << " = " << re << ";\n";
                source << "imag" << out << index << " = " << im << ";\n";
            }
            else {
                // The division is exact because size/before equals L. For size 12 in the first
                // pass, j = 2 and k = 3 give 2*36/12, entry 6. Output 0 would use a factor of one
                // and is written without a multiplication.
                const std::string twiddle = "w[j*"+std::to_string(k*size)+"/"+std::to_string(before)+"]";
                source << "real" << out << index << " = " << multReal << "(" << twiddle << ", " << re << ", " << im << ");\n";
                source << "imag" << out << index << " = " << multImag << "(" << twiddle << ", " << re << ", " << im << ");\n";
            }
        }
        source << "}\n";
        // The barrier stands outside the if, so idle work items reach it too. The next pass reads
        // elements written by other members of the group and must not start earlier.
        source << "SYNC_THREADS;\n";
        source << "}\n";
        L *= radix;
        pass++;
    }
    // Pass 1 ends in the temp buffers, pass 2 in the variable's own, and so on. A size of 5 takes
    // one pass and needs this copy; 12 takes two and does not.
    if (pass%2 == 1) {
        source << "real0[indexInBlock] = real1[indexInBlock];\n";
        source << "imag0[indexInBlock] = imag1[indexInBlock];\n";
        source << "SYNC_WARPS;\n";
    }
    source << "}\n";
    return source.str();
}

} // namespace RaduVO
