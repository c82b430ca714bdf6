/*
 * Applies an energy expression of the position to single particles, registered as one-atom terms
 * with the bonded utilities. The expression sees unwrapped coordinates, rebuilt in the kernel from
 * the stored position and a cell offset per term. uploadCellOffsets() keeps those offsets in step
 * with the context's reordering: initialize() calls it once, and execute() calls it again before
 * handing over to the base class.
 */
#include "CommonCalcCustomExternalForceKernel.h"
#include "CommonKernelSources.h"
#include "raduvo/System.h"

namespace RaduVO {

// Builds the reverse map from particle to term, with -1 for particles the force does not act on.
// For 5 particles and terms on particles 3 and 1, it is {-1, 1, -1, 0, -1}.
CommonCalcCustomExternalForceKernel::ForceInfo::ForceInfo(const CustomExternalForce& force, int numParticles) : force(force), particleTerm(numParticles, -1) {
    for (int t = 0; t < force.getNumParticles(); t++) {
        int particle;
        std::vector<double> parameters;
        force.getParticleParameters(t, particle, parameters);
        particleTerm[particle] = t;
    }
}

bool CommonCalcCustomExternalForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    const int t1 = particleTerm[particle1], t2 = particleTerm[particle2];
    // Two particles without a term count as identical; one with and one without do not.
    if (t1 == -1 || t2 == -1)
        return (t1 == t2);
    int p;
    std::vector<double> parameters1, parameters2;
    force.getParticleParameters(t1, p, parameters1);
    force.getParticleParameters(t2, p, parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomExternalForceKernel::CommonCalcCustomExternalForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomExternalForceKernel::~CommonCalcCustomExternalForceKernel() {
}

// Parameters of particles start ... start+n-1, as floats, and their atoms when asked for.
static std::vector<std::vector<float> > readParameters(const CustomExternalForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    // Row i is term start+i of the force. If atoms is given it must already hold n lists, and each
    // receives a single particle index.
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        int p[1];
        std::vector<double> parameters;
        force.getParticleParameters(start+i, p[0], parameters);
        rows[i] = toFloats(parameters);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+1);
    }
    return rows;
}

void CommonCalcCustomExternalForceKernel::initialize(const System& system, const CustomExternalForce& force) {
    ContextGuard guard(cc);
    const int start = startShare(force.getNumParticles());
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    const std::vector<std::vector<float> > rows = readParameters(force, start, numTerms, &atoms);
    std::vector<std::string> parameterNames;
    for (int j = 0; j < force.getNumPerParticleParameters(); j++)
        parameterNames.push_back(force.getPerParticleParameterName(j));
    const std::vector<std::string> derivativeNames;
    // x, y and z are the stored coordinates: reordering wraps whole
    // molecules into the box and records the shift as a cell offset per
    // atom, which is undone here with the current box vectors.
    termAtoms.resize(numTerms);
    for (int i = 0; i < numTerms; i++)
        termAtoms[i] = atoms[i][0];
    cellOffsets.initialize(cc, numTerms, sizeof(mm_int4), "customExternalCellOffsets");
    // Forces the upload, so that the array has contents before it becomes a kernel argument.
    uploadCellOffsets(true);
    const std::string offsets = bonded().addArgument(cellOffsets, "int4");
    // Subtracts the recorded number of box vectors. In a rectangular box of edge 3, a stored x of
    // 0.5 with cell.x = -2 becomes 0.5+6 = 6.5.
    const std::string prefix = "int4 cell = "+offsets+"[index];\n"
            "real3 unwrapped = make_real3(pos1.x, pos1.y, pos1.z)-((real) cell.x)*periodicBoxVecX.xyz-((real) cell.y)*periodicBoxVecY.xyz"
            "-((real) cell.z)*periodicBoxVecZ.xyz;\n";
    // The variables map to the unwrapped coordinates, while the derivatives apply to the stored
    // atom unchanged: the shift is constant during an evaluation and drops out of dE/dx.
    const Kind kind = {"customExternalParams", "particleParams", "customExternalGlobals",
            {{"x", "unwrapped.x"}, {"y", "unwrapped.y"}, {"z", "unwrapped.z"}},
            {{"x", "real dEdX = "}, {"y", "real dEdY = "}, {"z", "real dEdZ = "}},
            &CommonKernelSources::customExternalForce, false, true, prefix};
    registerCustomTerms(force, kind, atoms, rows, parameterNames, derivativeNames, new ForceInfo(force, system.getNumParticles()));
    (void) system;
}

// Picks the offsets of this share's particles and uploads them only if one differs from the last
// upload, or when always is set.
void CommonCalcCustomExternalForceKernel::uploadCellOffsets(bool always) {
    const std::vector<mm_int4>& all = cc.getPosCellOffsets();
    std::vector<mm_int4> offsets(numTerms, mm_int4(0, 0, 0, 0));
    // A particle beyond the end of the context's list keeps the zero offset, meaning that its
    // position is taken as stored.
    for (int i = 0; i < numTerms; i++)
        if (termAtoms[i] < (int) all.size())
            offsets[i] = all[termAtoms[i]];
    bool changed = always || offsets.size() != uploadedOffsets.size();
    // Stops at the first difference. w is left out because the kernel code uses only x, y and z.
    for (size_t i = 0; !changed && i < offsets.size(); i++)
        changed = (offsets[i].x != uploadedOffsets[i].x || offsets[i].y != uploadedOffsets[i].y || offsets[i].z != uploadedOffsets[i].z);
    if (changed) {
        cellOffsets.upload(offsets);
        // The host copy must be updated together with the device array, as it is what the next
        // call compares against.
        uploadedOffsets = offsets;
    }
}

double CommonCalcCustomExternalForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    if (numTerms > 0) {
        ContextGuard guard(cc);
        // Must come before the bonded kernel is run, or atoms moved by a reordering would be
        // evaluated in the wrong periodic image.
        uploadCellOffsets(false);
    }
    return CommonCustomBondedForceKernel::execute(context, includeForces, includeEnergy);
}

void CommonCalcCustomExternalForceKernel::copyParametersToContext(ContextImpl& context, const CustomExternalForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumParticles(), "updateParametersInContext: The number of particles has changed");
    if (numTerms == 0)
        return;
    // Only the parameters are replaced. The particles are not read again, so termAtoms and the
    // cell offsets stay valid.
    updateRows(readParameters(force, start, numTerms, nullptr));
}

} // namespace RaduVO
