/*
 * Saves, scales and restores the coordinates for a trial change of the periodic box. initialize
 * allocates the save buffers and compiles the kernel, the first scaleCoordinates builds the unit
 * tables and lays out the kernel arguments, and later calls change just the scale factors and box.
 * Each scaling overwrites the one saved state, so restoreCoordinates can undo the latest scaling
 * but none before it.
 */
#include "CommonApplyMonteCarloBarostatKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "PeriodicBoxArgs.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>

namespace RaduVO {

CommonApplyMonteCarloBarostatKernel::CommonApplyMonteCarloBarostatKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        ApplyMonteCarloBarostatKernel(name, platform), cc(cc), hasInitializedKernels(false), rigidMolecules(true), numMolecules(0) {
}

CommonApplyMonteCarloBarostatKernel::~CommonApplyMonteCarloBarostatKernel() {
    kernel.reset();
}

void CommonApplyMonteCarloBarostatKernel::initialize(const System& system, const Force& barostat, bool rigidMolecules) {
    (void) system;
    (void) barostat;
    this->rigidMolecules = rigidMolecules;
    ContextGuard guard(cc);
    // Bytes per element: 32 for four doubles, 16 for four floats. Mixed precision also takes 16,
    // because posq holds floats there.
    const int realSize = (cc.getUseDoublePrecision() ? 32 : 16);
    savedPositions.initialize(cc, cc.getPaddedNumAtoms(), realSize, "savedPositions");
    savedLongForces.initialize(cc, 3*(size_t) cc.getPaddedNumAtoms(), 8, "savedLongForces");
    try {
        cc.getFloatForceBuffer();
        savedForces.initialize(cc, cc.getPaddedNumAtoms(), realSize, "savedForces");
    }
    catch (...) {
        // A context without a floating-point force buffer has nothing to save there.
    }
    ComputeProgram program = cc.compileProgram(CommonKernelSources::monteCarloBarostat);
    kernel = program->createKernel("scalePositions");
}

void CommonApplyMonteCarloBarostatKernel::scaleCoordinates(ContextImpl& context, double scaleX, double scaleY, double scaleZ) {
    ContextGuard guard(cc);
    const int numAtoms = cc.getNumAtoms();
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        std::vector<std::vector<int>> units;
        if (rigidMolecules)
            units = context.getMolecules();
        else
            for (int i = 0; i < numAtoms; i++)
                units.push_back({i});
        numMolecules = (int) units.size();
        moleculeAtoms.initialize<int>(cc, std::max(1, numAtoms), "moleculeAtoms");
        moleculeStartIndex.initialize<int>(cc, numMolecules+1, "moleculeStartIndex");
        // The atoms of unit i are atoms[start[i]] to atoms[start[i+1]-1]. Molecules {0,1,2} and
        // {3} give atoms 0,1,2,3 and start 0,3,4; the extra last entry closes the final unit.
        std::vector<int> atoms(moleculeAtoms.getSize(), 0), start(numMolecules+1);
        int k = 0;
        for (int i = 0; i < numMolecules; i++) {
            start[i] = k;
            for (int atom : units[i])
                atoms[k++] = atom;
        }
        start[numMolecules] = k;
        moleculeAtoms.upload(atoms);
        moleculeStartIndex.upload(start);
        // Arguments are positional: 0 to 2 are the scale factors, 3 the unit count and 4 to 8 the
        // periodic box. The empty slots are filled on each call below.
        for (int i = 0; i < 3; i++)
            kernel->addEmptyArg();
        kernel->addPrimitiveArg(numMolecules);
        for (int i = 0; i < 5; i++)
            kernel->addEmptyArg();
        kernel->addArrayArg(cc.getPosq());
        kernel->addArrayArg(moleculeAtoms);
        kernel->addArrayArg(moleculeStartIndex);
    }
    // The copies must be taken before the kernel runs, since it overwrites posq in place.
    cc.getPosq().copyTo(savedPositions);
    cc.getLongForceBuffer().copyTo(savedLongForces);
    if (savedForces.isInitialized())
        cc.getFloatForceBuffer().copyTo(savedForces);
    kernel->setPrimitiveArg(0, (float) scaleX);
    kernel->setPrimitiveArg(1, (float) scaleY);
    kernel->setPrimitiveArg(2, (float) scaleZ);
    setPeriodicBoxArgs(cc, kernel, 4);
    if (numMolecules > 0)
        kernel->execute(numMolecules);
    lastPosCellOffsets = cc.getPosCellOffsets();
}

void CommonApplyMonteCarloBarostatKernel::restoreCoordinates(ContextImpl& context) {
    (void) context;
    ContextGuard guard(cc);
    if (!hasInitializedKernels)
        throw RaduVOException("ApplyMonteCarloBarostat: restoreCoordinates was called before scaleCoordinates");
    savedPositions.copyTo(cc.getPosq());
    savedLongForces.copyTo(cc.getLongForceBuffer());
    // The offsets belong to the saved positions, so both have to go back together.
    cc.setPosCellOffsets(lastPosCellOffsets);
    if (savedForces.isInitialized())
        savedForces.copyTo(cc.getFloatForceBuffer());
}

} // namespace RaduVO
