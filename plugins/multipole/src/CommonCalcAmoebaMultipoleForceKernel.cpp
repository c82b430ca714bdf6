/*
 * Computes AMOEBA multipole electrostatics with polarization on one compute device, through arrays
 * and kernels that are built once and reused. The set-up collects covalent relations on the host.
 * The first evaluation turns them into bit masks per tile, because the masks follow the tile list
 * of the nonbonded engine. An evaluation rotates the moments to the lab frame, computes the
 * permanent field, derives the induced dipoles directly, by DIIS iteration or by extrapolation,
 * then accumulates forces and torques and finally converts the torques to forces. The query
 * methods read the dipoles left on the device and evaluate again only when positions or parameters
 * have changed. A platform subclass supplies the FFT for the PME grids.
 */
#include "CommonCalcAmoebaMultipoleForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "ContextGuard.h"
#include "MultipoleQueryUtilities.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/Integrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaGeneralizedKirkwoodForceImpl.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace RaduVO {

namespace {

/** Debye per e nm: the unit of the convergence test. */
const double DebyePerENm = 48.033324;
// Divided by the solute dielectric when a generalized Kirkwood force is present, and handed to the
// device code as ENERGY_SCALE_FACTOR.
const double ElectricConstantFactor = 138.93545764438198;
// Depth of the DIIS history. It sizes the history arrays, the matrix and the coefficients, and the
// device code receives the same value as MAX_PREV_DIIS_DIPOLES, so host and device must take it
// from here.
const int MaxPrevDIISDipoles = 20;

/**
 * The per-atom parameter lists of a force as the device stores them (floats
 * in every precision), padded with zero entries to the padded atom count.
 */
struct HostParameters {
    // Kept in double and not padded: there is one entry per multipole, so index it only below
    // getNumMultipoles().
    std::vector<double> charges;
    // x holds the damping factor and y the Thole parameter, the reverse of the order in which the
    // force returns them.
    std::vector<mm_float2> dampingAndThole;
    // Three dipole components and five quadrupole components per atom, stored atom after atom.
    std::vector<float> polarizability, localDipoles, localQuadrupoles;
    // Frame atoms in the order x, y, z, followed by the axis type; the force returns them as axis
    // type, z, x, y.
    std::vector<mm_int4> multipoleParticles;

    HostParameters(const AmoebaMultipoleForce& force, int paddedNumAtoms) {
        for (int i = 0; i < force.getNumMultipoles(); i++) {
            double charge, thole, damping, polarity;
            int axisType, atomZ, atomX, atomY;
            std::vector<double> dipole, quadrupole;
            force.getMultipoleParameters(i, charge, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
            charges.push_back(charge);
            dampingAndThole.push_back(mm_float2((float) damping, (float) thole));
            polarizability.push_back((float) polarity);
            multipoleParticles.push_back(mm_int4(atomX, atomY, atomZ, axisType));
            for (int c = 0; c < 3; c++)
                localDipoles.push_back((float) dipole[c]);
            // From the 3x3 row-major tensor these are xx, xy, xz, yy and yz. The lower triangle is
            // symmetric and zz follows from the zero trace as -(xx+yy), so neither is stored.
            for (int c : {0, 1, 2, 4, 5})
                localQuadrupoles.push_back((float) quadrupole[c]);
        }
        // The uploads fill device arrays of the padded size, so the lists must reach that length.
        // With 100 multipoles and a padded count of 128, 28 zero entries are added here.
        for (int i = force.getNumMultipoles(); i < paddedNumAtoms; i++) {
            dampingAndThole.push_back(mm_float2(0, 0));
            polarizability.push_back(0);
            multipoleParticles.push_back(mm_int4(0, 0, 0, 0));
            for (int c = 0; c < 3; c++)
                localDipoles.push_back(0);
            for (int c = 0; c < 5; c++)
                localQuadrupoles.push_back(0);
        }
    }
    // Tests the values after narrowing to float, which is what the device sees: a double too small
    // for a float counts as zero.
    bool hasQuadrupoles() const {
        for (float q : localQuadrupoles)
            if (q != 0.0f)
                return true;
        return false;
    }
};

} // namespace

// Only stores the references, which must outlive the kernel; arrays and programs are created in
// initialize.
CommonCalcAmoebaMultipoleForceKernel::CommonCalcAmoebaMultipoleForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CalcAmoebaMultipoleForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcAmoebaMultipoleForceKernel::~CommonCalcAmoebaMultipoleForceKernel() {
}

// Creates the device arrays, the host-side covalent records and the kernels. Arguments are bound
// by position, so the addEmptyArg calls reserve slots whose numbers reappear in execute,
// computeInducedField and iterateDipolesByDIIS. Adding or moving an argument here means changing
// those numbers too.
void CommonCalcAmoebaMultipoleForceKernel::initialize(const System& system, const AmoebaMultipoleForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("AmoebaMultipoleForce does not support using multiple devices");
    // 7. Generalized Kirkwood coupling, which needs the force without cutoff and without extrapolation.
    const AmoebaGeneralizedKirkwoodForce* gk = nullptr;
    // Searched before anything else because the result decides which arrays exist, how the kernel
    // arguments are laid out and which defines are set. The first such force in the system is the
    // one used.
    for (int i = 0; i < system.getNumForces() && gk == nullptr; i++)
        gk = dynamic_cast<const AmoebaGeneralizedKirkwoodForce*>(&system.getForce(i));
    usesGk = (gk != nullptr);
    if (usesGk && force.getNonbondedMethod() == AmoebaMultipoleForce::PME)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce cannot be used with an AmoebaMultipoleForce that uses PME");
    if (usesGk && force.getPolarizationType() == AmoebaMultipoleForce::Extrapolated)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce does not support extrapolated polarization");
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? sizeof(double) : sizeof(float));
    const int P = cc.getPaddedNumAtoms();
    const int TS = ComputeContext::TileSize;

    // 1-2. Per-multipole parameters, padded to the padded atom count.
    numMultipoles = force.getNumMultipoles();
    const HostParameters parameters(force, P);
    hasQuadrupoles = parameters.hasQuadrupoles();
    // Positions are zero here and the upload below overwrites the whole posq array, so this is
    // only valid before positions are set. copyParametersToContext downloads posq first for that
    // reason.
    std::vector<mm_double4> posqDouble(P, mm_double4(0, 0, 0, 0));
    std::vector<mm_float4> posqFloat(P, mm_float4(0, 0, 0, 0));
    for (int i = 0; i < numMultipoles; i++) {
        posqDouble[i].w = parameters.charges[i];
        posqFloat[i].w = (float) parameters.charges[i];
    }

    // 3. Per-atom arrays; the charges go into the w component of posq.
    dampingAndThole.initialize<mm_float2>(cc, P, "dampingAndThole");
    polarizability.initialize<float>(cc, P, "polarizability");
    multipoleParticles.initialize<mm_int4>(cc, P, "multipoleParticles");
    localDipoles.initialize<float>(cc, 3*P, "localDipoles");
    localQuadrupoles.initialize<float>(cc, 5*P, "localQuadrupoles");
    // Same length and element size as posq, so that execute can copy posq into it directly and
    // later queries can compare the two.
    lastPositions.initialize(cc, cc.getPosq().getSize(), cc.getPosq().getElementSize(), "lastPositions");
    dampingAndThole.upload(parameters.dampingAndThole);
    polarizability.upload(parameters.polarizability);
    multipoleParticles.upload(parameters.multipoleParticles);
    localDipoles.upload(parameters.localDipoles);
    localQuadrupoles.upload(parameters.localQuadrupoles);
    if (useDouble)
        cc.getPosq().upload(posqDouble.data(), true);
    else
        cc.getPosq().upload(posqFloat.data(), true);

    // 4. Polarization type and the arrays it needs.
    polarizationType = force.getPolarizationType();
    labDipoles.initialize(cc, 3*P, realSize, "labDipoles");
    labQuadrupoles.initialize(cc, 5*P, realSize, "labQuadrupoles");
    sphericalDipoles.initialize(cc, 3*P, realSize, "sphericalDipoles");
    sphericalQuadrupoles.initialize(cc, 5*P, realSize, "sphericalQuadrupoles");
    // The field and torque accumulators use 64-bit integers in every precision mode, so their
    // element size does not follow realSize.
    field.initialize(cc, 3*P, sizeof(long long), "field");
    fieldPolar.initialize(cc, 3*P, sizeof(long long), "fieldPolar");
    torque.initialize(cc, 3*P, sizeof(long long), "torque");
    inducedDipole.initialize(cc, 3*P, realSize, "inducedDipole");
    inducedDipolePolar.initialize(cc, 3*P, realSize, "inducedDipolePolar");
    const std::vector<double>& coefficients = force.getExtrapolationCoefficients();
    // Set for every polarization type, since the define MAX_EXTRAPOLATION_ORDER and the
    // coefficient sums below are always generated.
    maxExtrapolationOrder = (int) coefficients.size();
    const int N = numMultipoles;
    if (polarizationType == AmoebaMultipoleForce::Mutual) {
        // One pair of partial error sums per thread block; iterateDipolesByDIIS adds them up on
        // the host.
        inducedDipoleErrors.initialize<mm_float2>(cc, cc.getNumThreadBlocks(), "inducedDipoleErrors");
        // The histories hold 3 components for N real atoms at each of the 20 stored steps, without
        // padding atoms.
        prevDipoles.initialize(cc, 3*N*MaxPrevDIISDipoles, realSize, "prevDipoles");
        prevDipolesPolar.initialize(cc, 3*N*MaxPrevDIISDipoles, realSize, "prevDipolesPolar");
        prevErrors.initialize(cc, 3*N*MaxPrevDIISDipoles, realSize, "prevErrors");
        diisMatrix.initialize(cc, MaxPrevDIISDipoles*MaxPrevDIISDipoles, realSize, "diisMatrix");
        // One entry longer than the history.
        diisCoefficients.initialize<float>(cc, MaxPrevDIISDipoles+1, "diisCoefficients");
        // Lets iterateDipolesByDIIS wait for its asynchronous error download.
        syncEvent = cc.createEvent();
        // The solvent dipoles get their own dipole histories but no error history, because their
        // mixing weights come from the errors of the vacuum dipoles.
        if (usesGk) {
            prevDipolesGk.initialize(cc, 3*N*MaxPrevDIISDipoles, realSize, "prevDipolesGk");
            prevDipolesGkPolar.initialize(cc, 3*N*MaxPrevDIISDipoles, realSize, "prevDipolesGkPolar");
        }
    }
    else if (polarizationType == AmoebaMultipoleForce::Extrapolated) {
        const int K = maxExtrapolationOrder;
        extrapolatedDipole.initialize(cc, 3*K*N, realSize, "extrapolatedDipole");
        extrapolatedDipolePolar.initialize(cc, 3*K*N, realSize, "extrapolatedDipolePolar");
        // A field gradient has 6 components per atom, as the symmetric 3x3 tensor needs no more.
        inducedDipoleFieldGradient.initialize(cc, 6*P, sizeof(long long), "inducedDipoleFieldGradient");
        inducedDipoleFieldGradientPolar.initialize(cc, 6*P, sizeof(long long), "inducedDipoleFieldGradientPolar");
        // Gradients are kept for K-1 orders, one fewer than the dipoles. With a single coefficient
        // the product is 6*P*0 = 0, and the lower bound of 1 avoids creating an empty array.
        extrapolatedDipoleFieldGradient.initialize(cc, std::max(1, 6*P*(K-1)), realSize, "extrapolatedDipoleFieldGradient");
        extrapolatedDipoleFieldGradientPolar.initialize(cc, std::max(1, 6*P*(K-1)), realSize, "extrapolatedDipoleFieldGradientPolar");
    }
    // One-entry arrays, created so that the kernels below can bind them. Their real length depends
    // on the exclusion tiles of the nonbonded engine, and initializeScaleFactors resizes them in
    // place.
    covalentFlags.initialize<mm_int2>(cc, 1, "covalentFlags");
    polarizationGroupFlags.initialize<int>(cc, 1, "polarizationGroupFlags");
    // These three are cleared through the context. The induced fields are left out because they
    // must be zeroed before each solver step, several times in one evaluation; computeInducedField
    // does that.
    cc.addAutoclearBuffer(field);
    cc.addAutoclearBuffer(fieldPolar);
    cc.addAutoclearBuffer(torque);

    // 5. Covalent records, exclusion lists and polarization-group pairs.
    std::vector<std::vector<int>> exclusions(N);
    // Each record is (atom, partner, type): type 0 for the atom itself and its covalent types 0
    // and 1, type 1 for 1-4 partners and type 2 for 1-5 partners. The set s grows along the way
    // and ends as the exclusion list of atom i.
    for (int i = 0; i < N; i++) {
        // Starting with the atom itself puts the self pair among the records and guarantees that
        // its diagonal tile is in the exclusion tile list.
        std::set<int> s = {i};
        std::vector<int> atoms;
        for (int type : {0, 1}) {
            force.getCovalentMap(i, (AmoebaMultipoleForce::CovalentType) type, atoms);
            s.insert(atoms.begin(), atoms.end());
        }
        // Must run before the 1-4 partners enter s, otherwise they would be recorded as type 0 as
        // well.
        for (int j : s)
            covalentFlagValues.emplace_back(i, j, 0);
        force.getCovalentMap(i, AmoebaMultipoleForce::Covalent14, atoms);
        s.insert(atoms.begin(), atoms.end());
        for (int j : atoms)
            covalentFlagValues.emplace_back(i, j, 1);
        force.getCovalentMap(i, AmoebaMultipoleForce::Covalent15, atoms);
        for (int j : atoms)
            covalentFlagValues.emplace_back(i, j, 2);
        s.insert(atoms.begin(), atoms.end());
        std::vector<int> group, nextGroups;
        // Polarization-group members join the exclusions even when they are not covalent
        // neighbours, because mark in initializeScaleFactors can only flag pairs whose tile is an
        // exclusion tile.
        force.getCovalentMap(i, AmoebaMultipoleForce::PolarizationGroup11, group);
        s.insert(group.begin(), group.end());
        exclusions[i].assign(s.begin(), s.end());
        force.getCovalentMap(i, AmoebaMultipoleForce::PolarizationGroup12, nextGroups);
        // A member that is also listed in PolarizationGroup12 gets no group flag. It stays in the
        // exclusion list.
        for (int j : group)
            if (std::find(nextGroups.begin(), nextGroups.end(), j) == nextGroups.end())
                polarizationGroupFlagValues.push_back(mm_int2(i, j));
    }
    // Counts the tiles now because the number is compiled into the programs. Each tile is stored
    // with the higher block first and the set removes duplicates: with a tile size of 32, the
    // pairs (70, 5) and (5, 70) both give tile (2, 0).
    std::set<std::pair<int, int>> tilesWithExclusions;
    for (int i = 0; i < N; i++)
        for (int j : exclusions[i]) {
            int x = i/TS, y = j/TS;
            tilesWithExclusions.insert(std::make_pair(std::max(x, y), std::min(x, y)));
        }
    const int numTilesWithExclusions = (int) tilesWithExclusions.size();

    // 6. Solver settings.
    if (polarizationType == AmoebaMultipoleForce::Mutual) {
        // The tolerance is compared with an error in debye.
        maxInducedIterations = force.getMutualInducedMaxIterations();
        inducedEpsilon = force.getMutualInducedTargetEpsilon();
    }
    else
        maxInducedIterations = 0;
    // Direct polarization takes the dipoles straight from the permanent field, so it needs no
    // field of induced dipoles.
    if (polarizationType != AmoebaMultipoleForce::Direct) {
        inducedField.initialize(cc, 3*P, sizeof(long long), "inducedField");
        inducedFieldPolar.initialize(cc, 3*P, sizeof(long long), "inducedFieldPolar");
    }

    // 8. PME parameters.
    usePME = (force.getNonbondedMethod() == AmoebaMultipoleForce::PME);
    // Has to come before the defines, which read pmeAlpha.
    if (usePME)
        initializePme(force);

    // 9. Defines.
    std::map<std::string, std::string> defines;
    defines["NUM_ATOMS"] = cc.intToString(N);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(P);
    defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
    defines["ENERGY_SCALE_FACTOR"] = cc.doubleToString(ElectricConstantFactor/(usesGk ? gk->getSoluteDielectric() : 1.0));
    // The three factors follow (l+1)(1-e)/(l+(l+1)e) for charge, dipole and quadrupole, l = 0, 1,
    // 2, with e the solvent dielectric. For e = 78.3 they are about -0.987, -0.981 and -0.979; for
    // e = 1 they vanish and with them the reaction field.
    if (usesGk) {
        const double solvent = gk->getSolventDielectric();
        defines["USE_GK"] = "";
        defines["GK_C"] = cc.doubleToString(2.455);
        defines["GK_FC"] = cc.doubleToString((1-solvent)/solvent);
        defines["GK_FD"] = cc.doubleToString(2*(1-solvent)/(1+2*solvent));
        defines["GK_FQ"] = cc.doubleToString(3*(1-solvent)/(2+3*solvent));
    }
    if (polarizationType == AmoebaMultipoleForce::Direct)
        defines["DIRECT_POLARIZATION"] = "";
    else if (polarizationType == AmoebaMultipoleForce::Mutual)
        defines["MUTUAL_POLARIZATION"] = "";
    else
        defines["EXTRAPOLATED_POLARIZATION"] = "";
    // Without this define the programs are built for a system with no quadrupoles, which is why
    // copyParametersToContext later refuses to introduce one.
    if (hasQuadrupoles)
        defines["INCLUDE_QUADRUPOLES"] = "";
    defines["TILE_SIZE"] = cc.intToString(TS);
    defines["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString(numTilesWithExclusions);
    // With the single context enforced above, c is 0 and n is 1, so the range runs from 0 to the
    // full tile count.
    const int c = cc.getContextIndex(), n = cc.getNumContexts();
    defines["FIRST_EXCLUSION_TILE"] = cc.intToString(c*numTilesWithExclusions/n);
    defines["LAST_EXCLUSION_TILE"] = cc.intToString((c+1)*numTilesWithExclusions/n);
    defines["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(maxExtrapolationOrder);
    std::string sums;
    // Entry m is the sum of the coefficients from m to the end. Coefficients 0.1, 0.2, 0.7 give
    // 1.0, 0.9, 0.7, written as one comma-separated list for the device code.
    for (int m = 0; m < maxExtrapolationOrder; m++) {
        double sum = 0;
        for (int k = m; k < maxExtrapolationOrder; k++)
            sum += coefficients[k];
        sums += (m > 0 ? "," : "")+cc.doubleToString(sum);
    }
    defines["EXTRAPOLATION_COEFFICIENTS_SUM"] = sums;
    // Cutoff and periodicity are compiled in only together with PME; with the other nonbonded
    // method the pair kernels run without a cutoff.
    if (usePME) {
        defines["EWALD_ALPHA"] = cc.doubleToString(pmeAlpha);
        defines["SQRT_PI"] = cc.doubleToString(std::sqrt(M_PI));
        defines["USE_EWALD"] = "";
        defines["USE_CUTOFF"] = "";
        defines["USE_PERIODIC"] = "";
        defines["CUTOFF_SQUARED"] = cc.doubleToString(force.getCutoffDistance()*force.getCutoffDistance());
    }

    // 10. Work-group sizes.
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // Upper limit for the three work-group sizes below, never less than 32.
    const int L = std::max(32, nb.getForceThreadBlockSize());
    const double s = realSize;
    // The argument estimates the bytes one work item needs. In single precision with a tile size
    // of 32 this is 22*4+8+0.375 = 96.375, and generalized Kirkwood adds 16. The literal 12.0
    // keeps the fraction, which integer division would drop. Keep the estimate in step with the
    // data the device code holds per atom.
    fixedFieldThreads = std::min(L, cc.computeThreadBlockSize(22*s+8+12.0/TS+(usesGk ? 4*s : 0)));
    // In single precision 68 bytes, plus 48 for the field gradients of extrapolation or 52 for
    // generalized Kirkwood. The two additions cannot occur together, as that combination is
    // rejected above.
    double inducedMemory = 15*s+8;
    if (polarizationType == AmoebaMultipoleForce::Extrapolated)
        inducedMemory += 12*s;
    if (usesGk)
        inducedMemory += 13*s;
    inducedFieldThreads = std::min(L, cc.computeThreadBlockSize(inducedMemory));
    electrostaticsThreads = std::min(L, cc.computeThreadBlockSize(24*s+12+12.0/TS));

    // 11. Programs and kernels.
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+CommonAmoebaKernelSources::sphericalMultipoles+
            CommonAmoebaKernelSources::multipoles+CommonAmoebaKernelSources::multipoleTorques, defines);
    computeLabFrameMomentsKernel = program->createKernel("computeLabFrameMoments");
    computeLabFrameMomentsKernel->addArrayArg(cc.getPosq());
    computeLabFrameMomentsKernel->addArrayArg(multipoleParticles);
    computeLabFrameMomentsKernel->addArrayArg(localDipoles);
    computeLabFrameMomentsKernel->addArrayArg(localQuadrupoles);
    computeLabFrameMomentsKernel->addArrayArg(labDipoles);
    computeLabFrameMomentsKernel->addArrayArg(labQuadrupoles);
    computeLabFrameMomentsKernel->addArrayArg(sphericalDipoles);
    computeLabFrameMomentsKernel->addArrayArg(sphericalQuadrupoles);
    recordInducedDipolesKernel = program->createKernel("recordInducedDipoles");
    recordInducedDipolesKernel->addArrayArg(field);
    recordInducedDipolesKernel->addArrayArg(fieldPolar);
    // Slots 2 to 4 receive the generalized Kirkwood field and solvent dipoles in the first
    // execute. Without that force the slots do not exist and the following arguments move up.
    if (usesGk)
        for (int i = 0; i < 3; i++)
            recordInducedDipolesKernel->addEmptyArg();
    recordInducedDipolesKernel->addArrayArg(inducedDipole);
    recordInducedDipolesKernel->addArrayArg(inducedDipolePolar);
    recordInducedDipolesKernel->addArrayArg(polarizability);
    mapTorqueToForceKernel = program->createKernel("mapTorqueToForce");
    mapTorqueToForceKernel->addArrayArg(cc.getLongForceBuffer());
    mapTorqueToForceKernel->addArrayArg(torque);
    mapTorqueToForceKernel->addArrayArg(cc.getPosq());
    mapTorqueToForceKernel->addArrayArg(multipoleParticles);
    computePotentialAtPointsKernel = program->createKernel("computePotentialAtPoints");
    computePotentialAtPointsKernel->addArrayArg(cc.getPosq());
    computePotentialAtPointsKernel->addArrayArg(labDipoles);
    computePotentialAtPointsKernel->addArrayArg(labQuadrupoles);
    computePotentialAtPointsKernel->addArrayArg(inducedDipole);
    // Slots 4 to 11: the points, the result, the number of points and the periodic box arguments,
    // set by getElectrostaticPotential.
    for (int i = 0; i < 8; i++)
        computePotentialAtPointsKernel->addEmptyArg();

    // The defines map is shared by the programs that follow and this entry is overwritten for
    // each, so it must be set right before the matching compilation and agree with the group size
    // used at execution.
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(fixedFieldThreads);
    program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+CommonAmoebaKernelSources::multipoleFixedField, defines);
    fixedFieldKernel = program->createKernel("computeFixedField");
    fixedFieldKernel->addArrayArg(field);
    fixedFieldKernel->addArrayArg(fieldPolar);
    fixedFieldKernel->addArrayArg(cc.getPosq());
    fixedFieldKernel->addArrayArg(covalentFlags);
    fixedFieldKernel->addArrayArg(polarizationGroupFlags);
    fixedFieldKernel->addArrayArg(nb.getExclusionTiles());
    // Slots 6 and 7 take the first tile and the number of tiles for the evaluation.
    fixedFieldKernel->addEmptyArg();
    fixedFieldKernel->addEmptyArg();
    if (usePME) {
        fixedFieldKernel->addArrayArg(nb.getInteractingTiles());
        fixedFieldKernel->addArrayArg(nb.getInteractionCount());
        // Slots 10 to 15: five periodic box arguments, then the capacity of the interacting tile
        // list.
        for (int i = 0; i < 6; i++)
            fixedFieldKernel->addEmptyArg();
        fixedFieldKernel->addArrayArg(nb.getBlockCenters());
        fixedFieldKernel->addArrayArg(nb.getInteractingAtoms());
    }
    // Slots 8 and 9 for the Born radii and the reaction field. The numbers hold because
    // generalized Kirkwood excludes PME, whose arguments would otherwise occupy them.
    if (usesGk)
        for (int i = 0; i < 2; i++)
            fixedFieldKernel->addEmptyArg();
    fixedFieldKernel->addArrayArg(labDipoles);
    fixedFieldKernel->addArrayArg(labQuadrupoles);
    fixedFieldKernel->addArrayArg(dampingAndThole);

    // For direct polarization none of these kernels is created, so code that touches them must
    // check the polarization type first.
    if (polarizationType != AmoebaMultipoleForce::Direct) {
        defines["THREAD_BLOCK_SIZE"] = cc.intToString(inducedFieldThreads);
        defines["MAX_PREV_DIIS_DIPOLES"] = cc.intToString(MaxPrevDIISDipoles);
        program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+CommonAmoebaKernelSources::multipoleInducedField, defines);
        inducedFieldKernel = program->createKernel("computeInducedField");
        inducedFieldKernel->addArrayArg(inducedField);
        inducedFieldKernel->addArrayArg(inducedFieldPolar);
        inducedFieldKernel->addArrayArg(cc.getPosq());
        inducedFieldKernel->addArrayArg(nb.getExclusionTiles());
        inducedFieldKernel->addArrayArg(inducedDipole);
        inducedFieldKernel->addArrayArg(inducedDipolePolar);
        inducedFieldKernel->addEmptyArg();
        inducedFieldKernel->addEmptyArg();
        if (usePME) {
                inducedFieldKernel->addArrayArg(nb.getInteractingTiles());
                inducedFieldKernel->addArrayArg(nb.getInteractionCount());
                for (int i = 0; i < 6; i++)
                    inducedFieldKernel->addEmptyArg();
                inducedFieldKernel->addArrayArg(nb.getBlockCenters());
                inducedFieldKernel->addArrayArg(nb.getInteractingAtoms());
            }
        // Slots 8 to 12, filled in the first execute with the solvent fields, the solvent dipoles
        // and the Born radii.
        if (usesGk)
            for (int i = 0; i < 5; i++)
                inducedFieldKernel->addEmptyArg();
        if (polarizationType == AmoebaMultipoleForce::Extrapolated) {
            inducedFieldKernel->addArrayArg(inducedDipoleFieldGradient);
            inducedFieldKernel->addArrayArg(inducedDipoleFieldGradientPolar);
        }
        inducedFieldKernel->addArrayArg(dampingAndThole);
        if (polarizationType == AmoebaMultipoleForce::Mutual) {
            updateInducedFieldByDIISKernel = program->createKernel("updateInducedFieldByDIIS");
            // Slots 0 to 3 switch between the vacuum and the solvent dipoles with their histories,
            // so one kernel serves both. Slot 5 is the number of stored steps.
            for (int i = 0; i < 4; i++)
                updateInducedFieldByDIISKernel->addEmptyArg();
            updateInducedFieldByDIISKernel->addArrayArg(diisCoefficients);
            updateInducedFieldByDIISKernel->addEmptyArg();
            recordInducedDipolesForDIISKernel = program->createKernel("recordInducedDipolesForDIIS");
            recordInducedDipolesForDIISKernel->addArrayArg(field);
            recordInducedDipolesForDIISKernel->addArrayArg(fieldPolar);
            recordInducedDipolesForDIISKernel->addArrayArg(polarizability);
            recordInducedDipolesForDIISKernel->addArrayArg(inducedDipoleErrors);
            recordInducedDipolesForDIISKernel->addArrayArg(prevErrors);
            recordInducedDipolesForDIISKernel->addArrayArg(diisMatrix);
            // Slots 6 to 14: reaction field, two induced fields, two dipole arrays, two histories,
            // the iteration number and the flag for the solvent pass. iterateDipolesByDIIS sets
            // them again in each pass.
            for (int i = 0; i < 9; i++)
                recordInducedDipolesForDIISKernel->addEmptyArg();
            computeDIISMatrixKernel = program->createKernel("computeDIISMatrix");
            computeDIISMatrixKernel->addArrayArg(prevErrors);
            computeDIISMatrixKernel->addEmptyArg();
            computeDIISMatrixKernel->addArrayArg(diisMatrix);
            solveDIISMatrixKernel = program->createKernel("solveDIISMatrix");
            solveDIISMatrixKernel->addEmptyArg();
            solveDIISMatrixKernel->addArrayArg(diisMatrix);
            solveDIISMatrixKernel->addArrayArg(diisCoefficients);
        }
        else {
            initExtrapolatedKernel = program->createKernel("initExtrapolatedDipoles");
            initExtrapolatedKernel->addArrayArg(inducedDipole);
            initExtrapolatedKernel->addArrayArg(extrapolatedDipole);
            initExtrapolatedKernel->addArrayArg(inducedDipolePolar);
            initExtrapolatedKernel->addArrayArg(extrapolatedDipolePolar);
            initExtrapolatedKernel->addArrayArg(inducedDipoleFieldGradient);
            initExtrapolatedKernel->addArrayArg(inducedDipoleFieldGradientPolar);
            iterateExtrapolatedKernel = program->createKernel("iterateExtrapolatedDipoles");
            // Slot 0 is the order being computed, set by computeExtrapolatedDipoles.
            iterateExtrapolatedKernel->addEmptyArg();
            iterateExtrapolatedKernel->addArrayArg(inducedDipole);
            iterateExtrapolatedKernel->addArrayArg(extrapolatedDipole);
            iterateExtrapolatedKernel->addArrayArg(inducedField);
            iterateExtrapolatedKernel->addArrayArg(inducedDipolePolar);
            iterateExtrapolatedKernel->addArrayArg(extrapolatedDipolePolar);
            iterateExtrapolatedKernel->addArrayArg(inducedFieldPolar);
            iterateExtrapolatedKernel->addArrayArg(inducedDipoleFieldGradient);
            iterateExtrapolatedKernel->addArrayArg(inducedDipoleFieldGradientPolar);
            iterateExtrapolatedKernel->addArrayArg(extrapolatedDipoleFieldGradient);
            iterateExtrapolatedKernel->addArrayArg(extrapolatedDipoleFieldGradientPolar);
            iterateExtrapolatedKernel->addArrayArg(polarizability);
            computeExtrapolatedKernel = program->createKernel("computeExtrapolatedDipoles");
            computeExtrapolatedKernel->addArrayArg(inducedDipole);
            computeExtrapolatedKernel->addArrayArg(extrapolatedDipole);
            computeExtrapolatedKernel->addArrayArg(inducedDipolePolar);
            computeExtrapolatedKernel->addArrayArg(extrapolatedDipolePolar);
            addExtrapolatedGradientKernel = program->createKernel("addExtrapolatedFieldGradientToForce");
            addExtrapolatedGradientKernel->addArrayArg(cc.getLongForceBuffer());
            addExtrapolatedGradientKernel->addArrayArg(extrapolatedDipole);
            addExtrapolatedGradientKernel->addArrayArg(extrapolatedDipolePolar);
            addExtrapolatedGradientKernel->addArrayArg(extrapolatedDipoleFieldGradient);
            addExtrapolatedGradientKernel->addArrayArg(extrapolatedDipoleFieldGradientPolar);
        }
    }

    // The electrostatics arguments are shifted by one against the field kernels: the tile range is
    // in slots 7 and 8, the box arguments start at 11 and the tile capacity is in slot 16.
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(electrostaticsThreads);
    program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+CommonAmoebaKernelSources::sphericalMultipoles+
            CommonAmoebaKernelSources::multipoleElectrostatics+(usePME ? CommonAmoebaKernelSources::pmeMultipoleElectrostatics : ""),
            defines);
    electrostaticsKernel = program->createKernel("computeElectrostatics");
    electrostaticsKernel->addArrayArg(cc.getLongForceBuffer());
    electrostaticsKernel->addArrayArg(torque);
    electrostaticsKernel->addArrayArg(cc.getEnergyBuffer());
    electrostaticsKernel->addArrayArg(cc.getPosq());
    electrostaticsKernel->addArrayArg(covalentFlags);
    electrostaticsKernel->addArrayArg(polarizationGroupFlags);
    electrostaticsKernel->addArrayArg(nb.getExclusionTiles());
    electrostaticsKernel->addEmptyArg();
    electrostaticsKernel->addEmptyArg();
    if (usePME) {
        electrostaticsKernel->addArrayArg(nb.getInteractingTiles());
        electrostaticsKernel->addArrayArg(nb.getInteractionCount());
        for (int i = 0; i < 6; i++)
            electrostaticsKernel->addEmptyArg();
        electrostaticsKernel->addArrayArg(nb.getBlockCenters());
        electrostaticsKernel->addArrayArg(nb.getInteractingAtoms());
    }
    electrostaticsKernel->addArrayArg(sphericalDipoles);
    electrostaticsKernel->addArrayArg(sphericalQuadrupoles);
    electrostaticsKernel->addArrayArg(inducedDipole);
    electrostaticsKernel->addArrayArg(inducedDipolePolar);
    electrostaticsKernel->addArrayArg(dampingAndThole);

    // 12. PME set-up.
    if (usePME)
        createPmeKernels();

    // 13. Registration with the nonbonded engine and the context.
    forceGroup = force.getForceGroup();
    // Passing the exclusions makes the nonbonded engine build the exclusion tiles that the pair
    // kernels and initializeScaleFactors read. The lists must therefore be the same ones that were
    // counted into NUM_TILES_WITH_EXCLUSIONS.
    nb.addInteraction(usePME, usePME, true, force.getCutoffDistance(), exclusions, "", force.getForceGroup());
    nb.setUsePadding(false);
    cc.addForce(new ForceInfo(force));
}

// Turns the covalent and polarization-group records into one bit mask per tile row. It waits for
// the first execute because the order of the exclusion tiles is read back from the nonbonded
// engine.
void CommonCalcAmoebaMultipoleForceKernel::initializeScaleFactors() {
    hasInitializedScaleFactors = true;
    const int TS = ComputeContext::TileSize;
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    std::vector<mm_int2> tiles(nb.getExclusionTiles().getSize());
    nb.getExclusionTiles().download(tiles.data(), true);
    // Maps a tile's block pair to its index in the engine's list, which sets where its rows begin.
    std::map<std::pair<int, int>, int> position;
    for (int i = 0; i < (int) tiles.size(); i++)
        position[std::make_pair(tiles[i].x, tiles[i].y)] = i;
    const size_t rows = nb.getExclusions().getSize();

    // The row entry and bit that mark atom b for atom a (and, on a diagonal
    // tile, a for b), per the tile layout: rows belong to the higher block.
    auto mark = [&](int a, int b, auto setBit) {
        // With a tile size of 32 and tile (2, 0) at index 3, atoms a = 70 and b = 5 mark row
        // 3*32+6 = 102, bit 5. The reversed pair marks the same bit, so recording a relation from
        // both sides does no harm. A pair outside the exclusion tiles makes position.at throw.
        int A = a/TS, B = b/TS;
        if (A > B)
            setBit(position.at(std::make_pair(A, B))*TS+a%TS, b%TS);
        else if (A < B)
            setBit(position.at(std::make_pair(B, A))*TS+b%TS, a%TS);
        else {
            // Both atoms own a row in a diagonal tile, so the relation is entered in each of them.
            int t = position.at(std::make_pair(A, A));
            setBit(t*TS+a%TS, b%TS);
            setBit(t*TS+b%TS, a%TS);
        }
    };
    // Resizes the array that the kernels have already bound rather than creating another one.
    covalentFlags.resize(rows);
    std::vector<mm_int2> covalent(rows, mm_int2(0, 0));
    // The two masks encode four cases: both bits for type 0, only x for type 1, only y for type 2,
    // and neither for a pair without a record. The shift is done on an unsigned value so that bit
    // 31 is well defined.
    for (const auto& record : covalentFlagValues) {
        int a = std::get<0>(record), b = std::get<1>(record), type = std::get<2>(record);
        mark(a, b, [&](size_t row, int bit) {
            if (type == 0 || type == 1)
                covalent[row].x |= (int) (1u << bit);
            if (type == 0 || type == 2)
                covalent[row].y |= (int) (1u << bit);
        });
    }
    covalentFlags.upload(covalent);
    polarizationGroupFlags.resize(rows);
    std::vector<int> groups(rows, 0);
    for (const mm_int2& pair : polarizationGroupFlagValues)
        mark(pair.x, pair.y, [&](size_t row, int bit) { groups[row] |= (int) (1u << bit); });
    polarizationGroupFlags.upload(groups);
}

// Runs one full evaluation. Forces and energy are accumulated in the context's buffers whatever
// the flags say, so the returned energy is 0. The order is fixed by the data: moments, Born radii,
// permanent field, dipoles, electrostatics, torques.
double CommonCalcAmoebaMultipoleForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    ContextGuard guard(cc);
    if (!hasInitializedScaleFactors)
        initializeScaleFactors();
    // Looked up once, on the first evaluation, and the pointer is kept. The kernel belongs to the
    // force implementation of the same context, not to this class.
    if (usesGk && gkKernel == nullptr) {
        for (ForceImpl* impl : context.getForceImpls()) {
            AmoebaGeneralizedKirkwoodForceImpl* gkImpl = dynamic_cast<AmoebaGeneralizedKirkwoodForceImpl*>(impl);
            if (gkImpl != nullptr) {
                // The reference cast throws if the platform provides a different kernel class.
                gkKernel = &dynamic_cast<CommonCalcAmoebaGeneralizedKirkwoodForceKernel&>(gkImpl->getKernel().getImpl());
                break;
            }
        }
        if (gkKernel == nullptr)
            throw RaduVOException("AmoebaMultipoleForce: the generalized Kirkwood kernel of the context was not found");
        recordInducedDipolesKernel->setArrayArg(2, gkKernel->getField());
        recordInducedDipolesKernel->setArrayArg(3, gkKernel->getInducedDipoles());
        recordInducedDipolesKernel->setArrayArg(4, gkKernel->getInducedDipolesPolar());
        fixedFieldKernel->setArrayArg(8, gkKernel->getBornRadii());
        fixedFieldKernel->setArrayArg(9, gkKernel->getField());
        // Direct polarization has no induced-field kernel to bind.
        if (polarizationType != AmoebaMultipoleForce::Direct) {
            inducedFieldKernel->setArrayArg(8, gkKernel->getInducedField());
            inducedFieldKernel->setArrayArg(9, gkKernel->getInducedFieldPolar());
            inducedFieldKernel->setArrayArg(10, gkKernel->getInducedDipoles());
            inducedFieldKernel->setArrayArg(11, gkKernel->getInducedDipolesPolar());
            inducedFieldKernel->setArrayArg(12, gkKernel->getBornRadii());
        }
    }
    const int numAtoms = cc.getNumAtoms();
    // Comes first because the later kernels read the lab-frame moments written here.
    computeLabFrameMomentsKernel->execute(numAtoms);
    // The Born radii must be ready before the permanent field kernel runs, as it takes them as
    // input.
    if (gkKernel != nullptr)
        gkKernel->computeBornRadii(torque, labDipoles, labQuadrupoles, inducedDipole, inducedDipolePolar, dampingAndThole,
                                   covalentFlags, polarizationGroupFlags);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const unsigned int startTileIndex = nb.getStartTileIndex();
    const unsigned int numTileIndices = nb.getNumTiles();
    const int numForceThreadBlocks = nb.getNumForceThreadBlocks();
    // The tile range is read from the nonbonded engine and passed again in every evaluation rather
    // than fixed at set-up.
    electrostaticsKernel->setPrimitiveArg(7, startTileIndex);
    electrostaticsKernel->setPrimitiveArg(8, numTileIndices);
    fixedFieldKernel->setPrimitiveArg(6, startTileIndex);
    fixedFieldKernel->setPrimitiveArg(7, numTileIndices);
    // Capacity of the interacting tile list, not the number of tiles in use; the kernel gets the
    // actual count through a separate array.
    const unsigned int maxTiles = (usePME ? (unsigned int) nb.getInteractingTiles().getSize() : 0);
    if (usePME) {
        setPmeBoxArguments();
        computeReciprocalPermanent();
        setPeriodicBoxArgs(cc, fixedFieldKernel, 10);
        fixedFieldKernel->setPrimitiveArg(15, maxTiles);
    }
    // The global size is the number of thread blocks times the group size, and the group size must
    // equal the compiled THREAD_BLOCK_SIZE.
    fixedFieldKernel->execute(numForceThreadBlocks*fixedFieldThreads, fixedFieldThreads);
    // Combines the permanent field with the polarizabilities into the direct dipoles. They are the
    // final result for direct polarization and the starting point for the other two types.
    recordInducedDipolesKernel->execute(numAtoms);
    // Gives the reciprocal-space pass for the direct dipoles. With direct polarization no later
    // step repeats it, while the other types run it again inside computeInducedField.
    if (usePME)
        computeReciprocalInduced();
    if (polarizationType == AmoebaMultipoleForce::Extrapolated)
        computeExtrapolatedDipoles();
    // An iteration limit of 0 counts as converged. This covers direct and extrapolated
    // polarization, and also mutual polarization with a limit of 0, which then keeps the direct
    // dipoles.
    bool converged = (maxInducedIterations == 0);
    for (int i = 0; i < maxInducedIterations; i++) {
        // The field must belong to the current dipoles before the DIIS step can measure their
        // error.
        computeInducedField();
        if (iterateDipolesByDIIS(i)) {
            converged = true;
            break;
        }
    }
    if (!converged) {
        // The previous evaluation's data are no longer those of the device.
        multipolesAreValid = false;
        throw RaduVOException("AmoebaMultipoleForce: the induced dipoles did not converge");
    }
    if (usePME) {
        setPeriodicBoxArgs(cc, electrostaticsKernel, 11);
        electrostaticsKernel->setPrimitiveArg(16, maxTiles);
    }
    // Needs the final induced dipoles, so it runs only after the solver has finished.
    electrostaticsKernel->execute(numForceThreadBlocks*electrostaticsThreads, electrostaticsThreads);
    if (usePME) {
        pmeTransformPotentialKernel->setArrayArg(0, pmePhidp);
        pmeTransformPotentialKernel->execute(numAtoms);
        pmeInducedForceKernel->execute(numAtoms);
    }
    if (polarizationType == AmoebaMultipoleForce::Extrapolated)
        addExtrapolatedGradientKernel->execute(numMultipoles);
    // Must come before the torque conversion, because the generalized Kirkwood kernel was given
    // the same torque array.
    if (gkKernel != nullptr)
        gkKernel->finishComputation();
    // Runs last so that it converts the accumulated torques in one pass into forces on the atoms
    // defining each local frame.
    mapTorqueToForceKernel->execute(numAtoms);
    // Marks the dipoles on the device as belonging to these positions, which is what the queries
    // check.
    cc.getPosq().copyTo(lastPositions);
    multipolesAreValid = true;
    return 0.0;
}

// Computes the field of the current induced dipoles. It is called once per solver step and starts
// from zero, so the result does not depend on earlier calls.
void CommonCalcAmoebaMultipoleForceKernel::computeInducedField() {
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const unsigned int startTileIndex = nb.getStartTileIndex();
    const unsigned int numTileIndices = nb.getNumTiles();
    const int numForceThreadBlocks = nb.getNumForceThreadBlocks();
    inducedFieldKernel->setPrimitiveArg(6, startTileIndex);
    inducedFieldKernel->setPrimitiveArg(7, numTileIndices);
    if (usePME) {
        setPeriodicBoxArgs(cc, inducedFieldKernel, 10);
        inducedFieldKernel->setPrimitiveArg(15, (unsigned int) nb.getInteractingTiles().getSize());
    }
    // The kernel accumulates into these buffers; without the clearing, fields of previous steps
    // would be added in.
    cc.clearBuffer(inducedField);
    cc.clearBuffer(inducedFieldPolar);
    if (gkKernel != nullptr) {
        cc.clearBuffer(gkKernel->getInducedField());
        cc.clearBuffer(gkKernel->getInducedFieldPolar());
    }
    if (polarizationType == AmoebaMultipoleForce::Extrapolated) {
        cc.clearBuffer(inducedDipoleFieldGradient);
        cc.clearBuffer(inducedDipoleFieldGradientPolar);
    }
    inducedFieldKernel->execute(numForceThreadBlocks*inducedFieldThreads, inducedFieldThreads);
    // The reciprocal part follows the direct-space pass and is recorded into the freshly computed
    // fields.
    if (usePME) {
        computeReciprocalInduced();
        pmeRecordInducedFieldDipolesKernel->execute(cc.getNumAtoms());
    }
}

// Performs one solver step on the field from computeInducedField and returns true once the dipoles
// have converged. The iteration number starts at 0 and also determines how much history is in use.
// When it returns false, the dipoles have been replaced by the DIIS mixture and the field is out
// of date.
bool CommonCalcAmoebaMultipoleForceKernel::iterateDipolesByDIIS(int iteration) {
    recordInducedDipolesForDIISKernel->setPrimitiveArg(13, iteration);
    if (gkKernel != nullptr) {
        // The solvent dipoles first; their history takes the weights of the vacuum dipoles' errors.
        recordInducedDipolesForDIISKernel->setArrayArg(6, gkKernel->getField());
        recordInducedDipolesForDIISKernel->setArrayArg(7, gkKernel->getInducedField());
        recordInducedDipolesForDIISKernel->setArrayArg(8, gkKernel->getInducedFieldPolar());
        recordInducedDipolesForDIISKernel->setArrayArg(9, gkKernel->getInducedDipoles());
        recordInducedDipolesForDIISKernel->setArrayArg(10, gkKernel->getInducedDipolesPolar());
        recordInducedDipolesForDIISKernel->setArrayArg(11, prevDipolesGk);
        recordInducedDipolesForDIISKernel->setArrayArg(12, prevDipolesGkPolar);
        // The value 1 marks the solvent pass; the vacuum pass below sets 0.
        recordInducedDipolesForDIISKernel->setPrimitiveArg(14, 1);
        recordInducedDipolesForDIISKernel->execute(64*cc.getNumThreadBlocks(), 64);
    }
    // Only the vacuum dipoles enter the convergence test and the DIIS matrix.
    long long nullBuffer = 0;
    // The vacuum pass has no reaction field, so a 64-bit zero takes the place of the buffer
    // address left in slot 6 by the solvent pass.
    recordInducedDipolesForDIISKernel->setPrimitiveArg(6, nullBuffer);
    recordInducedDipolesForDIISKernel->setArrayArg(7, inducedField);
    recordInducedDipolesForDIISKernel->setArrayArg(8, inducedFieldPolar);
    recordInducedDipolesForDIISKernel->setArrayArg(9, inducedDipole);
    recordInducedDipolesForDIISKernel->setArrayArg(10, inducedDipolePolar);
    recordInducedDipolesForDIISKernel->setArrayArg(11, prevDipoles);
    recordInducedDipolesForDIISKernel->setArrayArg(12, prevDipolesPolar);
    recordInducedDipolesForDIISKernel->setPrimitiveArg(14, 0);
    recordInducedDipolesForDIISKernel->execute(64*cc.getNumThreadBlocks(), 64);
    // The download does not block, so the pinned buffer must not be read before the event below
    // has been waited for. Meanwhile the device already works on the DIIS matrix, and the host
    // waits only once.
    float* errors = (float*) cc.getPinnedBuffer();
    inducedDipoleErrors.download(errors, false);
    syncEvent->enqueue();
    // Number of steps in the history including this one: 1 at iteration 0, 20 at iteration 19 and
    // still 20 at iteration 25.
    const int numPrev = std::min(iteration, MaxPrevDIISDipoles-1)+1;
    computeDIISMatrixKernel->setPrimitiveArg(1, iteration);
    const int blockSize = std::min(computeDIISMatrixKernel->getMaxBlockSize(), 512);
    // One work group per stored step at most, so early iterations do not start groups without
    // work. At iteration 4 with 100 thread blocks this gives 5 groups.
    computeDIISMatrixKernel->execute(std::min(numPrev, cc.getNumThreadBlocks())*blockSize, blockSize);
    solveDIISMatrixKernel->setPrimitiveArg(0, iteration);
    // A single work group of 32 items solves the small system.
    solveDIISMatrixKernel->execute(32, 32);
    syncEvent->wait();
    double sumX = 0, sumY = 0;
    // The errors are interleaved pairs, one per thread block, and the two columns are summed
    // separately.
    for (int i = 0; i < (int) inducedDipoleErrors.getSize(); i++) {
        sumX += errors[2*i];
        sumY += errors[2*i+1];
    }
    // The larger of the two sums decides. With 100 atoms and a sum of 1e-10 the result is
    // sqrt(1e-12)*48.033, about 4.8e-5 debye, which a tolerance of 1e-5 would not accept.
    const double rms = std::sqrt(std::max(sumX, sumY)/cc.getNumAtoms())*DebyePerENm;
    if (std::isnan(rms))
        throw RaduVOException("AmoebaMultipoleForce: the induced dipoles did not converge");
    // The comparison is strict, so a tolerance of 0 is never met. On success the dipoles are left
    // without DIIS mixing.
    if (inducedEpsilon > rms)
        return true;
    updateInducedFieldByDIISKernel->setArrayArg(0, inducedDipole);
    updateInducedFieldByDIISKernel->setArrayArg(1, inducedDipolePolar);
    updateInducedFieldByDIISKernel->setArrayArg(2, prevDipoles);
    updateInducedFieldByDIISKernel->setArrayArg(3, prevDipolesPolar);
    updateInducedFieldByDIISKernel->setPrimitiveArg(5, numPrev);
    updateInducedFieldByDIISKernel->execute(3*cc.getNumAtoms(), 256);
    // The coefficients and the step count stay bound from the vacuum call, so both sets of dipoles
    // are mixed with the same weights.
    if (gkKernel != nullptr) {
        updateInducedFieldByDIISKernel->setArrayArg(0, gkKernel->getInducedDipoles());
        updateInducedFieldByDIISKernel->setArrayArg(1, gkKernel->getInducedDipolesPolar());
        updateInducedFieldByDIISKernel->setArrayArg(2, prevDipolesGk);
        updateInducedFieldByDIISKernel->setArrayArg(3, prevDipolesGkPolar);
        updateInducedFieldByDIISKernel->execute(3*cc.getNumAtoms(), 256);
    }
    return false;
}

// Builds the dipoles as a weighted combination of perturbation orders, with a fixed number of
// field evaluations and no convergence test. The direct dipoles must already be in place, since
// they are stored as order 0.
void CommonCalcAmoebaMultipoleForceKernel::computeExtrapolatedDipoles() {
    const int n = (int) extrapolatedDipole.getSize();
    initExtrapolatedKernel->execute(n);
    // Each order needs the field of the previous one. With 4 coefficients the loop covers orders 1
    // to 3, and the closing call makes 4 field evaluations in total.
    for (int order = 1; order < maxExtrapolationOrder; order++) {
        computeInducedField();
        iterateExtrapolatedKernel->setPrimitiveArg(0, order);
        iterateExtrapolatedKernel->execute(n);
    }
    computeExtrapolatedKernel->execute(n);
    // The last field computed in the loop belongs to a single order. This call renews the fields,
    // and with PME the reciprocal pass, for the combined dipoles.
    computeInducedField();
}

// Makes sure the dipoles on the device match the current positions and parameters. If the flag is
// set, positions are compared with the stored copy; if it is clear or they differ, the force is
// evaluated, and execute sets the flag again.
void CommonCalcAmoebaMultipoleForceKernel::ensureMultipolesValid(ContextImpl& context) {
    if (multipolesAreValid)
        multipolesAreValid = MultipoleQueries::positionsUnchanged(cc, lastPositions);
    // The evaluation always includes this force's own group, whatever
    // groups the integrator evaluates.
    if (!multipolesAreValid)
        MultipoleQueries::evaluateWithGroup(context, forceGroup);
}

void CommonCalcAmoebaMultipoleForceKernel::downloadVectors(ComputeArray& array, std::vector<Vec3>& out, ComputeArray* add) {
    MultipoleQueries::downloadAtomVectors(cc, array, out, add);
}

void CommonCalcAmoebaMultipoleForceKernel::getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    downloadVectors(labDipoles, dipoles);
}

// With generalized Kirkwood these are the vacuum dipoles; the solvent dipoles stay in the other
// kernel.
void CommonCalcAmoebaMultipoleForceKernel::getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    downloadVectors(inducedDipole, dipoles);
}

// Permanent plus induced dipole of each atom, summed while downloading.
void CommonCalcAmoebaMultipoleForceKernel::getTotalDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    downloadVectors(labDipoles, dipoles, &inducedDipole);
}

// Evaluates the potential of the charges and the permanent and induced moments at arbitrary
// points. An empty list gives an empty result, though the multipoles are still brought up to date
// first.
void CommonCalcAmoebaMultipoleForceKernel::getElectrostaticPotential(ContextImpl& context, const std::vector<Vec3>& points,
                                                                     std::vector<double>& potential) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    const int numPoints = (int) points.size();
    potential.resize(numPoints);
    if (numPoints == 0)
        return;
    const bool useDouble = cc.getUseDoublePrecision();
    const int e = (useDouble ? sizeof(double) : sizeof(float));
    // These arrays live only for this call, so the kernel slots that refer to them must be bound
    // again each time, as is done below.
    ComputeArray pointsArray, potentialArray;
    // Four reals per point, to match the four-component vectors uploaded below; the fourth
    // component is unused and zero.
    pointsArray.initialize(cc, numPoints, 4*e, "points");
    potentialArray.initialize(cc, numPoints, e, "potential");
    if (useDouble) {
        std::vector<mm_double4> p(numPoints);
        for (int i = 0; i < numPoints; i++)
            p[i] = mm_double4(points[i][0], points[i][1], points[i][2], 0);
        pointsArray.upload(p);
    }
    else {
        std::vector<mm_float4> p(numPoints);
        for (int i = 0; i < numPoints; i++)
            p[i] = mm_float4((float) points[i][0], (float) points[i][1], (float) points[i][2], 0);
        pointsArray.upload(p);
    }
    computePotentialAtPointsKernel->setArrayArg(4, pointsArray);
    computePotentialAtPointsKernel->setArrayArg(5, potentialArray);
    computePotentialAtPointsKernel->setPrimitiveArg(6, numPoints);
    setPeriodicBoxArgs(cc, computePotentialAtPointsKernel, 7);
    computePotentialAtPointsKernel->execute(numPoints, 128);
    if (useDouble)
        potentialArray.download(potential);
    else {
        // Device values are float in this mode, so they are widened through a temporary vector.
        std::vector<float> p;
        potentialArray.download(p);
        for (int i = 0; i < numPoints; i++)
            potential[i] = p[i];
    }
}

// Sums charge, dipole and traceless quadrupole about the centre of mass on the host. T is the type
// of the moments, T4 that of posq and M4 that of the velocities; the two vector types differ in
// mixed precision.
template <class T, class T4, class M4>
void CommonCalcAmoebaMultipoleForceKernel::computeSystemMultipoleMoments(std::vector<double>& moments) {
    const int n = cc.getNumAtoms();
    std::vector<T4> posq;
    std::vector<M4> velm;
    cc.getPosq().download(posq);
    cc.getVelm().download(velm);
    std::vector<T> dipoles, induced, quadrupoles;
    labDipoles.download(dipoles);
    inducedDipole.download(induced);
    labQuadrupoles.download(quadrupoles);
    double totalMass = 0, cx = 0, cy = 0, cz = 0;
    for (int i = 0; i < n; i++) {
        // The w component of velm is the inverse mass. Zero marks a particle without mass, which
        // then has no weight in the centre instead of an infinite one.
        double mass = (velm[i].w > 0 ? 1/(double) velm[i].w : 0);
        totalMass += mass;
        cx += mass*posq[i].x;
        cy += mass*posq[i].y;
        cz += mass*posq[i].z;
    }
    // If no particle has mass, the coordinate origin serves as the centre.
    if (totalMass > 0) {
        cx /= totalMass;
        cy /= totalMass;
        cz /= totalMass;
    }
    else
        cx = cy = cz = 0;
    double charge = 0, D[3] = {0, 0, 0}, S[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < n; i++) {
        const double p[3] = {posq[i].x-cx, posq[i].y-cy, posq[i].z-cz};
        const double q = posq[i].w;
        const double d[3] = {(double) dipoles[3*i]+induced[3*i], (double) dipoles[3*i+1]+induced[3*i+1],
                             (double) dipoles[3*i+2]+induced[3*i+2]};
        charge += q;
        // A charge of 1 at p = (0.1, 0, 0) with dipole (0.02, 0, 0) adds 0.1+0.02 = 0.12 to D[0]
        // and 0.01+0.002+0.002 = 0.014 to S[0][0].
        for (int a = 0; a < 3; a++) {
            D[a] += q*p[a]+d[a];
            for (int b = 0; b < 3; b++)
                S[a][b] += q*p[a]*p[b]+p[a]*d[b]+p[b]*d[a];
        }
    }
    // Converts e nm to debye: 10 angstrom per nm times 4.80321. The 0.12 from the example becomes
    // about 5.76.
    if (n > 0)
        for (int a = 0; a < 3; a++)
            D[a] *= 10*4.80321;
    // Removing a third of the trace from the diagonal leaves a traceless tensor. For S[0][0] =
    // 0.014 alone, t is 0.004667 and the diagonal becomes 0.014, -0.007, -0.007.
    const double t = (S[0][0]+S[1][1]+S[2][2])/3;
    double theta[3][3];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            theta[a][b] = 1.5*(S[a][b]-(a == b ? t : 0));
    // Atomic quadrupoles are added after the trace removal, as they are traceless already. They do
    // not depend on the chosen centre, so no position enters.
    for (int i = 0; i < n; i++) {
        const T qxx = 3*quadrupoles[5*i], qxy = 3*quadrupoles[5*i+1], qxz = 3*quadrupoles[5*i+2];
        const T qyy = 3*quadrupoles[5*i+3], qyz = 3*quadrupoles[5*i+4];
        theta[0][0] += qxx;
        theta[0][1] += qxy;
        theta[1][0] += qxy;
        theta[0][2] += qxz;
        theta[2][0] += qxz;
        theta[1][1] += qyy;
        theta[1][2] += qyz;
        theta[2][1] += qyz;
        // The zz component is not stored and follows from the zero trace.
        theta[2][2] -= (double) qxx+qyy;
    }
    // Layout: the charge at 0, the dipole at 1 to 3 and the quadrupole row by row at 4 to 12, so
    // component yz is at 4+3*1+2 = 9.
    moments.assign(13, 0.0);
    moments[0] = charge;
    for (int a = 0; a < 3; a++)
        moments[1+a] = D[a];
    // Two lengths have to be converted here, hence 100 instead of 10; the result is in debye
    // angstrom.
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            moments[4+3*a+b] = theta[a][b]*100*4.80321;
}

// The template arguments must match the element types on the device. Mixed precision keeps posq
// and the moments in float but the velocities in double.
void CommonCalcAmoebaMultipoleForceKernel::getSystemMultipoleMoments(ContextImpl& context, std::vector<double>& moments) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    if (cc.getUseDoublePrecision())
        computeSystemMultipoleMoments<double, mm_double4, mm_double4>(moments);
    else if (cc.getUseMixedPrecision())
        computeSystemMultipoleMoments<float, mm_float4, mm_double4>(moments);
    else
        computeSystemMultipoleMoments<float, mm_float4, mm_float4>(moments);
}

// Replaces the per-multipole parameters while keeping positions and compiled programs. Covalent
// maps, polarization settings and PME parameters are not read again, so changes to those have no
// effect here.
void CommonCalcAmoebaMultipoleForceKernel::copyParametersToContext(ContextImpl& context, const AmoebaMultipoleForce& force) {
    (void) context;
    ContextGuard guard(cc);
    if (cc.getNumAtoms() != force.getNumMultipoles())
        throw RaduVOException("updateParametersInContext: The number of multipoles has changed");
    const bool useDouble = cc.getUseDoublePrecision();
    const int P = cc.getPaddedNumAtoms();
    std::vector<mm_double4> posqDouble;
    std::vector<mm_float4> posqFloat;
    // The charges share posq with the positions, so the current content is fetched and only w is
    // replaced.
    if (useDouble)
        cc.getPosq().download(posqDouble);
    else
        cc.getPosq().download(posqFloat);
    const HostParameters parameters(force, P);
    for (int i = 0; i < force.getNumMultipoles(); i++) {
        if (useDouble)
            posqDouble[i].w = parameters.charges[i];
        else
            posqFloat[i].w = (float) parameters.charges[i];
    }
    // Checked before the first upload, so a rejected update leaves the device arrays as they were.
    if (!hasQuadrupoles && parameters.hasQuadrupoles())
        throw RaduVOException("updateParametersInContext: Cannot set a non-zero quadrupole moment, because "
                              "quadrupoles were excluded from the kernel");
    dampingAndThole.upload(parameters.dampingAndThole);
    polarizability.upload(parameters.polarizability);
    multipoleParticles.upload(parameters.multipoleParticles);
    localDipoles.upload(parameters.localDipoles);
    localQuadrupoles.upload(parameters.localQuadrupoles);
    if (useDouble)
        cc.getPosq().upload(posqDouble);
    else
        cc.getPosq().upload(posqFloat);
    // Changed parameters can make molecules differ that were identical before, so the context must
    // determine them again.
    cc.invalidateMolecules();
    // The positions may be unchanged while the dipoles no longer fit the new parameters, so the
    // position check alone would not notice.
    multipolesAreValid = false;
}

void CommonCalcAmoebaMultipoleForceKernel::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    if (!usePME)
        throw RaduVOException("getPMEParametersInContext: This Context is not using PME");
    alpha = pmeAlpha;
    nx = gridSizeX;
    ny = gridSizeY;
    nz = gridSizeZ;
}

// Compares the values exactly, along with the axis type. The frame atoms are left out because they
// are particle indices, which differ even between equal molecules.
bool CommonCalcAmoebaMultipoleForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double charge1, thole1, damping1, polarity1, charge2, thole2, damping2, polarity2;
    int axis1, z1, x1, y1, axis2, z2, x2, y2;
    std::vector<double> dipole1, quadrupole1, dipole2, quadrupole2;
    force.getMultipoleParameters(particle1, charge1, dipole1, quadrupole1, axis1, z1, x1, y1, thole1, damping1, polarity1);
    force.getMultipoleParameters(particle2, charge2, dipole2, quadrupole2, axis2, z2, x2, y2, thole2, damping2, polarity2);
    if (!(charge1 == charge2 && thole1 == thole2 && damping1 == damping2 && polarity1 == polarity2 && axis1 == axis2))
        return false;
    return MultipoleQueries::identicalValues(dipole1, dipole2) && MultipoleQueries::identicalValues(quadrupole1, quadrupole2);
}

// One group for each of the seven covalent map types of each multipole, numbered 7*multipole+type.
int CommonCalcAmoebaMultipoleForceKernel::ForceInfo::getNumParticleGroups() {
    return 7*force.getNumMultipoles();
}

void CommonCalcAmoebaMultipoleForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    // Index 23, for example, is type 2 of multipole 3.
    force.getCovalentMap(index/7, (AmoebaMultipoleForce::CovalentType) (index%7), particles);
}

bool CommonCalcAmoebaMultipoleForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    // Groups match when they hold the same kind of relation: groups 2 and 23 are both of type 2.
    return (group1%7) == (group2%7);
}

VarnCalcAmoebaMultipoleForceKernel::VarnCalcAmoebaMultipoleForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CommonCalcAmoebaMultipoleForceKernel(name, platform, cc, system), context(cc) {
}

VarnCalcAmoebaMultipoleForceKernel::~VarnCalcAmoebaMultipoleForceKernel() {
}

// The base class must run first, since the FFT is built from the grid dimensions it sets. Without
// PME no FFT is created and computeFFT must not be called.
void VarnCalcAmoebaMultipoleForceKernel::initialize(const System& system, const AmoebaMultipoleForce& force) {
    CommonCalcAmoebaMultipoleForceKernel::initialize(system, force);
    if (force.getNonbondedMethod() == AmoebaMultipoleForce::PME) {
        ContextGuard guard(context);
        fft.reset(new VarnFFT3D(dynamic_cast<VarnContext&>(context), gridSizeX, gridSizeY, gridSizeZ, false));
    }
}

// The transforms work between two grids: forward reads pmeGrid1 and leaves the result in pmeGrid2,
// and the inverse goes back and overwrites pmeGrid1.
void VarnCalcAmoebaMultipoleForceKernel::computeFFT(bool forward) {
    VarnContext& varn = dynamic_cast<VarnContext&>(context);
    if (forward)
        fft->execFFT(varn.unwrap(pmeGrid1), varn.unwrap(pmeGrid2), true);
    else
        fft->execFFT(varn.unwrap(pmeGrid2), varn.unwrap(pmeGrid1), false);
}

bool VarnCalcAmoebaMultipoleForceKernel::useFixedPointChargeSpreading() const {
    return true;
}

} // namespace RaduVO
