#ifndef COMMON_CALC_AMOEBA_MULTIPOLE_FORCE_KERNEL_H_
#define COMMON_CALC_AMOEBA_MULTIPOLE_FORCE_KERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeEvent.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeVectorTypes.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/internal/AmoebaKernels.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace RaduVO {

class CommonCalcAmoebaGeneralizedKirkwoodForceKernel;
class System;
class VarnFFT3D;

/**
 * The AMOEBA multipole force without cutoff: permanent multipoles in local
 * frames, induced dipoles (direct, mutual by DIIS, extrapolated) damped by
 * Thole factors and scaled by covalent and polarization-group neighbours.
 *
 * One evaluation: lab-frame moments, the permanent field (for the d and p
 * dipoles), the induced dipoles, the electrostatics (forces, torques,
 * energy) and the mapping of torques to forces. Fields, torques and
 * gradients are 64-bit fixed-point per-atom accumulators in three blocks of
 * the padded atom count (value x 2^32). Runs on device context 0 only.
 */
class CommonCalcAmoebaMultipoleForceKernel : public CalcAmoebaMultipoleForceKernel {
public:
    CommonCalcAmoebaMultipoleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcAmoebaMultipoleForceKernel() override;
    void initialize(const System& system, const AmoebaMultipoleForce& force) override;
    /** Always returns 0: the energy reaches the context through its energy buffer. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void getTotalDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void getElectrostaticPotential(ContextImpl& context, const std::vector<Vec3>& points, std::vector<double>& potential) override;
    void getSystemMultipoleMoments(ContextImpl& context, std::vector<double>& moments) override;
    void copyParametersToContext(ContextImpl& context, const AmoebaMultipoleForce& force) override;
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    /** 3-D FFT between the PME grids (PME only). */
    virtual void computeFFT(bool forward) = 0;
    /** Whether PME charge spreading goes through a fixed-point grid. */
    virtual bool useFixedPointChargeSpreading() const = 0;

    class ForceInfo;
protected:
    int gridSizeX = 0, gridSizeY = 0, gridSizeZ = 0;
    ComputeArray pmeGrid1, pmeGrid2;
private:
    void initializeScaleFactors();
    void computeInducedField();
    bool iterateDipolesByDIIS(int iteration);
    void computeExtrapolatedDipoles();
    void ensureMultipolesValid(ContextImpl& context);
    void downloadVectors(ComputeArray& array, std::vector<Vec3>& out, ComputeArray* add = nullptr);
    template <class T, class T4, class M4>
    void computeSystemMultipoleMoments(std::vector<double>& moments);
    // Particle-mesh Ewald (CommonCalcAmoebaMultipolePme.cpp).
    void initializePme(const AmoebaMultipoleForce& force);
    void createPmeKernels();
    void setPmeBoxArguments();
    void computeReciprocalPermanent();
    void computeReciprocalInduced();

    int numMultipoles = 0, maxInducedIterations = 0, maxExtrapolationOrder = 0;
    int fixedFieldThreads = 0, inducedFieldThreads = 0, electrostaticsThreads = 0;
    double inducedEpsilon = 0, pmeAlpha = 0;
    bool usePME = false;
    bool hasQuadrupoles = false, hasInitializedScaleFactors = false, multipolesAreValid = false;
    int polarizationType = 0;
    int forceGroup = 0;
    ComputeContext& cc;
    const System& system;
    /** (atom1, atom2, type): type 0 for 1-1, 1-2 and 1-3 pairs, 1 for 1-4, 2 for 1-5. */
    std::vector<std::tuple<int, int, int>> covalentFlagValues;
    std::vector<mm_int2> polarizationGroupFlagValues;
    ComputeArray multipoleParticles, localDipoles, localQuadrupoles, labDipoles, labQuadrupoles;
    ComputeArray sphericalDipoles, sphericalQuadrupoles, field, fieldPolar, inducedField, inducedFieldPolar, torque;
    ComputeArray dampingAndThole, inducedDipole, inducedDipolePolar, inducedDipoleErrors, prevDipoles, prevDipolesPolar;
    ComputeArray prevErrors, diisMatrix, diisCoefficients, extrapolatedDipole, extrapolatedDipolePolar;
    ComputeArray inducedDipoleFieldGradient, inducedDipoleFieldGradientPolar, extrapolatedDipoleFieldGradient;
    ComputeArray extrapolatedDipoleFieldGradientPolar, polarizability, covalentFlags, polarizationGroupFlags, lastPositions;
    ComputeKernel computeLabFrameMomentsKernel, recordInducedDipolesKernel, mapTorqueToForceKernel, computePotentialAtPointsKernel;
    ComputeKernel electrostaticsKernel, fixedFieldKernel, inducedFieldKernel, updateInducedFieldByDIISKernel;
    ComputeKernel recordInducedDipolesForDIISKernel, computeDIISMatrixKernel, solveDIISMatrixKernel;
    ComputeKernel initExtrapolatedKernel, iterateExtrapolatedKernel, computeExtrapolatedKernel, addExtrapolatedGradientKernel;
    ComputeEvent syncEvent;
    ComputeArray pmeGridLong, pmeBsplineModuliX, pmeBsplineModuliY, pmeBsplineModuliZ;
    ComputeArray pmePhi, pmePhid, pmePhip, pmePhidp, pmeCphi, fracDipoles, fracQuadrupoles;
    ComputeKernel pmeTransformMultipolesKernel, pmeTransformPotentialKernel, pmeSpreadFixedMultipolesKernel;
    ComputeKernel pmeSpreadInducedDipolesKernel, pmeFinishSpreadChargeKernel, pmeConvolutionKernel;
    ComputeKernel pmeFixedPotentialKernel, pmeInducedPotentialKernel, pmeFixedForceKernel, pmeInducedForceKernel;
    ComputeKernel pmeRecordInducedFieldDipolesKernel;
    /** With generalized Kirkwood: its kernel (found on the first evaluation, not owned) and the solvent DIIS history. */
    bool usesGk = false;
    CommonCalcAmoebaGeneralizedKirkwoodForceKernel* gkKernel = nullptr;
    ComputeArray prevDipolesGk, prevDipolesGkPolar;
};

/**
 * Particle identity for atom reordering: two particles are identical when
 * their multipole parameters (not their axis atoms) are exactly equal; the
 * groups are the covalent maps, 7 per multipole.
 */
class CommonCalcAmoebaMultipoleForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const AmoebaMultipoleForce& force) : force(force) {
    }
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const AmoebaMultipoleForce& force;
};

/**
 * The OpenCL multipole kernel: with PME it owns the complex-to-complex FFT of
 * the grids (the two real induced-dipole densities travel as the real and
 * imaginary parts of one complex grid) and spreads in fixed point.
 */
class VarnCalcAmoebaMultipoleForceKernel : public CommonCalcAmoebaMultipoleForceKernel {
public:
    VarnCalcAmoebaMultipoleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~VarnCalcAmoebaMultipoleForceKernel() override;
    void initialize(const System& system, const AmoebaMultipoleForce& force) override;
    void computeFFT(bool forward) override;
    bool useFixedPointChargeSpreading() const override;
private:
    ComputeContext& context;
    std::unique_ptr<VarnFFT3D> fft;
};

} // namespace RaduVO

#endif
