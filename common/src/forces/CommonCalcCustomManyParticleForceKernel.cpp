/*
 * Evaluates an energy expression over sets of N particles by generating the device source for
 * enumerating, filtering and computing the sets. Setup uploads parameters, type filters and
 * exclusions, differentiates the energy by the coordinates and compiles five kernels. With a
 * cutoff, evaluation builds a neighbour list (block bounds, pairs, start indices, compact list),
 * launches the interaction kernel, and repeats the pass with larger arrays if the pair count
 * exceeded the capacity. Without a cutoff it launches the interaction kernel alone. Arguments are
 * bound by position in the first evaluation, so their order must match the generated declarations.
 */
#include "CommonCalcCustomManyParticleForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "CustomForceTables.h"
#include "ExpressionUtilities.h"
#include "PeriodicBoxArgs.h"
#include "dirado/Operation.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CustomManyParticleForceImpl.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

namespace RaduVO {

namespace {

// Has no leading comma and no closing bracket, as it is inserted in the middle of a delta() call
// whose .w is then read.
const char* const boxArguments = "periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ";

/** Every particle's parameters as float rows. */
std::vector<std::vector<float>> readParameters(const CustomManyParticleForce& force) {
    std::vector<std::vector<float>> rows;
    std::vector<double> parameters;
    int type;
    for (int i = 0; i < force.getNumParticles(); i++) {
        // The type is fetched because the call requires it, and then dropped. Types reach the
        // device through particleTypes.
        force.getParticleParameters(i, parameters, type);
        rows.push_back(std::vector<float>(parameters.begin(), parameters.end()));
    }
    return rows;
}

} // namespace

CommonCalcCustomManyParticleForceKernel::CommonCalcCustomManyParticleForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) :
        CalcCustomManyParticleForceKernel(name, platform), cc(cc), forceInfo(nullptr), argumentsBound(false),
        nonbondedMethod(0), maxNeighborPairs(0), forceWorkgroupSize(128), findNeighborsWorkgroupSize(128), system(system) {
}

CommonCalcCustomManyParticleForceKernel::~CommonCalcCustomManyParticleForceKernel() {
    // Holds the guard while the parameter set is released, since member destructors run after the
    // guard has gone.
    ContextGuard guard(cc);
    particleParameterSet.reset();
}

void CommonCalcCustomManyParticleForceKernel::initialize(const System& system, const CustomManyParticleForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int n = force.getNumParticlesPerSet();
    const int numParticles = force.getNumParticles();
    // In this mode particle 1 has a special role and the others are interchangeable. Otherwise all
    // N particles are, so each set needs to be visited from one of them only.
    const bool central = (force.getPermutationMode() == CustomManyParticleForce::UniqueCentralParticle);
    nonbondedMethod = (int) force.getNonbondedMethod();
    const bool useCutoff = (nonbondedMethod != CustomManyParticleForce::NoCutoff);
    forceWorkgroupSize = 128;
    // Used twice, as a define in the program and as the work-group size at launch, and the two
    // must agree.
    findNeighborsWorkgroupSize = (cc.getSIMDWidth() < 32 ? 32 : 128);

    // Per-particle parameters.
    std::vector<std::vector<float>> rows = readParameters(force);
    // Checked before the parameter set is created, so that each row is known to match the width
    // the set is built with.
    for (const auto& row : rows)
        if ((int) row.size() != force.getNumPerParticleParameters())
            throw RaduVOException("CustomManyParticleForce: a particle has the wrong number of parameters");
    particleParameterSet.reset(new ComputeParameterSet(cc, force.getNumPerParticleParameters(), numParticles,
                                                       "customManyParticleParameters", false, false));
    // With no particles there are no rows to upload, but the set still exists because its buffers
    // and suffixes are needed for the generated text.
    if (numParticles > 0)
        particleParameterSet->setParameterValues(rows);
    forceInfo = new ForceInfo(force);
    cc.addForce(forceInfo);

    // Tabulated functions.
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    std::map<std::string, Dirado::CustomFunction*> placeholders;
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::pair<std::string, std::string>> functionNames;
    std::stringstream tableArguments;
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        const std::string& name = force.getTabulatedFunctionName(i);
        // Kept so that copyParametersToContext can find the tables that have changed since this
        // upload.
        functionUpdateCounts[name] = function.getUpdateCount();
        const std::string tableName = "table"+cc.intToString(i);
        functions.push_back(&function);
        functionNames.push_back(std::make_pair(name, tableName));
        placeholders[name] = utilities.getFunctionPlaceholder(function);
        int width;
        std::vector<float> coefficients = utilities.computeFunctionCoefficients(function, width);
        functionArrays.emplace_back(new ComputeArray());
        functionArrays.back()->initialize<float>(cc, coefficients.size(), "TabulatedFunction");
        functionArrays.back()->upload(coefficients);
        // A width of 2 for the first function gives "GLOBAL const float2* RESTRICT table0"; width
        // 1 gives plain float. The order is that of functionArrays, which execute binds last.
        tableArguments << ", GLOBAL const float" << (width > 1 ? cc.intToString(width) : std::string()) << "* RESTRICT "
                       << tableName;
    }

    // Globals.
    for (int i = 0; i < force.getNumGlobalParameters(); i++) {
        globalNames.push_back(force.getGlobalParameterName(i));
        globalValues.push_back((float) force.getGlobalParameterDefaultValue(i));
    }

    // Variables: coordinates, parameters, globals.
    ExpressionUtilities::VariableList variables;
    for (int i = 1; i <= n; i++) {
        const std::string index = cc.intToString(i);
        // The expression names coordinates by position in the set, counted from 1: y2 becomes
        // pos2.y. The pos locals are loaded after the permutation, so position 2 is the particle
        // the filter put there.
        variables.push_back(ExpressionUtilities::makeVariable("x"+index, "pos"+index+".x"));
        variables.push_back(ExpressionUtilities::makeVariable("y"+index, "pos"+index+".y"));
        variables.push_back(ExpressionUtilities::makeVariable("z"+index, "pos"+index+".z"));
    }
    // Parameter k of particle i is the parameter's name followed by i in the expression. Its text
    // must select from the locals declared in LOAD_PARTICLE_DATA, where params12 is buffer 1 of
    // particle 2.
    for (int k = 0; k < force.getNumPerParticleParameters(); k++)
        for (int i = 1; i <= n; i++)
            variables.push_back(ExpressionUtilities::makeVariable(force.getPerParticleParameterName(k)+cc.intToString(i),
                    "params"+particleParameterSet->getParameterSuffix(k, cc.intToString(i))));
    // Without globals the array stays uninitialized, and execute then neither binds nor refreshes
    // it.
    if (force.getNumGlobalParameters() > 0) {
        globalsArray.initialize<float>(cc, force.getNumGlobalParameters(), "customManyParticleGlobals");
        globalsArray.upload(globalValues);
        for (int k = 0; k < force.getNumGlobalParameters(); k++)
            variables.push_back(ExpressionUtilities::makeVariable(force.getGlobalParameterName(k),
                                                                 "globals["+cc.intToString(k)+"]"));
    }

    // Type filters. Filtering is in force whenever some set would not use
    // the identity order, including when a combination matches no filter.
    int numTypes;
    std::vector<int> typeList, orderTable;
    std::vector<std::vector<int>> orders;
    // typeList holds a type per particle, orderTable an order number per combination of types, and
    // orders the distinct permutations. An entry of -1 in orderTable marks a combination that
    // matches no filter.
    CustomManyParticleForceImpl::buildFilterArrays(force, numTypes, typeList, orderTable, orders);
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    // Filters can be left out only when the identity is the sole order and each combination of
    // types is accepted.
    const bool useFilters = (orders.size() > 1 || orders[0] != identity ||
                             std::find(orderTable.begin(), orderTable.end(), -1) != orderTable.end());
    if (useFilters) {
        // Sized at least 1, so that a force without particles still creates the array. Its
        // initialized state tells execute that filters are in use.
        particleTypes.initialize<int>(cc, std::max<size_t>(1, typeList.size()), "customManyParticleTypes");
        orderIndex.initialize<int>(cc, orderTable.size(), "customManyParticleOrderIndex");
        particleOrder.initialize<int>(cc, orders.size()*n, "customManyParticleOrder");
        if (!typeList.empty())
            particleTypes.upload(typeList);
        orderIndex.upload(orderTable);
        // The orders are laid end to end, n entries each. For n = 3, orders {0,1,2} and {1,0,2}
        // become 0,1,2,1,0,2, and entry k of order 1 sits at 3*1+k.
        std::vector<int> flat;
        for (const auto& order : orders)
            flat.insert(flat.end(), order.begin(), order.end());
        particleOrder.upload(flat);
    }

    // Exclusions: each particle's partners, ascending.
    const bool useExclusions = (force.getNumExclusions() > 0);
    if (useExclusions) {
        std::vector<std::vector<int>> lists(numParticles);
        for (int i = 0; i < force.getNumExclusions(); i++) {
            int p, q;
            force.getExclusionParticles(i, p, q);
            // Stored in both directions, so an exclusion can be looked up from either of its
            // particles.
            lists[p].push_back(q);
            lists[q].push_back(p);
        }
        // start has one entry more than there are particles, and the partners of p are
        // flat[start[p]] up to but not including flat[start[p+1]]. With three particles and the
        // exclusion (0,2), flat is 2,0 and start is 0,1,1,2.
        std::vector<int> flat, start(1, 0);
        for (auto& list : lists) {
            std::sort(list.begin(), list.end());
            flat.insert(flat.end(), list.begin(), list.end());
            start.push_back((int) flat.size());
        }
        exclusions.initialize<int>(cc, flat.size(), "customManyParticleExclusions");
        exclusionStartIndex.initialize<int>(cc, start.size(), "customManyParticleExclusionStart");
        exclusions.upload(flat);
        exclusionStartIndex.upload(start);
    }

    // The neighbour list.
    const int numBlocks = cc.getPaddedNumAtoms()/32;
    if (useCutoff) {
        // Size in bytes of a four-component vector: 4*8 in double precision, otherwise 4*4.
        const int real4Size = (cc.getUseDoublePrecision() ? 32 : 16);
        blockCenter.initialize(cc, numBlocks, real4Size, "blockCenter");
        blockBoundingBox.initialize(cc, numBlocks, real4Size, "blockBoundingBox");
        numNeighborPairs.initialize<int>(cc, 1, "customManyParticleNumNeighborPairs");
        // The extra entry lets the end of a particle's list be read as the start of the next one.
        neighborStartIndex.initialize<int>(cc, numParticles+1, "customManyParticleNeighborStartIndex");
        numNeighborsForAtom.initialize<int>(cc, std::max(1, numParticles), "customManyParticleNumNeighborsForAtom");
        // A starting capacity, not a limit: 1000 particles get room for 150000 pairs, and execute
        // enlarges the arrays when a count does not fit. The lower bound of 1 avoids empty arrays.
        maxNeighborPairs = std::max(1, 150*numParticles);
        // An element is 8 bytes, room for two 32-bit integers, while the final list below needs a
        // single integer per pair.
        neighborPairs.initialize(cc, maxNeighborPairs, 8, "customManyParticleNeighborPairs");
        neighbors.initialize<int>(cc, maxNeighborPairs, "customManyParticleNeighbors");
    }

    // The energy and its derivatives by every coordinate.
    Dirado::ParsedExpression energyExpression = CustomManyParticleForceImpl::prepareExpression(force, placeholders);
    // The key is the left side of the generated statement. Using "-=" for the derivatives makes
    // the result a force, the negative gradient.
    std::map<std::string, Dirado::ParsedExpression> expressions;
    expressions["energy += "] = energyExpression.optimize();
    for (int i = 1; i <= n; i++)
        for (const char* c : {"x", "y", "z"}) {
            Dirado::ParsedExpression derivative = energyExpression.differentiate(c+cc.intToString(i)).optimize();
            const Dirado::Operation& root = derivative.getRootNode().getOperation();
            // A coordinate the energy does not depend on gets no statement. Its force component
            // keeps the zero it was declared with, so storeForce still has a defined value.
            if (root.getId() == Dirado::Operation::CONSTANT &&
                    dynamic_cast<const Dirado::Operation::Constant&>(root).getValue() == 0.0)
                continue;
            expressions["force"+cc.intToString(i)+"."+c+" -= "] = derivative;
        }

    // The ten generated texts.
    std::stringstream compute, parameterArguments, load, permute, typeIndex, combinations, findAtoms, isValid,
            verifyCutoff, verifyExclusions;
    // Declared for all n particles, as the "-=" statements need a starting value and some
    // components may have no statement at all.
    for (int i = 1; i <= n; i++)
        compute << "real3 force" << i << " = make_real3(0);\n";
    // The periodic flag is passed on so that geometry inside the expression can follow the box.
    compute << utilities.createExpressions(expressions, variables, functions, functionNames, "temp", "real",
                                           force.usesPeriodicBoundaryConditions());
    // Uses the permuted atoms, so the force goes to the particle whose position was loaded under
    // the same number.
    for (int i = 1; i <= n; i++)
        compute << "storeForce(atom" << i << ", force" << i << ", forceBuffers);\n";
    // Declaration order is globals, parameter buffers, tables, the same as the end of the
    // interaction kernel's binding in execute.
    if (force.getNumGlobalParameters() > 0)
        parameterArguments << ", GLOBAL const float* globals";
    const std::vector<ComputeParameterInfo>& buffers = particleParameterSet->getParameterInfos();
    for (size_t b = 0; b < buffers.size(); b++)
        parameterArguments << ", GLOBAL const " << buffers[b].getType() << "* RESTRICT global_params" << (b+1);
    parameterArguments << tableArguments.str();
    for (int i = 1; i <= n; i++) {
        load << "real3 pos" << i << " = trimTo3(posq[atom" << i << "]);\n";
        for (size_t b = 0; b < buffers.size(); b++)
            load << buffers[b].getType() << " params" << (b+1) << i << " = global_params" << (b+1) << "[atom" << i << "];\n";
    }
    // p1..pn are the particles as enumerated, atom1..atomn the same particles in the order the
    // expression expects. With n = 3, order {1,0,2} and p = (10,11,12), atom1 is 11, atom2 is 10
    // and atom3 is 12.
    if (useFilters) {
        permute << "int particleSet[] = {";
        for (int i = 1; i <= n; i++)
            permute << (i > 1 ? ", " : "") << "p" << i;
        permute << "};\n";
        for (int i = 1; i <= n; i++)
            permute << "int atom" << i << " = particleSet[particleOrder[" << n << "*order+" << (i-1) << "]];\n";
    }
    else
        for (int i = 1; i <= n; i++)
            permute << "int atom" << i << " = p" << i << ";\n";
    // Built from the inside out as a number in base numTypes, with p1 as the lowest digit. For n =
    // 3, two types and types (1,0,1) the index is 1+2*(0+2*1) = 5. The digit order must match the
    // layout of orderTable.
    std::string typeText = "particleTypes[p"+cc.intToString(n)+"]";
    for (int j = n-1; j >= 1; j--)
        typeText = "particleTypes[p"+cc.intToString(j)+"]+"+cc.intToString(numTypes)+"*("+typeText+")";
    typeIndex << typeText;
    // 64-bit: numNeighbors^(N-1) exceeds 32 bits for large sets without a cutoff. One particle per set: one combination.
    if (n == 1)
        combinations << "1";
    // Each of the other n-1 places can take any of numNeighbors values. For n = 4 and 2000
    // neighbours that makes 8000000000 candidates, past the 32-bit range.
    for (int j = 2; j <= n; j++)
        combinations << (j > 2 ? "*" : "") << "((long) numNeighbors)";
    // Splits the combination index into n-1 digits in base numNeighbors, a2 being the lowest. The
    // digits start at 0 with a central particle and at 1 without. For 5 neighbours and no central
    // particle, index 7 gives a2 = 3 and a3 = 2.
    findAtoms << "long tempIndex = index;\n";
    for (int j = 2; j <= n; j++) {
        findAtoms << "int a" << j << " = " << (central ? "" : "1+") << "(int) (tempIndex%numNeighbors);\n";
        if (j < n)
            findAtoms << "tempIndex /= numNeighbors;\n";
    }
    // Reverses the run of a2 for odd a3. It maps the digit range onto itself one to one, so each
    // combination still comes up once. With 5 neighbours and digits from 1, index 11 gives a2 = 2
    // and a3 = 3, and a2 becomes 5-2+1 = 4.
    if (n > 2)
        findAtoms << "a2 = (a3%2 == 0 ? a2 : numNeighbors-a2" << (central ? "-1" : "+1") << ");\n";
    // Turns digits into particles. With a cutoff they index the neighbours of p1, and the -1
    // undoes the digits that start at 1. Without a cutoff a central particle pairs with any index,
    // p1 itself included, while the other mode uses p1+a and so takes higher indices only.
    for (int j = 2; j <= n; j++) {
        if (central)
            findAtoms << "int p" << j << " = " << (useCutoff ? "neighbors[firstNeighbor+a"+cc.intToString(j)+"]"
                                                            : "a"+cc.intToString(j)) << ";\n";
        else
            findAtoms << "int p" << j << " = " << (useCutoff ? "neighbors[firstNeighbor-1+a"+cc.intToString(j)+"]"
                                                            : "p1+a"+cc.intToString(j)) << ";\n";
    }
    // Sets of one or two (single-permutation) particles have nothing to order: every candidate is valid.
    std::vector<std::string> terms;
    // The other particles must ascend, so that each set is taken once and not in every order, and
    // none may be the centre. For n = 3 the test reads "p2!=p1 && p3>p2 && p3!=p1".
    if (central) {
        for (int j = 2; j <= n; j++) {
            if (j > 2)
                terms.push_back("p"+cc.intToString(j)+">p"+cc.intToString(j-1));
            terms.push_back("p"+cc.intToString(j)+"!=p1");
        }
    }
    else
        for (int j = 3; j <= n; j++)
            terms.push_back("a"+cc.intToString(j)+">a"+cc.intToString(j-1));
    if (terms.empty())
        isValid << "true";
    for (size_t k = 0; k < terms.size(); k++)
        isValid << (k > 0 ? " && " : "") << terms[k];
    // The neighbour list covers the pairs with p1, so the remaining pairs have to be tested here.
    // With a central particle only the distances to the centre count, and this text stays empty.
    if (useCutoff && !central) {
        for (int j = 2; j <= n; j++)
            verifyCutoff << "real3 pos" << j << " = trimTo3(posq[p" << j << "]);\n";
        for (int j = 2; j <= n; j++)
            for (int k = j+1; k <= n; k++)
                verifyCutoff << "includeInteraction &= (delta(pos" << j << ", pos" << k << ", " << boxArguments
                             << ").w < CUTOFF_SQUARED);\n";
    }
    // With a cutoff the pairs that include p1 are skipped, because findNeighbors receives the
    // exclusions and deals with them while building the list. Without a list the loop has to start
    // at 1.
    for (int j = (useCutoff ? 2 : 1); j <= n; j++)
        for (int k = j+1; k <= n; k++)
            verifyExclusions << "includeInteraction &= !isInteractionExcluded(p" << j << ", p" << k
                             << ", exclusions, exclusionStartIndex);\n";

    std::map<std::string, std::string> replacements;
    replacements["COMPUTE_INTERACTION"] = compute.str();
    replacements["PARAMETER_ARGUMENTS"] = parameterArguments.str();
    replacements["LOAD_PARTICLE_DATA"] = load.str();
    replacements["PERMUTE_ATOMS"] = permute.str();
    replacements["COMPUTE_TYPE_INDEX"] = typeIndex.str();
    replacements["NUM_CANDIDATE_COMBINATIONS"] = combinations.str();
    replacements["FIND_ATOMS_FOR_COMBINATION_INDEX"] = findAtoms.str();
    replacements["IS_VALID_COMBINATION"] = isValid.str();
    replacements["VERIFY_CUTOFF"] = verifyCutoff.str();
    replacements["VERIFY_EXCLUSIONS"] = verifyExclusions.str();
    std::map<std::string, std::string> defines;
    if (useCutoff)
        defines["USE_CUTOFF"] = "1";
    // Comes on top of USE_CUTOFF, which is also defined in the periodic case.
    if (nonbondedMethod == CustomManyParticleForce::CutoffPeriodic)
        defines["USE_PERIODIC"] = "1";
    if (central)
        defines["USE_CENTRAL_PARTICLE"] = "1";
    if (useFilters)
        defines["USE_FILTERS"] = "1";
    if (useExclusions)
        defines["USE_EXCLUSIONS"] = "1";
    defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    defines["M_PI"] = cc.doubleToString(M_PI);
    defines["CUTOFF_SQUARED"] = cc.doubleToString(force.getCutoffDistance()*force.getCutoffDistance());
    // Must match the 32 used for numBlocks above and for the findBlockBounds launch in execute.
    defines["TILE_SIZE"] = "32";
    defines["NUM_BLOCKS"] = cc.intToString(numBlocks);
    defines["FIND_NEIGHBORS_WORKGROUP_SIZE"] = cc.intToString(findNeighborsWorkgroupSize);
    // The point functions are put in front unchanged, and the replacements apply to the main
    // source only.
    ComputeProgram program = cc.compileProgram(CommonKernelSources::pointFunctions+
            cc.replaceStrings(CommonKernelSources::customManyParticle, replacements), defines);
    // All five kernels are created in either mode, but the four that build the list get arguments
    // and are launched only with a cutoff.
    computeInteractionKernel = program->createKernel("computeInteraction");
    findBlockBoundsKernel = program->createKernel("findBlockBounds");
    findNeighborsKernel = program->createKernel("findNeighbors");
    computeNeighborStartIndicesKernel = program->createKernel("computeNeighborStartIndices");
    copyPairsToNeighborListKernel = program->createKernel("copyPairsToNeighborList");
    neighborCountEvent = cc.createEvent();
}

double CommonCalcCustomManyParticleForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    (void) includeEnergy;
    ContextGuard guard(cc);
    const bool useCutoff = (nonbondedMethod != CustomManyParticleForce::NoCutoff);
    if (!argumentsBound) {
        argumentsBound = true;
        ComputeKernel& k = computeInteractionKernel;
        k->addArrayArg(cc.getLongForceBuffer());
        k->addArrayArg(cc.getEnergyBuffer());
        k->addArrayArg(cc.getPosq());
        // Positions 3 to 7, behind forces, energy and positions, are reserved for the box and
        // filled before each launch.
        for (int i = 0; i < 5; i++)
            k->addEmptyArg();
        // The optional arrays are bound under the same conditions that define USE_CUTOFF,
        // USE_FILTERS and USE_EXCLUSIONS. A mismatch would shift the arguments that follow.
        if (useCutoff) {
            k->addArrayArg(neighbors);
            k->addArrayArg(neighborStartIndex);
        }
        if (particleTypes.isInitialized()) {
            k->addArrayArg(particleTypes);
            k->addArrayArg(orderIndex);
            k->addArrayArg(particleOrder);
        }
        if (exclusions.isInitialized()) {
            k->addArrayArg(exclusions);
            k->addArrayArg(exclusionStartIndex);
        }
        if (globalsArray.isInitialized())
            k->addArrayArg(globalsArray);
        for (ArrayInterface* buffer : particleParameterSet->getBuffers())
            k->addArrayArg(*buffer);
        for (auto& function : functionArrays)
            k->addArrayArg(*function);
        if (useCutoff) {
            // The list kernels take the box first, at positions 0 to 4, which is why
            // setPeriodicBoxArgs is called with index 0 for them.
            for (int i = 0; i < 5; i++)
                findBlockBoundsKernel->addEmptyArg();
            findBlockBoundsKernel->addArrayArg(cc.getPosq());
            findBlockBoundsKernel->addArrayArg(blockCenter);
            findBlockBoundsKernel->addArrayArg(blockBoundingBox);
            findBlockBoundsKernel->addArrayArg(numNeighborPairs);
            for (int i = 0; i < 5; i++)
                findNeighborsKernel->addEmptyArg();
            findNeighborsKernel->addArrayArg(cc.getPosq());
            findNeighborsKernel->addArrayArg(blockCenter);
            findNeighborsKernel->addArrayArg(blockBoundingBox);
            findNeighborsKernel->addArrayArg(neighborPairs);
            findNeighborsKernel->addArrayArg(numNeighborPairs);
            findNeighborsKernel->addArrayArg(numNeighborsForAtom);
            // Lands at position 11, after five box arguments and six arrays. The retry in the loop
            // below rewrites it by that number, so nothing may be inserted before it.
            findNeighborsKernel->addPrimitiveArg(maxNeighborPairs);
            if (exclusions.isInitialized()) {
                findNeighborsKernel->addArrayArg(exclusions);
                findNeighborsKernel->addArrayArg(exclusionStartIndex);
            }
            computeNeighborStartIndicesKernel->addArrayArg(numNeighborsForAtom);
            computeNeighborStartIndicesKernel->addArrayArg(neighborStartIndex);
            computeNeighborStartIndicesKernel->addArrayArg(numNeighborPairs);
            // The capacity is at position 3 here and in copyPairsToNeighborList, and the retry
            // below depends on both.
            computeNeighborStartIndicesKernel->addPrimitiveArg(maxNeighborPairs);
            copyPairsToNeighborListKernel->addArrayArg(neighborPairs);
            copyPairsToNeighborListKernel->addArrayArg(neighbors);
            copyPairsToNeighborListKernel->addArrayArg(numNeighborPairs);
            copyPairsToNeighborListKernel->addPrimitiveArg(maxNeighborPairs);
            copyPairsToNeighborListKernel->addArrayArg(numNeighborsForAtom);
            copyPairsToNeighborListKernel->addArrayArg(neighborStartIndex);
        }
    }
    if (globalsArray.isInitialized()) {
        bool changed = false;
        for (size_t i = 0; i < globalNames.size(); i++) {
            float value = (float) context.getParameter(globalNames[i]);
            // The negated equality also treats NaN as changed, so such a value is uploaded on each
            // call.
            if (!(value == globalValues[i]))
                changed = true;
            globalValues[i] = value;
        }
        if (changed)
            globalsArray.upload(globalValues);
    }
    const int numAtoms = cc.getNumAtoms();
    if (numAtoms == 0)
        return 0.0;
    // The number of work items is capped at the length of the energy buffer. The product is formed
    // as size_t because 128 times the atom count passes the int range from about 16.8 million
    // atoms on.
    const int interactionThreads = (int) std::min<size_t>((size_t) forceWorkgroupSize*numAtoms, cc.getEnergyBuffer().getSize());
    // Runs once without a cutoff. With one, it repeats until the pair count fits the arrays.
    while (true) {
        int* pinnedCount = static_cast<int*>(cc.getPinnedBuffer());
        if (useCutoff) {
            setPeriodicBoxArgs(cc, computeInteractionKernel, 3);
            setPeriodicBoxArgs(cc, findBlockBoundsKernel, 0);
            setPeriodicBoxArgs(cc, findNeighborsKernel, 0);
            // Each step uses the result of the one before: bounds, pairs with counts per atom,
            // start indices, then the compact list that the interaction kernel reads.
            findBlockBoundsKernel->execute(cc.getPaddedNumAtoms()/32);
            findNeighborsKernel->execute(numAtoms, findNeighborsWorkgroupSize);
            // The count reaches the host while the list is finished and the sets are summed.
            numNeighborPairs.download(pinnedCount, false);
            // Queued right after the non-blocking download, so waiting for the event means the
            // count has arrived in the pinned buffer.
            neighborCountEvent->enqueue();
            computeNeighborStartIndicesKernel->execute(256, 256);
            // Launched over the full capacity because the actual number of pairs is not yet known
            // on the host.
            copyPairsToNeighborListKernel->execute(maxNeighborPairs);
        }
        else
            setPeriodicBoxArgs(cc, computeInteractionKernel, 3);
        // Started before the pair count has been checked, so the host does not stall in the usual
        // case where the list fits.
        computeInteractionKernel->execute(interactionThreads, forceWorkgroupSize);
        if (!useCutoff)
            break;
        // The pinned buffer may still hold an old value until this returns, so it must not be read
        // earlier.
        neighborCountEvent->wait();
        const int count = *pinnedCount;
        if (count <= maxNeighborPairs)
            break;
        // The pass that overflowed added nothing (every start index was 0): repeat it with room for all pairs.
        maxNeighborPairs = (int) (count*1.1);
        // The new capacity leaves a tenth to spare: 200000 pairs found give room for 220000.
        // Positions have not changed, so the next pass fits. The array arguments are not bound
        // again and must remain valid across the resize.
        neighborPairs.resize(maxNeighborPairs);
        neighbors.resize(maxNeighborPairs);
        // The kernels received the capacity as a plain number when bound, so it has to be renewed
        // in all three of them.
        findNeighborsKernel->setPrimitiveArg(11, maxNeighborPairs);
        computeNeighborStartIndicesKernel->setPrimitiveArg(3, maxNeighborPairs);
        copyPairsToNeighborListKernel->setPrimitiveArg(3, maxNeighborPairs);
    }
    return 0.0;
}

void CommonCalcCustomManyParticleForceKernel::copyParametersToContext(ContextImpl& context, const CustomManyParticleForce& force) {
    (void) context;
    // Compared with the context, whose atom count was fixed when the arrays were created.
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    ContextGuard guard(cc);
    // Everything is read and checked before anything is uploaded.
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    // Takes parameter values only. Types, filters and exclusions stay on the device as initialize
    // uploaded them.
    std::vector<std::vector<float>> rows = readParameters(force);
    for (const auto& row : rows)
        if ((int) row.size() != force.getNumPerParticleParameters())
            throw RaduVOException("updateParametersInContext: A particle has the wrong number of parameters");
    // Done ahead of the uploads, so that an exception here leaves the device parameters untouched.
    std::map<int, std::vector<float>> changedTables = changedTableCoefficients(utilities, force, functionArrays,
                                                                              functionUpdateCounts);
    if (!rows.empty())
        particleParameterSet->setParameterValues(rows);
    uploadChangedTables(force, changedTables, functionArrays, functionUpdateCounts);
    // Particles that were identical under the old parameters may now differ, so groupings based on
    // areParticlesIdentical have to be worked out again.
    cc.invalidateMolecules(forceInfo);
}

CommonCalcCustomManyParticleForceKernel::ForceInfo::ForceInfo(const CustomManyParticleForce& force) : ExclusionForceInfo(force) {
}

// The type counts as well as the parameters, because it decides which filter order applies to a
// set.
bool CommonCalcCustomManyParticleForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    std::vector<double> params1, params2;
    int type1, type2;
    force.getParticleParameters(particle1, params1, type1);
    force.getParticleParameters(particle2, params2, type2);
    // Equal sizes are established first, since the loop below indexes both vectors with the length
    // of the first.
    if (type1 != type2 || params1.size() != params2.size())
        return false;
    for (size_t i = 0; i < params1.size(); i++)
        if (!(params1[i] == params2[i]))
            return false;
    return true;
}

} // namespace RaduVO
