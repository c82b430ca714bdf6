/*
 * Turns a pair body and a list of per-atom arrays into a compiled field program with its arguments
 * bound. Each array becomes text fragments that declare, load and cache it. These fill the shared
 * template, which is compiled once for both kernels. Arguments are bound by position, so the loops
 * that bind params must keep the order in which their declarations were generated.
 */
#include "HippoFieldKernels.h"
#include "CommonAmoebaKernelSources.h"
#include "NonbondedUtilities.h"

#include <map>

using namespace std;

namespace RaduVO {

void createHippoFieldKernel(ComputeContext& cc, const string& fieldSource, const vector<ComputeArray*>& params,
        ComputeArray& fieldArray, ComputeArray* exceptionAtoms, ComputeArray* exceptionScale, bool usePME, double pmeAlpha,
        double cutoff, int fieldThreadBlockSize, int maxTiles, ComputeKernel& kernel, ComputeKernel& exceptionKernel) {
    // The seven parameter fragments, one piece per array in list order. A
    // per-atom vector (3 reals per padded atom) is a real3 made from three
    // consecutive reals; anything else is one real per atom. In the tile
    // kernel atom 2's values come from the warp's local record at localAtom2.
    const size_t padded = (size_t) cc.getPaddedNumAtoms();
    string arguments, atomData, loadAtom1, loadAtom2Global, loadLocalFrom1, loadLocalGlobal, loadAtom2;
    for (ComputeArray* array : params) {
        // The array's name becomes an identifier in the generated source, so it must be a valid
        // one and differ from the other params' names.
        const string& n = array->getName();
        // The element count alone decides the type: with 64 padded atoms, 192 elements make a
        // real3 and 64 a real.
        const bool vector = (array->getSize() == 3*padded);
        const string type = (vector ? "real3" : "real");
        auto element = [&](const string& index) {
            // The index is pasted without parentheses, so it must be a plain name: atom1 gives
            // 3*atom1+1, but a sum would be multiplied wrongly.
            if (vector)
                return "make_real3("+n+"[3*"+index+"], "+n+"[3*"+index+"+1], "+n+"[3*"+index+"+2])";
            return n+"["+index+"]";
        };
        // The leading comma lets the fragment follow the template's fixed arguments, and an empty
        // list adds nothing.
        arguments += ", GLOBAL const real* RESTRICT "+n;
        atomData += type+" "+n+";\n";
        loadAtom1 += type+" "+n+"1 = "+element("atom1")+";\n";
        loadAtom2Global += type+" "+n+"2 = "+element("atom2")+";\n";
        // Copies the variable declared by the LOAD_ATOM1_PARAMETERS fragment, which must therefore
        // come earlier in the same scope.
        loadLocalFrom1 += "localData[localAtomIndex]."+n+" = "+n+"1;\n";
        loadLocalGlobal += "localData[localAtomIndex]."+n+" = "+element("j")+";\n";
        loadAtom2 += type+" "+n+"2 = localData[localAtom2]."+n+";\n";
    }
    map<string, string> replacements;
    replacements["PARAMETER_ARGUMENTS"] = arguments;
    replacements["ATOM_PARAMETER_DATA"] = atomData;
    replacements["LOAD_ATOM1_PARAMETERS"] = loadAtom1;
    replacements["LOAD_ATOM2_PARAMETERS_FROM_GLOBAL"] = loadAtom2Global;
    replacements["LOAD_LOCAL_PARAMETERS_FROM_1"] = loadLocalFrom1;
    replacements["LOAD_LOCAL_PARAMETERS_FROM_GLOBAL"] = loadLocalGlobal;
    replacements["LOAD_ATOM2_PARAMETERS"] = loadAtom2;
    replacements["COMPUTE_FIELD"] = fieldSource;

    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // Both arrays must be present and initialised; one alone counts as no exceptions.
    const bool hasExceptions = (exceptionAtoms != nullptr && exceptionAtoms->isInitialized() && exceptionScale != nullptr &&
            exceptionScale->isInitialized());
    map<string, string> defines;
    if (usePME) {
        defines["USE_CUTOFF"] = "1";
        defines["USE_PERIODIC"] = "1";
        defines["USE_EWALD"] = "1";
        defines["PME_ALPHA"] = cc.doubleToString(pmeAlpha);
        defines["EWALD_ALPHA"] = cc.doubleToString(pmeAlpha);   // the coefficient of the tile helpers' screening
        defines["SQRT_PI"] = cc.doubleToString(1.7724538509055159);
    }
    // Integer division: a block of 128 with tiles of 32 gives 4 warps. A size that is not a
    // multiple of the tile size would be truncated and disagree with THREAD_BLOCK_SIZE.
    defines["WARPS_PER_GROUP"] = cc.intToString(fieldThreadBlockSize/ComputeContext::TileSize);
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(fieldThreadBlockSize);
    defines["CUTOFF"] = cc.doubleToString(cutoff);
    defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoff*cutoff);
    defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
    defines["TILE_SIZE"] = cc.intToString(ComputeContext::TileSize);
    defines["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString((int) nb.getExclusionTiles().getSize());
    // Zero keeps the macro defined when no exception kernel is created.
    defines["NUM_EXCEPTIONS"] = cc.intToString(hasExceptions ? (int) exceptionAtoms->getSize() : 0);
    // The tile helpers of the multipole force come first: the fixed-point
    // vector addition and the Ewald screening factors.
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+
            cc.replaceStrings(CommonAmoebaKernelSources::hippoComputeField, replacements), defines);

    kernel = program->createKernel("computeField");
    kernel->addArrayArg(cc.getPosq());
    kernel->addArrayArg(nb.getExclusions());
    kernel->addArrayArg(nb.getExclusionTiles());
    kernel->addArrayArg(fieldArray);
    if (usePME) {
        kernel->addArrayArg(nb.getInteractingTiles());
        kernel->addArrayArg(nb.getInteractionCount());
        // These placeholders hold the box's positions, so that the tile capacity lands at index
        // 11.
        for (int i = 0; i < 5; i++)
            kernel->addEmptyArg();
        kernel->addPrimitiveArg((unsigned int) maxTiles);
        kernel->addArrayArg(nb.getBlockCenters());
        kernel->addArrayArg(nb.getBlockBoundingBoxes());
        kernel->addArrayArg(nb.getInteractingAtoms());
    }
    else
        kernel->addPrimitiveArg((unsigned int) maxTiles);
    // The params start at index 15 with PME and at 5 without, in the order of the generated
    // declarations.
    for (ComputeArray* array : params)
        kernel->addArrayArg(*array);

    // Clears a kernel left by an earlier call, so a null result reliably means there are no
    // exceptions to launch.
    exceptionKernel.reset();
    if (hasExceptions) {
        exceptionKernel = program->createKernel("computeFieldExceptions");
        exceptionKernel->addArrayArg(cc.getPosq());
        exceptionKernel->addArrayArg(fieldArray);
        exceptionKernel->addArrayArg(*exceptionAtoms);
        exceptionKernel->addArrayArg(*exceptionScale);
        if (usePME)
            for (int i = 0; i < 5; i++)
                exceptionKernel->addEmptyArg();
        // Here the params start at index 9 with PME and at 4 without.
        for (ComputeArray* array : params)
            exceptionKernel->addArrayArg(*array);
    }
}

} // namespace RaduVO
