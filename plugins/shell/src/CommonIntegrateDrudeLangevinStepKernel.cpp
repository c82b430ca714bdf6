/*
 * Advances the system by one Langevin step with separate friction and noise scales for ordinary
 * motion and for motion inside Drude pairs. initialize() splits the particles into two index
 * arrays and compiles the three kernels; it must run before execute(). The first execute() binds
 * the arrays, and each call then refreshes the scalar arguments, draws random numbers and runs the
 * kernels around the constraint solver. The argument positions set in execute() must match the
 * order in which the arguments were added.
 */
#include "CommonIntegrateDrudeLangevinStepKernel.h"
#include "CommonDrudeKernelSources.h"
#include "ContextGuard.h"
#include "IntegrationUtilities.h"
#include "raduvo/System.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace RaduVO {

namespace {

/** kJ/(mol K) */
const double BOLTZ = 0.00831446261815324;
/** The fixed-point force scale 2^-32. */
const double FORCE_SCALE = 2.3283064365386963e-10;

/** Sets a per-step scalar argument: double in "double" and "mixed" precision, float in "single". */
void setMixedArg(ComputeContext& cc, ComputeKernelImpl& kernel, int index, double value) {
    // The width of the value must match the type the kernel declares, so a double is narrowed
    // explicitly in single precision.
    if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision())
        kernel.setPrimitiveArg(index, value);
    else
        kernel.setPrimitiveArg(index, (float) value);
}

} // namespace

CommonIntegrateDrudeLangevinStepKernel::CommonIntegrateDrudeLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateDrudeLangevinStepKernel(name, platform), cc(cc), prevStepSize(-1), hasInitializedKernels(false) {
}

CommonIntegrateDrudeLangevinStepKernel::~CommonIntegrateDrudeLangevinStepKernel() {
    hardwallKernel.reset();
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateDrudeLangevinStepKernel::initialize(const System& system, const DrudeLangevinIntegrator& integrator, const DrudeForce& force) {
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());

    // The partition: every Drude particle and its parent form a pair; the
    // other particles are normal.
    std::set<int> normal;
    for (int i = 0; i < system.getNumParticles(); i++)
        normal.insert(i);
    std::vector<mm_int2> pairs;
    for (int i = 0; i < force.getNumParticles(); i++) {
        int p, p1, p2, p3, p4;
        double charge, polarizability, aniso12, aniso34;
        force.getParticleParameters(i, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        // Erasing an index that is already gone does nothing, so a parent shared by several Drude
        // particles causes no trouble. What remains in the set is in ascending order.
        normal.erase(p);
        normal.erase(p1);
        pairs.push_back(mm_int2(p, p1));
    }
    const std::vector<int> normalList(normal.begin(), normal.end());
    // An array has at least one entry even when its list is empty. The true counts reach the
    // kernels through NUM_NORMAL_PARTICLES and NUM_PAIRS, and the upload is skipped for an empty
    // list because the sizes would differ.
    normalParticles.initialize<int>(cc, std::max<size_t>(1, normalList.size()), "drudeNormalParticles");
    pairParticles.initialize<mm_int2>(cc, std::max<size_t>(1, pairs.size()), "drudePairParticles");
    if (!normalList.empty())
        normalParticles.upload(normalList);
    if (!pairs.empty())
        pairParticles.upload(pairs);

    std::map<std::string, std::string> defines;
    defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    defines["NUM_NORMAL_PARTICLES"] = cc.intToString((int) normalList.size());
    defines["NUM_PAIRS"] = cc.intToString((int) pairs.size());
    ComputeProgram program = cc.compileProgram(CommonDrudeKernelSources::drudeLangevin, defines);
    kernel1 = program->createKernel("integrateDrudeLangevinPart1");
    kernel2 = program->createKernel("integrateDrudeLangevinPart2");
    hardwallKernel = program->createKernel("applyHardWallConstraints");
    // No positive step size equals -1, so the next execute() is bound to upload the step size.
    prevStepSize = -1.0;
}

void CommonIntegrateDrudeLangevinStepKernel::execute(ContextImpl& context, const DrudeLangevinIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const bool mixedIsDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        // The placeholder keeps the later arguments at the same positions in every precision mode.
        const long long null = 0;   // stands for the correction array outside "mixed" precision
        kernel1->addArrayArg(cc.getVelm());
        kernel1->addArrayArg(cc.getLongForceBuffer());
        kernel1->addArrayArg(integration.getPosDelta());
        kernel1->addArrayArg(normalParticles);
        kernel1->addArrayArg(pairParticles);
        kernel1->addArrayArg(integration.getStepSize());
        // Positions 6 to 11 are reserved for the six scales, and position 13, after the random
        // array at 12, for the random index. All are filled on every step below.
        for (int i = 0; i < 6; i++)
            kernel1->addEmptyArg();
        kernel1->addArrayArg(integration.getRandom());
        kernel1->addEmptyArg();
        kernel2->addArrayArg(cc.getPosq());
        if (cc.getUseMixedPrecision())
            kernel2->addArrayArg(cc.getPosqCorrection());
        else
            kernel2->addPrimitiveArg(null);
        kernel2->addArrayArg(integration.getPosDelta());
        kernel2->addArrayArg(cc.getVelm());
        kernel2->addArrayArg(integration.getStepSize());
        hardwallKernel->addArrayArg(cc.getPosq());
        if (cc.getUseMixedPrecision())
            hardwallKernel->addArrayArg(cc.getPosqCorrection());
        else
            hardwallKernel->addPrimitiveArg(null);
        hardwallKernel->addArrayArg(cc.getVelm());
        hardwallKernel->addArrayArg(pairParticles);
        hardwallKernel->addArrayArg(integration.getStepSize());
        // Positions 5 and 6 receive the maximum distance and the hard wall's velocity scale.
        hardwallKernel->addEmptyArg();
        hardwallKernel->addEmptyArg();
    }

    // Scales of the two baths (exact solution of the friction over one step).
    const double dt = integrator.getStepSize();
    const double temperature = integrator.getTemperature(), friction = integrator.getFriction();
    const double drudeTemperature = integrator.getDrudeTemperature(), drudeFriction = integrator.getDrudeFriction();
    // For dt = 0.002 and friction = 5, vscale = exp(-0.01) = 0.99005 and the time factor in fscale
    // is 0.00995/5 = 0.00199, slightly less than dt. Both are computed on every call, so a changed
    // temperature or friction takes effect at the next step.
    const double vscale = std::exp(-dt*friction);
    // At zero friction the quotient would be 0/0, so its limit dt is used. The fixed-point factor
    // is folded in because the kernel is given the raw 64-bit forces.
    const double fscale = (friction == 0 ? dt : (1-vscale)/friction)*FORCE_SCALE;
    // The friction cancels between the two roots, leaving sqrt(kT(1-vscale^2)). At 300 K with the
    // values above this is sqrt(2.494*0.0198) = 0.222. Zero friction gives zero noise without a
    // division by zero.
    const double noisescale = std::sqrt(2*BOLTZ*temperature*friction)*std::sqrt(friction == 0 ? 0.0 : 0.5*(1-vscale*vscale)/friction);
    const double vscaleDrude = std::exp(-dt*drudeFriction);
    const double fscaleDrude = (drudeFriction == 0 ? dt : (1-vscaleDrude)/drudeFriction)*FORCE_SCALE;
    const double noisescaleDrude = std::sqrt(2*BOLTZ*drudeTemperature*drudeFriction)*
            std::sqrt(drudeFriction == 0 ? 0.0 : 0.5*(1-vscaleDrude*vscaleDrude)/drudeFriction);
    const double maxDrudeDistance = integrator.getMaxDrudeDistance();
    // This is the thermal velocity at the Drude temperature for unit mass.
    const double hardwallscaleDrude = std::sqrt(BOLTZ*drudeTemperature);
    // The step size lives on the device and is uploaded only when it changes. It is the second
    // component, and the element type must match the precision of the array.
    if (dt != prevStepSize) {
        if (mixedIsDouble)
            integration.getStepSize().upload(std::vector<mm_double2>(1, mm_double2(0.0, dt)));
        else
            integration.getStepSize().upload(std::vector<mm_float2>(1, mm_float2(0.0f, (float) dt)));
        prevStepSize = dt;
    }
    setMixedArg(cc, *kernel1, 6, vscale);
    setMixedArg(cc, *kernel1, 7, fscale);
    setMixedArg(cc, *kernel1, 8, noisescale);
    setMixedArg(cc, *kernel1, 9, vscaleDrude);
    setMixedArg(cc, *kernel1, 10, fscaleDrude);
    setMixedArg(cc, *kernel1, 11, noisescaleDrude);
    setMixedArg(cc, *hardwallKernel, 5, maxDrudeDistance);
    setMixedArg(cc, *hardwallKernel, 6, hardwallscaleDrude);

    // One entry is requested for each normal particle and two for each pair: 30 normal particles
    // and 10 pairs need 50. The array sizes are used, so an empty list still adds its single
    // padding entry.
    const int numRandom = (int) (normalParticles.getSize()+2*pairParticles.getSize());
    kernel1->setPrimitiveArg(13, (unsigned int) integration.prepareRandomNumbers(numRandom));
    kernel1->execute(numAtoms);
    // Constraints come between the two kernels, while the move is still held in the displacement
    // array; kernel2 is the first to receive the positions.
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    // A maximum distance of zero or less switches the hard wall off. It works on positions, so it
    // has to follow kernel2.
    if (maxDrudeDistance > 0)
        hardwallKernel->execute((int) pairParticles.getSize());
    // Virtual sites are placed last because their positions depend on particles that the earlier
    // stages may have moved.
    integration.computeVirtualSites();
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

double CommonIntegrateDrudeLangevinStepKernel::computeKineticEnergy(ContextImpl& context, const DrudeLangevinIntegrator& integrator) {
    (void) context;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

} // namespace RaduVO
