/*
 * Defines the destructors of the three Drude kernel interfaces in one translation unit.
 */
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

CalcDrudeForceKernel::~CalcDrudeForceKernel() = default;
IntegrateDrudeLangevinStepKernel::~IntegrateDrudeLangevinStepKernel() = default;
IntegrateDrudeSCFStepKernel::~IntegrateDrudeSCFStepKernel() = default;

} // namespace RaduVO
