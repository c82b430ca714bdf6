/*
 * Defines the destructor of KernelFactory, which has no work to do.
 */
#include "raduvo/KernelFactory.h"

namespace RaduVO {

KernelFactory::~KernelFactory() = default;

} // namespace RaduVO
