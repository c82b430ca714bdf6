/*
 * Gives the abstract kernel interfaces their destructor definitions, so that code holding an
 * interface pointer can destroy a platform's implementation through it. The bodies do nothing
 * themselves; what matters is that they are compiled once, here, rather than inline in each
 * library that includes the header. Deriving from one of these interfaces therefore requires
 * linking against the library that contains these definitions.
 */
#include "raduvo/internal/CoreKernels.h"

// The first virtual function of every kernel interface is defined here, so
// each has one type identity across the shared libraries.

namespace RaduVO {

// Defaulting a destructor outside its class makes it an ordinary non-inline function. Moving one
// of these back into the header would let each including library emit its own copy of the virtual
// table and type information, which can make casts between libraries fail on some platforms.
CalcForcesAndEnergyKernel::~CalcForcesAndEnergyKernel() = default;
UpdateStateDataKernel::~UpdateStateDataKernel() = default;
ApplyConstraintsKernel::~ApplyConstraintsKernel() = default;
VirtualSitesKernel::~VirtualSitesKernel() = default;
CalcHarmonicBondForceKernel::~CalcHarmonicBondForceKernel() = default;
CalcHarmonicAngleForceKernel::~CalcHarmonicAngleForceKernel() = default;
CalcPeriodicTorsionForceKernel::~CalcPeriodicTorsionForceKernel() = default;
CalcRBTorsionForceKernel::~CalcRBTorsionForceKernel() = default;
CalcCMAPTorsionForceKernel::~CalcCMAPTorsionForceKernel() = default;
CalcCustomBondForceKernel::~CalcCustomBondForceKernel() = default;
CalcCustomAngleForceKernel::~CalcCustomAngleForceKernel() = default;
CalcCustomTorsionForceKernel::~CalcCustomTorsionForceKernel() = default;
CalcCustomExternalForceKernel::~CalcCustomExternalForceKernel() = default;
CalcCustomCompoundBondForceKernel::~CalcCustomCompoundBondForceKernel() = default;
CalcCustomCentroidBondForceKernel::~CalcCustomCentroidBondForceKernel() = default;
CalcRMSDForceKernel::~CalcRMSDForceKernel() = default;
CalcGBSAOBCForceKernel::~CalcGBSAOBCForceKernel() = default;
CalcCustomNonbondedForceKernel::~CalcCustomNonbondedForceKernel() = default;
CalcCustomGBForceKernel::~CalcCustomGBForceKernel() = default;
CalcCustomHbondForceKernel::~CalcCustomHbondForceKernel() = default;
CalcCustomManyParticleForceKernel::~CalcCustomManyParticleForceKernel() = default;
CalcGayBerneForceKernel::~CalcGayBerneForceKernel() = default;
CalcNonbondedForceKernel::~CalcNonbondedForceKernel() = default;
CalcPmeReciprocalForceKernel::~CalcPmeReciprocalForceKernel() = default;
CalcCustomCVForceKernel::~CalcCustomCVForceKernel() = default;
IntegrateVerletStepKernel::~IntegrateVerletStepKernel() = default;
IntegrateLangevinMiddleStepKernel::~IntegrateLangevinMiddleStepKernel() = default;
IntegrateLangevinStepKernel::~IntegrateLangevinStepKernel() = default;
IntegrateBrownianStepKernel::~IntegrateBrownianStepKernel() = default;
IntegrateVariableVerletStepKernel::~IntegrateVariableVerletStepKernel() = default;
IntegrateVariableLangevinStepKernel::~IntegrateVariableLangevinStepKernel() = default;
IntegrateNoseHooverStepKernel::~IntegrateNoseHooverStepKernel() = default;
IntegrateCustomStepKernel::~IntegrateCustomStepKernel() = default;
ApplyAndersenThermostatKernel::~ApplyAndersenThermostatKernel() = default;
ApplyMonteCarloBarostatKernel::~ApplyMonteCarloBarostatKernel() = default;
RemoveCMMotionKernel::~RemoveCMMotionKernel() = default;
// IO is a class nested in the reciprocal-space kernel interface, not a kernel itself, but it is
// handled in the same way as the interfaces above.
CalcPmeReciprocalForceKernel::IO::~IO() = default;

} // namespace RaduVO
