#ifndef RADUVO_INTEGRATIONUTILITIES_H_
#define RADUVO_INTEGRATIONUTILITIES_H_

#include "ComputeArray.h"
#include "ComputeKernel.h"
#include "ComputeVectorTypes.h"
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class ComputeContext;
class System;
struct Vec3;

/**
 * Constraints, virtual sites, device random numbers, step size and kinetic
 * energy for every integrator of one device context. Each device context
 * creates one object of its device-specific subclass after its precision,
 * defines and per-atom arrays exist, and deletes it through the virtual
 * destructor.
 *
 * The constructor classifies every constraint of the System once: rigid
 * triangles with two equal peripheral masses go to SETTLE, stars of one to
 * three equal bonds (equal peripheral masses) to SHAKE, and everything else to
 * CCMA, which solves the remaining constraints together with the host's
 * coupling matrix. The layout is fixed for the context's lifetime.
 *
 * Position constraints work on proposed displacements: "posq" holds the
 * positions at the start of the step, "posDelta" the displacement each atom
 * would make; applyConstraints corrects "posDelta". Velocity constraints
 * change "velm" in place. None of the operations but computeVirtualSites,
 * computeKineticEnergy and computeShiftedVelocities makes the context current:
 * callers bracket them with their own guard.
 */
class IntegrationUtilities {
public:
    IntegrationUtilities(ComputeContext& context, const System& system);
    virtual ~IntegrationUtilities();
    IntegrationUtilities(const IntegrationUtilities&) = delete;
    IntegrationUtilities& operator=(const IntegrationUtilities&) = delete;

    /** "posDelta": mixed4 per padded atom, proposed displacements. */
    virtual ArrayInterface& getPosDelta() = 0;
    /** "random": float4 normal deviates; exists after initRandomNumberGenerator. */
    virtual ArrayInterface& getRandom() = 0;
    /** "stepSize": one mixed2 (previous step, coming step). */
    virtual ArrayInterface& getStepSize() = 0;
    /**
     * Move the forces on virtual sites onto the particles that define them,
     * in the context's fixed-point force buffer, and refresh the real4 force
     * buffer from it. Called right after the force reduction; does nothing
     * when the System has no virtual sites.
     */
    virtual void distributeForcesFromVirtualSites() = 0;

    /** Correct "posDelta" so that posq + posDelta satisfies every constraint to tol. */
    void applyConstraints(double tol);
    /** Remove every velocity component along a constraint, to tol. */
    void applyVelocityConstraints(double tol);
    /** Place every virtual site from its parents' current positions. */
    void computeVirtualSites();
    /**
     * Create the device generator (first call). A later call with the same
     * seed does nothing; a different seed throws. Seed 0 draws a fresh seed.
     */
    void initRandomNumberGenerator(unsigned int seed);
    /**
     * Make numValues fresh float4 deviates available in "random" and return
     * the index of the first; regenerates (and grows the array) when the
     * request does not fit.
     */
    int prepareRandomNumbers(int numValues);
    /** Set both components of "stepSize" to dt (no transfer when unchanged). */
    void setNextStepSize(double dt);
    /** The y component of "stepSize", read back from the device. */
    double getLastStepSize();
    /**
     * 1/2 sum m v^2 over the atoms with nonzero inverse mass, at velocities
     * shifted by timeShift F/m and re-constrained; "velm" is left unchanged.
     */
    double computeKineticEnergy(double timeShift);
    /** The shifted, re-constrained velocities in the context's current atom order. */
    void computeShiftedVelocities(double timeShift, std::vector<Vec3>& velocities);
    /**
     * The random-number section of the checkpoint (native byte order): int32
     * size of "random" (0 while there is no generator), int32 size of
     * "randomSeed", int32 nextRandomIndex, then the two arrays (16 bytes per
     * element). The sizes let loadCheckpoint refuse a stream that does not
     * belong to this context instead of reading past the section.
     */
    void createCheckpoint(std::ostream& stream);
    /**
     * Read the section written by createCheckpoint. The whole section is read
     * and checked before anything changes: a short or damaged stream, or one
     * whose generator does not match this context, throws RaduVOException and
     * leaves the generator as it was. A stored "random" of another length
     * replaces the current one (it may have grown on demand); a generator in
     * the stream that this context does not use is read and ignored.
     */
    void loadCheckpoint(std::istream& stream);

    /**
     * Whether SETTLE handles every kept constraint (or there is none) and the
     * System has no virtual sites: then a step can apply its constraints
     * molecule by molecule inside one launch (the fused step kernels of CPU
     * devices), over the SETTLE clusters and the atoms of no cluster.
     */
    bool getConstraintsAreSettleOnly() const;
    /** Number of SETTLE clusters. */
    int getNumSettleClusters() const;
    /** "settleAtoms" (int4 per cluster); the free-atom list stands in when there is no cluster. */
    ArrayInterface& getSettleAtoms();
    /** "settleParams" (float2 per cluster); the free-atom list stands in when there is no cluster. */
    ArrayInterface& getSettleParams();
    /**
     * "settleFreeAtoms": the atoms in no SETTLE cluster, ascending (one
     * unused entry when there is none); created on the first call.
     */
    ArrayInterface& getSettleFreeAtoms();
    /** Number of atoms in no SETTLE cluster. */
    int getNumSettleFreeAtoms();
    /** Number of virtual sites of the supported kinds. */
    int getNumVirtualSites() const {
        return virtualSiteCount;
    }
    /** Whether some particle serves more than one virtual site (or one site twice). */
    bool getHasOverlappingVirtualSites() const {
        return overlappingSites;
    }
    /** The defines the utilities program was compiled with. */
    const std::map<std::string, std::string>& getDefines() const {
        return defines;
    }
    /** The array of that name when it has been initialised, else null (inspection). */
    ComputeArray* findArray(const std::string& name);

    /** Constraint cluster record, used while classifying only. */
    struct ShakeCluster {
        int centre;
        int peripherals[3];
        int count;
        bool valid;
        double length;
        double centreInverseMass;
        double peripheralInverseMass;
        ShakeCluster();
        ShakeCluster(int centre, double centreInverseMass);
        void addAtom(int atom, double distance, double inverseMass);
        void markInvalid(std::map<int, ShakeCluster>& clusters, std::vector<bool>& invalid);
    };
    /**
     * Orders CCMA constraint positions by (first atom, second atom) of the
     * kept constraints they refer to.
     */
    struct ConstraintOrderer {
        const std::vector<int>& atom1;
        const std::vector<int>& atom2;
        const std::vector<int>& constraints;
        ConstraintOrderer(const std::vector<int>& atom1, const std::vector<int>& atom2, const std::vector<int>& constraints);
        bool operator()(int x, int y) const;
    };

protected:
    /** Run SETTLE, SHAKE and CCMA in that order, on positions or on velocities. */
    virtual void applyConstraintsImpl(bool constrainVelocities, double tol) = 0;
    /** Shift "velm" by timeShift F/m (saving it in "posDelta") and re-constrain. */
    void shiftVelocities(double timeShift);

    ComputeContext& context;
    ComputeKernel settlePosKernel, settleVelKernel, shakePosKernel, shakeVelKernel;
    ComputeKernel ccmaDirectionsKernel, ccmaPosForceKernel, ccmaVelForceKernel, ccmaMultiplyKernel, ccmaUpdateKernel, ccmaFullKernel;
    ComputeKernel vsitePositionKernel, vsiteForceKernel, vsiteSaveForcesKernel;
    ComputeKernel randomKernel, timeShiftKernel;
    // Work-group size of the generator's one-state-per-item launch; with the
    // context's group count it fixes which state makes which deviate.
    static const int RandomStatesPerGroup = 64;
    ComputeArray posDelta;
    ComputeArray settleAtoms;
    ComputeArray settleParams;
    ComputeArray settleFreeAtoms;
    int numSettleFreeAtoms;
    ComputeArray shakeAtoms;
    ComputeArray shakeParams;
    ComputeArray random;
    ComputeArray randomSeed;
    ComputeArray stepSize;
    ComputeArray ccmaAtoms;
    ComputeArray ccmaConstraintAtoms;
    ComputeArray ccmaDistance;
    ComputeArray ccmaReducedMass;
    ComputeArray ccmaAtomConstraints;
    ComputeArray ccmaNumAtomConstraints;
    ComputeArray ccmaConstraintMatrixColumn;
    ComputeArray ccmaConstraintMatrixValue;
    ComputeArray ccmaDelta1;
    ComputeArray ccmaDelta2;
    ComputeArray ccmaConverged;
    ComputeArray vsite2AvgAtoms;
    ComputeArray vsite2AvgWeights;
    ComputeArray vsite3AvgAtoms;
    ComputeArray vsite3AvgWeights;
    ComputeArray vsiteOutOfPlaneAtoms;
    ComputeArray vsiteOutOfPlaneWeights;
    ComputeArray vsiteLocalCoordsIndex;
    ComputeArray vsiteLocalCoordsAtoms;
    ComputeArray vsiteLocalCoordsWeights;
    ComputeArray vsiteLocalCoordsPos;
    ComputeArray vsiteLocalCoordsStartIndex;
    int nextRandomIndex;
    int rngSeed;
    int virtualSiteCount;
    bool overlappingSites;
    mm_double2 hostStepSize;
    std::map<std::string, std::string> defines;
};

} // namespace RaduVO

#endif
