/*
 * Looks up kernels by name in a built OpenCL program and wraps each in a new VarnKernel tied to
 * the program's context.
 */
#include "VarnProgram.h"
#include "VarnContext.h"
#include "VarnKernel.h"

using namespace RaduVO;
using namespace std;

VarnProgram::VarnProgram(VarnContext& context, cl::Program program) : context(context), program(program) {
}

VarnProgram::~VarnProgram() {
}

ComputeKernel VarnProgram::createKernel(const string& name) {
    cl::Kernel kernel(program, name.c_str());
    return make_shared<VarnKernel>(context, kernel);
}
