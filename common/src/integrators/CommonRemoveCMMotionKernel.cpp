/*
 * Removes the drift of the whole system by launching two kernels in a fixed order: the first
 * reduces the particles' momenta into cmMomentum, the second reads those sums and corrects the
 * velocities. Both share the same arguments, bound once in initialize, and the inverse total mass
 * is a constant in the compiled program.
 */
#include "CommonRemoveCMMotionKernel.h"
#include "CommonKernelSources.h"
#include "ComputeVectorTypes.h"
#include "ContextGuard.h"
#include "raduvo/System.h"

#include <map>
#include <string>

namespace RaduVO {

CommonRemoveCMMotionKernel::CommonRemoveCMMotionKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        RemoveCMMotionKernel(name, platform), cc(cc) {
}

CommonRemoveCMMotionKernel::~CommonRemoveCMMotionKernel() {
    kernel2.reset();
    kernel1.reset();
}

void CommonRemoveCMMotionKernel::initialize(const System& system, const CMMotionRemover& remover) {
    (void) remover;
    ContextGuard guard(cc);
    const int numAtoms = cc.getNumAtoms();
    cmMomentum.initialize<mm_float4>(cc, cc.getPaddedNumAtoms(), "cmMomentum");
    double totalMass = 0;
    // Only real atoms are summed, not the padding. With masses 16, 1 and 1 the total is 18, so a
    // total momentum of 36 means a velocity correction of 2.
    for (int i = 0; i < numAtoms; i++)
        totalMass += system.getParticleMass(i);
    std::map<std::string, std::string> defines;
    defines["INVERSE_TOTAL_MASS"] = cc.doubleToString(totalMass == 0 ? 0.0 : 1.0/totalMass);
    // Both reductions are written for this work-group size, and both
    // launches use it, so they have the same number of work groups.
    defines["WORK_GROUP_SIZE"] = cc.intToString(ComputeContext::ThreadBlockSize);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::removeCM, defines);
    kernel1 = program->createKernel("calcCenterOfMassMomentum");
    kernel2 = program->createKernel("removeCenterOfMassMomentum");
    for (ComputeKernel* kernel : {&kernel1, &kernel2}) {
        (*kernel)->addPrimitiveArg(numAtoms);
        (*kernel)->addArrayArg(cc.getVelm());
        (*kernel)->addArrayArg(cmMomentum);
    }
}

void CommonRemoveCMMotionKernel::execute(ContextImpl& context) {
    (void) context;
    ContextGuard guard(cc);
    const int numAtoms = cc.getNumAtoms();
    if (numAtoms == 0)
        return;
    // The order matters: kernel2 would otherwise subtract the sums of an earlier call.
    kernel1->execute(numAtoms, ComputeContext::ThreadBlockSize);
    kernel2->execute(numAtoms, ComputeContext::ThreadBlockSize);
}

} // namespace RaduVO
