/*
 * Computes the generalized Kirkwood reaction field that accompanies an AMOEBA multipole force.
 * Setup checks that the two forces fit together, allocates the device arrays and collects the
 * constants for the device programs. An evaluation then runs in two stages: computeBornRadii turns
 * positions and radii into Born radii, and finishComputation uses those radii for forces, torques
 * and energy. The first stage must come first, because it also creates the kernels that the second
 * one launches. The arrays inducedDipoleS and inducedDipolePolarS are inputs of the second stage
 * and must hold their values by then.
 */
#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "ContextGuard.h"
#include "NonbondedUtilities.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace RaduVO {

namespace {

const double ElectricConstantFactor = 138.93545764438198;
const double GkC = 2.455;
const double DielectricOffset = 0.009;

/** (radius, radius x scale factor) per padded atom. */
std::vector<mm_float2> gkParameters(const AmoebaGeneralizedKirkwoodForce& force, int paddedNumAtoms) {
    // Padding entries keep (1, 1), so their radius is never zero. With 100 atoms padded to 128,
    // entries 100 to 127 stay at this value.
    std::vector<mm_float2> values(paddedNumAtoms, mm_float2(1, 1));
    for (int i = 0; i < force.getNumParticles(); i++) {
        double charge, radius, scale;
        force.getParticleParameters(i, charge, radius, scale);
        // A radius of 0.15 with a scale factor of 0.8 is stored as (0.15, 0.12). The charge is not
        // stored here; initialize only compares it with the multipole charge.
        values[i] = mm_float2((float) radius, (float) (radius*scale));
    }
    return values;
}

} // namespace

CommonCalcAmoebaGeneralizedKirkwoodForceKernel::CommonCalcAmoebaGeneralizedKirkwoodForceKernel(std::string name,
        const Platform& platform, ComputeContext& cc, const System& system)
    : CalcAmoebaGeneralizedKirkwoodForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcAmoebaGeneralizedKirkwoodForceKernel::~CommonCalcAmoebaGeneralizedKirkwoodForceKernel() {
}

void CommonCalcAmoebaGeneralizedKirkwoodForceKernel::initialize(const System& system, const AmoebaGeneralizedKirkwoodForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce does not support using multiple devices");
    const AmoebaMultipoleForce* multipoles = nullptr;
    // The search stops at the first multipole force in the System, and all later checks and the
    // polarization type refer to that one.
    for (int i = 0; i < system.getNumForces() && multipoles == nullptr; i++)
        multipoles = dynamic_cast<const AmoebaMultipoleForce*>(&system.getForce(i));
    if (multipoles == nullptr)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce requires the System to also contain an AmoebaMultipoleForce");
    // The reaction field is evaluated only without a cutoff; the PME programs take neighbour-list arguments in its place.
    if (multipoles->getNonbondedMethod() == AmoebaMultipoleForce::PME)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce cannot be used with an AmoebaMultipoleForce that uses PME");
    // Extrapolated dipoles would need the field gradients of the reaction field, which are not computed.
    if (multipoles->getPolarizationType() == AmoebaMultipoleForce::Extrapolated)
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce does not support extrapolated polarization");
    const int P = cc.getPaddedNumAtoms();
    const int N = cc.getNumAtoms();
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? sizeof(double) : sizeof(float));
    for (int i = 0; i < force.getNumParticles(); i++) {
        double charge, radius, scale, multipoleCharge, thole, damping, polarity;
        int axisType, atomZ, atomX, atomY;
        std::vector<double> dipole, quadrupole;
        force.getParticleParameters(i, charge, radius, scale);
        multipoles->getMultipoleParameters(i, multipoleCharge, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping,
                                           polarity);
        // The comparison is exact, without a tolerance: charges of 0.1 and 0.1000001 for the same
        // atom are rejected.
        if (!(charge == multipoleCharge))
            throw RaduVOException("AmoebaGeneralizedKirkwoodForce and AmoebaMultipoleForce must specify the same charge for every atom");
    }
    polarizationType = multipoles->getPolarizationType();
    params.initialize<mm_float2>(cc, P, "amoebaGkParams");
    // Radii and dipoles follow the context's precision, while the accumulation buffers below are
    // 64-bit integers in either precision. Vector quantities use three scalars per padded atom,
    // hence 3*P.
    bornRadii.initialize(cc, P, realSize, "bornRadii");
    field.initialize(cc, 3*P, sizeof(long long), "gkField");
    bornSum.initialize(cc, P, sizeof(long long), "bornSum");
    bornForce.initialize(cc, P, sizeof(long long), "bornForce");
    inducedDipoleS.initialize(cc, 3*P, realSize, "inducedDipoleS");
    inducedDipolePolarS.initialize(cc, 3*P, realSize, "inducedDipolePolarS");
    // With direct polarization these two arrays stay uninitialized, so code that uses them must
    // check the polarization type first.
    if (polarizationType != AmoebaMultipoleForce::Direct) {
        inducedField.initialize(cc, 3*P, sizeof(long long), "gkInducedField");
        inducedFieldPolar.initialize(cc, 3*P, sizeof(long long), "gkInducedFieldPolar");
    }
    // These buffers collect sums and must start each evaluation at zero, otherwise the previous
    // step's contributions would be counted again. The two induced-field buffers are not
    // registered here.
    cc.addAutoclearBuffer(field);
    cc.addAutoclearBuffer(bornSum);
    cc.addAutoclearBuffer(bornForce);
    params.upload(gkParameters(force, P));

    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // L caps the work-group size of the four tile kernels and is at least 32: a neighbour-list
    // block size of 1 gives 32, one of 128 gives 128.
    const int L = std::max(32, nb.getForceThreadBlockSize());
    const double s = realSize;
    // The argument is the local memory one thread needs, in bytes, so a larger footprint can lower
    // the group size. In single precision (s = 4) the four requests are 28, 96, 40 and 120.375
    // bytes; the 12.0/32 in the last spreads 12 bytes over 32 threads.
    computeBornSumThreads = std::min(L, cc.computeThreadBlockSize(4*s+12));
    gkForceThreads = std::min(L, cc.computeThreadBlockSize(24*s));
    chainRuleThreads = std::min(L, cc.computeThreadBlockSize(10*s));
    ediffThreads = std::min(L, cc.computeThreadBlockSize(28*s+8+12.0/32));
    const double solvent = force.getSolventDielectric(), solute = force.getSoluteDielectric();
    defines["NUM_ATOMS"] = cc.intToString(N);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(P);
    defines["TILE_SIZE"] = cc.intToString(ComputeContext::TileSize);
    defines["BORN_SUM_THREAD_BLOCK_SIZE"] = cc.intToString(computeBornSumThreads);
    defines["GK_FORCE_THREAD_BLOCK_SIZE"] = cc.intToString(gkForceThreads);
    defines["CHAIN_RULE_THREAD_BLOCK_SIZE"] = cc.intToString(chainRuleThreads);
    defines["EDIFF_THREAD_BLOCK_SIZE"] = cc.intToString(ediffThreads);
    defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
    defines["GK_C"] = cc.doubleToString(GkC);
    // Reaction-field factors for charges, dipoles and quadrupoles. A solvent dielectric of 78.3
    // gives about -0.987, -0.981 and -0.979; a value of 1 makes all three zero, so the solvent has
    // no effect.
    defines["GK_FC"] = cc.doubleToString((1-solvent)/solvent);
    defines["GK_FD"] = cc.doubleToString(2*(1-solvent)/(1+2*solvent));
    defines["GK_FQ"] = cc.doubleToString(3*(1-solvent)/(2+3*solvent));
    defines["EPSILON_FACTOR"] = cc.doubleToString(ElectricConstantFactor);
    // Only this factor is divided by the solute dielectric: a value of 2 halves it to about 69.47,
    // while EPSILON_FACTOR stays the same.
    defines["ENERGY_SCALE_FACTOR"] = cc.doubleToString(ElectricConstantFactor/solute);
    // Exactly one of the two flags is defined. Extrapolated polarization was rejected above, so
    // the else branch stands for mutual polarization.
    if (polarizationType == AmoebaMultipoleForce::Direct)
        defines["DIRECT_POLARIZATION"] = "";
    else
        defines["MUTUAL_POLARIZATION"] = "";
    // This flag decides whether the surface-area kernel is created and later whether it is
    // launched, so it must not change between the two.
    includeSurfaceArea = force.getIncludeCavityTerm();
    if (includeSurfaceArea) {
        defines["SURFACE_AREA_FACTOR"] = cc.doubleToString(force.getSurfaceAreaFactor());
        defines["PROBE_RADIUS"] = cc.doubleToString(force.getProbeRadius());
        defines["DIELECTRIC_OFFSET"] = cc.doubleToString(DielectricOffset);
    }
    cc.addForce(new ForceInfo(force));
}

// Does no work and reports zero energy on purpose: the energy of this force goes into the
// context's energy buffer through the kernels that finishComputation launches.
double CommonCalcAmoebaGeneralizedKirkwoodForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    return 0.0;
}

void CommonCalcAmoebaGeneralizedKirkwoodForceKernel::computeBornRadii(ComputeArray& torque, ComputeArray& labDipoles,
        ComputeArray& labQuadrupoles, ComputeArray& inducedDipole, ComputeArray& inducedDipolePolar,
        ComputeArray& dampingAndThole, ComputeArray& covalentFlags, ComputeArray& polarizationGroupFlags) {
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // Kernels are created on the first call because only then are the caller's arrays at hand.
    // They are bound once, so later calls must pass the same arrays; different ones would be
    // ignored.
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        const int E = (int) nb.getExclusionTiles().getSize();
        const int c = cc.getContextIndex(), k = cc.getNumContexts();
        defines["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString(E);
        // Splits the exclusion tiles evenly among contexts. Since initialize accepts a single
        // context only, c is 0 and k is 1, and the range is 0 to E.
        defines["FIRST_EXCLUSION_TILE"] = cc.intToString(E*c/k);
        defines["LAST_EXCLUSION_TILE"] = cc.intToString(E*(c+1)/k);
        ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipoleTiles+CommonAmoebaKernelSources::gkPairForce+
                CommonAmoebaKernelSources::gkEDiffPairForce+CommonAmoebaKernelSources::amoebaGk, defines);
        computeBornSumKernel = program->createKernel("computeBornSum");
        computeBornSumKernel->addArrayArg(bornSum);
        computeBornSumKernel->addArrayArg(cc.getPosq());
        computeBornSumKernel->addArrayArg(params);
        // Empty arguments hold the places of the first tile index and the tile count, which are
        // set by position before each launch. Inserting an argument ahead of them means changing
        // those positions, here 3 and 4, as well.
        computeBornSumKernel->addEmptyArg();
        computeBornSumKernel->addEmptyArg();
        reduceBornSumKernel = program->createKernel("reduceBornSum");
        reduceBornSumKernel->addArrayArg(bornSum);
        reduceBornSumKernel->addArrayArg(params);
        reduceBornSumKernel->addArrayArg(bornRadii);
        gkForceKernel = program->createKernel("computeGKForces");
        gkForceKernel->addArrayArg(cc.getLongForceBuffer());
        gkForceKernel->addArrayArg(torque);
        gkForceKernel->addArrayArg(cc.getEnergyBuffer());
        gkForceKernel->addArrayArg(cc.getPosq());
        gkForceKernel->addEmptyArg();
        gkForceKernel->addEmptyArg();
        gkForceKernel->addArrayArg(labDipoles);
        gkForceKernel->addArrayArg(labQuadrupoles);
        gkForceKernel->addArrayArg(inducedDipoleS);
        gkForceKernel->addArrayArg(inducedDipolePolarS);
        gkForceKernel->addArrayArg(bornRadii);
        gkForceKernel->addArrayArg(bornForce);
        chainRuleKernel = program->createKernel("computeChainRuleForce");
        chainRuleKernel->addArrayArg(cc.getLongForceBuffer());
        chainRuleKernel->addArrayArg(cc.getPosq());
        chainRuleKernel->addEmptyArg();
        chainRuleKernel->addEmptyArg();
        chainRuleKernel->addArrayArg(params);
        chainRuleKernel->addArrayArg(bornRadii);
        chainRuleKernel->addArrayArg(bornForce);
        chainRuleKernel->addArrayArg(bornSum);
        ediffKernel = program->createKernel("computeEDiffForce");
        ediffKernel->addArrayArg(cc.getLongForceBuffer());
        ediffKernel->addArrayArg(torque);
        ediffKernel->addArrayArg(cc.getEnergyBuffer());
        ediffKernel->addArrayArg(cc.getPosq());
        ediffKernel->addArrayArg(covalentFlags);
        ediffKernel->addArrayArg(polarizationGroupFlags);
        ediffKernel->addArrayArg(nb.getExclusionTiles());
        ediffKernel->addEmptyArg();
        ediffKernel->addEmptyArg();
        ediffKernel->addArrayArg(labDipoles);
        ediffKernel->addArrayArg(labQuadrupoles);
        ediffKernel->addArrayArg(inducedDipole);
        ediffKernel->addArrayArg(inducedDipolePolar);
        ediffKernel->addArrayArg(inducedDipoleS);
        ediffKernel->addArrayArg(inducedDipolePolarS);
        ediffKernel->addArrayArg(dampingAndThole);
        // This kernel takes bornForce too, so its contribution has to be in place before the
        // chain-rule kernel consumes that array.
        if (includeSurfaceArea) {
            surfaceAreaKernel = program->createKernel("computeSurfaceAreaForce");
            surfaceAreaKernel->addArrayArg(bornForce);
            surfaceAreaKernel->addArrayArg(cc.getEnergyBuffer());
            surfaceAreaKernel->addArrayArg(params);
            surfaceAreaKernel->addArrayArg(bornRadii);
        }
    }
    // The tile range is read again on every call rather than stored with the kernels, so a changed
    // range takes effect at the next launch.
    const unsigned int startTileIndex = nb.getStartTileIndex();
    const unsigned int numTileIndices = nb.getNumTiles();
    computeBornSumKernel->setPrimitiveArg(3, startTileIndex);
    computeBornSumKernel->setPrimitiveArg(4, numTileIndices);
    // The global size is the number of blocks times the group size, for example 24 blocks of 64
    // threads make 1536. The reduction must follow, as it derives the Born radii from the finished
    // sums.
    computeBornSumKernel->execute(nb.getNumForceThreadBlocks()*computeBornSumThreads, computeBornSumThreads);
    reduceBornSumKernel->execute(cc.getNumAtoms());
}

// The launch order matters. The pair kernel and the optional surface-area kernel contribute to
// bornForce, and the chain-rule kernel then turns the total into atomic forces; run earlier, it
// would miss contributions. The last kernel takes none of the Born arrays and compares the two
// sets of induced dipoles, adding to the same force, torque and energy buffers.
void CommonCalcAmoebaGeneralizedKirkwoodForceKernel::finishComputation() {
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const unsigned int startTileIndex = nb.getStartTileIndex();
    const unsigned int numTileIndices = nb.getNumTiles();
    const int numForceThreadBlocks = nb.getNumForceThreadBlocks();
    gkForceKernel->setPrimitiveArg(4, startTileIndex);
    gkForceKernel->setPrimitiveArg(5, numTileIndices);
    gkForceKernel->execute(numForceThreadBlocks*gkForceThreads, gkForceThreads);
    if (includeSurfaceArea)
        surfaceAreaKernel->execute(cc.getNumAtoms());
    chainRuleKernel->setPrimitiveArg(2, startTileIndex);
    chainRuleKernel->setPrimitiveArg(3, numTileIndices);
    chainRuleKernel->execute(numForceThreadBlocks*chainRuleThreads, chainRuleThreads);
    ediffKernel->setPrimitiveArg(7, startTileIndex);
    ediffKernel->setPrimitiveArg(8, numTileIndices);
    ediffKernel->execute(numForceThreadBlocks*ediffThreads, ediffThreads);
}

void CommonCalcAmoebaGeneralizedKirkwoodForceKernel::copyParametersToContext(ContextImpl& context,
        const AmoebaGeneralizedKirkwoodForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Checked before the upload because the arrays were sized for the original atom count and
    // gkParameters writes one entry per particle.
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    // Only radii and scale factors are refreshed. The dielectric constants and surface-area
    // settings became program constants during initialize and keep their values.
    params.upload(gkParameters(force, cc.getPaddedNumAtoms()));
    // New parameters can make molecules differ that were treated as interchangeable before, so the
    // context has to regroup them.
    cc.invalidateMolecules();
}

// Two particles count as interchangeable only if charge, radius and scale factor match exactly;
// ignoring one of them could let the context swap atoms that this force treats differently.
bool CommonCalcAmoebaGeneralizedKirkwoodForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double charge1, radius1, scale1, charge2, radius2, scale2;
    force.getParticleParameters(particle1, charge1, radius1, scale1);
    force.getParticleParameters(particle2, charge2, radius2, scale2);
    return (charge1 == charge2 && radius1 == radius2 && scale1 == scale2);
}

} // namespace RaduVO
