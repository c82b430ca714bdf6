/*
 * Computes the GBSA-OBC solvent energy and forces with four device kernels of its own plus a pair
 * interaction registered with the nonbonded engine. Setup allocates and fills the per-atom arrays
 * and registers the pair code; the kernels are compiled on the first evaluation, when the engine's
 * tile arrays exist. Each kernel consumes what the one before it wrote, from Born sums to radii to
 * pair terms to chain factors, so the launch order is fixed. The arrays bornSum and bornForce are
 * accumulators that have to start every evaluation at zero. A parameter update replaces charges
 * and radii but leaves the compiled constants alone.
 */
#include "CommonCalcGBSAOBCForceKernel.h"
#include "CommonKernelSources.h"
#include "ComputeParameterInfo.h"
#include "ContextGuard.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "raduvo/GBSAOBCForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <map>
#include <vector>

namespace RaduVO {

namespace {

/**
 * The device's per-particle values: charges and (offset radius, scaled offset
 * radius), computed in double; slots past the last particle hold charge 0
 * and (1, 1).
 */
void packParameters(const GBSAOBCForce& force, int paddedNumAtoms, std::vector<double>& chargeVec,
                    std::vector<mm_float2>& paramsVec) {
    // Filling the whole padded length first gives the slots past the last particle defined values,
    // since the reductions run over padded atoms too.
    chargeVec.assign(paddedNumAtoms, 0.0);
    paramsVec.assign(paddedNumAtoms, mm_float2(1, 1));
    for (int i = 0; i < force.getNumParticles(); i++) {
        double charge, radius, scalingFactor;
        force.getParticleParameters(i, charge, radius, scalingFactor);
        // The scale factor applies to the radius after the offset is taken off: radius 0.15 with
        // scale 0.8 gives 0.141 and 0.1128, not 0.12.
        const double offsetRadius = radius-0.009;
        chargeVec[i] = charge;
        paramsVec[i] = mm_float2((float) offsetRadius, (float) (offsetRadius*scalingFactor));
    }
}

} // namespace

CommonCalcGBSAOBCForceKernel::CommonCalcGBSAOBCForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcGBSAOBCForceKernel(name, platform), prefactor(0), surfaceAreaFactor(0), cutoff(0), hasCreatedKernels(false),
        maxTiles(0), cc(cc), info(nullptr) {
}

CommonCalcGBSAOBCForceKernel::~CommonCalcGBSAOBCForceKernel() {
    // Members go in reverse order of declaration: the kernels, then the arrays;
    // the force information belongs to the context.
}

void CommonCalcGBSAOBCForceKernel::initialize(const System& system, const GBSAOBCForce& force) {
    ContextGuard guard(cc);
    // This check comes before anything is allocated or registered, so a refused force leaves no
    // trace in the context.
    if (cc.getNumContexts() > 1)
        throw RaduVOException("GBSAOBCForce does not support using multiple devices");
    int forceIndex = 0;
    // The force is found by address, not by value, so two forces with equal settings still get
    // different indices.
    while (forceIndex < system.getNumForces() && &system.getForce(forceIndex) != &force)
        forceIndex++;
    // The index makes the names unique in the pair code, which may hold several interactions: the
    // force at index 2 gets "obc2_".
    const std::string prefix = "obc"+cc.intToString(forceIndex)+"_";
    NonbondedUtilities& nb = cc.getNonbondedUtilities();

    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
    params.initialize(cc, paddedNumAtoms, 8, "gbsaObcParams");
    charges.initialize(cc, paddedNumAtoms, realSize, "gbsaObcCharges");
    bornRadii.initialize(cc, paddedNumAtoms, realSize, "bornRadii");
    obcChain.initialize(cc, paddedNumAtoms, realSize, "obcChain");
    bornSum.initialize(cc, paddedNumAtoms, 8, "bornSum");
    bornForce.initialize(cc, paddedNumAtoms, 8, "bornForce");
    // Kernels add to these two sums, so without the automatic clearing each evaluation would pile
    // onto the previous one.
    cc.addAutoclearBuffer(bornSum);
    cc.addAutoclearBuffer(bornForce);

    std::vector<double> chargeVec;
    std::vector<mm_float2> paramsVec;
    packParameters(force, paddedNumAtoms, chargeVec, paramsVec);
    // The host values are double while the array holds 4-byte elements unless double precision is
    // on, hence the extra argument here and none for params, whose type already matches.
    charges.upload(chargeVec, true);
    params.upload(paramsVec);

    // With solute dielectric 1 and solvent dielectric 78.5 the bracket is about 0.98726 and the
    // prefactor about -137.17; equal dielectrics give 0. Neither dielectric may be 0.
    prefactor = -138.93545764438198*(1.0/force.getSoluteDielectric()-1.0/force.getSolventDielectric());
    surfaceAreaFactor = -75.39822368615503*force.getSurfaceAreaEnergy();
    const int method = (int) force.getNonbondedMethod();
    const bool useCutoff = (method != GBSAOBCForce::NoCutoff);
    // Whatever method is neither NoCutoff nor CutoffNonPeriodic counts as periodic, so a newly
    // added method would be treated that way too.
    const bool usePeriodic = (method != GBSAOBCForce::NoCutoff && method != GBSAOBCForce::CutoffNonPeriodic);
    cutoff = force.getCutoffDistance();

    // The names substituted here must agree with the parameters registered below: "charge" is
    // registered once under the prefix and the pair code refers to it as "charge1" and "charge2"
    // for the two atoms of a pair.
    std::map<std::string, std::string> replacements;
    replacements["CHARGE1"] = prefix+"charge1";
    replacements["CHARGE2"] = prefix+"charge2";
    replacements["OBC_PARAMS1"] = prefix+"obcParams1";
    replacements["OBC_PARAMS2"] = prefix+"obcParams2";
    replacements["BORN_FORCE1"] = prefix+"bornForce1";
    replacements["BORN_FORCE2"] = prefix+"bornForce2";
    const std::string source = cc.replaceStrings(CommonKernelSources::gbsaObc2, replacements);
    // The exclusion list is empty because this interaction excludes no pairs.
    nb.addInteraction(useCutoff, usePeriodic, false, cutoff, std::vector<std::vector<int> >(), source, force.getForceGroup());
    nb.addParameter(ComputeParameterInfo(charges, prefix+"charge", "real", 1, true));
    nb.addParameter(ComputeParameterInfo(params, prefix+"obcParams", "float", 2, true));
    // The pair code reads bornForce as an input, so it has to run after reduceBornForce has left
    // the chain factor there.
    nb.addParameter(ComputeParameterInfo(bornForce, prefix+"bornForce", "mm_long", 1, true));
    // The raw pointer is kept only so that later updates can name this force to
    // invalidateMolecules.
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcGBSAOBCForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    ContextGuard guard(cc);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const bool useCutoff = nb.getUseCutoff();
    // Everything in this branch happens once; later calls only refresh the arguments that can
    // change.
    if (!hasCreatedKernels) {
        // The engine's tile arrays exist only once the context has initialised.
        maxTiles = (useCutoff ? (int) nb.getInteractingTiles().getSize() : 0);
        // Blocks hold 32 atoms, matching TILE_SIZE below, so the padded atom count has to be a
        // multiple of 32.
        const int numBlocks = cc.getPaddedNumAtoms()/32;
        const int numExclusionTiles = (int) nb.getExclusionTiles().getSize();
        std::map<std::string, std::string> defines;
        if (useCutoff)
            defines["USE_CUTOFF"] = "1";
        if (nb.getUsePeriodic())
            defines["USE_PERIODIC"] = "1";
        // These values become constants in the compiled program, so changing a member such as
        // cutoff or prefactor afterwards has no effect on the kernels.
        defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoff*cutoff);
        defines["CUTOFF"] = cc.doubleToString(cutoff);
        defines["PREFACTOR"] = cc.doubleToString(prefactor);
        defines["SURFACE_AREA_FACTOR"] = cc.doubleToString(surfaceAreaFactor);
        defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
        defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
        defines["NUM_BLOCKS"] = cc.intToString(numBlocks);
        defines["FORCE_WORK_GROUP_SIZE"] = cc.intToString(nb.getForceThreadBlockSize());
        defines["TILE_SIZE"] = "32";
        defines["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString(numExclusionTiles);
        defines["FIRST_EXCLUSION_TILE"] = "0";
        // The range from 0 to the full count gives this one device every exclusion tile.
        defines["LAST_EXCLUSION_TILE"] = cc.intToString(numExclusionTiles);
        ComputeProgram program = cc.compileProgram(cc.getIsCPU() ? CommonKernelSources::gbsaObc_cpu : CommonKernelSources::gbsaObc, defines);
        ComputeKernel bornSumKernel = program->createKernel("computeBornSum");
        ComputeKernel pairKernel = program->createKernel("computeGBSAForce1");
        ComputeProgram reductions = cc.compileProgram(CommonKernelSources::gbsaObcReductions, defines);
        ComputeKernel reduceSumKernel = reductions->createKernel("reduceBornSum");
        ComputeKernel reduceForceKernel = reductions->createKernel("reduceBornForce");

        // The tile arguments shared by both pair kernels, from computeBornSum's index 4.
        auto addTileArgs = [&](ComputeKernel& kernel) {
            // Order matters because later calls set arguments by number. In computeBornSum the
            // tiles start at 4, the box takes 6 to 10 and maxTiles is 11; computeGBSAForce1 starts
            // at 7, which gives 9 to 13 and 14.
            if (useCutoff) {
                kernel->addArrayArg(nb.getInteractingTiles());
                kernel->addArrayArg(nb.getInteractionCount());
                for (int i = 0; i < 5; i++)
                    kernel->addEmptyArg();
                kernel->addPrimitiveArg(maxTiles);
                kernel->addArrayArg(nb.getBlockCenters());
                kernel->addArrayArg(nb.getBlockBoundingBoxes());
                kernel->addArrayArg(nb.getInteractingAtoms());
                kernel->addArrayArg(nb.getExclusionTiles());
            }
            else {
                // Without a cutoff each pair of blocks is a tile, diagonal included: 4 blocks give
                // 4*5/2 = 10 tiles.
                kernel->addPrimitiveArg((int) (numBlocks*(numBlocks+1)/2));
                kernel->addArrayArg(nb.getExclusionTiles());
            }
        };
        bornSumKernel->addArrayArg(bornSum);
        bornSumKernel->addArrayArg(cc.getPosq());
        bornSumKernel->addArrayArg(charges);
        bornSumKernel->addArrayArg(params);
        addTileArgs(bornSumKernel);
        pairKernel->addArrayArg(cc.getLongForceBuffer());
        pairKernel->addArrayArg(bornForce);
        pairKernel->addArrayArg(cc.getEnergyBuffer());
        pairKernel->addArrayArg(cc.getPosq());
        pairKernel->addArrayArg(charges);
        pairKernel->addArrayArg(bornRadii);
        // Slot 6 is reserved for the energy flag, which is set on every call.
        pairKernel->addEmptyArg();
        addTileArgs(pairKernel);
        reduceSumKernel->addPrimitiveArg(1.0f);
        reduceSumKernel->addPrimitiveArg(0.8f);
        reduceSumKernel->addPrimitiveArg(4.85f);
        reduceSumKernel->addArrayArg(bornSum);
        reduceSumKernel->addArrayArg(params);
        reduceSumKernel->addArrayArg(bornRadii);
        reduceSumKernel->addArrayArg(obcChain);
        reduceForceKernel->addArrayArg(bornForce);
        reduceForceKernel->addArrayArg(cc.getEnergyBuffer());
        reduceForceKernel->addArrayArg(params);
        reduceForceKernel->addArrayArg(bornRadii);
        reduceForceKernel->addArrayArg(obcChain);
        // Built and bound: only now do the kernels count as created.
        computeBornSumKernel = bornSumKernel;
        force1Kernel = pairKernel;
        reduceBornSumKernel = reduceSumKernel;
        reduceBornForceKernel = reduceForceKernel;
        // If compiling or binding throws, this stays false and the next call starts again from
        // fresh kernels.
        hasCreatedKernels = true;
    }
    force1Kernel->setPrimitiveArg(6, (int) (includeEnergy ? 1 : 0));
    if (useCutoff) {
        // The box can change between evaluations, so its five arguments are written before each
        // launch.
        setPeriodicBoxArgs(cc, computeBornSumKernel, 6);
        setPeriodicBoxArgs(cc, force1Kernel, 9);
        const int tiles = (int) nb.getInteractingTiles().getSize();
        if (tiles > maxTiles) {
            maxTiles = tiles;
            computeBornSumKernel->setPrimitiveArg(11, maxTiles);
            force1Kernel->setPrimitiveArg(14, maxTiles);
        }
    }
    // The total thread count is a whole number of work groups, because it is built as a multiple
    // of the block size passed with it.
    const int forceThreads = nb.getNumForceThreadBlocks()*nb.getForceThreadBlockSize();
    const int blockSize = nb.getForceThreadBlockSize();
    computeBornSumKernel->execute(forceThreads, blockSize);
    reduceBornSumKernel->execute(cc.getPaddedNumAtoms());
    force1Kernel->execute(forceThreads, blockSize);
    reduceBornForceKernel->execute(cc.getPaddedNumAtoms());
    return 0.0;
}

void CommonCalcGBSAOBCForceKernel::copyParametersToContext(ContextImpl& context, const GBSAOBCForce& force) {
    (void) context;
    ContextGuard guard(cc);
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    std::vector<double> chargeVec;
    std::vector<mm_float2> paramsVec;
    packParameters(force, cc.getPaddedNumAtoms(), chargeVec, paramsVec);
    charges.upload(chargeVec, true);
    params.upload(paramsVec);
    // Atoms that were interchangeable may now differ. As the arrays stay in particle order,
    // swapping such atoms would pair a position with the wrong charge or radius, so the context
    // must regroup its molecules.
    cc.invalidateMolecules(info);
}

CommonCalcGBSAOBCForceKernel::ForceInfo::ForceInfo(const GBSAOBCForce& force) : force(force) {
}

bool CommonCalcGBSAOBCForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double charge1, radius1, scale1, charge2, radius2, scale2;
    force.getParticleParameters(particle1, charge1, radius1, scale1);
    force.getParticleParameters(particle2, charge2, radius2, scale2);
    // The comparison is exact, with no tolerance: a tiny difference in one value is enough to keep
    // two particles from being exchanged.
    return (charge1 == charge2 && radius1 == radius2 && scale1 == scale2);
}

} // namespace RaduVO
