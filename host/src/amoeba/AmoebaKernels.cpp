#include "raduvo/internal/AmoebaKernels.h"

// The first virtual function of every kernel interface is defined here, so
// each has one type identity across the shared libraries.

namespace RaduVO {

CalcAmoebaMultipoleForceKernel::~CalcAmoebaMultipoleForceKernel() = default;
CalcAmoebaTorsionTorsionForceKernel::~CalcAmoebaTorsionTorsionForceKernel() = default;
CalcAmoebaGeneralizedKirkwoodForceKernel::~CalcAmoebaGeneralizedKirkwoodForceKernel() = default;
CalcAmoebaVdwForceKernel::~CalcAmoebaVdwForceKernel() = default;
CalcAmoebaWcaDispersionForceKernel::~CalcAmoebaWcaDispersionForceKernel() = default;
CalcHippoNonbondedForceKernel::~CalcHippoNonbondedForceKernel() = default;

} // namespace RaduVO
