#ifndef RADUVO_COMMONCUSTOMBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONCUSTOMBONDEDFORCEKERNEL_H_

#include "CommonBondedForceKernel.h"
#include "ComputeArray.h"
#include "ComputeParameterSet.h"
#include "ContextGuard.h"
#include "ExpressionUtilities.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/internal/ContextImpl.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * Re-reads the context's values of the global parameters `names` into
 * `values` (as float); returns whether any changed (a NaN always counts as
 * a change).
 */
inline bool refreshGlobalValues(ContextImpl& context, const std::vector<std::string>& names, std::vector<float>& values) {
    bool changed = false;
    for (size_t i = 0; i < names.size(); i++) {
        const float value = (float) context.getParameter(names[i]);
        if (!(value == values[i]))
            changed = true;
        values[i] = value;
    }
    return changed;
}

/** The force's global parameter names and default values (as float), in the force's order. */
template <class F>
void readGlobalDefaults(const F& force, std::vector<std::string>& names, std::vector<float>& values) {
    names.resize(force.getNumGlobalParameters());
    values.resize(force.getNumGlobalParameters());
    for (int j = 0; j < force.getNumGlobalParameters(); j++) {
        names[j] = force.getGlobalParameterName(j);
        values[j] = (float) force.getGlobalParameterDefaultValue(j);
    }
}

/** The coordinates of points 1 ... numPoints: "x1" -> "pos1.x" and so on. */
inline void addPointCoordinates(const ComputeContext& cc, int numPoints, std::map<std::string, std::string>& variables) {
    for (int k = 1; k <= numPoints; k++) {
        const std::string n = cc.intToString(k);
        variables["x"+n] = "pos"+n+".x";
        variables["y"+n] = "pos"+n+".y";
        variables["z"+n] = "pos"+n+".z";
    }
}

/**
 * The forces on points 1 ... numPoints: declares force<k> = 0 in `code` and
 * adds the targets force<k>.x -= dE/dx<k> (and y, z), leaving out the
 * derivatives that are the constant 0.
 */
inline void addPointForceTargets(const ComputeContext& cc, const Dirado::ParsedExpression& energy, int numPoints, std::string& code,
        std::map<std::string, Dirado::ParsedExpression>& targets) {
    for (int k = 1; k <= numPoints; k++) {
        const std::string n = cc.intToString(k);
        code += "real3 force"+n+" = make_real3(0);\n";
        for (const char* axis : {"x", "y", "z"}) {
            const Dirado::ParsedExpression derivative = energy.differentiate(axis+n).optimize();
            const Dirado::Operation& root = derivative.getRootNode().getOperation();
            if (root.getId() == Dirado::Operation::CONSTANT && dynamic_cast<const Dirado::Operation::Constant&>(root).getValue() == 0.0)
                continue;
            targets["force"+n+"."+axis+" -= "] = derivative;
        }
    }
}

/**
 * The frame of the custom bond, angle, torsion and external kernels, whose
 * energy is a user expression of one geometric quantity per term (r, theta,
 * or the position x, y, z): the share and the force description of
 * CommonBondedForceKernel, plus
 *  - `params`: the share's per-term parameters, packed float buffers;
 *  - `globals`: one float per global parameter (only when there are any),
 *    kept equal to the context's values by execute();
 *  - `globalParamNames`, `globalParamValues`: the names in the force's
 *    order and the values last uploaded.
 *
 * A kernel describes its kind in a Kind record and calls registerCustomTerms
 * from initialize; the generated code is the expression statements inside
 * the kind's geometry template, registered as one set with the bonded
 * utilities.
 */
template <class HostKernel>
class CommonCustomBondedForceKernel : public CommonBondedForceKernel<HostKernel> {
public:
    ~CommonCustomBondedForceKernel() override {
        if (params) {
            ContextGuard guard(this->cc);
            params.reset();
        }
    }
    /**
     * Re-reads the context's values of the global parameters and uploads
     * them when any of them changed (a NaN always counts as a change).
     * Returns 0: the energy goes through the merged bonded kernel.
     */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        (void) includeForces;
        (void) includeEnergy;
        if (!globals.isInitialized())
            return 0.0;
        ContextGuard guard(this->cc);
        if (refreshGlobalValues(context, globalParamNames, globalParamValues))
            globals.upload(globalParamValues);
        return 0.0;
    }
protected:
    /** What distinguishes one custom bonded kind from another. */
    struct Kind {
        const char* parameterSetName;        // "customBondParams"
        const char* localPrefix;             // "bondParams": locals bondParams1, bondParams2, ...
        const char* globalsName;             // "customBondGlobals"
        std::map<std::string, std::string> geometry;             // expression variable -> device text
        std::map<std::string, std::string> derivativeTargets;    // variable -> target ("r" -> "real dEdR = ")
        const std::string* geometryTemplate;                     // device text holding COMPUTE_FORCE
        bool withParameterDerivatives;
        bool withPeriodicDistance;           // "periodicdistance" may be called
        std::string codePrefix;              // device code ahead of the parameter reads
    };
    CommonCustomBondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
            CommonBondedForceKernel<HostKernel>(name, platform, cc) {
    }
    /**
     * Builds and registers the share: atoms[i] and rows[i] are the atoms and
     * parameters of term start+i, parameterNames the per-term parameter
     * names, derivativeNames the global parameters whose energy derivative
     * is wanted (ignored unless the kind has them).
     */
    template <class F>
    void registerCustomTerms(const F& force, const Kind& kind, const std::vector<std::vector<int> >& atoms,
            const std::vector<std::vector<float> >& rows, const std::vector<std::string>& parameterNames,
            const std::vector<std::string>& derivativeNames, ComputeForceInfo* forceInfo) {
        ComputeContext& cc = this->cc;
        ExpressionUtilities& utilities = cc.getExpressionUtilities();
        params.reset(new ComputeParameterSet(cc, (int) parameterNames.size(), this->numTerms, kind.parameterSetName, false, false));
        params->setParameterValues(rows);

        // Expressions: the energy and its derivatives by the geometric variables.
        std::map<std::string, Dirado::CustomFunction*> functions;
        if (kind.withPeriodicDistance)
            functions["periodicdistance"] = utilities.getPeriodicDistancePlaceholder();
        Dirado::ParsedExpression energy = Dirado::Parser::parse(force.getEnergyFunction(), functions).optimize();
        std::map<std::string, Dirado::ParsedExpression> targets;
        targets["energy += "] = energy;
        for (auto& target : kind.derivativeTargets)
            targets[target.second] = energy.differentiate(target.first).optimize();

        // Variables: geometry, per-term parameters, globals.
        std::map<std::string, std::string> variables = kind.geometry;
        // Parameters are stored as floats; the cast makes functions of them
        // (cos(theta0), ...) evaluate in the precision of `real`.
        for (size_t j = 0; j < parameterNames.size(); j++)
            variables[parameterNames[j]] = std::string("((real) ")+kind.localPrefix+params->getParameterSuffix((int) j)+")";
        readGlobalDefaults(force, globalParamNames, globalParamValues);
        const int numGlobals = (int) globalParamNames.size();
        if (numGlobals > 0) {
            globals.initialize(cc, numGlobals, sizeof(float), kind.globalsName);
            globals.upload(globalParamValues);
            const std::string argument = this->bonded().addArgument(globals, "float");
            for (int j = 0; j < numGlobals; j++)
                variables[globalParamNames[j]] = "((real) "+argument+"["+cc.intToString(j)+"])";
        }
        if (kind.withParameterDerivatives)
            for (const std::string& name : derivativeNames) {
                const std::string variable = this->bonded().addEnergyParameterDerivative(name);
                targets[variable+" += "] = energy.differentiate(name).optimize();
            }

        // The code: the term's parameter buffers, then the statements.
        std::string code = kind.codePrefix;
        const std::vector<ComputeParameterInfo>& buffers = params->getParameterInfos();
        for (size_t k = 0; k < buffers.size(); k++) {
            const std::string argument = this->bonded().addArgument(buffers[k].getArray(), buffers[k].getType());
            code += buffers[k].getType()+" "+kind.localPrefix+cc.intToString((int) k+1)+" = "+argument+"[index];\n";
        }
        code += utilities.createExpressions(targets, variables, {}, {}, "temp", "real", false);
        this->registerTerms(force, atoms, *kind.geometryTemplate, {{"COMPUTE_FORCE", code}}, forceInfo);
    }
    /** For a parameter update: the share's rows, uploaded, then the molecules re-checked. */
    void updateRows(const std::vector<std::vector<float> >& rows) {
        params->setParameterValues(rows);
        this->cc.invalidateMolecules(this->info);
    }

    std::unique_ptr<ComputeParameterSet> params;
    ComputeArray globals;
    std::vector<std::string> globalParamNames;
    std::vector<float> globalParamValues;
};

/** Element by element over the length of the first list; a NaN on either side makes them differ. */
inline bool parameterListsEqual(const std::vector<double>& a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); i++)
        if (i >= b.size() || !(a[i] == b[i]))
            return false;
    return true;
}

/** The values rounded to float. */
inline std::vector<float> toFloats(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

} // namespace RaduVO

#endif
