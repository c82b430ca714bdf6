/*
 * Turns the steps of a custom integrator into parsed expressions and per-step facts about the
 * forces and energies they need. Each step has its target checked and its text parsed, and the
 * resulting trees are walked by findUses to record the quantities and the force group they read. A
 * second pass over those facts decides where computing forces and energy together saves a later
 * evaluation. The working vectors run parallel, indexed by step, and reach the caller after both
 * passes have succeeded.
 */
#include "raduvo/internal/CustomIntegratorUtilities.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/CustomIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include <memory>
#include <set>

namespace RaduVO {

namespace {

/** A parse-time stand-in of a function the host never evaluates: n arguments, value 0. */
class PlaceholderFunction : public Dirado::CustomFunction {
public:
    explicit PlaceholderFunction(int numArguments) : numArguments(numArguments) {
    }
    int getNumArguments() const override {
        return numArguments;
    }
    double evaluate(const double*) const override {
        return 0.0;
    }
    double evaluateDerivative(const double*, const int*) const override {
        return 0.0;
    }
    CustomFunction* clone() const override {
        return new PlaceholderFunction(numArguments);
    }
private:
    int numArguments;
};

/** What one step's expressions read. */
struct Uses {
    bool forces = false, energy = false, plain = false;
    std::set<int> groups;
};

/** The group of a name "f<N>" or "energy<N>" with N in 0..31, or -1. */
int groupOf(const std::string& name, const std::string& prefix) {
    // A name no longer than the prefix has no digits to read, so the bare "f" or "energy" gives
    // -1.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const std::string digits = name.substr(prefix.size());
    // Two digits are enough for 31 and keep stoi far from overflow. Other text after the prefix,
    // as in "force", makes the name an ordinary variable.
    if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // Refusing a leading zero leaves one spelling per group: "f7" gives 7 and "f07" gives -1,
    // while "f0" is still group 0.
    if (digits.size() == 2 && digits[0] == '0')
        return -1;
    int g = std::stoi(digits);
    return (g < 32 ? g : -1);
}

// Walks the tree depth first and adds to uses without clearing it, so the two sides of a condition
// can share one object. Names are matched by spelling alone. For "f3*energy3" both flags are set
// and groups is {3}; for "f+energy" both flags and plain are set and groups stays empty.
void findUses(const Dirado::ExpressionTreeNode& node, Uses& uses, const std::map<std::string, double>& parameters) {
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::VARIABLE) {
        const std::string& name = op.getName();
        if (name == "f") {
            uses.forces = true;
            uses.plain = true;
        }
        else if (name == "energy") {
            uses.energy = true;
            uses.plain = true;
        }
        else if (groupOf(name, "f") >= 0) {
            uses.forces = true;
            uses.groups.insert(groupOf(name, "f"));
        }
        else if (groupOf(name, "energy") >= 0) {
            uses.energy = true;
            uses.groups.insert(groupOf(name, "energy"));
        }
    }
    // A derivative counts as a use of the energy. Its first argument is picked up by the recursion
    // below, so deriv(energy2, k) also records group 2.
    if (op.getId() == Dirado::Operation::CUSTOM && op.getName() == "deriv") {
        const Dirado::ExpressionTreeNode& second = node.getChildren()[1];
        if (second.getOperation().getId() != Dirado::Operation::VARIABLE ||
                parameters.find(second.getOperation().getName()) == parameters.end())
            throw RaduVOException("The second argument to deriv() must be a context parameter");
        uses.energy = true;
    }
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        findUses(child, uses, parameters);
}

} // namespace

// An exception for a bad step leaves the caller's vectors as they were, because they are assigned
// after the last check. Where a fact does not apply, the default remains: EQUAL in comparisons, -1
// in blockEnd and -1 in forceGroup.
void CustomIntegratorUtilities::analyzeComputations(const ContextImpl& context, const CustomIntegrator& integrator,
        std::vector<std::vector<Dirado::ParsedExpression>>& expressions, std::vector<Comparison>& comparisons,
        std::vector<int>& blockEnd, std::vector<bool>& invalidatesForces, std::vector<bool>& needsForces,
        std::vector<bool>& needsEnergy, std::vector<bool>& computeBoth, std::vector<int>& forceGroup,
        const std::map<std::string, Dirado::CustomFunction*>& functions) {
    const int numSteps = integrator.getNumComputations();
    const std::map<std::string, double> parameters = context.getParameters();
    PlaceholderFunction one(1), two(2), three(3);
    // Works on a copy of the caller's map, in which the built-in names replace entries of the same
    // name. Global expressions get deriv but not the vector functions, which are declared for
    // per-DOF expressions and sums.
    std::map<std::string, Dirado::CustomFunction*> globalFunctions = functions;
    globalFunctions["deriv"] = &two;
    std::map<std::string, Dirado::CustomFunction*> perDofFunctions = globalFunctions;
    perDofFunctions["dot"] = &two;
    perDofFunctions["cross"] = &two;
    perDofFunctions["vector"] = &three;
    perDofFunctions["_x"] = &one;
    perDofFunctions["_y"] = &one;
    perDofFunctions["_z"] = &one;

    // Holds one expression for a computation, two for a condition (left side, then right side) and
    // none for other steps.
    std::vector<std::vector<Dirado::ParsedExpression>> parsed(numSteps);
    std::vector<Comparison> comparison(numSteps, EQUAL);
    std::vector<int> ends(numSteps, -1);
    std::vector<bool> invalidates(numSteps, false), forces(numSteps, false), energy(numSteps, false), both(numSteps, false);
    std::vector<int> groups(numSteps, -1);
    std::vector<CustomIntegrator::ComputationType> types(numSteps);
    // A stack of the blocks still open, innermost last.
    std::vector<int> openBlocks;

    auto isGlobal = [&](const std::string& name) {
        for (int i = 0; i < integrator.getNumGlobalVariables(); i++)
            if (integrator.getGlobalVariableName(i) == name)
                return true;
        return false;
    };
    auto isPerDof = [&](const std::string& name) {
        for (int i = 0; i < integrator.getNumPerDofVariables(); i++)
            if (integrator.getPerDofVariableName(i) == name)
                return true;
        return false;
    };
    auto isParameter = [&](const std::string& name) {
        return parameters.find(name) != parameters.end();
    };

    for (int step = 0; step < numSteps; step++) {
        CustomIntegrator::ComputationType type;
        std::string variable, expression;
        integrator.getComputationStep(step, type, variable, expression);
        types[step] = type;
        switch (type) {
        case CustomIntegrator::ComputeGlobal:
            // The step size dt can be assigned here, but not by ComputeSum below.
            if (!(variable == "dt" || isGlobal(variable) || isParameter(variable)))
                throw RaduVOException("CustomIntegrator: invalid target variable "+variable);
            parsed[step].push_back(Dirado::Parser::parse(expression, globalFunctions).optimize());
            // Changing a context parameter makes computed forces stale; changing a global variable
            // or dt is taken to leave them valid.
            invalidates[step] = isParameter(variable);
            break;
        case CustomIntegrator::ComputePerDof:
            if (!(variable == "x" || variable == "v" || isPerDof(variable)))
                throw RaduVOException("CustomIntegrator: invalid target variable "+variable);
            parsed[step].push_back(Dirado::Parser::parse(expression, perDofFunctions).optimize());
            // Of the per-DOF targets, writing x makes the forces stale, while writing v or a
            // per-DOF variable does not.
            invalidates[step] = (variable == "x");
            break;
        case CustomIntegrator::ComputeSum:
            if (!(isGlobal(variable) || isParameter(variable)))
                throw RaduVOException("CustomIntegrator: invalid target variable "+variable);
            parsed[step].push_back(Dirado::Parser::parse(expression, perDofFunctions).optimize());
            invalidates[step] = isParameter(variable);
            break;
        case CustomIntegrator::ConstrainPositions:
        case CustomIntegrator::UpdateContextState:
            invalidates[step] = true;
            break;
        case CustomIntegrator::IfBlockStart:
        case CustomIntegrator::WhileBlockStart: {
            // The order matters, because the first operator found in table order splits the text.
            // Two-character operators precede their parts: were "<" tried first, "a<=b" would
            // split into "a" and "=b", and "=" before "!=" would leave "a!" on the left.
            static const std::pair<const char*, Comparison> operators[] = {
                {"<=", LESS_THAN_OR_EQUAL}, {">=", GREATER_THAN_OR_EQUAL}, {"!=", NOT_EQUAL}, {"==", EQUAL},
                {"=", EQUAL}, {"<", LESS_THAN}, {">", GREATER_THAN}};
            bool found = false;
            for (const auto& op : operators) {
                const size_t pos = expression.find(op.first);
                if (pos == std::string::npos)
                    continue;
                const size_t length = std::string(op.first).size();
                parsed[step].push_back(Dirado::Parser::parse(expression.substr(0, pos), globalFunctions).optimize());
                parsed[step].push_back(Dirado::Parser::parse(expression.substr(pos+length), globalFunctions).optimize());
                comparison[step] = op.second;
                found = true;
                break;
            }
            if (!found)
                throw RaduVOException("CustomIntegrator: invalid condition: "+expression);
            openBlocks.push_back(step);
            break;
        }
        case CustomIntegrator::BlockEnd:
            if (openBlocks.empty())
                throw RaduVOException("CustomIntegrator: unmatched block");
            // The end belongs to the innermost open block. With starts at steps 0 and 1 and ends
            // at 2 and 3, ends[1] is 2 and ends[0] is 3; the end steps themselves keep -1.
            ends[openBlocks.back()] = step;
            openBlocks.pop_back();
            break;
        default:
            break;
        }
        Uses uses;
        for (const Dirado::ParsedExpression& e : parsed[step])
            findUses(e.getRootNode(), uses, parameters);
        // One step gets one evaluation, so it may read the total or a single group, not a mixture.
        // "f1+energy1" passes; "f1+energy2" and "f+f1" throw.
        if (uses.groups.size() > 1 || (!uses.groups.empty() && uses.plain))
            throw RaduVOException("CustomIntegrator: a step may use forces and energies of only one force group");
        forces[step] = uses.forces;
        energy[step] = uses.energy;
        groups[step] = (uses.groups.empty() ? -1 : *uses.groups.begin());
    }
    // Starts left on the stack have no BlockEnd; the opposite case, an end without a start, was
    // caught in the loop.
    if (!openBlocks.empty())
        throw RaduVOException("CustomIntegrator: unmatched block");

    // A step computes both quantities when a later step of its force group,
    // reached with the same forces, needs the one it does not need itself.
    for (int i = 0; i < numSteps; i++) {
        // A step that makes the forces stale is skipped, since its results cannot serve the steps
        // after it.
        if (!(forces[i] || energy[i]) || invalidates[i])
            continue;
        for (int j = i+1; j < numSteps; j++) {
            // Control may branch or loop at a block boundary, so the steps beyond it need not
            // follow step i. Step i may itself be a condition, and its scan then runs into its own
            // block.
            if (types[j] == CustomIntegrator::IfBlockStart || types[j] == CustomIntegrator::WhileBlockStart ||
                    types[j] == CustomIntegrator::BlockEnd)
                break;
            // If step 0 reads f and step 1 reads energy, both[0] becomes true. This test comes
            // before the one on invalidates[j], because step j reads its inputs before it writes
            // its target.
            if (groups[j] == groups[i] && ((forces[j] && !forces[i]) || (energy[j] && !energy[i]))) {
                both[i] = true;
                break;
            }
            if (invalidates[j])
                break;
        }
    }
    expressions = parsed;
    comparisons = comparison;
    blockEnd = ends;
    invalidatesForces = invalidates;
    needsForces = forces;
    needsEnergy = energy;
    computeBoth = both;
    forceGroup = groups;
}

} // namespace RaduVO
