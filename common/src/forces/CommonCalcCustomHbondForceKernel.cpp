/*
 * Evaluates an energy expression over donor-acceptor pairs, each side described by up to three
 * atoms, by generating device source text and running it in two kernels. Setup splits the donors
 * among the contexts, uploads atoms, parameters, exclusions and function tables, then writes text
 * for both kernels, which repeat the same geometry but add forces to their own atoms. Evaluation
 * refreshes changed globals, binds the arguments on the first working call and launches both
 * kernels. The argument order in the generated text and in the binding code must agree. Parameter
 * updates repeat the donor split made at setup.
 */
#include "CommonCalcCustomHbondForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "CustomForceTables.h"
#include "ExpressionUtilities.h"
#include "PeriodicBoxArgs.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CustomHbondForceImpl.h"

#include <set>
#include <sstream>

namespace RaduVO {

namespace {

// Slots 0-2 are the acceptor atoms and slots 3-5 the donor atoms. The names become parts of
// generated identifiers: slots 3 and 0 give deltaD1A1 and r_D1A1.
const char* const groupNames[] = {"A1", "A2", "A3", "D1", "D2", "D3"};
// Same slot order as groupNames. These are the position variables that the surrounding kernel
// source has to declare.
const char* const positionNames[] = {"a1", "a2", "a3", "d1", "d2", "d3"};
// Begins with a comma and closes both the call and the statement, so it must be the last piece
// appended after the two positions.
const char* const boxArguments = ", periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);\n";

/** Adds a force to one of the six atoms: donor atoms (slots 3-5) in the donor code, acceptor atoms in the acceptor code. */
void applyDonorAndAcceptorForces(std::stringstream& donorCode, std::stringstream& acceptorCode, int slot,
                                 const std::string& value, bool trim) {
    // Slots 1 and 4 both map to f2, but slot 1 writes to the acceptor text and slot 4 to the donor
    // text. A force therefore lands in one kernel and is not counted twice.
    std::string forceName = (slot == 0 || slot == 3 ? "f1" : slot == 1 || slot == 4 ? "f2" : "f3");
    // Values built from real4 vectors carry a w component that has to be cut off before the sum.
    // The angle forces are real3 already and pass untrimmed.
    std::string v = (trim ? "trimTo3("+value+")" : value);
    (slot > 2 ? donorCode : acceptorCode) << forceName << " += " << v << ";\n";
}

/** Reads the parameters of the donors (or acceptors) [start, end) as float rows. */
template <class Getter>
std::vector<std::vector<float>> readParameters(int start, int end, Getter get) {
    // Row 0 belongs to item start, so the rows of a donor share are numbered from zero. The atom
    // indices fetched along the way are dropped.
    std::vector<std::vector<float>> rows;
    std::vector<double> parameters;
    for (int i = start; i < end; i++) {
        int p1, p2, p3;
        get(i, p1, p2, p3, parameters);
        rows.push_back(std::vector<float>(parameters.begin(), parameters.end()));
    }
    return rows;
}

} // namespace

// Zero counts make execute return at once until initialize has set them.
CommonCalcCustomHbondForceKernel::CommonCalcCustomHbondForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) :
        CalcCustomHbondForceKernel(name, platform), donorCount(0), acceptorCount(0), argumentsBound(false), cc(cc),
        forceInfo(nullptr), system(system) {
}

CommonCalcCustomHbondForceKernel::~CommonCalcCustomHbondForceKernel() {
    // The guard lives until the end of this body, while members are destroyed after it. Resetting
    // the parameter sets here releases them with the guard still held.
    ContextGuard guard(cc);
    donorParameterSet.reset();
    acceptorParameterSet.reset();
}

void CommonCalcCustomHbondForceKernel::initialize(const System& system, const CustomHbondForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int numDonors = force.getNumDonors();
    const int numContexts = cc.getNumContexts(), contextIndex = cc.getContextIndex();
    // Integer division gives adjoining shares without gaps or overlap. With 10 donors and 3
    // contexts they are [0,3), [3,6) and [6,10); with fewer donors than contexts some shares are
    // empty.
    const int start = contextIndex*numDonors/numContexts, end = (contextIndex+1)*numDonors/numContexts;
    donorCount = end-start;
    acceptorCount = force.getNumAcceptors();
    // Leaves the arrays, parameter sets and kernels uncreated, so execute and
    // copyParametersToContext have to make the same test before they touch any of them.
    if (donorCount == 0 || acceptorCount == 0)
        return;

    // Atoms and parameters.
    donorAtomsArray.initialize<mm_int4>(cc, donorCount, "customHbondDonors");
    acceptorAtomsArray.initialize<mm_int4>(cc, acceptorCount, "customHbondAcceptors");
    donorParameterSet.reset(new ComputeParameterSet(cc, force.getNumPerDonorParameters(), donorCount,
                                                    "customHbondDonorParameters", false, false));
    acceptorParameterSet.reset(new ComputeParameterSet(cc, force.getNumPerAcceptorParameters(), acceptorCount,
                                                       "customHbondAcceptorParameters", false, false));
    // Without globals the array stays uninitialized, and isInitialized() then serves as the test
    // for whether there is a globals argument to upload and bind.
    if (force.getNumGlobalParameters() > 0)
        globalsArray.initialize<float>(cc, force.getNumGlobalParameters(), "customHbondGlobals");
    std::vector<mm_int4> donorVector, acceptorVector;
    std::vector<double> parameters;
    for (int i = start; i < end; i++) {
        int d1, d2, d3;
        force.getDonorParameters(i, d1, d2, d3, parameters);
        // The atom indices stay global even though the donor's row is local to the share. The
        // fourth component is filler.
        donorVector.push_back(mm_int4(d1, d2, d3, 0));
    }
    donorAtomsArray.upload(donorVector);
    donorParameterSet->setParameterValues(readParameters(start, end,
            [&](int i, int& a, int& b, int& c, std::vector<double>& p) { force.getDonorParameters(i, a, b, c, p); }));
    for (int i = 0; i < acceptorCount; i++) {
        int a1, a2, a3;
        force.getAcceptorParameters(i, a1, a2, a3, parameters);
        acceptorVector.push_back(mm_int4(a1, a2, a3, 0));
    }
    acceptorAtomsArray.upload(acceptorVector);
    acceptorParameterSet->setParameterValues(readParameters(0, acceptorCount,
            [&](int i, int& a, int& b, int& c, std::vector<double>& p) { force.getAcceptorParameters(i, a, b, c, p); }));
    // Reached only with work to do, so a kernel with an empty side registers no force info.
    forceInfo = new ForceInfo(force);
    cc.addForce(forceInfo);

    // Exclusions: up to four per donor and per acceptor.
    std::vector<mm_int4> donorExclusions(donorCount, mm_int4(-1, -1, -1, -1));
    std::vector<mm_int4> acceptorExclusions(acceptorCount, mm_int4(-1, -1, -1, -1));
    // Writes into the first free slot and returns false when all four are taken. Excluding 7 and
    // then 2 turns (-1,-1,-1,-1) into (7,2,-1,-1). A repeated pair uses up another slot.
    auto addTo = [](mm_int4& record, int value) {
        int* slots[] = {&record.x, &record.y, &record.z, &record.w};
        for (int* slot : slots)
            if (*slot == -1) {
                *slot = value;
                return true;
            }
        return false;
    };
    for (int i = 0; i < force.getNumExclusions(); i++) {
        int donor, acceptor;
        force.getExclusionParticles(i, donor, acceptor);
        // Exclusions whose donor belongs to another context are skipped here, so they do not count
        // towards the limit of four per acceptor either.
        if (donor < start || donor >= end)
            continue;
        // Device donors are numbered within the share: with start 3, donor 5 becomes 2. Acceptors
        // are not split and keep their index, so the two tables hold different kinds of numbers.
        const int local = donor-start;
        if (!addTo(donorExclusions[local], acceptor))
            throw RaduVOException("CustomHbondForce: this platform does not support more than four exclusions per donor");
        if (!addTo(acceptorExclusions[acceptor], local))
            throw RaduVOException("CustomHbondForce: this platform does not support more than four exclusions per acceptor");
    }
    donorExclusionsArray.initialize<mm_int4>(cc, donorCount, "customHbondDonorExclusions");
    acceptorExclusionsArray.initialize<mm_int4>(cc, acceptorCount, "customHbondAcceptorExclusions");
    donorExclusionsArray.upload(donorExclusions);
    acceptorExclusionsArray.upload(acceptorExclusions);

    // Tabulated functions.
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    std::map<std::string, Dirado::CustomFunction*> placeholders;
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::pair<std::string, std::string>> functionNames;
    std::stringstream tableArguments;
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        const std::string& name = force.getTabulatedFunctionName(i);
        // Remembered so that copyParametersToContext can pass it on when it looks for tables that
        // have changed since this upload.
        functionUpdateCounts[name] = function.getUpdateCount();
        int width;
        std::vector<float> coefficients = utilities.computeFunctionCoefficients(function, width);
        functionArrays.emplace_back(new ComputeArray());
        functionArrays.back()->initialize<float>(cc, coefficients.size(), "TabulatedFunction");
        functionArrays.back()->upload(coefficients);
        const std::string tableName = "table"+cc.intToString(i);
        // functions and functionNames are filled in step, because createExpressions receives them
        // as parallel lists. The table name ties a function to its kernel argument.
        functions.push_back(&function);
        functionNames.push_back(std::make_pair(name, tableName));
        placeholders[name] = utilities.getFunctionPlaceholder(function);
        // The width set by computeFunctionCoefficients selects the element type: width 4 for the
        // third function gives "GLOBAL const float4* RESTRICT table2", and width 1 gives plain
        // float. The declarations follow the order of functionArrays, which is also the order of
        // binding.
        tableArguments << ", GLOBAL const float" << (width > 1 ? cc.intToString(width) : std::string()) << "* RESTRICT "
                       << tableName;
    }

    // Globals.
    for (int i = 0; i < force.getNumGlobalParameters(); i++) {
        globalNames.push_back(force.getGlobalParameterName(i));
        globalValues.push_back((float) force.getGlobalParameterDefaultValue(i));
    }
    // The device starts with the default values held in globalValues, so execute can compare
    // against that vector to decide whether a new upload is needed.
    if (globalsArray.isInitialized())
        globalsArray.upload(globalValues);

    // The generated code: geometry, parameter loads, the energy and its
    // derivatives, then the forces of every term.
    std::stringstream donorCode, acceptorCode, parameterArguments;
    // deltaD1A1 counts as declared from the start, so no definition is generated for it and the
    // surrounding kernel source must supply it. The reverse, deltaA1D1, is a separate name and is
    // generated when needed.
    std::set<std::string> definedDeltas = {"D1A1"};
    // Both kernels need the full geometry and the derivatives, since a force on either side
    // depends on all the atoms of its term.
    auto both = [&](const std::string& text) {
        donorCode << text;
        acceptorCode << text;
    };
    // insert reports true for a new name only, so a vector shared by several terms is declared
    // once; a second declaration in the same scope would not compile. The name must match the
    // slots: D1D2 goes with 3 and 4 and yields delta(d1, d2, ...).
    auto defineDelta = [&](const std::string& name, int s, int t) {
        if (definedDeltas.insert(name).second)
            both("real4 delta"+name+" = delta("+positionNames[s]+", "+positionNames[t]+boxArguments);
    };
    // Maps names in the energy expression to device text. The parameter suffixes must select from
    // the locals donorParams1, acceptorParams1 and so on, which are declared further down.
    std::map<std::string, std::string> variables;
    for (int i = 0; i < force.getNumPerDonorParameters(); i++)
        variables[force.getPerDonorParameterName(i)] = "donorParams"+donorParameterSet->getParameterSuffix(i);
    for (int i = 0; i < force.getNumPerAcceptorParameters(); i++)
        variables[force.getPerAcceptorParameterName(i)] = "acceptorParams"+acceptorParameterSet->getParameterSuffix(i);
    for (int i = 0; i < force.getNumGlobalParameters(); i++)
        variables[force.getGlobalParameterName(i)] = "globals["+cc.intToString(i)+"]";
    // prepareExpression fills these maps: the key is the variable that stands for the term in the
    // expression, the value lists the atom slots of the term.
    std::map<std::string, std::vector<int>> distances, angles, dihedrals;
    Dirado::ParsedExpression energyExpression = CustomHbondForceImpl::prepareExpression(force, placeholders, distances,
                                                                                         angles, dihedrals);
    // The key is the left side of the generated statement, and createExpressions supplies the
    // right side.
    std::map<std::string, Dirado::ParsedExpression> forceExpressions;
    int index = 0;
    // The force loops below walk the same unchanged maps, whose order is fixed by their keys.
    // Counting from zero in both places therefore makes dEdDistance0 refer to the same term.
    for (const auto& term : distances) {
        const std::vector<int>& s = term.second;
        const std::string x = std::string(groupNames[s[0]])+groupNames[s[1]];
        defineDelta(x, s[0], s[1]);
        // The w component of a delta is its squared length, so the square root gives the distance.
        both("real r_"+x+" = SQRT(delta"+x+".w);\n");
        variables[term.first] = "r_"+x;
        forceExpressions["real dEdDistance"+cc.intToString(index++)+" = "] =
                energyExpression.differentiate(term.first).optimize();
    }
    index = 0;
    for (const auto& term : angles) {
        const std::vector<int>& s = term.second;
        // Both vectors start from the middle atom s[1]. For slots 4, 3, 0 they are deltaD1D2 and
        // deltaD1A1, and the second is already declared.
        const std::string x1 = std::string(groupNames[s[1]])+groupNames[s[0]];
        const std::string x2 = std::string(groupNames[s[1]])+groupNames[s[2]];
        const std::string name = std::string("angle_")+groupNames[s[0]]+groupNames[s[1]]+groupNames[s[2]];
        defineDelta(x1, s[1], s[0]);
        defineDelta(x2, s[1], s[2]);
        both("real "+name+" = computeAngle(delta"+x1+", delta"+x2+");\n");
        variables[term.first] = name;
        forceExpressions["real dEdAngle"+cc.intToString(index++)+" = "] = energyExpression.differentiate(term.first).optimize();
    }
    index = 0;
    for (const auto& term : dihedrals) {
        const std::vector<int>& s = term.second;
        // The two outer vectors are combined with the middle one, s[2]-s[1]. The cross products
        // are the normals of the two planes, and the angle between them is the size of the
        // dihedral.
        const std::string x1 = std::string(groupNames[s[0]])+groupNames[s[1]];
        const std::string x2 = std::string(groupNames[s[2]])+groupNames[s[1]];
        const std::string x3 = std::string(groupNames[s[2]])+groupNames[s[3]];
        const std::string c1 = "cross_"+x1+"_"+x2, c2 = "cross_"+x2+"_"+x3;
        const std::string name = std::string("dihedral_")+groupNames[s[0]]+groupNames[s[1]]+groupNames[s[2]]+groupNames[s[3]];
        defineDelta(x1, s[0], s[1]);
        defineDelta(x2, s[2], s[1]);
        defineDelta(x3, s[2], s[3]);
        both("real4 "+c1+" = computeCross(delta"+x1+", delta"+x2+");\n");
        both("real4 "+c2+" = computeCross(delta"+x2+", delta"+x3+");\n");
        both("real "+name+" = computeAngle("+c1+", "+c2+");\n");
        // computeAngle is given no direction of rotation, so the sign comes from the dot product
        // of the first vector with the second normal. A dot product of -0.2 turns 1.1 into -1.1;
        // zero keeps the positive sign.
        both(name+" *= (delta"+x1+".x*"+c2+".x + delta"+x1+".y*"+c2+".y + delta"+x1+".z*"+c2+".z < 0 ? -1 : 1);\n");
        variables[term.first] = name;
        forceExpressions["real dEdDihedral"+cc.intToString(index++)+" = "] =
                energyExpression.differentiate(term.first).optimize();
    }
    // Declaration order is globals, donor buffers, acceptor buffers, tables. execute binds in this
    // order by position, so a change here needs the same change there.
    if (force.getNumGlobalParameters() > 0)
        parameterArguments << ", GLOBAL const float* RESTRICT globals";
    const std::vector<ComputeParameterInfo>& donorBuffers = donorParameterSet->getParameterInfos();
    for (size_t k = 0; k < donorBuffers.size(); k++) {
        const ComputeParameterInfo& b = donorBuffers[k];
        parameterArguments << ", GLOBAL const " << b.getType() << "* RESTRICT donor" << b.getName();
        // The locals are numbered from 1, so buffer k becomes donorParams(k+1). donorIndex, like
        // acceptorIndex below, has to come from the surrounding kernel source.
        both(b.getType()+" donorParams"+cc.intToString((int) k+1)+" = donor"+b.getName()+"[donorIndex];\n");
    }
    const std::vector<ComputeParameterInfo>& acceptorBuffers = acceptorParameterSet->getParameterInfos();
    for (size_t k = 0; k < acceptorBuffers.size(); k++) {
        const ComputeParameterInfo& b = acceptorBuffers[k];
        parameterArguments << ", GLOBAL const " << b.getType() << "* RESTRICT acceptor" << b.getName();
        both(b.getType()+" acceptorParams"+cc.intToString((int) k+1)+" = acceptor"+b.getName()+"[acceptorIndex];\n");
    }
    // The acceptor side needs only the derivatives; the donor side also the energy.
    acceptorCode << utilities.createExpressions(forceExpressions, variables, functions, functionNames, "temp", "real");
    // Added after the acceptor text has been produced. Were the key present earlier, both kernels
    // would add the energy of a pair and the total would double.
    forceExpressions["energy += "] = energyExpression.optimize();
    donorCode << utilities.createExpressions(forceExpressions, variables, functions, functionNames, "temp", "real");
    index = 0;
    for (const auto& term : distances) {
        const std::vector<int>& s = term.second;
        const std::string x = std::string(groupNames[s[0]])+groupNames[s[1]];
        // Dividing by r turns the delta into a unit vector. With dE/dr = 2, r = 4 and delta
        // (4,0,0) the value is (2,0,0): s[0] receives (-2,0,0) and s[1] the opposite, so the pair
        // has no net force.
        const std::string value = "(dEdDistance"+cc.intToString(index++)+"/r_"+x+")*delta"+x;
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[0], "-"+value, true);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[1], value, true);
    }
    index = 0;
    for (const auto& term : angles) {
        const std::vector<int>& s = term.second;
        const std::string x1 = std::string(groupNames[s[1]])+groupNames[s[0]];
        const std::string x2 = std::string(groupNames[s[1]])+groupNames[s[2]];
        const std::string l = cc.intToString(index++);
        // The braces give each term its own scope, because crossProd, lengthCross and the
        // deltaCross names are declared again for the next angle.
        both("{\n");
        both("real3 crossProd = trimTo3(cross(delta"+x2+", delta"+x1+"));\n");
        // The floor prevents a division by zero when the three atoms lie on a line. crossProd
        // itself is not raised, so the forces shrink to zero there.
        both("real lengthCross = max(SQRT(dot(crossProd,crossProd)), (real) 1e-6f);\n");
        // The product with crossProd has length |delta|*lengthCross, and the divisor is
        // |delta|^2*lengthCross, so the force has size dEdAngle/|delta|. For a derivative of 3 and
        // an arm of 2 that is 1.5, at right angles to the arm.
        both("real3 deltaCross0 = -cross(trimTo3(delta"+x1+"), crossProd)*dEdAngle"+l+"/(delta"+x1+".w*lengthCross);\n");
        both("real3 deltaCross2 = cross(trimTo3(delta"+x2+"), crossProd)*dEdAngle"+l+"/(delta"+x2+".w*lengthCross);\n");
        // The middle atom takes the negative sum of the outer two, so the three forces cancel.
        both("real3 deltaCross1 = -(deltaCross0+deltaCross2);\n");
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[0], "deltaCross0", false);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[1], "deltaCross1", false);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[2], "deltaCross2", false);
        both("}\n");
    }
    index = 0;
    for (const auto& term : dihedrals) {
        const std::vector<int>& s = term.second;
        const std::string x1 = std::string(groupNames[s[0]])+groupNames[s[1]];
        const std::string x2 = std::string(groupNames[s[2]])+groupNames[s[1]];
        const std::string x3 = std::string(groupNames[s[2]])+groupNames[s[3]];
        const std::string c1 = "cross_"+x1+"_"+x2, c2 = "cross_"+x2+"_"+x3;
        const std::string l = cc.intToString(index++);
        // Scoped like the angle block, since r, ff, internalF0, internalF3 and s are declared
        // again for the next dihedral.
        both("{\n");
        both("real r = SQRT(delta"+x2+".w);\n");
        both("real4 ff;\n");
        // The w component of the cross product serves as its squared length. Multiplied by the
        // cross product below, this gives the force on the first atom along the normal of its
        // plane; ff.w does the same for the last atom with the opposite sign.
        both("ff.x = (-dEdDihedral"+l+"*r)/"+c1+".w;\n");
        // Projection of an outer vector on the middle one, as a fraction of the middle one's
        // length: a dot product of 2 and a squared length of 4 give 0.5. ff.z is the same for the
        // other end.
        both("ff.y = (delta"+x1+".x*delta"+x2+".x + delta"+x1+".y*delta"+x2+".y + delta"+x1+".z*delta"+x2+".z)/delta"+x2+".w;\n");
        both("ff.z = (delta"+x3+".x*delta"+x2+".x + delta"+x3+".y*delta"+x2+".y + delta"+x3+".z*delta"+x2+".z)/delta"+x2+".w;\n");
        both("ff.w = (dEdDihedral"+l+"*r)/"+c2+".w;\n");
        both("real4 internalF0 = ff.x*"+c1+";\n");
        both("real4 internalF3 = ff.w*"+c2+";\n");
        // Divides the balancing force between the two middle atoms. The four forces F0, s-F0,
        // -s-F3 and F3 add up to zero.
        both("real4 s = ff.y*internalF0 - ff.z*internalF3;\n");
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[0], "internalF0", true);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[1], "s-internalF0", true);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[2], "-s-internalF3", true);
        applyDonorAndAcceptorForces(donorCode, acceptorCode, s[3], "internalF3", true);
        both("}\n");
    }

    std::map<std::string, std::string> defines;
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    // The count of this context's share, which is also the length of the donor arrays.
    defines["NUM_DONORS"] = cc.intToString(donorCount);
    defines["NUM_ACCEPTORS"] = cc.intToString(acceptorCount);
    defines["M_PI"] = cc.doubleToString(3.141592653589793);
    // Must equal the work-group size of 64 that execute passes to both kernels.
    defines["THREAD_BLOCK_SIZE"] = "64";
    if (force.getNonbondedMethod() != CustomHbondForce::NoCutoff) {
        defines["USE_CUTOFF"] = "1";
        // Squared, so it can be compared with the w of a delta without a square root.
        defines["CUTOFF_SQUARED"] = cc.doubleToString(force.getCutoffDistance()*force.getCutoffDistance());
    }
    if (force.getNonbondedMethod() == CustomHbondForce::CutoffPeriodic)
        defines["USE_PERIODIC"] = "1";
    // Counts the exclusions of the whole force. A share without any still works, because its
    // records were uploaded with -1 in all four slots.
    if (force.getNumExclusions() > 0)
        defines["USE_EXCLUSIONS"] = "1";
    std::map<std::string, std::string> replacements;
    replacements["COMPUTE_DONOR_FORCE"] = donorCode.str();
    replacements["COMPUTE_ACCEPTOR_FORCE"] = acceptorCode.str();
    // Tables come after the parameter buffers, matching the last loop of the binding code in
    // execute.
    replacements["PARAMETER_ARGUMENTS"] = parameterArguments.str()+tableArguments.str();
    ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customHbondForce, replacements), defines);
    donorSideKernel = program->createKernel("computeDonorForces");
    acceptorSideKernel = program->createKernel("computeAcceptorForces");
}

double CommonCalcCustomHbondForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    (void) includeEnergy;
    if (donorCount == 0 || acceptorCount == 0)
        return 0.0;
    ContextGuard guard(cc);
    if (globalsArray.isInitialized()) {
        bool changed = false;
        for (size_t i = 0; i < globalNames.size(); i++) {
            float value = (float) context.getParameter(globalNames[i]);
            // Written as a negated equality so that NaN counts as changed. Values are compared
            // after narrowing to float, so a difference below float precision causes no upload.
            if (!(value == globalValues[i]))
                changed = true;
            globalValues[i] = value;
        }
        if (changed)
            globalsArray.upload(globalValues);
    }
    // The arguments are added by position and must be added once only; a second pass would append
    // them all again.
    if (!argumentsBound) {
        argumentsBound = true;
        for (ComputeKernel kernel : {donorSideKernel, acceptorSideKernel}) {
            kernel->addArrayArg(cc.getLongForceBuffer());
            kernel->addArrayArg(cc.getEnergyBuffer());
            kernel->addArrayArg(cc.getPosq());
            // The donor kernel gets the donor records and the acceptor kernel the acceptor
            // records. Both are bound even when there are no exclusions, so the later positions do
            // not shift.
            kernel->addArrayArg(kernel == donorSideKernel ? donorExclusionsArray : acceptorExclusionsArray);
            kernel->addArrayArg(donorAtomsArray);
            kernel->addArrayArg(acceptorAtomsArray);
            // Positions 6 to 10 are reserved for the five box arguments, after the six arrays
            // bound above. setPeriodicBoxArgs fills them from index 6 before each launch.
            for (int i = 0; i < 5; i++)
                kernel->addEmptyArg();
            if (globalsArray.isInitialized())
                kernel->addArrayArg(globalsArray);
            for (ArrayInterface* buffer : donorParameterSet->getBuffers())
                kernel->addArrayArg(*buffer);
            for (ArrayInterface* buffer : acceptorParameterSet->getBuffers())
                kernel->addArrayArg(*buffer);
            for (auto& function : functionArrays)
                kernel->addArrayArg(*function);
        }
    }
    // With 100 donors and 30 acceptors both kernels are launched with 100 work items, so neither
    // side has fewer items than entries.
    const int threads = std::max(donorCount, acceptorCount);
    // Set again on each call because the box may have changed since the last step.
    setPeriodicBoxArgs(cc, donorSideKernel, 6);
    donorSideKernel->execute(threads, 64);
    setPeriodicBoxArgs(cc, acceptorSideKernel, 6);
    acceptorSideKernel->execute(threads, 64);
    return 0.0;
}

void CommonCalcCustomHbondForceKernel::copyParametersToContext(ContextImpl& context, const CustomHbondForce& force) {
    (void) context;
    const int numDonors = force.getNumDonors();
    const int numContexts = cc.getNumContexts(), contextIndex = cc.getContextIndex();
    // Must stay the same formula as in initialize, or the rows read below would belong to other
    // donors than those on the device.
    const int start = contextIndex*numDonors/numContexts, end = (contextIndex+1)*numDonors/numContexts;
    if (end-start != donorCount)
        throw RaduVOException("updateParametersInContext: The number of donors has changed");
    if (force.getNumAcceptors() != acceptorCount)
        throw RaduVOException("updateParametersInContext: The number of acceptors has changed");
    // A kernel with nothing to compute has no parameter sets or tables.
    if (donorCount == 0 || acceptorCount == 0)
        return;
    ContextGuard guard(cc);
    // Everything is read and checked before anything is uploaded.
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    // Only parameter values are taken. Changed atom indices or exclusions are not uploaded and
    // stay as initialize set them.
    std::vector<std::vector<float>> donorRows = readParameters(start, end,
            [&](int i, int& a, int& b, int& c, std::vector<double>& p) { force.getDonorParameters(i, a, b, c, p); });
    std::vector<std::vector<float>> acceptorRows = readParameters(0, acceptorCount,
            [&](int i, int& a, int& b, int& c, std::vector<double>& p) { force.getAcceptorParameters(i, a, b, c, p); });
    for (const auto& row : donorRows)
        if ((int) row.size() != force.getNumPerDonorParameters())
            throw RaduVOException("updateParametersInContext: A donor has the wrong number of parameters");
    for (const auto& row : acceptorRows)
        if ((int) row.size() != force.getNumPerAcceptorParameters())
            throw RaduVOException("updateParametersInContext: An acceptor has the wrong number of parameters");
    // Computed before the first upload, so an exception here leaves the parameters on the device
    // as they were.
    std::map<int, std::vector<float>> changedTables = changedTableCoefficients(utilities, force, functionArrays,
                                                                              functionUpdateCounts);
    donorParameterSet->setParameterValues(donorRows);
    acceptorParameterSet->setParameterValues(acceptorRows);
    uploadChangedTables(force, changedTables, functionArrays, functionUpdateCounts);
    // areGroupsIdentical compares parameters, so groups that matched before may differ now and the
    // earlier grouping cannot be kept.
    cc.invalidateMolecules(forceInfo);
}

// Holds a reference, so later queries read the current parameters, and the force must outlive this
// object.
CommonCalcCustomHbondForceKernel::ForceInfo::ForceInfo(const CustomHbondForce& force) : force(force) {
}

bool CommonCalcCustomHbondForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    (void) particle1;
    (void) particle2;
    return true;
}

// Counts the donors of the whole force, not just this context's share.
int CommonCalcCustomHbondForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumDonors()+force.getNumAcceptors()+force.getNumExclusions();
}

// Group numbers run through donors, then acceptors, then exclusions. With 4 donors and 3
// acceptors, index 5 is acceptor 1 and index 8 is exclusion 1.
void CommonCalcCustomHbondForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    particles.clear();
    std::vector<double> parameters;
    auto addGroup = [&](int p1, int p2, int p3) {
        particles.push_back(p1);
        // The second and third points are optional and marked by -1; the first is added without a
        // test.
        if (p2 > -1)
            particles.push_back(p2);
        if (p3 > -1)
            particles.push_back(p3);
    };
    int p1, p2, p3;
    const int numDonors = force.getNumDonors(), numAcceptors = force.getNumAcceptors();
    if (index < numDonors) {
        force.getDonorParameters(index, p1, p2, p3, parameters);
        addGroup(p1, p2, p3);
    }
    else if (index < numDonors+numAcceptors) {
        force.getAcceptorParameters(index-numDonors, p1, p2, p3, parameters);
        addGroup(p1, p2, p3);
    }
    else {
        int donor, acceptor;
        force.getExclusionParticles(index-numDonors-numAcceptors, donor, acceptor);
        force.getDonorParameters(donor, p1, p2, p3, parameters);
        addGroup(p1, p2, p3);
        force.getAcceptorParameters(acceptor, p1, p2, p3, parameters);
        addGroup(p1, p2, p3);
    }
}

bool CommonCalcCustomHbondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    const int numDonors = force.getNumDonors(), numAcceptors = force.getNumAcceptors();
    // Uses the same ranges as getParticlesInGroup: with 4 donors and 3 acceptors, group 3 is kind
    // 0, group 4 kind 1 and group 7 kind 2.
    auto kind = [&](int g) { return g < numDonors ? 0 : g < numDonors+numAcceptors ? 1 : 2; };
    if (kind(group1) != kind(group2))
        return false;
    // An exclusion has no parameters to compare, and its index must not reach the donor and
    // acceptor lookups below.
    if (kind(group1) == 2)
        return true;
    std::vector<double> params1, params2;
    int p1, p2, p3;
    if (kind(group1) == 0) {
        force.getDonorParameters(group1, p1, p2, p3, params1);
        force.getDonorParameters(group2, p1, p2, p3, params2);
    }
    else {
        force.getAcceptorParameters(group1-numDonors, p1, p2, p3, params1);
        force.getAcceptorParameters(group2-numDonors, p1, p2, p3, params2);
    }
    // An exact comparison of the doubles; the atom indices read along with them play no part.
    return params1 == params2;
}

} // namespace RaduVO
