/*
 * Sets the contract between the host library and a compute platform as abstract classes: the host
 * calls the methods and a platform supplies the bodies. The host side asks the platform for a
 * kernel by name while a context is being created, calls initialize on it, and from then on calls
 * execute or its equivalents. One force evaluation runs beginComputation, the force kernels in
 * System order and finishComputation. Positions, velocities, forces and the box are reached
 * through UpdateStateDataKernel, to which ContextImpl forwards. The classes hold no data of their
 * own, so the order of calls is a duty of the callers.
 */
#ifndef RADUVO_COREKERNELS_H_
#define RADUVO_COREKERNELS_H_

// The kernel interfaces of libraduvo. Each derives from KernelImpl, is created
// by a platform's KernelFactory under the name its Name() returns, and has its
// virtual functions in the order written here.

#include "raduvo/KernelImpl.h"
#include "raduvo/Vec3.h"
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

// Names are enough here because the interfaces below mention these types only by reference. The
// header therefore pulls in none of the force or integrator headers, and a platform source
// includes just those whose members it reads.
class AndersenThermostat;
class BrownianIntegrator;
class CMAPTorsionForce;
class CMMotionRemover;
class ContextImpl;
class CustomAngleForce;
class CustomBondForce;
class CustomCVForce;
class CustomCentroidBondForce;
class CustomCompoundBondForce;
class CustomExternalForce;
class CustomGBForce;
class CustomHbondForce;
class CustomIntegrator;
class CustomManyParticleForce;
class CustomNonbondedForce;
class CustomTorsionForce;
class Force;
class GBSAOBCForce;
class GayBerneForce;
class HarmonicAngleForce;
class HarmonicBondForce;
class LangevinIntegrator;
class LangevinMiddleIntegrator;
class NonbondedForce;
class NoseHooverChain;
class NoseHooverIntegrator;
class PeriodicTorsionForce;
class RBTorsionForce;
class RMSDForce;
class System;
class VariableLangevinIntegrator;
class VariableVerletIntegrator;
class VerletIntegrator;
class Platform;

/** Brackets every force evaluation: beginComputation, the force kernels, finishComputation. */
class CalcForcesAndEnergyKernel : public KernelImpl {
public:
    // This string is the lookup key passed to createKernel, so host and platform must agree on it
    // exactly. It ends in "Kernel", unlike the other names in this header; dropping the suffix for
    // consistency would make the lookup miss.
    static std::string Name() {
        return "CalcForcesAndEnergyKernel";
    }
    // Construction only hands the name and platform to KernelImpl. Anything that depends on the
    // System has to wait for initialize, since no System is available yet.
    CalcForcesAndEnergyKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    // Defined out of line. As the first virtual function that is neither pure nor inline, it
    // serves as the key function under the Itanium C++ ABI, so the vtable and type information are
    // emitted in one place and shared by libraries that cast to this class.
    ~CalcForcesAndEnergyKernel() override;
    // ContextImpl creates this kernel after those of the forces, so when it runs the force kernels
    // of the System have already been initialised.
    virtual void initialize(const System& system) = 0;
    // Must start each evaluation afresh: when finishComputation clears its valid flag, the caller
    // repeats the whole sequence from here, and sums left from the rejected pass would be counted
    // twice. groups is a bit mask in which force group g is bit 1 << g, so 5 (binary 101) selects
    // groups 0 and 2, and -1 selects all of them.
    virtual void beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) = 0;
    /** Adds what remains of the energy; sets valid = false when the evaluation must be repeated. */
    virtual double finishComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups, bool& valid) = 0;
};

/** The state of a context: time, step count, positions, velocities, forces, box, checkpoints. */
class UpdateStateDataKernel : public KernelImpl {
public:
    // The key says "UpdateTime", although the kernel covers the whole state and not just the
    // clock. Search for this string, not for the class name, when matching it to a platform's
    // factory.
    static std::string Name() {
        return "UpdateTime";
    }
    UpdateStateDataKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~UpdateStateDataKernel() override;
    // This is the first kernel a context creates, so the state storage exists before constraints,
    // virtual sites and forces are set up.
    virtual void initialize(const System& system) = 0;
    virtual double getTime(const ContextImpl& context) const = 0;
    virtual void setTime(ContextImpl& context, double time) = 0;
    virtual long long getStepCount(const ContextImpl& context) const = 0;
    // The context is const here but not in setTime. An implementation has to repeat that const
    // exactly; otherwise it declares a different function and its class stays abstract.
    virtual void setStepCount(const ContextImpl& context, long long count) = 0;
    virtual void getPositions(ContextImpl& context, std::vector<Vec3>& positions) = 0;
    // ContextImpl has already refused a vector whose length differs from the number of particles,
    // and it marks the forces invalid itself. A new caller that bypasses ContextImpl takes over
    // both duties.
    virtual void setPositions(ContextImpl& context, const std::vector<Vec3>& positions) = 0;
    virtual void getVelocities(ContextImpl& context, std::vector<Vec3>& velocities) = 0;
    virtual void setVelocities(ContextImpl& context, const std::vector<Vec3>& velocities) = 0;
    virtual void computeShiftedVelocities(ContextImpl& context, double timeShift, std::vector<Vec3>& velocities) = 0;
    // Returns what the latest evaluation left behind and computes nothing new. After an evaluation
    // with groups = 2 (bit 1 only), these are the forces of group 1 alone, not the total;
    // ContextImpl keeps that mask as lastForceGroups.
    virtual void getForces(ContextImpl& context, std::vector<Vec3>& forces) = 0;
    // Results are keyed by context parameter name and handed back through derivs.
    virtual void getEnergyParameterDerivatives(ContextImpl& context, std::map<std::string, double>& derivs) = 0;
    virtual void getPeriodicBoxVectors(ContextImpl& context, Vec3& a, Vec3& b, Vec3& c) const = 0;
    // The vectors arrive in reduced form, as ContextImpl validates them first: with ax = 4 and by
    // = 3, bx and cx lie within -2 to 2 and cy within -1.5 to 1.5. Implementations may build on
    // that shape, so a direct call must keep to it.
    virtual void setPeriodicBoxVectors(ContextImpl& context, const Vec3& a, const Vec3& b, const Vec3& c) = 0;
    virtual void createCheckpoint(ContextImpl& context, std::ostream& stream) = 0;
    // Must read back exactly what createCheckpoint wrote, in the same order, because the stream
    // carries on with whatever the caller stored next. A change to one of the two needs the
    // matching change in the other.
    virtual void loadCheckpoint(ContextImpl& context, std::istream& stream) = 0;
};

/** Applies the System's constraints to positions or velocities. */
class ApplyConstraintsKernel : public KernelImpl {
public:
    static std::string Name() {
        return "ApplyConstraints";
    }
    ApplyConstraintsKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~ApplyConstraintsKernel() override;
    virtual void initialize(const System& system) = 0;
    // Works on the positions: constrained distances are brought to their set lengths within tol.
    // Velocities have their own call, because a distance that is right now can still be changing.
    virtual void apply(ContextImpl& context, double tol) = 0;
    // Removes the part of the relative velocity that would stretch or shorten a constrained
    // distance. That direction depends on the current positions, so constrain the positions first
    // when both are needed.
    virtual void applyToVelocities(ContextImpl& context, double tol) = 0;
};

/** Computes the positions of the virtual sites from their parents. */
class VirtualSitesKernel : public KernelImpl {
public:
    static std::string Name() {
        return "VirtualSites";
    }
    VirtualSitesKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~VirtualSitesKernel() override;
    virtual void initialize(const System& system) = 0;
    // Virtual sites follow their parent particles and are not moved on their own. After the
    // parents have moved, this has to run before anything reads the site positions, or forces
    // would be taken from stale ones.
    virtual void computePositions(ContextImpl& context) = 0;
};

// The pattern shared by the bonded kernels: BondedForceImpl is a template that calls
// initialize(system, owner), execute(context, includeForces, includeEnergy) and
// copyParametersToContext(context, owner). A kernel used with it must keep these three signatures,
// since a mismatch shows up only when the template is instantiated.
class CalcHarmonicBondForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcHarmonicBondForce";
    }
    CalcHarmonicBondForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcHarmonicBondForceKernel() override;
    // Called once BondedForceImpl has checked every term, so particle indices already lie between
    // 0 and the number of particles minus 1.
    virtual void initialize(const System& system, const HarmonicBondForce& force) = 0;
    // Takes no group mask because the caller has tested it: BondedForceImpl returns 0 without
    // calling execute when the force's group bit is clear. The returned energy need not be the
    // whole contribution, as finishComputation adds what is still held elsewhere.
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    // Only copies values. BondedForceImpl calls checkTerm on each term beforehand and marks the
    // context's forces invalid afterwards, so the next evaluation picks up the new parameters.
    virtual void copyParametersToContext(ContextImpl& context, const HarmonicBondForce& force) = 0;
};

// Has the call shape of the bond kernel. If an angle over atoms 4, 7, 9 is given to
// BondedForceImpl as one chain, getBondedParticles yields the pairs (4, 7) and (7, 9), which is
// how the term ties its atoms into one molecule.
class CalcHarmonicAngleForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcHarmonicAngleForce";
    }
    CalcHarmonicAngleForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcHarmonicAngleForceKernel() override;
    virtual void initialize(const System& system, const HarmonicAngleForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const HarmonicAngleForce& force) = 0;
};

// A torsion is one chain of four consecutive atoms, so its order matters beyond the energy: atoms
// 1, 2, 3, 4 give the bonded pairs (1, 2), (2, 3) and (3, 4), and no pair (1, 4).
class CalcPeriodicTorsionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcPeriodicTorsionForce";
    }
    CalcPeriodicTorsionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcPeriodicTorsionForceKernel() override;
    virtual void initialize(const System& system, const PeriodicTorsionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const PeriodicTorsionForce& force) = 0;
};

// Separate from the periodic torsion kernel although the calls look alike: each takes its own
// force class, and a platform finds them under different names.
class CalcRBTorsionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcRBTorsionForce";
    }
    CalcRBTorsionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcRBTorsionForceKernel() override;
    virtual void initialize(const System& system, const RBTorsionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const RBTorsionForce& force) = 0;
};

// Terms refer to shared maps by index. CMAPTorsionForceImpl checks that index before initialize
// and again before each copyParametersToContext, so implementations can index without a further
// test. A term has two chains of four atoms and thus reports 3 + 3 = 6 bonded pairs; pairs common
// to both chains are not filtered out.
class CalcCMAPTorsionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCMAPTorsionForce";
    }
    CalcCMAPTorsionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCMAPTorsionForceKernel() override;
    // CMAPTorsionForceImpl::calcMapDerivatives turns a map into the patches a platform can
    // evaluate, 16 coefficients for each cell. With size 24, the patch at s = 3, t = 2 is cell 3 +
    // 24 * 2 = 51.
    virtual void initialize(const System& system, const CMAPTorsionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CMAPTorsionForce& force) = 0;
};

// The custom kernels repeat the three-call shape of the built-in ones, so the host side can drive
// both in the same way.
class CalcCustomBondForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomBondForce";
    }
    CalcCustomBondForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomBondForceKernel() override;
    virtual void initialize(const System& system, const CustomBondForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomBondForce& force) = 0;
};

// Nothing about the force's expression shows in the interface; an implementation has to obtain it
// from the force object passed to initialize.
class CalcCustomAngleForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomAngleForce";
    }
    CalcCustomAngleForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomAngleForceKernel() override;
    virtual void initialize(const System& system, const CustomAngleForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomAngleForce& force) = 0;
};

class CalcCustomTorsionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomTorsionForce";
    }
    CalcCustomTorsionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomTorsionForceKernel() override;
    virtual void initialize(const System& system, const CustomTorsionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomTorsionForce& force) = 0;
};

// When a term is a chain of a single particle, the loop in BondedForceImpl::getBondedParticles,
// which starts at the second atom, adds no pair. Such a term acts on its particle without joining
// it to another one.
class CalcCustomExternalForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomExternalForce";
    }
    CalcCustomExternalForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomExternalForceKernel() override;
    virtual void initialize(const System& system, const CustomExternalForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomExternalForce& force) = 0;
};

// A chain of n particles contributes n - 1 bonded pairs, so a term over five particles in one
// chain reports four. The interface itself sets no limit on the number of particles in a term.
class CalcCustomCompoundBondForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomCompoundBondForce";
    }
    CalcCustomCompoundBondForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomCompoundBondForceKernel() override;
    virtual void initialize(const System& system, const CustomCompoundBondForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomCompoundBondForce& force) = 0;
};

// Shares its shape with the compound bond kernel but takes a different force class, so neither can
// stand in for the other.
class CalcCustomCentroidBondForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomCentroidBondForce";
    }
    CalcCustomCentroidBondForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomCentroidBondForceKernel() override;
    virtual void initialize(const System& system, const CustomCentroidBondForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomCentroidBondForce& force) = 0;
};

// execute still returns an energy like the other force kernels, not a separate measurement, so its
// result is added to the total in the same way.
class CalcRMSDForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcRMSDForce";
    }
    CalcRMSDForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcRMSDForceKernel() override;
    virtual void initialize(const System& system, const RMSDForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const RMSDForce& force) = 0;
};

// From here to the Gay-Berne kernel the calls are the same trio. None of these execute methods
// receives the group mask, so the caller has to decide beforehand whether the force takes part in
// the evaluation.
class CalcGBSAOBCForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcGBSAOBCForce";
    }
    CalcGBSAOBCForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcGBSAOBCForceKernel() override;
    virtual void initialize(const System& system, const GBSAOBCForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const GBSAOBCForce& force) = 0;
};

class CalcCustomNonbondedForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomNonbondedForce";
    }
    CalcCustomNonbondedForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomNonbondedForceKernel() override;
    virtual void initialize(const System& system, const CustomNonbondedForce& force) = 0;
    // One call covers the whole force. The standard nonbonded kernel differs, as its execute takes
    // two more flags.
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomNonbondedForce& force) = 0;
};

class CalcCustomGBForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomGBForce";
    }
    CalcCustomGBForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomGBForceKernel() override;
    virtual void initialize(const System& system, const CustomGBForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    // Receives the whole force object again rather than a list of changes, so an implementation
    // has to work out for itself which values to upload.
    virtual void copyParametersToContext(ContextImpl& context, const CustomGBForce& force) = 0;
};

class CalcCustomHbondForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomHbondForce";
    }
    CalcCustomHbondForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomHbondForceKernel() override;
    virtual void initialize(const System& system, const CustomHbondForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomHbondForce& force) = 0;
};

class CalcCustomManyParticleForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomManyParticleForce";
    }
    CalcCustomManyParticleForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomManyParticleForceKernel() override;
    virtual void initialize(const System& system, const CustomManyParticleForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomManyParticleForce& force) = 0;
};

class CalcGayBerneForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcGayBerneForce";
    }
    CalcGayBerneForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcGayBerneForceKernel() override;
    virtual void initialize(const System& system, const GayBerneForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const GayBerneForce& force) = 0;
};

/** The standard nonbonded force (Coulomb and Lennard-Jones, cutoffs, Ewald, PME, LJ-PME). */
class CalcNonbondedForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcNonbondedForce";
    }
    CalcNonbondedForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcNonbondedForceKernel() override;
    virtual void initialize(const System& system, const NonbondedForce& force) = 0;
    // The two extra flags let the caller ask for the direct and the reciprocal part separately,
    // for instance when they belong to different force groups. Setting both gives the full
    // interaction; one call for each part must add up to the same total, with nothing counted
    // twice. Because of these flags the class does not fit BondedForceImpl.
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy, bool includeDirect, bool includeReciprocal) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const NonbondedForce& force) = 0;
    // Results come back through the reference arguments: the Ewald separation parameter alpha and
    // the grid size along each axis. They describe the Coulomb grid; the Lennard-Jones grid has
    // its own getter, as the two can differ.
    virtual void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
    virtual void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
};

/**
 * Reciprocal-space PME computed on the host. Declared because the platform
 * casts to it; the host registers no factory for it.
 */
class CalcPmeReciprocalForceKernel : public KernelImpl {
public:
    /** The exchange buffers of one evaluation. */
    class IO {
    public:
        // Virtual because callers and kernels handle implementations through this base class;
        // deleting one through an IO pointer needs it.
        virtual ~IO();
        /** 4 floats per atom: x, y, z, charge. */
        virtual float* getPosq() = 0;
        /** 4 floats per atom. */
        virtual void setForce(float* force) = 0;
    };
    static std::string Name() {
        return "CalcPmeReciprocalForce";
    }
    CalcPmeReciprocalForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcPmeReciprocalForceKernel() override;
    // Takes plain sizes instead of a System and a force, so the kernel knows nothing about where
    // the charges come from. With four floats per atom, numParticles = 1000 means position and
    // force buffers of 4000 floats each.
    virtual void initialize(int gridx, int gridy, int gridz, int numParticles, double alpha, bool deterministic) = 0;
    /** periodicBoxVectors: the three box vectors. */
    virtual void beginComputation(IO& io, const Vec3* periodicBoxVectors, bool includeEnergy) = 0;
    // Completes what beginComputation started and returns the energy. The split lets the caller do
    // other work in between, so the IO object has to stay alive from the first call until this one
    // returns.
    virtual double finishComputation(IO& io) = 0;
    virtual void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
};

/** A force that is a function of collective variables computed in an inner context. */
class CalcCustomCVForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcCustomCVForce";
    }
    CalcCustomCVForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcCustomCVForceKernel() override;
    // The inner context is passed in already built, so the owner of this force creates it first.
    // It must outlast the kernel's use of it, since execute and copyState work on it again.
    virtual void initialize(const System& system, const CustomCVForce& force, ContextImpl& innerContext) = 0;
    // Two contexts are in play: the collective variables are evaluated in innerContext, while the
    // resulting forces belong to context. Swapping the arguments compiles without complaint
    // because both have the same type.
    virtual double execute(ContextImpl& context, ContextImpl& innerContext, bool includeForces, bool includeEnergy) = 0;
    // Brings the inner context in line with the outer one. Variables read from the inner context
    // before this has been done would describe an earlier state.
    virtual void copyState(ContextImpl& context, ContextImpl& innerContext) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const CustomCVForce& force) = 0;
};

// The integrator kernels share a shape of their own: initialize, an execute that advances the
// state, and computeKineticEnergy. A context creates its integrator's kernel last, and on teardown
// the integrator is cleaned up before the forces.
class IntegrateVerletStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateVerletStep";
    }
    IntegrateVerletStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateVerletStepKernel() override;
    virtual void initialize(const System& system, const VerletIntegrator& integrator) = 0;
    // The integrator is passed on each call, not just at initialize, so a setting changed between
    // steps can be read afresh.
    virtual void execute(ContextImpl& context, const VerletIntegrator& integrator) = 0;
    // Reached through ContextImpl::calcKineticEnergy, which asks the integrator. It belongs here
    // because the scheme decides how the stored velocities relate to the positions in time; a
    // leapfrog scheme keeps them half a step apart.
    virtual double computeKineticEnergy(ContextImpl& context, const VerletIntegrator& integrator) = 0;
};

class IntegrateLangevinMiddleStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateLangevinMiddleStep";
    }
    IntegrateLangevinMiddleStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateLangevinMiddleStepKernel() override;
    virtual void initialize(const System& system, const LangevinMiddleIntegrator& integrator) = 0;
    virtual void execute(ContextImpl& context, const LangevinMiddleIntegrator& integrator) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const LangevinMiddleIntegrator& integrator) = 0;
};

class IntegrateLangevinStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateLangevinStep";
    }
    IntegrateLangevinStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateLangevinStepKernel() override;
    virtual void initialize(const System& system, const LangevinIntegrator& integrator) = 0;
    virtual void execute(ContextImpl& context, const LangevinIntegrator& integrator) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const LangevinIntegrator& integrator) = 0;
};

class IntegrateBrownianStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateBrownianStep";
    }
    IntegrateBrownianStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateBrownianStepKernel() override;
    virtual void initialize(const System& system, const BrownianIntegrator& integrator) = 0;
    virtual void execute(ContextImpl& context, const BrownianIntegrator& integrator) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const BrownianIntegrator& integrator) = 0;
};

// Here execute returns the step size, since the kernel and not the caller chooses it. With the
// time at 1.000 and maxTime at 1.003, a step that would have been 0.004 may be at most 0.003.
class IntegrateVariableVerletStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateVariableVerletStep";
    }
    IntegrateVariableVerletStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateVariableVerletStepKernel() override;
    virtual void initialize(const System& system, const VariableVerletIntegrator& integrator) = 0;
    /** Takes one step that ends no later than maxTime; returns the step size taken. */
    virtual double execute(ContextImpl& context, const VariableVerletIntegrator& integrator, double maxTime) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const VariableVerletIntegrator& integrator) = 0;
};

// Follows the same maxTime rule as the variable Verlet kernel. The caller needs the returned size
// to know how far the time advanced.
class IntegrateVariableLangevinStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateVariableLangevinStep";
    }
    IntegrateVariableLangevinStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateVariableLangevinStepKernel() override;
    virtual void initialize(const System& system, const VariableLangevinIntegrator& integrator) = 0;
    /** Takes one step that ends no later than maxTime; returns the step size taken. */
    virtual double execute(ContextImpl& context, const VariableLangevinIntegrator& integrator, double maxTime) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const VariableLangevinIntegrator& integrator) = 0;
};

class IntegrateNoseHooverStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateNoseHooverStep";
    }
    IntegrateNoseHooverStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateNoseHooverStepKernel() override;
    virtual void initialize(const System& system, const NoseHooverIntegrator& integrator) = 0;
    /** forcesAreValid: whether the context's forces may be reused; the kernel updates it. */
    virtual void execute(ContextImpl& context, const NoseHooverIntegrator& integrator, bool& forcesAreValid) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const NoseHooverIntegrator& integrator) = 0;
    // Advances one chain by timeStep from the given kinetic energies. The pair it returns has the
    // type that scaleVelocities takes as its factors, just as computeMaskedKineticEnergy supplies
    // the type expected here, so the three calls link up as measure, propagate, scale.
    virtual std::pair<double, double> propagateChain(ContextImpl& context, const NoseHooverChain& chain,
                                                     std::pair<double, double> kineticEnergies, double timeStep) = 0;
    virtual double computeHeatBathEnergy(ContextImpl& context, const NoseHooverChain& chain) = 0;
    virtual std::pair<double, double> computeMaskedKineticEnergy(ContextImpl& context, const NoseHooverChain& chain,
                                                                 bool downloadValue) = 0;
    virtual void scaleVelocities(ContextImpl& context, const NoseHooverChain& chain, std::pair<double, double> scaleFactor) = 0;
    // The chains have a state of their own besides positions and velocities, so this kernel saves
    // and restores it separately. A restart without it would resume with different thermostat
    // variables.
    virtual void createCheckpoint(ContextImpl& context, std::ostream& stream) const = 0;
    virtual void loadCheckpoint(ContextImpl& context, std::istream& stream) = 0;
    virtual void getChainStates(ContextImpl& context, std::vector<std::vector<double>>& positions,
                                std::vector<std::vector<double>>& velocities) const = 0;
    virtual void setChainStates(ContextImpl& context, const std::vector<std::vector<double>>& positions,
                                const std::vector<std::vector<double>>& velocities) = 0;
};

class IntegrateCustomStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateCustomStep";
    }
    IntegrateCustomStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateCustomStepKernel() override;
    virtual void initialize(const System& system, const CustomIntegrator& integrator) = 0;
    // The integrator is not const, unlike in the other step kernels, so a step may write to it.
    // forcesAreValid goes both ways: it tells the kernel whether the present forces can be reused,
    // and the kernel can report back whether they still hold.
    virtual void execute(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) = 0;
    // Takes the validity flag as well, since a user-defined kinetic energy may depend on forces
    // and then need an evaluation. A caller must keep the updated flag or it may reuse outdated
    // forces.
    virtual double computeKineticEnergy(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) = 0;
    virtual void getGlobalVariables(ContextImpl& context, std::vector<double>& values) const = 0;
    // Replaces the values as one flat list with no names attached, so the order has to match that
    // of getGlobalVariables.
    virtual void setGlobalVariables(ContextImpl& context, const std::vector<double>& values) = 0;
    // Per-degree-of-freedom values come as Vec3 entries, one component for each of x, y and z.
    // variable is an index, not a name, so the caller has to do the lookup.
    virtual void getPerDofVariable(ContextImpl& context, int variable, std::vector<Vec3>& values) const = 0;
    virtual void setPerDofVariable(ContextImpl& context, int variable, const std::vector<Vec3>& values) = 0;
};

class ApplyAndersenThermostatKernel : public KernelImpl {
public:
    static std::string Name() {
        return "ApplyAndersenThermostat";
    }
    ApplyAndersenThermostatKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~ApplyAndersenThermostatKernel() override;
    virtual void initialize(const System& system, const AndersenThermostat& thermostat) = 0;
    // Has no temperature or collision frequency argument: both exist as context parameters, whose
    // defaults AndersenThermostatImpl supplies. It changes velocities only, so the forces stay
    // valid after it.
    virtual void execute(ContextImpl& context) = 0;
};

// Supports a trial move: scale, evaluate the new energy, then keep the result or call
// restoreCoordinates. Only the latest scaling can be undone, so two scalings in a row lose the
// first saved state. Scaling all axes by 1.01 multiplies the volume by 1.030301. With rigid
// molecules an atom at 2.1 in a molecule centred at 2.0 moves to 2.3 under a factor of 1.1, since
// the centre goes to 2.2 and the offset of 0.1 is kept; scaled on its own it would reach 2.31.
class ApplyMonteCarloBarostatKernel : public KernelImpl {
public:
    static std::string Name() {
        return "ApplyMonteCarloBarostat";
    }
    ApplyMonteCarloBarostatKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~ApplyMonteCarloBarostatKernel() override;
    // Accepts the base class Force, so different kinds of barostat can share this kernel.
    // rigidMolecules is fixed here for the life of the kernel, as scaleCoordinates has no such
    // argument.
    virtual void initialize(const System& system, const Force& barostat, bool rigidMolecules) = 0;
    /** Scales the stored positions (molecule centres when rigid) without wrapping them. */
    virtual void scaleCoordinates(ContextImpl& context, double scaleX, double scaleY, double scaleZ) = 0;
    /** Restores the positions saved by the latest scaleCoordinates. */
    virtual void restoreCoordinates(ContextImpl& context) = 0;
};

class RemoveCMMotionKernel : public KernelImpl {
public:
    static std::string Name() {
        return "RemoveCMMotion";
    }
    RemoveCMMotionKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~RemoveCMMotionKernel() override;
    virtual void initialize(const System& system, const CMMotionRemover& force) = 0;
    // Acts on each call. The frequency is handled by CMMotionRemoverImpl, which counts calls in
    // callsSinceRemoval, so counting here too would make removals rarer than requested.
    virtual void execute(ContextImpl& context) = 0;
};

} // namespace RaduVO

#endif
