#ifndef RADUVO_EXPRESSIONUTILITIES_H_
#define RADUVO_EXPRESSIONUTILITIES_H_

#include "dirado/CustomFunction.h"
#include "dirado/ExpressionTreeNode.h"
#include "dirado/ParsedExpression.h"
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class ComputeContext;
class TabulatedFunction;

/**
 * Turns parsed host expressions into device statements. Each device context
 * creates one, last of its four utility objects, and deletes it in its
 * destructor. It holds only a reference to its context and its function
 * placeholders: it does no device work, allocates no device memory and keeps
 * nothing between calls, so one object serves every force of the context.
 *
 * Typical use by a custom force:
 *   1. Map every tabulated-function name to getFunctionPlaceholder(function)
 *      (and "periodicdistance" to getPeriodicDistancePlaceholder()) and parse
 *      the user expressions with that map; optimize and differentiate.
 *   2. Upload computeFunctionCoefficients(function, width) of each tabulated
 *      function into a float (width 1) or float4 (width 4) device array.
 *   3. Call createExpressions with the target texts and their expressions,
 *      the device texts of the variables, the functions with their array
 *      names, a temporary prefix and the temporary type; paste the returned
 *      statements into the kernel template, declare the arrays as arguments
 *      and compile.
 */
class ExpressionUtilities {
public:
    /** (expression node, device text): wherever a subtree equal to the node occurs, the text is used. */
    typedef std::vector<std::pair<Dirado::ExpressionTreeNode, std::string>> VariableList;

    explicit ExpressionUtilities(ComputeContext& context);
    ExpressionUtilities(const ExpressionUtilities&) = delete;
    ExpressionUtilities& operator=(const ExpressionUtilities&) = delete;

    /**
     * Device statements that compute every expression of the map and assign
     * it: for each (target, expression) in key order, the declarations of the
     * temporaries it still needs, then target + result + ";\n". Targets are
     * complete left-hand sides such as "energy += " or "real dEdR = ".
     *
     * variables: subtrees with ready device texts (usually makeVariable
     *   pairs; any subtree may be pre-seeded, e.g. square(r) as "r2").
     * functions / functionNames: the tabulated functions the expressions
     *   call and, entry for entry, (name in the expressions, name of the
     *   device array holding computeFunctionCoefficients of the function).
     * prefix: stem of the temporaries' names; a temporary created while the
     *   list of variables and temporaries holds k entries is named prefix+k,
     *   so two calls with equal variables reuse names: give each call its
     *   own block or prefix when they share a scope.
     * tempType: device type of every temporary: "real", "float", "double",
     *   or "float3"/"double3" for three-component (vector) expressions. A
     *   leading 'd' selects the double names of the math functions.
     *   "realv", "float16" or "double16" select the element-wise mode of the
     *   vector pair kernels: each temporary holds 16 independent values of
     *   one scalar expression (variables may be such vectors or scalars),
     *   step, delta and select become per-lane comparison masks and select(),
     *   and every other operation is its overloaded OpenCL vector form.
     *   Expressions for it must pass canEvaluateOnVectors.
     * periodic: point distances, angles and dihedrals use the periodic
     *   nearest image (the kernel then needs the five periodic box arguments).
     * Throws RaduVOException for an unknown variable or function, an
     * unsupported derivative or a table of an unknown kind; nothing is
     * returned then.
     */
    std::string createExpressions(const std::map<std::string, Dirado::ParsedExpression>& expressions,
                                  const VariableList& variables,
                                  const std::vector<const TabulatedFunction*>& functions,
                                  const std::vector<std::pair<std::string, std::string>>& functionNames,
                                  const std::string& prefix, const std::string& tempType = "real",
                                  bool periodic = false);
    /** The same with variables given by name: each (name, text) becomes makeVariable(name, text), in key order. */
    std::string createExpressions(const std::map<std::string, Dirado::ParsedExpression>& expressions,
                                  const std::map<std::string, std::string>& variables,
                                  const std::vector<const TabulatedFunction*>& functions,
                                  const std::vector<std::pair<std::string, std::string>>& functionNames,
                                  const std::string& prefix, const std::string& tempType = "real",
                                  bool periodic = false);

    /**
     * The placeholder with as many arguments as the function has dimensions,
     * to put into the parser's function map under the function's name. Owned
     * by this object. A kind not among the six throws
     * "getFunctionPlaceholder: Unknown function type".
     */
    Dirado::CustomFunction* getFunctionPlaceholder(const TabulatedFunction& function);
    /**
     * The placeholder for "periodicdistance" (six arguments); it lets the host
     * parser accept such calls and evaluates to 0. Owned by this object.
     */
    Dirado::CustomFunction* getPeriodicDistancePlaceholder();
    /**
     * The device table of a tabulated function, always in float, and its
     * width (floats per element of the device array: 4 for continuous kinds,
     * an array of float4; 1 for discrete kinds, an array of float).
     * Continuous 1-D: per interval i (v_i, v_i+1, d_i/6, d_i+1/6) with d the
     * spline's second derivatives; 2-D and 3-D: the 16 or 64 spline
     * coefficients of every cell in cell order; discrete: the values.
     * A kind not among the six throws "computeFunctionCoefficients: Unknown function type".
     */
    std::vector<float> computeFunctionCoefficients(const TabulatedFunction& function, int& width);
    /**
     * The parameter row of every function (ranges, sizes and scale factors
     * the generated code writes as literals), in the given order. A null
     * entry or another kind throws "computeFunctionParameters: Unknown function type".
     */
    std::vector<std::vector<double>> computeFunctionParameters(const std::vector<const TabulatedFunction*>& functions);

    /**
     * Whether the element-wise vector mode ("realv", "float16", "double16")
     * can translate the expression: it calls no custom function (tabulated,
     * point or three-component functions have no vector form).
     */
    static bool canEvaluateOnVectors(const Dirado::ExpressionTreeNode& node);
    /** Whether the node or any descendant is a variable of that name. */
    static bool usesVariable(const Dirado::ExpressionTreeNode& node, const std::string& variable);
    /** A new variable node of that name, paired with its device text. */
    static std::pair<Dirado::ExpressionTreeNode, std::string> makeVariable(const std::string& name, const std::string& value);

    /**
     * A custom function that only declares its argument count: its value and
     * every derivative are 0. The parser accepts calls of it; the device code
     * for the call is generated separately.
     */
    class FunctionPlaceholder : public Dirado::CustomFunction {
    public:
        explicit FunctionPlaceholder(int numArguments);
        int getNumArguments() const override;
        double evaluate(const double* arguments) const override;
        double evaluateDerivative(const double* arguments, const int* derivOrder) const override;
        Dirado::CustomFunction* clone() const override;
    private:
        int numArguments;
    };
private:
    /** Everything one createExpressions call works with. */
    struct Translation {
        std::stringstream out;
        VariableList temps;                           // variables, then the temporaries in creation order
        const std::vector<const TabulatedFunction*>* functions;
        const std::vector<std::pair<std::string, std::string>>* functionNames;
        std::string prefix, tempType;
        std::vector<std::vector<double>> functionParams;
        std::vector<Dirado::ParsedExpression> allExpressions;
        bool periodic;
        bool isVector;                                // tempType ends in '3'
        bool isWide;                                  // element-wise 16-wide vectors
    };
    /** The custom-function calls of one block: the nodes, their temporaries and derivative orders. */
    struct RelatedCalls {
        std::vector<const Dirado::ExpressionTreeNode*> nodes;
        std::vector<std::string> names;
        std::vector<std::vector<int>> orders;
    };
    void processExpression(Translation& tr, const Dirado::ExpressionTreeNode& node);
    std::string getTempName(const Dirado::ExpressionTreeNode& node, const VariableList& temps);
    void findRelatedCustomFunctions(const Dirado::ExpressionTreeNode& node, const Dirado::ExpressionTreeNode& searchNode,
                                    std::vector<const Dirado::ExpressionTreeNode*>& nodes);
    void findRelatedPowers(const Dirado::ExpressionTreeNode& node, const Dirado::ExpressionTreeNode& searchNode,
                           std::map<int, const Dirado::ExpressionTreeNode*>& powers);
    void callFunction(std::stringstream& out, const std::string& singleFn, const std::string& doubleFn,
                      const std::string& arg, const std::string& tempType);
    void callFunction2(std::stringstream& out, const std::string& singleFn, const std::string& doubleFn,
                       const std::string& arg1, const std::string& arg2, const std::string& tempType);
    void processConstantPower(Translation& tr, const Dirado::ExpressionTreeNode& node, const std::string& name);
    void processCustomFunction(Translation& tr, const Dirado::ExpressionTreeNode& node, const std::string& name);
    void computeDelta(std::stringstream& out, const std::string& delta, const Dirado::ExpressionTreeNode& node, int atom1,
                      int atom2, const std::string& tempType, bool periodic, const VariableList& temps);
    void processPointFunction(Translation& tr, const Dirado::ExpressionTreeNode& node, const RelatedCalls& calls);
    bool processVectorFunction(Translation& tr, const Dirado::ExpressionTreeNode& node, const RelatedCalls& calls);
    void processTabulatedFunction(Translation& tr, const Dirado::ExpressionTreeNode& node, const RelatedCalls& calls,
                                  int function);

    ComputeContext& context;
    // Placeholders for tabulated functions of 1, 2 and 3 arguments, and for
    // the six-argument "periodicdistance".
    FunctionPlaceholder placeholder1, placeholder2, placeholder3, periodicDistancePlaceholder;
};

} // namespace RaduVO

#endif
