/*
 * Flattens the force's energy grids and per-term settings into three device arrays, then hands
 * them with the five-atom term list to the shared bonded kernel, where the energies and forces are
 * computed. All the work happens once in initialize, whose steps build on each other: the arrays
 * must exist before they are bound as arguments, and the names this binding returns are
 * substituted into the kernel source. The ForceInfo methods describe the terms to the context as
 * groups of atoms.
 */
#include "CommonCalcAmoebaTorsionTorsionForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "ContextGuard.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaTorsionTorsionForceImpl.h"

#include <cmath>

namespace RaduVO {

int CommonCalcAmoebaTorsionTorsionForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumTorsionTorsions();
}

void CommonCalcAmoebaTorsionTorsionForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int chiral, grid;
    particles.resize(5);
    force.getTorsionTorsionParameters(index, particles[0], particles[1], particles[2], particles[3], particles[4], chiral, grid);
}

bool CommonCalcAmoebaTorsionTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    // The second call overwrites the atoms and chiral of the first, so just the two grid numbers
    // are kept apart for the comparison.
    int p1, p2, p3, p4, p5, chiral, grid1, grid2;
    force.getTorsionTorsionParameters(group1, p1, p2, p3, p4, p5, chiral, grid1);
    force.getTorsionTorsionParameters(group2, p1, p2, p3, p4, p5, chiral, grid2);
    return (grid1 == grid2);
}

CommonCalcAmoebaTorsionTorsionForceKernel::CommonCalcAmoebaTorsionTorsionForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CommonBondedForceKernel(name, platform, cc), system(system) {
}

CommonCalcAmoebaTorsionTorsionForceKernel::~CommonCalcAmoebaTorsionTorsionForceKernel() {
}

void CommonCalcAmoebaTorsionTorsionForceKernel::initialize(const System& system, const AmoebaTorsionTorsionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("AmoebaTorsionTorsionForce does not support using multiple devices");
    // Term i of this kernel is term start+i of the force. With no terms the method returns before
    // any array is created or anything is registered.
    const int start = startShare(force.getNumTorsionTorsions());
    if (numTerms == 0)
        return;

    std::vector<std::vector<int> > atoms(numTerms, std::vector<int>(5));
    std::vector<mm_int2> torsionParamsVec(numTerms);
    for (int i = 0; i < numTerms; i++)
        force.getTorsionTorsionParameters(start+i, atoms[i][0], atoms[i][1], atoms[i][2], atoms[i][3], atoms[i][4],
                torsionParamsVec[i].x, torsionParamsVec[i].y);
    torsionParams.initialize(cc, numTerms, sizeof(mm_int2), "torsionTorsionParams");
    torsionParams.upload(torsionParamsVec);

    // Every grid with angle 1 as its row index, its points one after another.
    std::vector<mm_float4> gridValuesVec;
    std::vector<mm_float4> gridParamsVec;
    for (int g = 0; g < force.getNumTorsionTorsionGrids(); g++) {
        AmoebaTorsionTorsionForce::Grid grid = force.getTorsionTorsionGrid(g);
        // If the first angle differs between the first two points of row 0, angle 1 runs along the
        // row, and the grid is reordered so that it becomes the row index.
        if (grid[0][0][0] != grid[0][1][0])
            grid = AmoebaTorsionTorsionForceImpl::reorderGrid(grid);
        const int rows = (int) grid.size();
        // One spacing serves both angles, so the grid must be square and have at least two rows. A
        // row from -180 to 180 in a grid of 25 rows gives 360/24 = 15 degrees.
        const float spacing = ((float) (grid[0].back()[1]-grid[0][0][1]))/(float) (rows-1);
        // The offset is read before this grid's points are appended: after one 25 x 25 grid, the
        // second starts at 625.
        gridParamsVec.push_back(mm_float4((float) gridValuesVec.size(), (float) grid[0][0][0], spacing, (float) rows));
        for (const auto& row : grid)
            for (const auto& point : row)
                gridValuesVec.push_back(mm_float4((float) point[2], (float) point[3], (float) point[4], (float) point[5]));
    }
    gridValues.initialize(cc, gridValuesVec.size(), sizeof(mm_float4), "torsionTorsionGridValues");
    gridParams.initialize(cc, gridParamsVec.size(), sizeof(mm_float4), "torsionTorsionGridParams");
    gridValues.upload(gridValuesVec);
    gridParams.upload(gridParamsVec);

    // The arguments in the order of the merged kernel: grid values, grid parameters, term parameters.
    const std::string valuesName = bonded().addArgument(gridValues, "float4");
    const std::string paramsName = bonded().addArgument(gridParams, "float4");
    const std::string torsionName = bonded().addArgument(torsionParams, "int2");
    // The ForceInfo keeps a reference to force, which must therefore outlive it.
    registerTerms(force, atoms, CommonAmoebaKernelSources::amoebaTorsionTorsionForce, {{"GRID_VALUES", valuesName},
            {"GRID_PARAMS", paramsName}, {"TORSION_PARAMS", torsionName}, {"RAD_TO_DEG", cc.doubleToString(180.0/M_PI)}},
            new ForceInfo(force));
    bonded().addPrefixCode(CommonAmoebaKernelSources::bicubic);
}

} // namespace RaduVO
