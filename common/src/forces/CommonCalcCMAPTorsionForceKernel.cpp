/*
 * Prepares CMAP torsions for evaluation by the merged bonded kernel. Initialization picks this
 * context's share of the torsions, turns each energy map into packed coefficients, uploads them
 * with the map positions and one map index per term, and registers the atoms with the kernel
 * source. A parameter update repeats the coefficient and index steps, but first compares counts
 * and map sizes with those recorded at initialization. Both paths go through computeCoefficients,
 * so the layout cannot differ between them.
 */
#include "CommonCalcCMAPTorsionForceKernel.h"
#include "BondedUtilities.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "raduvo/internal/CMAPTorsionForceImpl.h"

namespace RaduVO {

int CommonCalcCMAPTorsionForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumTorsions();
}

void CommonCalcCMAPTorsionForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int map;
    // The particles are written straight into the vector by reference, so it must have its eight
    // entries before the call.
    particles.resize(8);
    force.getTorsionParameters(index, map, particles[0], particles[1], particles[2], particles[3], particles[4], particles[5],
            particles[6], particles[7]);
}

// The second call overwrites the atoms read by the first; the map indices alone decide the result.
bool CommonCalcCMAPTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int map1, map2, a1, a2, a3, a4, b1, b2, b3, b4;
    force.getTorsionParameters(group1, map1, a1, a2, a3, a4, b1, b2, b3, b4);
    force.getTorsionParameters(group2, map2, a1, a2, a3, a4, b1, b2, b3, b4);
    return (map1 == map2);
}

CommonCalcCMAPTorsionForceKernel::CommonCalcCMAPTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CommonBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCMAPTorsionForceKernel::~CommonCalcCMAPTorsionForceKernel() {
}

/**
 * The coefficients of every map as float4 values, in the device layout, and
 * the position and size of each map. When `expected` is given, a map whose
 * size differs from its recorded one is refused.
 */
static void computeCoefficients(const CMAPTorsionForce& force, std::vector<mm_float4>& coeffVec, std::vector<mm_int2>& positions,
        const std::vector<mm_int2>* expected) {
    coeffVec.clear();
    positions.resize(force.getNumMaps());
    int currentPosition = 0;
    for (int i = 0; i < force.getNumMaps(); i++) {
        int size;
        std::vector<double> energy;
        std::vector<std::vector<double> > c;
        force.getMapParameters(i, size, energy);
        // Equal sizes in the same order also mean equal start positions, which is why an update
        // need not upload the positions again.
        if (expected != nullptr && size != (*expected)[i].y)
            throw RaduVOException("updateParametersInContext: The size of a map has changed");
        CMAPTorsionForceImpl::calcMapDerivatives(size, energy, c);
        // The start is recorded before the counter moves on. With maps of size 2 and 3 the entries
        // are (0, 2) and (16, 3), and the vector ends up with 16 + 36 = 52 float4 values.
        positions[i] = mm_int2(currentPosition, size);
        // The four float4 of a cell stay adjacent because k runs inside j; k = 2, for example,
        // packs c[j][8] to c[j][11].
        for (int j = 0; j < size*size; j++)
            for (int k = 0; k < 4; k++)
                coeffVec.push_back(mm_float4((float) c[j][4*k], (float) c[j][4*k+1], (float) c[j][4*k+2], (float) c[j][4*k+3]));
        currentPosition += 4*size*size;
    }
}

void CommonCalcCMAPTorsionForceKernel::initialize(const System& system, const CMAPTorsionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int start = startShare(force.getNumTorsions());
    // With an empty share no array is created, so copyParametersToContext has to test numTerms
    // before it asks an array for its size.
    if (numTerms == 0)
        return;
    std::vector<mm_float4> coeffVec;
    // The positions go into the member, because a later update checks the new map sizes against
    // them.
    computeCoefficients(force, coeffVec, mapPositionsVec, nullptr);
    // Map indices and atoms share the local index i, while the force is read at start+i: with
    // start = 100, local term 0 is torsion 100.
    std::vector<int> torsionMapsVec(numTerms);
    std::vector<std::vector<int> > atoms(numTerms, std::vector<int>(8));
    for (int i = 0; i < numTerms; i++)
        force.getTorsionParameters(start+i, torsionMapsVec[i], atoms[i][0], atoms[i][1], atoms[i][2], atoms[i][3],
                atoms[i][4], atoms[i][5], atoms[i][6], atoms[i][7]);
    coefficients.initialize(cc, coeffVec.size(), 4*sizeof(float), "cmapTorsionCoefficients");
    mapPositions.initialize(cc, mapPositionsVec.size(), 2*sizeof(int), "cmapTorsionMapPositions");
    torsionMaps.initialize(cc, torsionMapsVec.size(), sizeof(int), "cmapTorsionMaps");
    coefficients.upload(coeffVec);
    mapPositions.upload(mapPositionsVec);
    torsionMaps.upload(torsionMapsVec);
    // The arguments in the order of the merged kernel: coefficients, map positions, maps.
    const std::string coeffName = bonded().addArgument(coefficients, "float4");
    const std::string mapPosName = bonded().addArgument(mapPositions, "int2");
    const std::string mapsName = bonded().addArgument(torsionMaps, "int");
    registerTerms(force, atoms, CommonKernelSources::cmapTorsionForce, {{"COEFF", coeffName}, {"MAP_POS", mapPosName},
            {"MAPS", mapsName}}, new ForceInfo(force));
}

void CommonCalcCMAPTorsionForceKernel::copyParametersToContext(ContextImpl& context, const CMAPTorsionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    int start, newNumTorsions;
    // The new share goes into local variables, so it can be compared with what was set up at
    // initialization.
    getShare(force.getNumTorsions(), start, newNumTorsions);

    // Everything is checked before anything changes on the device.
    if (numTerms == 0) {
        // Nothing was registered on this device context, so there is nothing to update.
        if (newNumTorsions != 0)
            throw RaduVOException("updateParametersInContext: The number of CMAP torsions has changed");
        return;
    }
    // This test must precede computeCoefficients, which reads the recorded size of map i and would
    // run past the end of mapPositionsVec if maps had been added.
    if (mapPositions.getSize() != (size_t) force.getNumMaps())
        throw RaduVOException("updateParametersInContext: The number of maps has changed");
    if (torsionMaps.getSize() != (size_t) newNumTorsions)
        throw RaduVOException("updateParametersInContext: The number of CMAP torsions has changed");
    std::vector<mm_float4> coeffVec;
    std::vector<mm_int2> positions;
    // Filling local vectors keeps the recorded positions and the device arrays intact if a map is
    // refused halfway through.
    computeCoefficients(force, coeffVec, positions, &mapPositionsVec);
    std::vector<int> torsionMapsVec(numTerms);
    for (int i = 0; i < numTerms; i++) {
        // The atoms are read because the call returns them, then dropped: an update does not
        // change which atoms a term acts on.
        int a1, a2, a3, a4, b1, b2, b3, b4;
        force.getTorsionParameters(start+i, torsionMapsVec[i], a1, a2, a3, a4, b1, b2, b3, b4);
    }

    coefficients.upload(coeffVec);
    torsionMaps.upload(torsionMapsVec);
    // A changed map assignment changes which terms are identical.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
