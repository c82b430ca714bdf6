#ifndef RADUVO_COMMONCALCHIPPONONBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONCALCHIPPONONBONDEDFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"

#include <string>
#include <vector>

namespace RaduVO {

/**
 * The HIPPO nonbonded force on device context 0. This class holds the part
 * of the set-up that needs no device program: the refusal of more than one
 * device context (the pair kernel would run in context 0's engine only), the
 * electrostatic and dispersion Ewald parameters with their grids, the
 * coefficient sums of the extrapolated dipoles and the rule that decides
 * which exceptions are evaluated. The device evaluation is not part of it
 * yet: execute, the dipole queries and the parameter update refuse with a
 * message, and the plug-in's factory does not create this kernel.
 */
class CommonCalcHippoNonbondedForceKernel : public CalcHippoNonbondedForceKernel {
public:
    CommonCalcHippoNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
                                        const System& system);
    ~CommonCalcHippoNonbondedForceKernel() override;
    void initialize(const System& system, const HippoNonbondedForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override;
    void copyParametersToContext(ContextImpl& context, const HippoNonbondedForce& force) override;
    /** The electrostatic Ewald coefficient and grid in use; zeros without PME. */
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;
    /** The dispersion Ewald coefficient and grid in use; zeros without PME. */
    void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override;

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
private:
    ComputeContext& cc;
    const System& system;
    int numParticles = 0;
    int maxExtrapolationOrder = 0;
    int gridSizeX = 0, gridSizeY = 0, gridSizeZ = 0;
    int dispersionGridSizeX = 0, dispersionGridSizeY = 0, dispersionGridSizeZ = 0;
    double pmeAlpha = 0, dpmeAlpha = 0;
    double cutoff = 0;
    bool usePME = false;
    std::vector<double> extrapolationCoefficients;
    std::vector<std::vector<int>> exclusions;   // per particle, starting with the particle itself
    std::vector<int> recordedExceptions;        // indices of the force's exceptions that are evaluated
};

} // namespace RaduVO

#endif
