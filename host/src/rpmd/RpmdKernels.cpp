#include "raduvo/internal/RpmdKernels.h"

// The first virtual function of the kernel interface is defined here, so it
// has one type identity across the shared libraries.

namespace RaduVO {

IntegrateRPMDStepKernel::~IntegrateRPMDStepKernel() = default;

} // namespace RaduVO
