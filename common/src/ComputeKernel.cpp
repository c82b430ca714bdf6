// The out-of-line destructor gives the interface's type information one home
// in this library, shared by every library that implements or casts it.
#include "ComputeKernel.h"

RaduVO::ComputeKernelImpl::~ComputeKernelImpl() {
}
