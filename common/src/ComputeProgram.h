#ifndef RADUVO_COMPUTEPROGRAM_H_
#define RADUVO_COMPUTEPROGRAM_H_

#include "ComputeKernel.h"
#include <memory>
#include <string>

namespace RaduVO {

/**
 * A compiled device program, made by ComputeContext::compileProgram. Kernels
 * taken from it hold their own reference and stay usable after the program
 * is released.
 */
class ComputeProgramImpl {
public:
    virtual ~ComputeProgramImpl();
    /** A new kernel object for the program's kernel function `name`. */
    virtual ComputeKernel createKernel(const std::string& name) = 0;
};

typedef std::shared_ptr<ComputeProgramImpl> ComputeProgram;

} // namespace RaduVO

#endif
