/*
 * Runs the Nose-Hoover integration step on the compute device and keeps the state of the
 * thermostat chains. In each step the particles are kicked and half drifted, then for each chain
 * the kinetic energy is measured, the chain propagated and the velocities scaled, and a second
 * half drift, constraints and a hard wall for pairs follow. Energies and scale factors pass
 * between these stages in device buffers, so the stages must run in that order. Chain states are
 * held by key, 2*id for atoms and pair centres and 2*id+1 for relative motion of pairs, and
 * checkpoints and the state accessors use the same keys.
 */
#include "CommonIntegrateNoseHooverStepKernel.h"
#include "CommonKernelSources.h"
#include "ComputeForceInfo.h"
#include "ContextGuard.h"
#include "IntegrationUtilities.h"
#include "raduvo/NoseHooverChain.h"
#include "raduvo/NoseHooverIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace RaduVO {

namespace {

/**
 * Keeps atom reordering from exchanging particles that the thermostats treat
 * differently: each particle's role is its chain and whether it is a
 * thermostated atom or the first or second particle of a pair (or none);
 * pairs are groups, identical within one chain. The atom and pair lists on
 * the device index particles by position, so an exchange is harmless only
 * between particles of one role.
 */
class NoseHooverForceInfo : public ComputeForceInfo {
public:
    // Roles start at 0 for particles in no chain, and chain c takes the three numbers from 1+3*c
    // to 3+3*c. Chain 0 uses 1, 2 and 3 and chain 1 uses 4, 5 and 6, so roles of different chains
    // do not collide.
    NoseHooverForceInfo(const System& system, const NoseHooverIntegrator& integrator) :
            role(system.getNumParticles(), 0) {
        for (int c = 0; c < integrator.getNumThermostats(); c++) {
            const NoseHooverChain& chain = integrator.getThermostat(c);
            for (int atom : chain.getThermostatedAtoms())
                role[atom] = 1+3*c;
            for (const auto& pair : chain.getThermostatedPairs()) {
                role[pair.first] = 2+3*c;
                role[pair.second] = 3+3*c;
                pairs.push_back(pair);
                pairChain.push_back(c);
            }
        }
    }
    // Two particles without a thermostat both have role 0 and count as identical here; other
    // properties such as mass are not compared.
    bool areParticlesIdentical(int particle1, int particle2) override {
        return role[particle1] == role[particle2];
    }
    // Each thermostated pair is one group, numbered across the chains in the order in which the
    // constructor met them.
    int getNumParticleGroups() override {
        return (int) pairs.size();
    }
    // The first particle is listed before the second, matching the separate roles they have.
    void getParticlesInGroup(int index, std::vector<int>& particles) override {
        particles = {pairs[index].first, pairs[index].second};
    }
    // Pairs of different chains are kept apart because their chains may use different temperatures
    // and are propagated separately.
    bool areGroupsIdentical(int group1, int group2) override {
        return pairChain[group1] == pairChain[group2];
    }
private:
    // Indexed by particle, one entry for each particle of the system.
    std::vector<int> role;
    std::vector<std::pair<int, int>> pairs;
    // Parallel to pairs: the thermostat index of each pair.
    std::vector<int> pairChain;
};

/** The Yoshida-Suzuki loop headers; each set of weights sums to 1. */
const std::map<int, std::string>& yoshidaSuzukiLoops() {
    // The key is the number of weights. Each text opens the loop and declares the weight ys, and
    // leaves the loop's brace open; initialize defines END_YS_LOOP as the closing brace.
    static const std::map<int, std::string> loops = {
        {1, "const real arr[1] = {1.0};for(int i=0;i<1;++i) {const real ys = arr[i];"},
        {3, "const real arr[3] = {0.828981543588751, -0.657963087177502, 0.828981543588751};for(int i=0;i<3;++i) {const real ys = arr[i];"},
        {5, "const real arr[5] = {0.2967324292201065, 0.2967324292201065, -0.186929716880426, 0.2967324292201065, 0.2967324292201065};for(int i=0;i<5;++i) {const real ys = arr[i];"},
        {7, "const real arr[7] = {0.784513610477560, 0.235573213359357, -1.17767998417887, 1.31518632068391,-1.17767998417887, 0.235573213359357, 0.784513610477560};for(int i=0;i<7;++i) {const real ys = arr[i];"}
    };
    return loops;
}

// The first message is for a section that ends too early, the second for values that cannot occur
// in a well-formed section, and the third for a well-formed section whose keys or lengths differ
// from those of this integrator.
const char* const sectionIncomplete = "Checkpoint is damaged: the Nose-Hoover chain section is incomplete";
const char* const sectionInvalid = "Checkpoint is damaged: the Nose-Hoover chain section is invalid";
const char* const sectionMismatch = "Checkpoint does not match this Context: its Nose-Hoover chain states do not belong to the integrator's thermostats";

/** Sets a `mixed` primitive argument: double when useDouble, else float. */
void setMixedArg(ComputeKernel& kernel, int index, double value, bool useDouble) {
    // The argument must be passed in the type the kernel was compiled for, so the choice has to
    // follow the precision mode, not the C++ type of the value.
    if (useDouble)
        kernel->setPrimitiveArg(index, value);
    else
        kernel->setPrimitiveArg(index, (float) value);
}

// Returns false on a short read, so the caller must not use the value until it has checked the
// result.
bool readInt32(std::istream& stream, int& value) {
    stream.read((char*) &value, sizeof(int));
    return stream && stream.gcount() == (std::streamsize) sizeof(int);
}

} // namespace

// The -1 counts differ from any real list length, so the first execute builds the kick list even
// when there are no thermostated atoms and no pairs.
CommonIntegrateNoseHooverStepKernel::CommonIntegrateNoseHooverStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateNoseHooverStepKernel(name, platform), cc(cc), prevMaxPairDistance(-1.0f), hasInitializedKernels(false),
        hasInitializedPropagateKernel(false), hasInitializedKineticEnergyKernel(false),
        hasInitializedHeatBathEnergyKernel(false), hasInitializedScaleVelocitiesKernel(false), uploadedNumAtoms(-1),
        uploadedNumPairs(-1), numKickedAtoms(0), hardWallBound(false) {
}

// The kernels are released before the chain states that they may still have bound as arguments.
CommonIntegrateNoseHooverStepKernel::~CommonIntegrateNoseHooverStepKernel() {
    propagateKernels.clear();
    pairlists.clear();
    atomlists.clear();
    scalePairsVelocitiesKernel.reset();
    scaleAtomsVelocitiesKernel.reset();
    computePairsKineticEnergyKernel.reset();
    computeAtomsKineticEnergyKernel.reset();
    computeHeatBathEnergyKernel.reset();
    reduceEnergyKernel.reset();
    kernelHardWall.reset();
    kernel4.reset();
    kernel3.reset();
    kernel2.reset();
    kernel1.reset();
    chainState.clear();
}

// A chain element is a (position, velocity) pair of mixed values: 2*8 = 16 bytes when these are
// doubles, 2*4 = 8 bytes otherwise. Allocation, checkpoints and the state accessors all rely on
// this layout.
int CommonIntegrateNoseHooverStepKernel::chainElementSize() const {
    return (cc.getUseDoublePrecision() || cc.getUseMixedPrecision()) ? 16 : 8;
}

void CommonIntegrateNoseHooverStepKernel::initialize(const System& system, const NoseHooverIntegrator& integrator) {
    // The description must be registered before the molecules are identified.
    cc.addForce(new NoseHooverForceInfo(system, integrator));
    cc.initializeContexts();
    ContextGuard guard(cc);
    const bool useDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    std::map<std::string, std::string> defines;
    defines["BOLTZ"] = cc.doubleToString(BOLTZ);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::noseHooverIntegrator, defines);
    kernel1 = program->createKernel("integrateNoseHooverMiddlePart1");
    kernel2 = program->createKernel("integrateNoseHooverMiddlePart2");
    kernel3 = program->createKernel("integrateNoseHooverMiddlePart3");
    kernel4 = program->createKernel("integrateNoseHooverMiddlePart4");
    // The unconstrained displacement of the step is kept here, four mixed values per padded atom,
    // so that kernel4 can tell what the constraints changed.
    oldDelta.initialize(cc, cc.getPaddedNumAtoms(), useDouble ? 32 : 16, "oldDelta");
    kernelHardWall = program->createKernel("integrateNoseHooverHardWall");
    prevMaxPairDistance = -1.0f;
    maxPairDistanceBuffer.initialize(cc, 1, 4, "maxPairDistanceBuffer");
    // The same formula is evaluated again when the energy is reduced, and the two must agree
    // because this value is compiled into the program. A device limit of 256 gives 256 and a limit
    // of 1024 gives 512.
    const int workGroupSize = std::min(512, cc.getMaxThreadBlockSize());
    defines["WORK_GROUP_SIZE"] = cc.intToString(workGroupSize);
    // The loop text is compiled into the source, so each supported number of weights needs its own
    // program; propagateChain picks one by the same key.
    for (const auto& loop : yoshidaSuzukiLoops()) {
        defines["BEGIN_YS_LOOP"] = loop.second;
        defines["END_YS_LOOP"] = "}";
        ComputeProgram chainProgram = cc.compileProgram(CommonKernelSources::noseHooverChain, defines);
        ComputeKernel kernel = chainProgram->createKernel("propagateNoseHooverChain");
        // Every argument is set at each call (a chain of its own shape each time).
        for (int i = 0; i < 12; i++)
            kernel->addEmptyArg();
        propagateKernels[loop.first] = kernel;
    }
    // The defines still hold the loop with 7 weights from the last pass, as the map is ordered by
    // key. This does not matter here, because the propagation kernel is not taken from this
    // program.
    ComputeProgram chainProgram = cc.compileProgram(CommonKernelSources::noseHooverChain, defines);
    reduceEnergyKernel = chainProgram->createKernel("reduceEnergyPair");
    computeHeatBathEnergyKernel = chainProgram->createKernel("computeHeatBathEnergy");
    computeAtomsKineticEnergyKernel = chainProgram->createKernel("computeAtomsKineticEnergy");
    computePairsKineticEnergyKernel = chainProgram->createKernel("computePairsKineticEnergy");
    scaleAtomsVelocitiesKernel = chainProgram->createKernel("scaleAtomsVelocities");
    scalePairsVelocitiesKernel = chainProgram->createKernel("scalePairsVelocities");
    // A private buffer with as many elements as the context's energy buffer but room for two mixed
    // values in each, so that two energies can be summed side by side.
    energyBuffer.initialize(cc, cc.getEnergyBuffer().getSize(), useDouble ? 16 : 8, "energyBuffer");
}

// Performs one full step. The guard taken here also covers propagateChain and scaleVelocities,
// which take none of their own.
void CommonIntegrateNoseHooverStepKernel::execute(ContextImpl& context, const NoseHooverIntegrator& integrator, bool& forcesAreValid) {
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const double dt = integrator.getStepSize();
    integration.setNextStepSize(dt);
    // Forces are needed for the kick, but the energy is not, hence true and false. After a
    // reordering the stored forces belong to the old atom order, so they are computed again even
    // if the caller holds them valid.
    if (!forcesAreValid || cc.getAtomsWereReordered())
        context.calcForcesAndEnergy(true, false, integrator.getIntegrationForceGroups());

    const std::vector<int>& atoms = integrator.getAllThermostatedIndividualParticles();
    const std::vector<std::tuple<int, int, double>>& pairs = integrator.getAllThermostatedPairs();
    const int numPairs = (int) pairs.size();
    // The value is narrowed to float before the comparison, because the buffer holds a float.
    // Comparing the double with the stored float could report a change at every step, for example
    // with 0.1.
    const float maxPairDistance = (float) integrator.getMaximumPairDistance();
    if (maxPairDistance != prevMaxPairDistance) {
        maxPairDistanceBuffer.upload(&maxPairDistance, true);
        prevMaxPairDistance = maxPairDistance;
    }

    // The kick list: the thermostated atoms, then every other particle with
    // mass that no pair holds, which is integrated without a thermostat.
    if ((int) atoms.size() != uploadedNumAtoms || numPairs != uploadedNumPairs) {
        // The lists are built on the first step and again when either count differs from the one
        // last uploaded.
        const System& system = cc.getSystem();
        std::vector<bool> listed(system.getNumParticles(), false);
        // Thermostated atoms keep the front of the list. With 5 particles, atoms {3}, one pair (0,
        // 1) and a massless particle 4, the list becomes {3, 2}: particles 0 and 1 are reached
        // through the pair list, and 4 is left out.
        std::vector<int> kicked(atoms);
        for (int atom : atoms)
            listed[atom] = true;
        for (const auto& pair : pairs)
            listed[std::get<0>(pair)] = listed[std::get<1>(pair)] = true;
        for (int i = 0; i < system.getNumParticles(); i++)
            if (!listed[i] && system.getParticleMass(i) != 0.0)
                kicked.push_back(i);
        numKickedAtoms = (int) kicked.size();
        if (numKickedAtoms > 0) {
            // The array is created only when there is something to put in it, since the list may
            // be empty on one step and filled on a later one.
            if (!atomListBuffer.isInitialized())
                atomListBuffer.initialize<int>(cc, numKickedAtoms, "atomListBuffer");
            else if ((int) atomListBuffer.getSize() != numKickedAtoms)
                atomListBuffer.resize(numKickedAtoms);
            atomListBuffer.upload(kicked);
        }
        // The temperature array is always created and resized together with the pair list, because
        // entry i of one belongs to entry i of the other.
        if (numPairs > 0) {
            if (!pairListBuffer.isInitialized()) {
                pairListBuffer.initialize<mm_int2>(cc, numPairs, "pairListBuffer");
                pairTemperatureBuffer.initialize<float>(cc, numPairs, "pairTemperatureBuffer");
            }
            else if ((int) pairListBuffer.getSize() != numPairs) {
                pairListBuffer.resize(numPairs);
                pairTemperatureBuffer.resize(numPairs);
            }
            std::vector<mm_int2> pairList;
            std::vector<float> pairTemperature;
            // The third tuple value is the temperature that the hard wall uses for this pair.
            for (const auto& pair : pairs) {
                pairList.push_back(mm_int2(std::get<0>(pair), std::get<1>(pair)));
                pairTemperature.push_back((float) std::get<2>(pair));
            }
            pairListBuffer.upload(pairList);
            pairTemperatureBuffer.upload(pairTemperature);
        }
        // The atom count stored here is that of the thermostated atoms, not of the longer kick
        // list, because the thermostated count is what the next step compares.
        uploadedNumAtoms = (int) atoms.size();
        uploadedNumPairs = numPairs;
    }

    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        // The order of these calls fixes the argument numbers that the per-step updates below use:
        // 0 and 1 for the list lengths, 6 and 7 for the lists.
        kernel1->addPrimitiveArg(numKickedAtoms);
        kernel1->addPrimitiveArg(numPairs);
        kernel1->addPrimitiveArg(paddedNumAtoms);
        kernel1->addArrayArg(cc.getVelm());
        kernel1->addArrayArg(cc.getLongForceBuffer());
        kernel1->addArrayArg(integration.getStepSize());
        // The energy buffer fills the two list slots for now; the real lists are set just before
        // the launch.
        kernel1->addArrayArg(cc.getEnergyBuffer());
        kernel1->addArrayArg(cc.getEnergyBuffer());
        // The two half drifts take the same arguments, so they are bound in one loop. Both work on
        // the same displacement and oldDelta arrays.
        for (ComputeKernel* kernel : {&kernel2, &kernel3}) {
            (*kernel)->addPrimitiveArg(numAtoms);
            (*kernel)->addArrayArg(cc.getVelm());
            (*kernel)->addArrayArg(integration.getPosDelta());
            (*kernel)->addArrayArg(oldDelta);
            (*kernel)->addArrayArg(integration.getStepSize());
        }
        kernel4->addPrimitiveArg(numAtoms);
        kernel4->addArrayArg(cc.getPosq());
        kernel4->addArrayArg(cc.getVelm());
        kernel4->addArrayArg(integration.getPosDelta());
        kernel4->addArrayArg(oldDelta);
        kernel4->addArrayArg(integration.getStepSize());
        if (cc.getUseMixedPrecision())
            kernel4->addArrayArg(cc.getPosqCorrection());
    }
    // The list lengths and arrays are set at every step, so a list that
    // changes length (or appears) is seen by the next launch.
    kernel1->setPrimitiveArg(0, numKickedAtoms);
    kernel1->setPrimitiveArg(1, numPairs);
    // An empty list may have no array at all, so the energy buffer fills the slot while the count
    // of 0 in argument 0 or 1 tells the kernel that there is nothing to read. The cast gives both
    // branches one reference type.
    kernel1->setArrayArg(6, numKickedAtoms > 0 ? (ArrayInterface&) atomListBuffer : cc.getEnergyBuffer());
    kernel1->setArrayArg(7, numPairs > 0 ? (ArrayInterface&) pairListBuffer : cc.getEnergyBuffer());
    if (numPairs > 0) {
        // Bound on the first step that has pairs, because the pair arrays do not exist before
        // that.
        if (!hardWallBound) {
            hardWallBound = true;
            kernelHardWall->addPrimitiveArg(numPairs);
            kernelHardWall->addArrayArg(maxPairDistanceBuffer);
            kernelHardWall->addArrayArg(integration.getStepSize());
            kernelHardWall->addArrayArg(cc.getPosq());
            kernelHardWall->addArrayArg(cc.getVelm());
            kernelHardWall->addArrayArg(pairListBuffer);
            kernelHardWall->addArrayArg(pairTemperatureBuffer);
            if (cc.getUseMixedPrecision())
                kernelHardWall->addArrayArg(cc.getPosqCorrection());
        }
        kernelHardWall->setPrimitiveArg(0, numPairs);
    }

    const double tol = integrator.getConstraintTolerance();
    // One launch serves both lists, so it must cover the longer one: 100 atoms and 30 pairs need
    // 100 items. The two counts passed as arguments bound each list.
    const int kickItems = std::max(numKickedAtoms, numPairs);
    if (kickItems > 0)
        kernel1->execute(kickItems);
    // The kick changes velocities without regard to the constraints, so they are corrected before
    // the first half drift uses them.
    integration.applyVelocityConstraints(tol);
    if (numAtoms > 0)
        kernel2->execute(numAtoms);
    // Each chain runs its three stages in full before the next begins, because the chains share
    // one kinetic energy buffer and one scale factor buffer. The host pairs passed along are
    // placeholders; the values stay on the device, which avoids a blocking download for every
    // chain.
    for (int i = 0; i < integrator.getNumThermostats(); i++) {
        const NoseHooverChain& chain = integrator.getThermostat(i);
        std::pair<double, double> energies = computeMaskedKineticEnergy(context, chain, false);
        std::pair<double, double> scale = propagateChain(context, chain, energies, dt);
        scaleVelocities(context, chain, scale);
    }
    if (numAtoms > 0)
        kernel3->execute(numAtoms);
    // The constraints act on the displacement of both half drifts together, before kernel4 applies
    // it to the positions and feeds the correction back into the velocities.
    integration.applyConstraints(tol);
    if (numAtoms > 0)
        kernel4->execute(numAtoms);
    // The hard wall acts on positions, so it runs after kernel4 has written the new ones and
    // before virtual sites are placed from them.
    if (numPairs > 0)
        kernelHardWall->execute(numPairs);
    integration.computeVirtualSites();
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    // Reordering comes last, when no kernel of this step still depends on the old order. The next
    // execute checks for it before it uses the forces.
    cc.reorderAtoms();
}

double CommonIntegrateNoseHooverStepKernel::computeKineticEnergy(ContextImpl& context, const NoseHooverIntegrator& integrator) {
    (void) context;
    (void) integrator;
    // No time shift is needed, as the stored velocities belong to the same time as the positions.
    return cc.getIntegrationUtilities().computeKineticEnergy(0.0);
}

// Sums the kinetic energy of one chain's particles into kineticEnergyBuffer, where propagateChain
// reads it. It also creates the chain's particle lists, so it must run before scaleVelocities for
// the same chain.
std::pair<double, double> CommonIntegrateNoseHooverStepKernel::computeMaskedKineticEnergy(ContextImpl& context, const NoseHooverChain& chain,
        bool downloadValue) {
    (void) context;
    ContextGuard guard(cc);
    const bool useDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    const int id = chain.getChainID();
    const int numAtoms = (int) chain.getThermostatedAtoms().size();
    const int numPairs = (int) chain.getThermostatedPairs().size();
    // The list is uploaded on first use and then kept under the chain's ID, so the chain IDs must
    // be distinct. A later change in the number of atoms is refused, since the cached list no
    // longer fits.
    if (numAtoms != 0) {
        auto entry = atomlists.find(id);
        if (entry == atomlists.end()) {
            std::unique_ptr<ComputeArray> list(new ComputeArray());
            list->initialize<int>(cc, numAtoms, "atomlist"+cc.intToString(id));
            list->upload(chain.getThermostatedAtoms());
            entry = atomlists.emplace(id, std::move(list)).first;
        }
        if ((int) entry->second->getSize() != numAtoms)
            throw RaduVOException("Number of atoms changed. Cannot be handled by the same Nose-Hoover thermostat.");
    }
    if (numPairs != 0) {
        // Pairs follow the same pattern as atoms, with a list of index pairs kept under the same
        // chain ID in a map of its own.
        auto entry = pairlists.find(id);
        if (entry == pairlists.end()) {
            std::vector<mm_int2> pairs;
            for (const auto& pair : chain.getThermostatedPairs())
                pairs.push_back(mm_int2(pair.first, pair.second));
            std::unique_ptr<ComputeArray> list(new ComputeArray());
            list->initialize<mm_int2>(cc, numPairs, "pairlist"+cc.intToString(id));
            list->upload(pairs);
            entry = pairlists.emplace(id, std::move(list)).first;
        }
        if ((int) entry->second->getSize() != numPairs)
            throw RaduVOException("Number of thermostated pairs changed. Cannot be handled by the same Nose-Hoover thermostat.");
    }
    if (!kineticEnergyBuffer.isInitialized() || kineticEnergyBuffer.getSize() == 0) {
        if (!kineticEnergyBuffer.isInitialized())
            kineticEnergyBuffer.initialize(cc, 1, useDouble ? 16 : 8, "kineticEnergyBuffer");
        else
            kineticEnergyBuffer.resize(1);
        // The host element is a pair of doubles in every precision mode, while the device element
        // may be a pair of floats.
        std::vector<mm_double2> zero(1);
        kineticEnergyBuffer.upload(zero, true);
    }
    if (!hasInitializedKineticEnergyKernel) {
        hasInitializedKineticEnergyKernel = true;
        // Slots 1 and 3, the count and the list, stay empty here because they differ from chain to
        // chain and are set before each launch.
        for (ComputeKernel* kernel : {&computeAtomsKineticEnergyKernel, &computePairsKineticEnergyKernel}) {
            (*kernel)->addArrayArg(energyBuffer);
            (*kernel)->addEmptyArg();
            (*kernel)->addArrayArg(cc.getVelm());
            (*kernel)->addEmptyArg();
        }
        reduceEnergyKernel->addArrayArg(energyBuffer);
        reduceEnergyKernel->addArrayArg(kineticEnergyBuffer);
        reduceEnergyKernel->addPrimitiveArg((int) energyBuffer.getSize());
    }
    // The buffer still holds the energies of the chain measured before. It is cleared once, ahead
    // of both launches, so that atoms and pairs of this chain end up in the same reduction.
    cc.clearBuffer(energyBuffer);
    if (numAtoms != 0) {
        computeAtomsKineticEnergyKernel->setPrimitiveArg(1, numAtoms);
        computeAtomsKineticEnergyKernel->setArrayArg(3, *atomlists[id]);
        computeAtomsKineticEnergyKernel->execute(numAtoms);
    }
    if (numPairs != 0) {
        computePairsKineticEnergyKernel->setPrimitiveArg(1, numPairs);
        computePairsKineticEnergyKernel->setArrayArg(3, *pairlists[id]);
        computePairsKineticEnergyKernel->execute(numPairs);
    }
    // Global and local size are equal, so exactly one work group runs and reduces the whole buffer
    // to a single element. The size must match the WORK_GROUP_SIZE defined in initialize.
    const int workGroupSize = std::min(512, cc.getMaxThreadBlockSize());
    reduceEnergyKernel->execute(workGroupSize, workGroupSize);
    // The zeros are not a result: without a download the energies exist only in
    // kineticEnergyBuffer.
    if (!downloadValue)
        return std::make_pair(0.0, 0.0);
    if (useDouble) {
        mm_double2 value;
        kineticEnergyBuffer.download(&value, true);
        return std::make_pair(value.x, value.y);
    }
    // In single precision the element is a pair of floats, so it must be downloaded into a
    // matching type and widened afterwards.
    mm_float2 value;
    kineticEnergyBuffer.download(&value, true);
    return std::make_pair((double) value.x, (double) value.y);
}

// Makes sure a state of the given length exists under the key. A state that already fits is left
// untouched, which carries the chain from step to step; a missing one, or one of another length,
// starts from zero positions and velocities.
void CommonIntegrateNoseHooverStepKernel::ensureChainState(int key, int length) {
    auto entry = chainState.find(key);
    if (entry != chainState.end() && entry->second->isInitialized() && (int) entry->second->getSize() == length)
        return;
    if (entry == chainState.end())
        entry = chainState.emplace(key, std::unique_ptr<ComputeArray>(new ComputeArray())).first;
    ComputeArray& state = *entry->second;
    if (!state.isInitialized())
        state.initialize(cc, length, chainElementSize(), "chainState"+cc.intToString(key));
    else
        state.resize(length);
    // The size in bytes is length times the element size, so a chain of 5 beads in double
    // precision takes 5*16 = 80 bytes.
    std::vector<char> zero((size_t) length*chainElementSize(), 0);
    state.upload(zero.data(), true);
}

// Builds a state from host values, with position in x and velocity in y, and puts it under the key
// in place of any earlier one. Both vectors must have the same length; setChainStates checks this
// before it calls here.
void CommonIntegrateNoseHooverStepKernel::createChainState(int key, const std::vector<double>& positions, const std::vector<double>& velocities) {
    const int length = (int) positions.size();
    std::unique_ptr<ComputeArray> state(new ComputeArray());
    state->initialize(cc, length, chainElementSize(), "chainState"+cc.intToString(key));
    if (chainElementSize() == 16) {
        std::vector<mm_double2> data(length);
        for (int j = 0; j < length; j++)
            data[j] = mm_double2(positions[j], velocities[j]);
        state->upload(data);
    }
    else {
        std::vector<mm_float2> data(length);
        for (int j = 0; j < length; j++)
            data[j] = mm_float2((float) positions[j], (float) velocities[j]);
        state->upload(data);
    }
    // The map takes ownership only after the upload, so an exception on the way leaves the earlier
    // entry as it was.
    chainState[key] = std::move(state);
}

// Advances one chain by the time step and leaves the velocity scale factors in scaleFactorBuffer.
// The kinetic energies come from kineticEnergyBuffer, so computeMaskedKineticEnergy must have run
// for this chain just before; the host argument is ignored.
std::pair<double, double> CommonIntegrateNoseHooverStepKernel::propagateChain(ContextImpl& context, const NoseHooverChain& chain,
        std::pair<double, double> kineticEnergies, double timeStep) {
    (void) context;
    (void) kineticEnergies;
    // Only the counts compiled in initialize are found. Any other number throws before a buffer or
    // state has been changed.
    auto kernelEntry = propagateKernels.find(chain.getNumYoshidaSuzukiTimeSteps());
    if (kernelEntry == propagateKernels.end())
        throw RaduVOException("Number of Yoshida Suzuki time steps has to be 1, 3, 5, or 7.");
    ComputeKernel& kernel = kernelEntry->second;
    const bool useDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    const int mixedSize = (useDouble ? 8 : 4);
    const int length = chain.getChainLength();
    const int id = chain.getChainID();
    // One element with two mixed values, shared by all chains: each propagation writes it and
    // scaleVelocities uses it before the next chain's turn.
    if (!scaleFactorBuffer.isInitialized() || scaleFactorBuffer.getSize() == 0) {
        if (!scaleFactorBuffer.isInitialized())
            scaleFactorBuffer.initialize(cc, 1, 2*mixedSize, "scaleFactorBuffer");
        else
            scaleFactorBuffer.resize(1);
        std::vector<char> zero(2*mixedSize, 0);
        scaleFactorBuffer.upload(zero.data(), true);
    }
    if (!chainForces.isInitialized() || !chainMasses.isInitialized()) {
        if (!chainForces.isInitialized()) {
            chainForces.initialize(cc, length, mixedSize, "chainForces");
            chainMasses.initialize(cc, length, mixedSize, "chainMasses");
        }
        else {
            chainForces.resize(length);
            chainMasses.resize(length);
        }
        std::vector<char> zero((size_t) length*mixedSize, 0);
        chainForces.upload(zero.data(), true);
        chainMasses.upload(zero.data(), true);
    }
    // These arrays are shared by all chains and only grow. After a chain of 5 beads, one of 3
    // beads keeps the arrays at 5, and argument 6 tells the kernel how many entries belong to the
    // current chain.
    if ((int) chainForces.getSize() < length)
        chainForces.resize(length);
    if ((int) chainMasses.getSize() < length)
        chainMasses.resize(length);
    // The chain's own state controls its atoms and the centre-of-mass motion
    // of its pairs, so a chain of pairs only has it too.
    const bool hasPairs = !chain.getThermostatedPairs().empty();
    // For a chain with pairs only this is still true, so such a chain gets two states and two
    // launches.
    const bool hasAtoms = hasPairs || !chain.getThermostatedAtoms().empty();
    if (hasAtoms)
        ensureChainState(2*id, length);
    if (hasPairs)
        ensureChainState(2*id+1, length);
    hasInitializedPropagateKernel = true;
    // Every argument belongs to this chain and this call: chains may differ
    // in length, sub-steps and weights, and the step size may change.
    kernel->setArrayArg(1, kineticEnergyBuffer);
    kernel->setArrayArg(2, scaleFactorBuffer);
    kernel->setArrayArg(3, chainMasses);
    kernel->setArrayArg(4, chainForces);
    kernel->setPrimitiveArg(6, length);
    kernel->setPrimitiveArg(7, chain.getNumMultiTimeSteps());
    kernel->setPrimitiveArg(9, (float) timeStep);
    if (hasAtoms) {
        // First launch: the state under the even key, with the chain's own temperature, collision
        // frequency and degrees of freedom. Argument 5 is 0 here and 1 for the relative motion.
        kernel->setArrayArg(0, *chainState[2*id]);
        kernel->setPrimitiveArg(5, 0);
        kernel->setPrimitiveArg(8, chain.getNumDegreesOfFreedom());
        setMixedArg(kernel, 10, BOLTZ*chain.getTemperature(), useDouble);
        kernel->setPrimitiveArg(11, (float) chain.getCollisionFrequency());
        kernel->execute(1, 1);
    }
    if (hasPairs) {
        // Second launch: the state under the odd key, with the relative temperature and frequency.
        // Each pair has three relative components, so 4 pairs give 12 degrees of freedom.
        kernel->setArrayArg(0, *chainState[2*id+1]);
        kernel->setPrimitiveArg(5, 1);
        kernel->setPrimitiveArg(8, 3*(int) chain.getThermostatedPairs().size());
        setMixedArg(kernel, 10, BOLTZ*chain.getRelativeTemperature(), useDouble);
        kernel->setPrimitiveArg(11, (float) chain.getRelativeCollisionFrequency());
        kernel->execute(1, 1);
    }
    // The scale factors remain on the device, so the returned zeros must not be used as factors.
    return std::make_pair(0.0, 0.0);
}

// Multiplies the velocities of the chain's particles by the factors that propagateChain left in
// scaleFactorBuffer; the host argument is ignored. That buffer must exist by the first call,
// because it is bound only once.
void CommonIntegrateNoseHooverStepKernel::scaleVelocities(ContextImpl& context, const NoseHooverChain& chain, std::pair<double, double> scaleFactor) {
    (void) context;
    (void) scaleFactor;
    if (!hasInitializedScaleVelocitiesKernel) {
        hasInitializedScaleVelocitiesKernel = true;
        for (ComputeKernel* kernel : {&scaleAtomsVelocitiesKernel, &scalePairsVelocitiesKernel}) {
            (*kernel)->addArrayArg(scaleFactorBuffer);
            (*kernel)->addEmptyArg();
            (*kernel)->addArrayArg(cc.getVelm());
            (*kernel)->addEmptyArg();
        }
    }
    const int id = chain.getChainID();
    const int numAtoms = (int) chain.getThermostatedAtoms().size();
    const int numPairs = (int) chain.getThermostatedPairs().size();
    if (numAtoms != 0) {
        scaleAtomsVelocitiesKernel->setPrimitiveArg(1, numAtoms);
        // The list was cached by computeMaskedKineticEnergy. The at call throws if that step was
        // skipped, where operator[] would insert a null pointer and dereference it.
        scaleAtomsVelocitiesKernel->setArrayArg(3, *atomlists.at(id));
        scaleAtomsVelocitiesKernel->execute(numAtoms);
    }
    if (numPairs != 0) {
        // Pairs use their own kernel, which takes the pair list and the number of pairs instead of
        // atoms.
        scalePairsVelocitiesKernel->setPrimitiveArg(1, numPairs);
        scalePairsVelocitiesKernel->setArrayArg(3, *pairlists.at(id));
        scalePairsVelocitiesKernel->execute(numPairs);
    }
}

// Returns the energy held by one chain's thermostat states, or 0 if the chain has none yet, as
// before the first step. The states are only read, so the call does not affect the integration.
double CommonIntegrateNoseHooverStepKernel::computeHeatBathEnergy(ContextImpl& context, const NoseHooverChain& chain) {
    (void) context;
    ContextGuard guard(cc);
    const bool useDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    const int length = chain.getChainLength();
    const int id = chain.getChainID();
    // A state of another length counts as missing, in line with ensureChainState, which would
    // reset it to zeros before its next use.
    auto exists = [&](int key) {
        auto entry = chainState.find(key);
        return entry != chainState.end() && entry->second->isInitialized() && (int) entry->second->getSize() == length;
    };
    const bool absolute = exists(2*id), relative = exists(2*id+1);
    if (!absolute && !relative)
        return 0.0;
    // The other five slots are filled at each call, since they depend on the chain and on which of
    // its two states is read.
    if (!heatBathEnergy.isInitialized()) {
        heatBathEnergy.initialize(cc, 1, useDouble ? 8 : 4, "heatBathEnergy");
        hasInitializedHeatBathEnergyKernel = true;
        computeHeatBathEnergyKernel->addArrayArg(heatBathEnergy);
        for (int i = 1; i < 6; i++)
            computeHeatBathEnergyKernel->addEmptyArg();
    }
    // Cleared once for the whole call: the absolute and relative launches both contribute to the
    // one value downloaded at the end.
    cc.clearBuffer(heatBathEnergy);
    computeHeatBathEnergyKernel->setPrimitiveArg(1, length);
    if (absolute) {
        computeHeatBathEnergyKernel->setPrimitiveArg(2, chain.getNumDegreesOfFreedom());
        setMixedArg(computeHeatBathEnergyKernel, 3, BOLTZ*chain.getTemperature(), useDouble);
        computeHeatBathEnergyKernel->setPrimitiveArg(4, (float) chain.getCollisionFrequency());
        computeHeatBathEnergyKernel->setArrayArg(5, *chainState[2*id]);
        computeHeatBathEnergyKernel->execute(1, 1);
    }
    if (relative) {
        // These values must be the same as those propagateChain passes for the relative state, or
        // the energy would not belong to the motion that was integrated.
        computeHeatBathEnergyKernel->setPrimitiveArg(2, 3*(int) chain.getThermostatedPairs().size());
        setMixedArg(computeHeatBathEnergyKernel, 3, BOLTZ*chain.getRelativeTemperature(), useDouble);
        computeHeatBathEnergyKernel->setPrimitiveArg(4, (float) chain.getRelativeCollisionFrequency());
        computeHeatBathEnergyKernel->setArrayArg(5, *chainState[2*id+1]);
        computeHeatBathEnergyKernel->execute(1, 1);
    }
    if (useDouble) {
        double value;
        heatBathEnergy.download(&value, true);
        return value;
    }
    float value;
    heatBathEnergy.download(&value, true);
    return value;
}

// Lists the state keys this integrator's thermostats can have, with their lengths, and is the
// reference against which loaded or assigned states are checked. An atoms-only chain with ID 0 and
// 3 beads and a pairs-only chain with ID 1 and 5 beads give {0:3, 2:5, 3:5}.
std::map<int, int> CommonIntegrateNoseHooverStepKernel::chainKeyLengths(const ContextImpl& context) {
    std::map<int, int> lengths;
    // The pointer form of the cast gives null for another kind of integrator. The result is then
    // empty, and any non-empty state is rejected by the callers.
    const NoseHooverIntegrator* integrator = dynamic_cast<const NoseHooverIntegrator*>(&context.getIntegrator());
    if (integrator == nullptr)
        return lengths;
    for (int i = 0; i < integrator->getNumThermostats(); i++) {
        const NoseHooverChain& chain = integrator->getThermostat(i);
        // The condition matches hasAtoms in propagateChain: pairs alone are enough for the even
        // key. If one changes, the other must follow.
        if (!chain.getThermostatedAtoms().empty() || !chain.getThermostatedPairs().empty())
            lengths[2*chain.getChainID()] = chain.getChainLength();
        if (!chain.getThermostatedPairs().empty())
            lengths[2*chain.getChainID()+1] = chain.getChainLength();
    }
    return lengths;
}

// Writes the number of states, then key, length and raw elements for each. The ordered map yields
// ascending keys, which loadCheckpoint requires. The element size is not written, so saving and
// loading must use the same element layout.
void CommonIntegrateNoseHooverStepKernel::createCheckpoint(ContextImpl& context, std::ostream& stream) const {
    (void) context;
    ContextGuard guard(cc);
    const int count = (int) chainState.size();
    stream.write((const char*) &count, sizeof(int));
    for (const auto& entry : chainState) {
        const int key = entry.first;
        const int length = (int) entry.second->getSize();
        stream.write((const char*) &key, sizeof(int));
        stream.write((const char*) &length, sizeof(int));
        // An empty state still writes its key and length; the download is skipped because there is
        // nothing to copy.
        std::vector<char> data((size_t) length*entry.second->getElementSize());
        if (length > 0)
            entry.second->download(data.data(), true);
        stream.write(data.data(), (std::streamsize) data.size());
    }
}

// Replaces the chain states by those in the stream, or throws and leaves the present ones in place
// if the section does not pass the checks.
void CommonIntegrateNoseHooverStepKernel::loadCheckpoint(ContextImpl& context, std::istream& stream) {
    ContextGuard guard(cc);
    const std::map<int, int> expected = chainKeyLengths(context);
    const int elementSize = chainElementSize();
    int count;
    if (!readInt32(stream, count))
        throw RaduVOException(sectionIncomplete);
    // Fewer states than expected are accepted: a checkpoint written before the first step holds
    // none, and the chains then start from zeros at their next propagation. More states than keys
    // cannot match.
    if (count < 0 || count > (int) expected.size())
        throw RaduVOException(count < 0 ? sectionInvalid : sectionMismatch);
    // Read and check everything first; the states are replaced only once the whole section is known to be sound.
    std::vector<std::pair<int, std::vector<char>>> states;
    int previousKey = -1;
    for (int i = 0; i < count; i++) {
        int key, length;
        if (!readInt32(stream, key) || !readInt32(stream, length))
            throw RaduVOException(sectionIncomplete);
        // Starting from -1, the comparison rejects negative keys, duplicates and keys out of order
        // in one test.
        if (key <= previousKey || length < 0)
            throw RaduVOException(sectionInvalid);
        // The length is compared with the integrator's before memory is allocated for it, so a
        // damaged length does not lead to a huge allocation.
        auto entry = expected.find(key);
        if (entry == expected.end() || entry->second != length)
            throw RaduVOException(sectionMismatch);
        previousKey = key;
        std::vector<char> data((size_t) length*elementSize);
        stream.read(data.data(), (std::streamsize) data.size());
        // Both the stream state and the number of bytes are checked, so a section that ends inside
        // a state is reported as incomplete.
        if (!stream || stream.gcount() != (std::streamsize) data.size())
            throw RaduVOException(sectionIncomplete);
        states.emplace_back(key, std::move(data));
    }
    chainState.clear();
    for (auto& state : states) {
        std::unique_ptr<ComputeArray> array(new ComputeArray());
        // The byte count was length*elementSize when the data was read, so this division gives
        // back the exact length.
        const int length = (int) (state.second.size()/elementSize);
        array->initialize(cc, length, elementSize, "chainState"+cc.intToString(state.first));
        if (length > 0)
            array->upload(state.second.data(), true);
        chainState[state.first] = std::move(array);
    }
}

// Copies the states to the host, indexed by key, with an empty vector wherever a key has no state.
// The result can be handed to setChainStates, which skips the empty entries.
void CommonIntegrateNoseHooverStepKernel::getChainStates(ContextImpl& context, std::vector<std::vector<double>>& positions,
        std::vector<std::vector<double>>& velocities) const {
    ContextGuard guard(cc);
    const NoseHooverIntegrator* integrator = dynamic_cast<const NoseHooverIntegrator*>(&context.getIntegrator());
    int count = (integrator == nullptr ? 0 : 2*integrator->getNumThermostats());
    // The map is ordered, so its last key is the largest. With 2 thermostats the count is 4, but
    // if the highest key is 7 it grows to 8 so that every key is a valid index.
    if (!chainState.empty())
        count = std::max(count, chainState.rbegin()->first+1);
    positions.assign(count, std::vector<double>());
    velocities.assign(count, std::vector<double>());
    for (const auto& entry : chainState) {
        const ComputeArray& state = *entry.second;
        std::vector<double>& eta = positions[entry.first];
        std::vector<double>& xi = velocities[entry.first];
        // The element size of the stored array decides the host type; both branches widen to
        // double.
        if (state.getElementSize() == 16) {
            std::vector<mm_double2> data;
            state.download(data);
            for (const mm_double2& value : data) {
                eta.push_back(value.x);
                xi.push_back(value.y);
            }
        }
        else {
            std::vector<mm_float2> data;
            state.download(data);
            for (const mm_float2& value : data) {
                eta.push_back(value.x);
                xi.push_back(value.y);
            }
        }
    }
}

// Replaces all chain states by the given ones, where the index in the outer vectors is the state
// key. Everything is checked before the old states are dropped, so bad input throws without
// changing them.
void CommonIntegrateNoseHooverStepKernel::setChainStates(ContextImpl& context, const std::vector<std::vector<double>>& positions,
        const std::vector<std::vector<double>>& velocities) {
    ContextGuard guard(cc);
    if (positions.size() != velocities.size())
        throw RaduVOException("setChainStates: there must be as many chain velocity vectors as position vectors");
    const std::map<int, int> expected = chainKeyLengths(context);
    for (size_t k = 0; k < positions.size(); k++) {
        const std::string key = std::to_string(k);
        if (positions[k].size() != velocities[k].size())
            throw RaduVOException("setChainStates: chain state "+key+" has different numbers of positions and velocities");
        // An empty entry means no state for this key and is accepted even if no thermostat uses
        // the key.
        if (positions[k].empty())
            continue;
        auto entry = expected.find((int) k);
        if (entry == expected.end())
            throw RaduVOException("setChainStates: no thermostat uses chain state "+key);
        // A wrong length is refused here because ensureChainState would otherwise silently replace
        // the state with zeros at the next step.
        if ((int) positions[k].size() != entry->second)
            throw RaduVOException("setChainStates: chain state "+key+" has "+std::to_string(positions[k].size())+
                    " beads, but its thermostat's chain length is "+std::to_string(entry->second));
    }
    // States not given again are gone after this, and their chains start from zeros when they are
    // next propagated.
    chainState.clear();
    for (size_t k = 0; k < positions.size(); k++)
        if (!positions[k].empty())
            createChainState((int) k, positions[k], velocities[k]);
}

} // namespace RaduVO
