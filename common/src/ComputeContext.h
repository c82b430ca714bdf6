#ifndef RADUVO_COMPUTECONTEXT_H_
#define RADUVO_COMPUTECONTEXT_H_

#include "ArrayInterface.h"
#include "ComputeEvent.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeProgram.h"
#include "ComputeVectorTypes.h"
#include "raduvo/RaduVOException.h"
#include <atomic>
#include <map>
#include <memory>
#include <pthread.h>
#include <queue>
#include <string>
#include <typeinfo>
#include <vector>

namespace RaduVO {

class System;
class ThreadPool;
struct Vec3;
class IntegrationUtilities;
class ExpressionUtilities;
class BondedUtilities;
class NonbondedUtilities;

/**
 * The device-independent face of one device context. Force, integrator and
 * utility kernels hold a ComputeContext& and reach the device only through
 * its virtual operations; the device context (VarnContext) implements them.
 *
 * The base carries what is the same for every device type: time and step
 * count, atom counts, the registered force descriptions, the molecules, the
 * current atom order with its periodic cell offsets, the hooks that other
 * parts register and one worker thread. It also supplies the source-text
 * helpers with which device programs are written.
 *
 * Ownership: force descriptions, reorder listeners and pre-/post-computations
 * handed to the context are owned by it; the device context's destructor
 * deletes them before the base destructor runs. The base destructor deletes
 * the worker thread.
 */
class ComputeContext {
public:
    class WorkTask;
    class WorkThread;
    class ReorderListener;
    class ForcePreComputation;
    class ForcePostComputation;
    struct Molecule;
    struct MoleculeGroup;
    class VirtualSiteInfo;

    /** Default work-group size. */
    static const int ThreadBlockSize;
    /** Atoms per block and per tile; the padded atom count is a multiple of it. */
    static const int TileSize;
    /** The largest magnitude of a periodic cell offset component; a reordering that would go beyond it fails. */
    static const int MaxCellOffset;
    /** The message of an evaluation or reordering that met a coordinate that is not finite. */
    static const char* const NanCoordinateMessage;

    explicit ComputeContext(const System& system);
    virtual ~ComputeContext();

    // ---- Virtual interface, in slot order ----

    /** Register a force description; the context owns it from now on. */
    virtual void addForce(ComputeForceInfo* force);
    /** Raise the number of real4 force buffers to at least `buffers`. Base: does nothing. */
    virtual void requestForceBuffers(int buffers);
    virtual void setAsCurrent();
    /** Called on entry of every kernel operation, through a scoped guard. Base: does nothing. */
    virtual void pushAsCurrent();
    /** Called by the guard on every exit. Base: does nothing. */
    virtual void popAsCurrent();
    /** Number of device contexts of the host context. */
    virtual int getNumContexts() const = 0;
    /** Index of this device context among them. */
    virtual int getContextIndex() const = 0;
    /** A new, uninitialised device array owned by the caller. */
    virtual ArrayInterface* createArray() = 0;
    /** A new event on this context. */
    virtual ComputeEvent createEvent() = 0;
    /** Assemble and compile a device program with the context's defines and prelude. */
    virtual ComputeProgram compileProgram(const std::string source,
            const std::map<std::string, std::string>& defines = std::map<std::string, std::string>()) = 0;
    /** Work-group size for kernels needing `memory` bytes of local memory per work item. */
    virtual int computeThreadBlockSize(double memory) const = 0;
    /** Zero a device array. */
    virtual void clearBuffer(ArrayInterface& array) = 0;
    /** Register an array to be zeroed at the start of every force evaluation. */
    virtual void addAutoclearBuffer(ArrayInterface& array) = 0;
    virtual bool getIsCPU() const = 0;
    virtual int getSIMDWidth() const = 0;
    virtual bool getSupports64BitGlobalAtomics() const = 0;
    virtual bool getSupportsDoublePrecision() const = 0;
    /** Precision mode "double". */
    virtual bool getUseDoublePrecision() const = 0;
    /** Precision mode "mixed". */
    virtual bool getUseMixedPrecision() const = 0;
    /** paddedNumAtoms / TileSize. */
    virtual int getNumAtomBlocks() const = 0;
    /** Work groups launched by a full-device kernel. */
    virtual int getNumThreadBlocks() const = 0;
    /** Largest work-group size of the device. */
    virtual int getMaxThreadBlockSize() const = 0;
    /** real4 per padded atom: position, charge in w. */
    virtual ArrayInterface& getPosq() = 0;
    /** float4 per padded atom: low-order position parts ("mixed" precision only). */
    virtual ArrayInterface& getPosqCorrection() = 0;
    /** mixed4 per padded atom: velocity, inverse mass in w (0 for a massless particle). */
    virtual ArrayInterface& getVelm() = 0;
    /** The real4 force buffers: blocks of paddedNumAtoms forces. */
    virtual ArrayInterface& getForceBuffers() = 0;
    /** The summed real4 forces (the first block of the force buffers). */
    virtual ArrayInterface& getFloatForceBuffer() = 0;
    /** 3 x paddedNumAtoms 64-bit fixed-point forces (x block, y block, z block; value x 2^32). */
    virtual ArrayInterface& getLongForceBuffer() = 0;
    /** Per-work-item energies (mixed). */
    virtual ArrayInterface& getEnergyBuffer() = 0;
    /** Per-work-item energy-parameter derivatives: entry g x (number of names) + d. */
    virtual ArrayInterface& getEnergyParamDerivBuffer() = 0;
    /** Host-mapped staging memory. */
    virtual void* getPinnedBuffer() = 0;
    /** The host thread pool of the host context. */
    virtual ThreadPool& getThreadPool() = 0;
    /** Device copy of atomIndex. */
    virtual ArrayInterface& getAtomIndexArray() = 0;
    virtual bool getBoxIsTriclinic() const = 0;
    virtual void getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const = 0;
    virtual void setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) = 0;
    virtual IntegrationUtilities& getIntegrationUtilities() = 0;
    virtual ExpressionUtilities& getExpressionUtilities() = 0;
    virtual BondedUtilities& getBondedUtilities() = 0;
    virtual NonbondedUtilities& getNonbondedUtilities() = 0;
    /** A new, additional nonbonded utilities object owned by the caller. */
    virtual NonbondedUtilities* createNonbondedUtilities() = 0;
    /**
     * The smallest size >= minimum whose prime factors are all 2, 3, 5 or 7
     * (1 for minimum < 1).
     */
    virtual int findLegalFFTDimension(int minimum);
    /** Initialise every device context of the host context once. */
    virtual void initializeContexts() = 0;
    /** Energy-parameter derivative names in registration order. */
    virtual const std::vector<std::string>& getEnergyParamDerivNames() const = 0;
    /** Host-side derivative accumulator, by name. */
    virtual std::map<std::string, double>& getEnergyParamDerivWorkspace() = 0;
    /** Register a context parameter whose energy derivative is wanted (once per name). */
    virtual void addEnergyParameterDerivative(const std::string& param) = 0;
    /** Submit queued device work. */
    virtual void flushQueue() = 0;

    // ---- State shared by every device type ----

    const System& getSystem() const {
        return system;
    }
    double getTime() const {
        return time;
    }
    void setTime(double t) {
        time = t;
    }
    int getNumAtoms() const {
        return numAtoms;
    }
    int getPaddedNumAtoms() const {
        return paddedNumAtoms;
    }
    int getComputeForceCount() const {
        return computeForceCount;
    }
    void setComputeForceCount(int count) {
        computeForceCount = count;
    }
    int getStepsSinceReorder() const {
        return stepsSinceReorder;
    }
    void setStepsSinceReorder(int steps) {
        stepsSinceReorder = steps;
    }
    long long getStepCount() const {
        return stepCount;
    }
    void setStepCount(long long steps) {
        stepCount = steps;
    }
    bool getForcesValid() const {
        return forcesValid;
    }
    void setForcesValid(bool valid) {
        forcesValid = valid;
    }
    bool getAtomsWereReordered() const {
        return atomsWereReordered;
    }
    /** Whether the next reorderAtoms() reorders whatever the counter says. */
    bool getForceNextReorder() const {
        return forceNextReorder;
    }
    void setForceNextReorder(bool force) {
        forceNextReorder = force;
    }
    std::vector<ComputeForceInfo*>& getForceInfos() {
        return forceInfos;
    }
    std::vector<Molecule>& getMolecules() {
        return molecules;
    }
    std::vector<MoleculeGroup>& getMoleculeGroups() {
        return moleculeGroups;
    }
    /** For each sorted position, the System index of the atom there. */
    std::vector<int>& getAtomIndex() {
        return atomIndex;
    }
    void setAtomIndex(const std::vector<int>& index) {
        atomIndex = index;
    }
    /** For each sorted position, the periodic cell offset subtracted from that atom (w stays 0). */
    std::vector<mm_int4>& getPosCellOffsets() {
        return posCellOffsets;
    }
    void setPosCellOffsets(const std::vector<mm_int4>& offsets) {
        posCellOffsets = offsets;
    }
    std::vector<ReorderListener*>& getReorderListeners() {
        return reorderListeners;
    }
    std::vector<ForcePreComputation*>& getPreComputations() {
        return preComputations;
    }
    std::vector<ForcePostComputation*>& getPostComputations() {
        return postComputations;
    }
    WorkThread& getWorkThread() {
        return *workThread;
    }

    /** Append a reorder listener; the context owns it. */
    void addReorderListener(ReorderListener* listener);
    /** Append a pre-computation; the context owns it. */
    void addPreComputation(ForcePreComputation* computation);
    /** Append a post-computation; the context owns it. */
    void addPostComputation(ForcePostComputation* computation);

    // ---- Source-text helpers ----

    /**
     * Replace whole-token occurrences of each key of `replacements` (keys in
     * map order, each applied to the result of the previous ones). Token
     * characters are letters, digits and '_'. A multi-line value that would
     * land inside a "//" comment throws.
     */
    std::string replaceStrings(const std::string& input, const std::map<std::string, std::string>& replacements) const;
    /**
     * A device literal: scientific notation with 16 decimals in "double"
     * precision, else 8 decimals and an "f" suffix.
     */
    std::string doubleToString(double value) const;
    /** The decimal text of an int. */
    std::string intToString(int value) const;

    // ---- Molecules and atom order ----

    /**
     * Build the molecules (first call: also registers the VirtualSiteInfo
     * description) and group identical ones. Runs once every force has
     * registered its description, and again after a failed re-check.
     */
    void findMoleculeGroups();
    /** Re-check the grouping against every registered description, stopping at the first mismatch. */
    void invalidateMolecules();
    /**
     * Re-check the grouping against one description after its parameters
     * changed: every instance of every group is compared with the group's
     * first instance on the host thread pool. On a mismatch the atoms are put
     * back in System order, the groups are rebuilt and the atoms reordered,
     * and the result is true. Without atoms or without a cutoff nothing is
     * checked (atoms are never reordered then) and the result is false.
     */
    bool invalidateMolecules(ComputeForceInfo* force);
    /**
     * Per-step entry point of atom reordering. With atoms and a cutoff, on
     * the first call, after 250 calls that did not reorder, or after
     * forceReorder(), whole molecules are sorted along a space-filling curve,
     * each only into the place of an identical one, and their centres are
     * wrapped into the periodic box (the shift is recorded in
     * posCellOffsets). Otherwise only the counter advances. A non-finite
     * molecule centre throws and leaves the atom order and arrays unchanged.
     */
    void reorderAtoms();
    /** Put every atom back at its System index. */
    void resetAtomOrder();
    /** Make sure atomIndex only permutes atoms among identical molecules. */
    void validateAtomOrder();
    /** Make the next reorderAtoms() reorder. */
    void forceReorder();

protected:
    const System& system;
    double time;
    int numAtoms;
    int paddedNumAtoms;
    int computeForceCount;
    int stepsSinceReorder;
    long long stepCount;
    bool forceNextReorder;
    bool atomsWereReordered;
    bool forcesValid;
    std::vector<ComputeForceInfo*> forceInfos;
    std::vector<Molecule> molecules;
    std::vector<MoleculeGroup> moleculeGroups;
    std::vector<int> atomIndex;
    std::vector<mm_int4> posCellOffsets;
    std::vector<ReorderListener*> reorderListeners;
    std::vector<ForcePreComputation*> preComputations;
    std::vector<ForcePostComputation*> postComputations;
    WorkThread* workThread;
private:
    /** The reordering body; Real is the arithmetic of positions and centres. */
    template <class Real, class Real4, class Mixed4>
    void reorderAtomsImpl();
    bool moleculesAreIdentical(const Molecule& mol1, const Molecule& mol2);
};

/**
 * One molecule of the System: its atoms (in the order of the host's molecule
 * finder), the constraints whose first particle lies in it (ascending), and
 * for each registered force description the groups whose first particle lies
 * in it (ascending).
 */
struct ComputeContext::Molecule {
    std::vector<int> atoms;
    std::vector<int> constraints;
    std::vector<std::vector<int> > groups;
};

/**
 * A group of identical molecules. `atoms` are the atoms of the first molecule
 * relative to its first atom; `instances` index `molecules` (ascending, the
 * first is the representative); `offsets` hold each instance's first atom, so
 * atom j of instance k is offsets[k] + atoms[j].
 */
struct ComputeContext::MoleculeGroup {
    std::vector<int> atoms;
    std::vector<int> instances;
    std::vector<int> offsets;
};

/**
 * The description of the System's virtual sites that molecule
 * identification registers itself: one group per site, holding the site
 * particle followed by the particles it is built from. Two sites are
 * identical when they have the same dynamic class and exactly equal weights
 * (two particle and three particle averages: their weights; out of plane:
 * weight12, weight13, weightCross; other kinds have no weights compared).
 */
class ComputeContext::VirtualSiteInfo : public ComputeForceInfo {
public:
    explicit VirtualSiteInfo(const System& system);
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    std::vector<const std::type_info*> siteTypes;
    std::vector<std::vector<int> > siteParticles;
    std::vector<std::vector<double> > siteWeights;
};

/** Run after every reordering and every reset of the atom order, in registration order. */
class ComputeContext::ReorderListener {
public:
    virtual void execute() = 0;
    virtual ~ReorderListener();
};

/** Run at the start of every force evaluation, before the neighbour list is prepared. */
class ComputeContext::ForcePreComputation {
public:
    virtual ~ForcePreComputation();
    /** `groups` is the 32-bit force-group mask of the evaluation. */
    virtual void computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) = 0;
};

/** Run after the interactions of every force evaluation; the result is added to the energy. */
class ComputeContext::ForcePostComputation {
public:
    virtual ~ForcePostComputation();
    virtual double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) = 0;
};

/** A unit of work for the worker thread, which deletes it after running it (or discarding it). */
class ComputeContext::WorkTask {
public:
    virtual void execute() = 0;
    virtual ~WorkTask();
};

/**
 * A FIFO of tasks run one at a time, in queue order, on a POSIX thread of its
 * own. A task that throws marks the thread as failed: the tasks still queued
 * are deleted unrun, and the next flush() reports the failure once, as a
 * RaduVOException with the task's message, on the calling thread.
 *
 * addTask may be called from any thread; flush from any thread except the
 * worker itself (which would wait for itself: check isCurrentThread first).
 */
class ComputeContext::WorkThread {
public:
    WorkThread();
    /** Runs (or, after a failure, discards) the queued tasks, then joins the thread. */
    ~WorkThread();
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;
    /** Queue a task; the thread owns it from now on. A null task is dequeued and ignored. */
    void addTask(WorkTask* task);
    /** Whether the worker is idle. Read without the lock. */
    bool isWaiting();
    /** Whether the owner asked the worker to end. Read without the lock. */
    bool isFinished();
    /** Whether the calling thread is the worker. */
    bool isCurrentThread();
    /** Wait until every queued task has run (or was discarded); rethrow a stored failure. */
    void flush();
private:
    std::queue<WorkTask*> taskQueue;
    std::atomic<bool> waiting;
    std::atomic<bool> finished;
    std::atomic<bool> taskFailed;
    RaduVOException storedException;
    pthread_mutex_t queueMutex;
    pthread_cond_t taskAdded;
    pthread_cond_t queueEmpty;
    pthread_t thread;
};

} // namespace RaduVO

#endif
