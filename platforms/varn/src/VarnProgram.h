#ifndef RADUVO_VARNPROGRAM_H_
#define RADUVO_VARNPROGRAM_H_

#include "ComputeProgram.h"
#include <CL/opencl.hpp>

namespace RaduVO {

class VarnContext;

/**
 * A compiled OpenCL program, made by VarnContext::compileProgram. Each kernel
 * it creates holds its own OpenCL reference, so kernels outlive the program.
 */
class VarnProgram : public ComputeProgramImpl {
public:
    /** Holds its own OpenCL reference to `program`. */
    VarnProgram(VarnContext& context, cl::Program program);
    ~VarnProgram() override;
    /** A failure (such as an unknown name) raises cl::Error "clCreateKernel". */
    ComputeKernel createKernel(const std::string& name) override;
    cl::Program& getProgram() {
        return program;
    }
private:
    VarnContext& context;
    cl::Program program;
};

} // namespace RaduVO

#endif
