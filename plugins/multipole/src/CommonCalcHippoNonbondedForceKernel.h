#ifndef RADUVO_COMMONCALCHIPPONONBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONCALCHIPPONONBONDEDFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeVectorTypes.h"
#include "VarnSort.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

class VarnFFT3D;

/**
 * The HIPPO nonbonded force on device context 0: permanent multipoles (core
 * and valence charge, dipole, quadrupole) with charge penetration,
 * extrapolated induced dipoles, damped dispersion, Pauli repulsion and
 * charge transfer, without cutoff or with particle-mesh Ewald for the
 * electrostatics and for the dispersion.
 *
 * One evaluation: lab-frame moments; with PME the reciprocal parts of the
 * permanent multipoles and of the dispersion; the permanent field; the K
 * iterates of the induced dipoles and their extrapolated combination; the
 * polarization energy; with PME the reciprocal forces of the induced
 * dipoles; the recorded exceptions. The pair terms then run in the nonbonded
 * engine (a template of this force's own, launched in groups of 32), and a
 * post-computation turns the accumulated torques into forces.
 *
 * Fields, induced fields and torques are 64-bit fixed-point accumulators
 * (value x 2^32) in three blocks of the padded atom count (x, y, z). The
 * class is abstract: the device-specific subclass supplies the FFTs, the
 * fixed-point switch and the sort of the dispersion grid index.
 */
class CommonCalcHippoNonbondedForceKernel : public CalcHippoNonbondedForceKernel {
public:
    class ForceInfo;
    class TorquePostComputation;

    CommonCalcHippoNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
                                        const System& system);
    ~CommonCalcHippoNonbondedForceKernel() override;
    void initialize(const System& system, const HippoNonbondedForce& force) override;
    /** Always returns 0: the energy reaches the context through its energy buffer. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    /**
     * Uploads the force's particle and exception parameters. Everything is
     * checked before anything is uploaded, so a refused update changes
     * nothing: the particle count, the number of exceptions (all and those
     * evaluated) and the particles of each exception, which decide the
     * engine's exclusions and so cannot change after set-up.
     */
    void copyParametersToContext(ContextImpl& context, const HippoNonbondedForce& force) override;
    /** The electrostatic Ewald coefficient and grid in use; zeros without PME. */
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    /** The dispersion Ewald coefficient and grid in use; zeros without PME. */
    void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    /**
     * The real-to-complex 3-D FFT from pmeGrid1 into pmeGrid2 (forward) or
     * back from pmeGrid2 into pmeGrid1, with the dimensions of the
     * electrostatic grid or (dispersion) of the dispersion grid. Unnormalised.
     */
    virtual void computeFFT(bool forward, bool dispersion) = 0;
    /** Whether charges are spread onto the grids as 64-bit fixed point. */
    virtual bool useFixedPointChargeSpreading() const = 0;
    /** Sorts the dispersion grid-index list (atom, grid index) by grid index. */
    virtual void sortGridIndex() = 0;

    /** s_i = c_i + c_(i+1) + ... + c_(n-1): the weight of iterate i in the extrapolated dipoles. */
    static std::vector<double> coefficientSums(const std::vector<double>& coefficients);
    /**
     * Whether an exception is evaluated at all: always with PME (its pair
     * must also be taken out of the reciprocal sum), otherwise when any of
     * the six scales is not zero (a NaN scale counts as not zero).
     */
    static bool isExceptionRecorded(bool usePME, const double scales[6]);
    /**
     * The per-atom device data of a force, padded with zeros to `padded`
     * atoms: the ten scalars (valence charge = charge - core charge), the
     * frame record (X atom, Y atom, Z atom, axis type), the molecular-frame
     * dipole (3 per atom) and quadrupole (XX, XY, XZ, YY, YZ: elements 0, 1,
     * 2, 4, 5 of the row-major matrix; ZZ follows from the zero trace).
     */
    struct ParticleData {
        std::vector<double> coreCharge, valenceCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha,
            polarizability;
        std::vector<int> frames;          // 4 per atom
        std::vector<double> dipoles;      // 3 per atom
        std::vector<double> quadrupoles;  // 5 per atom
    };
    static ParticleData collectParticleData(const HippoNonbondedForce& force, int padded);
    /** The indices of the force's exceptions that are evaluated. */
    static std::vector<int> recordedExceptionsOf(const HippoNonbondedForce& force, bool usePME);
    /** The coefficient sums as one comma-separated text of the context's numbers ("" for none). */
    std::string coefficientSumText() const;
protected:
    ComputeContext& cc;
    const System& system;
    int numParticles = 0;
    int maxExtrapolationOrder = 0;
    int maxTiles = 0;
    int fieldThreadBlockSize = 0;
    int gridSizeX = 0, gridSizeY = 0, gridSizeZ = 0;
    int dispersionGridSizeX = 0, dispersionGridSizeY = 0, dispersionGridSizeZ = 0;
    double pmeAlpha = 0, dpmeAlpha = 0;
    double cutoff = 0;
    bool usePME = false;
    bool hasInitializedKernels = false;
    bool multipolesAreValid = false;
    std::vector<double> extrapolationCoefficients;

    ComputeArray coreCharge, valenceCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
    ComputeArray multipoleParticles, localDipoles, dipole, fracDipoles, localQuadrupoles;
    ComputeArray qXX, qXY, qXZ, qYY, qYZ, fracQuadrupoles;
    ComputeArray field, inducedField, torque, inducedDipole, extrapolatedDipole, extrapolatedPhi;
    ComputeArray pmeGrid1, pmeGrid2, pmeGridLong, pmeAtomGridIndex;
    ComputeArray pmeBsplineModuliX, pmeBsplineModuliY, pmeBsplineModuliZ;
    ComputeArray dpmeBsplineModuliX, dpmeBsplineModuliY, dpmeBsplineModuliZ;
    ComputeArray pmePhi, pmePhidp, pmeCphi, lastPositions;
    /** Per recorded exception: multipole-multipole, dipole-multipole, dipole-dipole, dispersion, repulsion, charge transfer. */
    ComputeArray exceptionScales[6];
    ComputeArray exceptionAtoms;

    ComputeKernel computeLabFrameMomentsKernel, recordInducedDipolesKernel, mapTorqueToForceKernel;
    ComputeKernel fixedFieldKernel, fixedFieldExceptionsKernel, mutualFieldKernel, mutualFieldExceptionsKernel;
    ComputeKernel computeNonbondedExceptionsKernel;
    ComputeKernel gridSpreadFixedMultipolesKernel, gridSpreadInducedDipolesKernel, finishSpreadChargeKernel;
    ComputeKernel reciprocalConvolutionKernel, computeFixedPotentialFromGridKernel, computeInducedPotentialFromGridKernel;
    ComputeKernel computeFixedMultipoleForceAndEnergyKernel, computeInducedDipoleForceAndEnergyKernel;
    ComputeKernel recordInducedFieldDipolesKernel, calculateSelfEnergyAndTorqueKernel;
    ComputeKernel transformMultipolesToFractionalCoordinatesKernel, transformPotentialToCartesianCoordinatesKernel;
    ComputeKernel findAtomGridIndexKernel, gridSpreadChargeKernel, dispersionFinishSpreadChargeKernel;
    ComputeKernel gridEvaluateEnergyKernel, dispersionReciprocalConvolutionKernel, gridInterpolateForceKernel;
    ComputeKernel initExtrapolatedDipolesKernel, iterateExtrapolatedDipolesKernel, computeExtrapolatedDipolesKernel;
    ComputeKernel computePolarizationEnergyKernel;
private:
    void createFieldKernel(const std::string& fieldSource, const std::vector<ComputeArray*>& params,
                           ComputeArray& fieldArray, ComputeKernel& kernel, ComputeKernel& exceptionKernel,
                           ComputeArray& exceptionScale);
    void computeInducedField(int order);
    void computeExtrapolatedDipoles();
    void addTorquesToForces();
    void ensureMultipolesValid(ContextImpl& context);
    /** Uploads the per-atom parameter arrays (set-up and update alike). */
    void uploadParticleData(const ParticleData& data);
    // Particle-mesh Ewald (CommonCalcHippoNonbondedPme.cpp).
    void createPmeKernels();
    void setPmeBoxArguments();
    void computeReciprocalPermanent();
    void computeReciprocalDispersion(bool includeEnergy);
    void computeReciprocalInduced(int order);

    int forceGroup = 0;
    std::vector<std::vector<int>> exclusions;   // per particle, starting with the particle itself
    std::vector<int> recordedExceptions;        // indices of the force's exceptions that are evaluated
    std::vector<mm_int2> exceptionParticles;    // the particles of every exception at set-up, in its order
};

/**
 * Particle identity for atom reordering: two particles are identical when
 * all their parameters (not their axis atoms) are exactly equal; a group is
 * one exception, and two groups are identical when their six scales are.
 */
class CommonCalcHippoNonbondedForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const HippoNonbondedForce& force) : force(force) {
    }
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const HippoNonbondedForce& force;
};

/** Turns the torques accumulated in an evaluation into forces on the frame atoms, after all force kernels. */
class CommonCalcHippoNonbondedForceKernel::TorquePostComputation : public ComputeContext::ForcePostComputation {
public:
    explicit TorquePostComputation(CommonCalcHippoNonbondedForceKernel& owner) : owner(owner) {
    }
    double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    CommonCalcHippoNonbondedForceKernel& owner;
};

/**
 * The OpenCL HIPPO kernel: with PME it owns the real-to-complex FFTs of both
 * grids and the sort of the dispersion grid-index list, and spreads in fixed
 * point.
 */
class VarnCalcHippoNonbondedForceKernel : public CommonCalcHippoNonbondedForceKernel {
public:
    class SortTrait;

    VarnCalcHippoNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
                                      const System& system);
    ~VarnCalcHippoNonbondedForceKernel() override;
    void initialize(const System& system, const HippoNonbondedForce& force) override;
    void computeFFT(bool forward, bool dispersion) override;
    bool useFixedPointChargeSpreading() const override;
    void sortGridIndex() override;
private:
    bool hasInitializedFFT = false;
    std::unique_ptr<VarnSort> sort;
    std::unique_ptr<VarnFFT3D> fft, dispersionFft;
};

/** Sorts "pmeAtomGridIndex" records (atom, grid index) by grid index. */
class VarnCalcHippoNonbondedForceKernel::SortTrait : public VarnSort::SortTrait {
public:
    int getDataSize() override {
        return 8;
    }
    int getKeySize() override {
        return 4;
    }
    const char* getDataType() override {
        return "int2";
    }
    const char* getKeyType() override {
        return "int";
    }
    const char* getMinKey() override {
        return "(-2147483647-1)";
    }
    const char* getMaxKey() override {
        return "2147483647";
    }
    const char* getMaxValue() override {
        return "make_int2(2147483647, 2147483647)";
    }
    const char* getSortKey() override {
        return "value.y";
    }
};

} // namespace RaduVO

#endif
