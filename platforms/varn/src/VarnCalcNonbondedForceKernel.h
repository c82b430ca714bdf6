#ifndef RADUVO_VARNCALCNONBONDEDFORCEKERNEL_H_
#define RADUVO_VARNCALCNONBONDEDFORCEKERNEL_H_

#include "VarnArray.h"
#include "VarnContext.h"
#include "VarnForceInfo.h"
#include "VarnSort.h"
#include "raduvo/Kernel.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/internal/CoreKernels.h"
#include <CL/opencl.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class VarnFFT3D;

/**
 * The standard nonbonded force ("CalcNonbondedForce"): Coulomb and
 * Lennard-Jones with no cutoff, cutoff (reaction field), Ewald, PME or LJ-PME,
 * exceptions, exclusion corrections, parameter offsets and the dispersion
 * correction.
 *
 * initialize() registers the pair code with the nonbonded utilities and the
 * exceptions and reciprocal-space exclusion corrections with the bonded
 * utilities, so they run in the forces-and-energy kernel; execute() refreshes
 * the device parameters and runs the reciprocal-space sums (device context 0
 * only), returning the host-side energy terms (self energy, dispersion
 * correction).
 *
 * Device parameters: "baseParticleParams" (charge, sigma, epsilon, 0) per
 * atom and "baseExceptionParams" (charge product, sigma, epsilon, 0) per local
 * exception are the force's values; computeParameters turns them, with the
 * offsets and the current context parameters in "globalParams", into
 * "charges" (or posq.w), "sigmaEpsilon" (sigma/2, 2 sqrt(epsilon)) and
 * "exceptionParams" (ONE_4PI_EPS0 charge product, sigma, 4 epsilon, 0).
 */
class VarnCalcNonbondedForceKernel : public CalcNonbondedForceKernel {
public:
    class ForceInfo;
    class SortTrait;
    class PmeIO;
    class PmePreComputation;
    class PmePostComputation;
    class SyncQueuePreComputation;
    class SyncQueuePostComputation;

    VarnCalcNonbondedForceKernel(std::string name, const Platform& platform, VarnContext& context, const System& system);
    ~VarnCalcNonbondedForceKernel() override;
    void initialize(const System& system, const NonbondedForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy, bool includeDirect, bool includeReciprocal) override;
    void copyParametersToContext(ContextImpl& context, const NonbondedForce& force) override;
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    /**
     * The force's non-excluded exceptions, in order: those with a non-zero
     * charge product or epsilon, or named by an exception parameter offset.
     * The device contexts split this list between them.
     */
    static std::vector<int> getNonExcludedExceptions(const NonbondedForce& force);
private:
    /** B-spline moduli of an order-5 grid of the given sizes into three arrays. */
    void computeBsplineModuli(int nx, int ny, int nz, VarnArray& moduliX, VarnArray& moduliY, VarnArray& moduliZ);
    /** Builds the electrostatic and dispersion PME programs (first execute). */
    void createPmeKernels();
    /**
     * CPU devices, single and mixed precision: register the exclusion
     * corrections as the vector block of the bonded kernel
     * (pmeExclusions_cpu.cl) instead of the one-pair snippet. `replacements`
     * holds the snippet's tokens.
     */
    void addVectorExclusionBlock(const std::vector<mm_int2>& pairs, std::map<std::string, std::string> replacements, int group);

    VarnContext& context;
    ForceInfo* info;                       // owned by the context once handed over
    bool hasInitializedKernel;
    VarnArray charges;                     // P x real
    VarnArray sigmaEpsilon;                // P x float2
    VarnArray exceptionParams;             // float4 per local exception
    VarnArray exclusionAtoms;              // int2 per local exclusion
    VarnArray exclusionUnitSlots;          // CPU vector form: per unit of 16 pairs, the slots of the 16 first then the 16 second atoms in the unit's atom list (uchar)
    VarnArray exclusionSlotAtoms;          // per unit, 32 entries: its distinct atoms
    VarnArray exclusionSlotCounts;         // per unit: the number of distinct atoms
    VarnArray exclusionParams;             // float4 per local exclusion
    VarnArray baseParticleParams;          // P x float4
    VarnArray baseExceptionParams;         // float4 per local exception
    VarnArray particleParamOffsets;        // float4 (charge, sigma, epsilon scale, parameter index)
    VarnArray exceptionParamOffsets;
    VarnArray particleOffsetIndices;       // int: compressed row starts
    VarnArray exceptionOffsetIndices;
    VarnArray globalParams;                // real per offset parameter
    VarnArray cosSinSums;                  // real2 Ewald structure factors
    VarnArray pmeGrid1;                    // real2: plain real grid / backward result
    VarnArray pmeGrid2;                    // real2: blocked fixed-point charges / half-complex grid
    VarnArray pmeBsplineModuliX, pmeBsplineModuliY, pmeBsplineModuliZ;
    VarnArray pmeDispersionBsplineModuliX, pmeDispersionBsplineModuliY, pmeDispersionBsplineModuliZ;
    VarnArray pmeAtomGridIndex;            // int2 (atom, grid index), sorted by grid index
    VarnArray pmeEnergyBuffer;             // mixed energies of the separate PME queue
    VarnSort* sort;
    VarnFFT3D* fft;
    VarnFFT3D* dispersionFft;
    cl::CommandQueue pmeQueue;
    cl::Event pmeSyncEvent;
    Kernel cpuPme;
    PmeIO* pmeio;
    SyncQueuePostComputation* syncQueuePostComputation;
    cl::Kernel computeParamsKernel, computeExclusionParamsKernel;
    cl::Kernel ewaldSumsKernel, ewaldForcesKernel;
    cl::Kernel pmeGridIndexKernel, pmeSpreadChargeKernel, pmeFinishSpreadChargeKernel, pmeConvolutionKernel,
            pmeEvalEnergyKernel, pmeInterpolateForceKernel;
    cl::Kernel pmeDispersionGridIndexKernel, pmeDispersionSpreadChargeKernel, pmeDispersionFinishSpreadChargeKernel,
            pmeDispersionConvolutionKernel, pmeDispersionEvalEnergyKernel, pmeDispersionInterpolateForceKernel;
    // CPU devices: the convolution and its energy fused with the FFT's x
    // passes (reciprocalConvolutionLinesX), when set; then
    // reciprocalConvolution and gridEvaluateEnergy are not launched.
    cl::Kernel pmeFusedConvolutionKernel, pmeDispersionFusedConvolutionKernel;
    std::map<std::string, std::string> pmeDefines;
    std::vector<std::pair<int, int> > exceptionAtoms;
    std::vector<std::string> paramNames;
    std::vector<double> paramValues;
    double ewaldSelfEnergy, dispersionCoefficient, alpha, dispersionAlpha;
    int gridSizeX, gridSizeY, gridSizeZ, dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ;
    // CPU devices: x slabs of the electrostatic and dispersion grids that
    // gridSpreadCharge fills, one work item each (0: the atomic form).
    int pmeSpreadSlabs, pmeDispersionSpreadSlabs;
    bool hasCoulomb, hasLJ, usePmeQueue, doLJPME, usePosqCharges, recomputeParams, hasOffsets;
    int nonbondedMethod;
};

/**
 * The force's description for molecule identification: particles are
 * identical when their charge, sigma and epsilon are and they carry the same
 * parameter offsets; groups are the exceptions (pure exclusions included),
 * identical when their parameters and offsets are. Parameters are read from
 * the host force at each call (they change with updates); the offsets, which
 * updates cannot change, are collected once.
 */
class VarnCalcNonbondedForceKernel::ForceInfo : public VarnForceInfo {
public:
    explicit ForceInfo(const NonbondedForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    /** One offset: parameter name, charge, sigma and epsilon scales. */
    typedef std::pair<std::string, std::vector<double> > Offset;
    const NonbondedForce& force;
    std::map<int, std::vector<Offset> > particleOffsets, exceptionOffsets;   // sorted lists, by index
};

/** Sorts "pmeAtomGridIndex" records (atom, grid index) by grid index. */
class VarnCalcNonbondedForceKernel::SortTrait : public VarnSort::SortTrait {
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
        return "INT_MIN";
    }
    const char* getMaxKey() override {
        return "INT_MAX";
    }
    const char* getMaxValue() override {
        return "(int2) (INT_MAX, INT_MAX)";
    }
    const char* getSortKey() override {
        return "value.y";
    }
};

/**
 * Exchange with a host-side reciprocal-space kernel: positions and charges
 * out (current atom order), forces back into the fixed-point buffer.
 */
class VarnCalcNonbondedForceKernel::PmeIO : public CalcPmeReciprocalForceKernel::IO {
public:
    PmeIO(VarnContext& context, cl::Kernel addForcesKernel);
    float* getPosq() override;
    void setForce(float* forces) override;
private:
    VarnContext& context;
    std::vector<mm_float4> posqHost;
    VarnArray forceTemp;                   // "PmeForce": float4 per atom
    cl::Kernel addForcesKernel;
};

/** Starts the host-side reciprocal-space computation at the start of every evaluation. */
class VarnCalcNonbondedForceKernel::PmePreComputation : public VarnContext::ForcePreComputation {
public:
    PmePreComputation(VarnContext& context, Kernel& pme, CalcPmeReciprocalForceKernel::IO& io);
    void computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    VarnContext& context;
    Kernel pme;
    CalcPmeReciprocalForceKernel::IO& io;
};

/** Collects the host-side forces and energy. */
class VarnCalcNonbondedForceKernel::PmePostComputation : public VarnContext::ForcePostComputation {
public:
    PmePostComputation(Kernel& pme, CalcPmeReciprocalForceKernel::IO& io);
    double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    Kernel pme;
    CalcPmeReciprocalForceKernel::IO& io;
};

/** Makes the PME queue wait for the main queue at the start of an evaluation. */
class VarnCalcNonbondedForceKernel::SyncQueuePreComputation : public VarnContext::ForcePreComputation {
public:
    SyncQueuePreComputation(VarnContext& context, cl::CommandQueue queue, int forceGroup);
    void computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    VarnContext& context;
    cl::CommandQueue queue;
    int forceGroup;
};

/** Makes the main queue wait for the PME queue and folds in its energy. */
class VarnCalcNonbondedForceKernel::SyncQueuePostComputation : public VarnContext::ForcePostComputation {
public:
    SyncQueuePostComputation(VarnContext& context, cl::Event& event, VarnArray& pmeEnergyBuffer, int forceGroup);
    void setKernel(cl::Kernel kernel);
    double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    VarnContext& context;
    cl::Event& event;
    cl::Kernel addEnergyKernel;
    VarnArray& pmeEnergyBuffer;
    int forceGroup;
};

} // namespace RaduVO

#endif
