/*
 * Evaluates a buffered pair interaction between atoms shifted towards their parents, using a
 * separate nonbonded engine and a table of sigma and epsilon per type pair. Setup uploads the
 * per-atom lists and the table, builds the pair code with its constants written in, and binds two
 * helper kernels. Each evaluation saves positions and forces, shifts the atoms, runs the engine,
 * spreads the resulting forces and restores the saved arrays, on failure too. The saved arrays are
 * shared by these steps, so their order is fixed. A later parameter update refreshes the arrays
 * but not the compiled constants.
 */
#include "CommonCalcAmoebaVdwForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "ComputeParameterInfo.h"
#include "ContextGuard.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/AmoebaVdwForceImpl.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace RaduVO {

namespace {

/** The per-atom lists of the device (P entries, 0 beyond the particles). */
struct ParticleLists {
    std::vector<float> isAlchemical;
    std::vector<int> parents;
    std::vector<float> factors;
};

// Padding entries keep parent 0, which is a valid index, and factor 0. The lists are built on the
// host in full, so one call serves both the first upload and later updates.
ParticleLists particleLists(const AmoebaVdwForce& force, int paddedNumAtoms) {
    ParticleLists lists;
    lists.isAlchemical.assign(paddedNumAtoms, 0.0f);
    lists.parents.assign(paddedNumAtoms, 0);
    lists.factors.assign(paddedNumAtoms, 0.0f);
    for (int i = 0; i < force.getNumParticles(); i++) {
        int parent, type;
        double sigma, epsilon, reduction;
        bool alchemical;
        force.getParticleParameters(i, parent, sigma, epsilon, reduction, alchemical, type);
        lists.isAlchemical[i] = (alchemical ? 1.0f : 0.0f);
        lists.parents[i] = parent;
        lists.factors[i] = (float) reduction;
    }
    return lists;
}

/** The type of every padded atom and the T x T table of (sigma, epsilon), entry i T + j. */
void typeTables(const AmoebaVdwForce& force, int paddedNumAtoms, std::vector<int>& types, std::vector<mm_float2>& table) {
    std::vector<std::vector<double>> sigmas, epsilons;
    AmoebaVdwForceImpl::createParameterMatrix(force, types, sigmas, epsilons);
    // Padding atoms get type 0, so their table lookups stay in range. The resize follows
    // createParameterMatrix, which works on the same vector.
    types.resize(paddedNumAtoms, 0);
    const int numTypes = (int) sigmas.size();
    table.resize((size_t) numTypes*numTypes);
    for (int i = 0; i < numTypes; i++)
        for (int j = 0; j < numTypes; j++)
            table[(size_t) i*numTypes+j] = mm_float2((float) sigmas[i][j], (float) epsilons[i][j]);
}

} // namespace

// The parent is left out of the comparison because it is an atom index, which differs between
// otherwise equal molecules; the particle groups carry that link instead.
bool CommonCalcAmoebaVdwForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    int parent1, parent2, type1, type2;
    double sigma1, sigma2, epsilon1, epsilon2, reduction1, reduction2;
    bool alchemical1, alchemical2;
    force.getParticleParameters(particle1, parent1, sigma1, epsilon1, reduction1, alchemical1, type1);
    force.getParticleParameters(particle2, parent2, sigma2, epsilon2, reduction2, alchemical2, type2);
    return (sigma1 == sigma2 && epsilon1 == epsilon2 && reduction1 == reduction2 && alchemical1 == alchemical2 && type1 == type2);
}

int CommonCalcAmoebaVdwForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumParticles();
}

void CommonCalcAmoebaVdwForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int parent, type;
    double sigma, epsilon, reduction;
    bool alchemical;
    force.getParticleParameters(index, parent, sigma, epsilon, reduction, alchemical, type);
    // A particle that is its own parent forms a group of one, so that no group lists the same atom
    // twice.
    if (parent == index)
        particles = {index};
    else
        particles = {index, parent};
}

CommonCalcAmoebaVdwForceKernel::CommonCalcAmoebaVdwForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CalcAmoebaVdwForceKernel(name, platform), cc(cc), system(system), hasInitializedNonbonded(false),
        hasAlchemical(false), currentLambda(1.0f), dispersionCoefficient(0), nonbonded(nullptr), info(nullptr) {
}

CommonCalcAmoebaVdwForceKernel::~CommonCalcAmoebaVdwForceKernel() {
    ContextGuard guard(cc);
    // The pointer is still null if initialize never ran or threw before creating the engine, and
    // deleting null does nothing.
    delete nonbonded;
}

void CommonCalcAmoebaVdwForceKernel::initialize(const System& system, const AmoebaVdwForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("AmoebaVdwForce does not support using multiple devices");
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const int numAtoms = cc.getNumAtoms();
    bondReductionAtoms.initialize(cc, paddedNumAtoms, sizeof(int), "bondReductionAtoms");
    bondReductionFactors.initialize(cc, paddedNumAtoms, sizeof(float), "bondReductionFactors");
    // The element size must match that of the position array, since execute copies between the
    // two: four doubles take 32 bytes, four floats 16.
    tempPosq.initialize(cc, paddedNumAtoms, (cc.getUseDoublePrecision() ? 32 : 16), "tempPosq");
    // Three 64-bit integers per padded atom, the same layout as the context's force buffer, which
    // is copied here and back whole.
    tempForces.initialize(cc, 3*(size_t) paddedNumAtoms, sizeof(long long), "tempForces");

    std::vector<int> types;
    std::vector<mm_float2> table;
    typeTables(force, paddedNumAtoms, types, table);
    // The type count is recovered from the square table, 9 entries giving 3. Rounding keeps a root
    // that falls slightly short from losing a type.
    const int numTypes = (int) (table.size() == 0 ? 0 : std::lround(std::sqrt((double) table.size())));
    atomType.initialize(cc, paddedNumAtoms, sizeof(int), "atomType");
    // The array always has at least one entry; an empty table is padded with a zero pair before
    // its upload to match.
    sigmaEpsilon.initialize(cc, std::max((size_t) 1, table.size()), sizeof(mm_float2), "sigmaEpsilon");

    hasAlchemical = (force.getAlchemicalMethod() != AmoebaVdwForce::None);
    if (hasAlchemical) {
        isAlchemical.initialize(cc, paddedNumAtoms, sizeof(float), "isAlchemical");
        vdwLambda.initialize(cc, 1, sizeof(float), "vdwLambda");
    }
    const ParticleLists lists = particleLists(force, paddedNumAtoms);
    std::vector<std::vector<int>> exclusions(numAtoms);
    for (int i = 0; i < numAtoms; i++) {
        force.getParticleExclusions(i, exclusions[i]);
        // Each atom is also listed as its own exclusion, in addition to those the force defines.
        exclusions[i].push_back(i);
    }
    bondReductionAtoms.upload(lists.parents);
    bondReductionFactors.upload(lists.factors);
    dispersionCoefficient = (force.getUseDispersionCorrection() ? AmoebaVdwForceImpl::calcDispersionCorrection(system, force) : 0.0);

    nonbonded = cc.createNonbondedUtilities();
    // The type is read per atom, while the table is bound whole as an argument because a pair's
    // entry depends on both atoms' types.
    nonbonded->addParameter(ComputeParameterInfo(atomType, "atomType", "int", 1, true));
    nonbonded->addArgument(ComputeParameterInfo(sigmaEpsilon, "sigmaEpsilon", "float", 2, true));
    atomType.upload(types);
    if (table.empty())
        table.push_back(mm_float2(0, 0));
    sigmaEpsilon.upload(table);
    if (hasAlchemical) {
        isAlchemical.upload(lists.isAlchemical);
        // currentLambda mirrors the value on the device. Setting both to 1 here lets execute
        // upload again just when the context's parameter differs.
        currentLambda = 1.0f;
        vdwLambda.upload(std::vector<float>(1, currentLambda));
        nonbonded->addParameter(ComputeParameterInfo(isAlchemical, "isAlchemical", "float", 1, true));
        nonbonded->addArgument(ComputeParameterInfo(vdwLambda, "vdwLambda", "float", 1, true));
    }

    // The taper: 1 at 0.9 cutoff with zero first and second derivatives there, 0 at the cutoff likewise.
    const double cutoff = force.getCutoffDistance();
    const double taperCutoff = 0.9*cutoff;
    // d is negative, -0.1 times the cutoff. For a cutoff of 1, C3 = -10000, C4 = 150000 and C5 =
    // -600000. With x the distance beyond taperCutoff, 1 + x^3 (C3 + C4 x + C5 x^2) is 1 at x = 0,
    // and 1-10+15-6 = 0 at x = 0.1.
    const double d = taperCutoff-cutoff;
    // These values become constants in the compiled pair code. copyParametersToContext does not
    // rebuild it, so a changed cutoff, softcore setting or potential function needs a new
    // initialize.
    std::map<std::string, std::string> replacements;
    replacements["VDW_ALCHEMICAL_METHOD"] = cc.intToString((int) force.getAlchemicalMethod());
    replacements["VDW_SOFTCORE_POWER"] = cc.intToString(force.getSoftcorePower());
    replacements["VDW_SOFTCORE_ALPHA"] = cc.doubleToString(force.getSoftcoreAlpha());
    replacements["POTENTIAL_FUNCTION"] = cc.intToString((int) force.getPotentialFunction());
    replacements["NUM_TYPES"] = cc.intToString(numTypes);
    replacements["TAPER_CUTOFF"] = cc.doubleToString(taperCutoff);
    replacements["TAPER_C3"] = cc.doubleToString(10/(d*d*d));
    replacements["TAPER_C4"] = cc.doubleToString(15/(d*d*d*d));
    replacements["TAPER_C5"] = cc.doubleToString(6/(d*d*d*d*d));
    const bool useCutoff = (force.getNonbondedMethod() != AmoebaVdwForce::NoCutoff);
    // useCutoff is passed for both the cutoff and the periodic flag, so each method other than
    // NoCutoff is treated as periodic.
    nonbonded->addInteraction(useCutoff, useCutoff, true, cutoff, exclusions,
                              cc.replaceStrings(CommonAmoebaKernelSources::amoebaVdwForce2, replacements), 0);

    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::amoebaVdwForce1,
                                               {{"PADDED_NUM_ATOMS", cc.intToString(paddedNumAtoms)}});
    // Arguments are bound by position, so the order of these calls must follow the parameter lists
    // of the kernels.
    prepareKernel = program->createKernel("prepareToComputeForce");
    prepareKernel->addArrayArg(cc.getLongForceBuffer());
    prepareKernel->addArrayArg(cc.getPosq());
    prepareKernel->addArrayArg(tempPosq);
    prepareKernel->addArrayArg(bondReductionAtoms);
    prepareKernel->addArrayArg(bondReductionFactors);
    spreadKernel = program->createKernel("spreadForces");
    spreadKernel->addArrayArg(cc.getLongForceBuffer());
    spreadKernel->addArrayArg(tempForces);
    spreadKernel->addArrayArg(bondReductionAtoms);
    spreadKernel->addArrayArg(bondReductionFactors);
    // The pointer is kept because copyParametersToContext needs it to name this force when
    // molecules are invalidated.
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcAmoebaVdwForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    ContextGuard guard(cc);
    // The engine is set up on the first evaluation, once initialize has added its parameters,
    // arguments and interaction.
    if (!hasInitializedNonbonded) {
        nonbonded->initialize(system);
        hasInitializedNonbonded = true;
    }
    if (hasAlchemical) {
        const float lambda = (float) context.getParameter(AmoebaVdwForce::Lambda());
        if (lambda != currentLambda) {
            vdwLambda.upload(std::vector<float>(1, lambda));
            currentLambda = lambda;
        }
    }
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Both copies must come before prepareKernel runs, because from then on posq holds shifted
    // sites instead of the true positions.
    cc.getPosq().copyTo(tempPosq);
    cc.getLongForceBuffer().copyTo(tempForces);
    try {
        prepareKernel->execute(paddedNumAtoms);
        // The argument is a bit mask of force groups: 1 has bit 0 set and selects group 0, under
        // which the interaction was added.
        nonbonded->prepareInteractions(1);
        nonbonded->computeInteractions(1, includeForces, includeEnergy);
        // This is the last step in the block and the one that writes the shares into tempForces.
        // If an earlier step throws, tempForces still holds just the forces saved above.
        spreadKernel->execute(paddedNumAtoms);
    }
    catch (...) {
        // A refused evaluation (a box too small for the cutoff, say) leaves the
        // true positions and the other forces' forces in place.
        tempPosq.copyTo(cc.getPosq());
        tempForces.copyTo(cc.getLongForceBuffer());
        throw;
    }
    tempPosq.copyTo(cc.getPosq());
    // The engine's forces act on the shifted sites. Overwriting the buffer drops them and leaves
    // the earlier forces plus the shares already spread to atoms and parents.
    tempForces.copyTo(cc.getLongForceBuffer());
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    // The product of the diagonal entries is the volume because the box vectors are in reduced
    // form, a along x and b in the xy plane. A coefficient of 54 in a 3 x 3 x 3 box returns 2.
    // With the correction off the coefficient is 0.
    return dispersionCoefficient/(a.x*b.y*c.z);
}

// The checks on particle count, parents and type count all come before the first upload, so a
// refused update leaves the device arrays as they were.
void CommonCalcAmoebaVdwForceKernel::copyParametersToContext(ContextImpl& context, const AmoebaVdwForce& force) {
    (void) context;
    ContextGuard guard(cc);
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    // The device reads every parent's position: a parent out of range is refused before anything changes.
    for (int i = 0; i < force.getNumParticles(); i++) {
        int parent, type;
        double sigma, epsilon, reduction;
        bool alchemical;
        force.getParticleParameters(i, parent, sigma, epsilon, reduction, alchemical, type);
        if (parent < 0 || parent >= cc.getNumAtoms())
            throw RaduVOException("AmoebaVdwForce: particle "+std::to_string(i)+" has a parent index out of range");
    }
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    std::vector<int> types;
    std::vector<mm_float2> table;
    typeTables(force, paddedNumAtoms, types, table);
    // The table has one entry per ordered type pair, so going from 3 to 4 types changes its size
    // from 9 to 16. The count must stay the same because NUM_TYPES is compiled into the pair code
    // and the array keeps its size.
    if (table.size() != sigmaEpsilon.getSize())
        throw RaduVOException("updateParametersInContext: The number of particle types has changed");
    atomType.upload(types);
    sigmaEpsilon.upload(table);
    const ParticleLists lists = particleLists(force, paddedNumAtoms);
    // isAlchemical was created just when initialize found an alchemical method, so the flag from
    // that time decides, not the method of the force passed in.
    if (hasAlchemical)
        isAlchemical.upload(lists.isAlchemical);
    bondReductionAtoms.upload(lists.parents);
    bondReductionFactors.upload(lists.factors);
    dispersionCoefficient = (force.getUseDispersionCorrection() ? AmoebaVdwForceImpl::calcDispersionCorrection(system, force) : 0.0);
    // New parameters or parents can change which molecules count as identical, so the context must
    // work out its grouping again.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
