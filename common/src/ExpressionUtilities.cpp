/*
 * Turns parsed math expressions into source text for a compute device, and prepares the
 * coefficient and parameter arrays of tabulated functions which that text reads. One translation
 * holds its state in a Translation object: the output stream, the table parameters and a list
 * pairing each computed node with the name of its temporary. Trees are walked children first, and
 * a node already in the list is not written again, so equal subexpressions share a temporary.
 * Integer powers and custom function calls are gathered over all the expressions and written as
 * one block. The generated indexing depends on the array layouts built at the end, so the two must
 * change together.
 */
#include "ExpressionUtilities.h"
#include "ComputeContext.h"
#include "dirado/Operation.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/SplineFitter.h"
#include <algorithm>
#include <cmath>

using namespace Dirado;
using namespace std;

namespace RaduVO {

// Gives a function name an argument count and nothing more. The generated code finds the function
// by the name in the expression node, so one placeholder object can serve many functions with the
// same number of arguments.
ExpressionUtilities::FunctionPlaceholder::FunctionPlaceholder(int numArguments) : numArguments(numArguments) {
}

int ExpressionUtilities::FunctionPlaceholder::getNumArguments() const {
    return numArguments;
}

double ExpressionUtilities::FunctionPlaceholder::evaluate(const double* arguments) const {
    (void) arguments;
    // Evaluating an expression numerically through a placeholder gives 0 for the function,
    // whatever the arguments; real values come only from the generated code.
    return 0.0;
}

double ExpressionUtilities::FunctionPlaceholder::evaluateDerivative(const double* arguments, const int* derivOrder) const {
    (void) arguments;
    (void) derivOrder;
    return 0.0;
}

// The copy is a new heap object that the receiver has to own; the argument count is its whole
// state.
CustomFunction* ExpressionUtilities::FunctionPlaceholder::clone() const {
    return new FunctionPlaceholder(numArguments);
}

namespace {

/**
 * The opening of a reciprocal of the temp type. RECIP is the context's
 * reciprocal of `real`, a native float function in single and mixed
 * precision that takes no double argument, so double temporaries divide.
 */
string reciprocalCall(const string& tempType) {
    // The first letter decides: "double" and "double3" give the division, "real" and "float" give
    // RECIP. Both texts leave one parenthesis open, so the caller must write the operand and then
    // the closing one.
    return (!tempType.empty() && tempType[0] == 'd' ? "1.0/(" : "RECIP(");
}

} // namespace

// The first three placeholders match tables of one, two and three dimensions. The periodic
// distance takes six arguments, three coordinates for each of two points.
ExpressionUtilities::ExpressionUtilities(ComputeContext& context) : context(context), placeholder1(1), placeholder2(2),
        placeholder3(3), periodicDistancePlaceholder(6) {
}

// Points to a member, so it must not be deleted and is valid only as long as this object lives.
CustomFunction* ExpressionUtilities::getPeriodicDistancePlaceholder() {
    return &periodicDistancePlaceholder;
}

// Tells whether a tree can be translated with one of the wide types. One custom call anywhere
// rules it out, because processExpression throws for a custom node when the type is wide; callers
// can ask here first.
bool ExpressionUtilities::canEvaluateOnVectors(const ExpressionTreeNode& node) {
    if (node.getOperation().getId() == Operation::CUSTOM)
        return false;
    for (const ExpressionTreeNode& child : node.getChildren())
        if (!canEvaluateOnVectors(child))
            return false;
    return true;
}

// Searches the whole tree for a variable with exactly this name and stops at the first hit.
bool ExpressionUtilities::usesVariable(const ExpressionTreeNode& node, const string& variable) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::VARIABLE && op.getName() == variable)
        return true;
    for (const ExpressionTreeNode& child : node.getChildren())
        if (usesVariable(child, variable))
            return true;
    return false;
}

// Pairs a variable node with the text that stands for it in the generated code. That text is
// pasted without parentheses and may get a suffix such as ".x", so it should be a plain name or
// bind as tightly as one: with "a+b", a square would come out as a+b*a+b.
pair<ExpressionTreeNode, string> ExpressionUtilities::makeVariable(const string& name, const string& value) {
    return make_pair(ExpressionTreeNode(new Operation::Variable(name)), value);
}

// Convenience form for plain named variables. It turns the map into the node list, in name order,
// and hands over to the general form below.
string ExpressionUtilities::createExpressions(const map<string, ParsedExpression>& expressions,
                                              const map<string, string>& variables,
                                              const vector<const TabulatedFunction*>& functions,
                                              const vector<pair<string, string>>& functionNames,
                                              const string& prefix, const string& tempType, bool periodic) {
    VariableList variableNodes;
    for (auto& variable : variables)
        variableNodes.push_back(makeVariable(variable.first, variable.second));
    return createExpressions(expressions, variableNodes, functions, functionNames, prefix, tempType, periodic);
}

// Translates a group of expressions together so that they can share temporaries. Each key is the
// text put before the result: the key "real energy = " with a root held in temp5 ends as "real
// energy = temp5;". The expressions are handled in the map's key order.
string ExpressionUtilities::createExpressions(const map<string, ParsedExpression>& expressions,
                                              const VariableList& variables,
                                              const vector<const TabulatedFunction*>& functions,
                                              const vector<pair<string, string>>& functionNames,
                                              const string& prefix, const string& tempType, bool periodic) {
    // All expressions are copied in before any is processed, because the searches for related
    // powers and calls look through the whole group. Those searches keep pointers into these
    // trees, so the list must not change while processing runs.
    Translation tr;
    for (auto& expression : expressions)
        tr.allExpressions.push_back(expression.second);
    // Starting the list with the variables makes them look like nodes already computed, so
    // processExpression returns at once for them. It also sets the first number: with three
    // variables and the prefix "temp", the first temporary is temp3.
    tr.temps = variables;
    tr.functions = &functions;
    tr.functionNames = &functionNames;
    tr.prefix = prefix;
    tr.tempType = tempType;
    tr.periodic = periodic;
    // A trailing 3, as in "real3", selects three-component code written component by component
    // where needed. Wide types are matched by full name and carry many independent values in one
    // variable; no type is both.
    tr.isVector = (!tempType.empty() && tempType.back() == '3');
    tr.isWide = (tempType == "realv" || tempType == "float16" || tempType == "double16");
    // Done for every function in the list, even one no expression calls, so an unknown kind of
    // table throws here before any code is written.
    tr.functionParams = computeFunctionParameters(functions);
    for (auto& expression : expressions) {
        processExpression(tr, expression.second.getRootNode());
        tr.out << expression.first << getTempName(expression.second.getRootNode(), tr.temps) << ";\n";
    }
    return tr.out.str();
}

// Writes the declaration of one temporary for the node, after those of its children, and records
// it in tr.temps. On return the node has a name that getTempName can find; an unsupported
// operation throws.
void ExpressionUtilities::processExpression(Translation& tr, const ExpressionTreeNode& node) {
    // Nodes are compared by their content, not their address, so x*y met in two expressions is
    // computed once. This check also catches the variables.
    for (auto& temp : tr.temps)
        if (temp.first == node)
            return;
    for (const ExpressionTreeNode& child : node.getChildren())
        processExpression(tr, child);
    // The number is the current length of the list, so it must be taken after the children have
    // added their entries, and a recorded name must be in the list before the next one is made.
    // Otherwise two temporaries would share a name.
    const string name = tr.prefix+context.intToString((int) tr.temps.size());
    const string& T = tr.tempType;
    stringstream& out = tr.out;
    const Operation& op = node.getOperation();
    const vector<ExpressionTreeNode>& children = node.getChildren();
    auto arg = [&](int i) {
        return getTempName(children[i], tr.temps);
    };
    // Set by the cases that put the node in tr.temps themselves. They create further temporaries
    // and need the node counted first; adding it again at the end would leave a duplicate and
    // shift the later numbers.
    bool recorded = false;
    out << T << " " << name << " = ";
    switch (op.getId()) {
    case Operation::CONSTANT: {
        string value = context.doubleToString(static_cast<const Operation::Constant&>(op).getValue());
        if (tr.isVector)
            out << "make_" << T << "(" << value << ")";
        else
            out << value;
        break;
    }
    // Variables the caller supplied were found in the list at the top, so arriving here means that
    // this name has no text.
    case Operation::VARIABLE:
        throw RaduVOException("Unknown variable in expression: "+op.getName());
    case Operation::CUSTOM:
        if (tr.isWide)
            throw RaduVOException("Function "+op.getName()+" has no element-wise vector form");
        processCustomFunction(tr, node, name);
        recorded = true;
        break;
    case Operation::ADD:
        out << arg(0) << "+" << arg(1);
        break;
    case Operation::SUBTRACT:
        out << arg(0) << "-" << arg(1);
        break;
    case Operation::MULTIPLY:
        out << arg(0) << "*" << arg(1);
        break;
    case Operation::DIVIDE: {
        // Prefer a multiplication: by x for a/(1/x), by an already computed
        // reciprocal of the denominator otherwise.
        const ExpressionTreeNode& denominator = children[1];
        bool written = false;
        // The children are already processed, so for a/(1/x) the temporary of x exists and the
        // division becomes a*x.
        if (denominator.getOperation().getId() == Operation::RECIPROCAL) {
            for (auto& temp : tr.temps)
                if (temp.first == denominator.getChildren()[0]) {
                    out << arg(0) << "*" << temp.second;
                    written = true;
                    break;
                }
        }
        if (!written) {
            // Finds a reciprocal only if it was written earlier or passed in by the caller. If
            // temp4 holds 1/r, then a/r becomes a*temp4; if 1/r comes later in the walk, a plain
            // division is written.
            for (auto& temp : tr.temps)
                if (temp.first.getOperation().getId() == Operation::RECIPROCAL && temp.first.getChildren()[0] == denominator) {
                    out << arg(0) << "*" << temp.second;
                    written = true;
                    break;
                }
        }
        if (!written)
            out << arg(0) << "/" << arg(1);
        break;
    }
    // Both operands are cast to the temporary's type so that the base and the exponent agree in
    // the call to pow.
    case Operation::POWER:
        out << "pow((" << T << ") " << arg(0) << ", (" << T << ") " << arg(1) << ")";
        break;
    case Operation::NEGATE:
        out << "-" << arg(0);
        break;
    case Operation::SQRT:
        callFunction(out, "sqrtf", "sqrt", arg(0), T);
        break;
    case Operation::EXP:
        callFunction(out, "expf", "exp", arg(0), T);
        break;
    case Operation::LOG:
        callFunction(out, "logf", "log", arg(0), T);
        break;
    case Operation::SIN:
        callFunction(out, "sinf", "sin", arg(0), T);
        break;
    case Operation::COS:
        callFunction(out, "cosf", "cos", arg(0), T);
        break;
    case Operation::SEC:
        out << "1/";
        callFunction(out, "cosf", "cos", arg(0), T);
        break;
    case Operation::CSC:
        out << "1/";
        callFunction(out, "sinf", "sin", arg(0), T);
        break;
    case Operation::TAN:
        callFunction(out, "tanf", "tan", arg(0), T);
        break;
    case Operation::COT:
        out << "1/";
        callFunction(out, "tanf", "tan", arg(0), T);
        break;
    case Operation::ASIN:
        callFunction(out, "asinf", "asin", arg(0), T);
        break;
    case Operation::ACOS:
        callFunction(out, "acosf", "acos", arg(0), T);
        break;
    case Operation::ATAN:
        callFunction(out, "atanf", "atan", arg(0), T);
        break;
    case Operation::ATAN2:
        callFunction2(out, "atan2f", "atan2", arg(0), arg(1), T);
        break;
    // From here on several functions have one spelling for both precisions, so the choice made in
    // callFunction makes no difference to them.
    case Operation::SINH:
        callFunction(out, "sinh", "sinh", arg(0), T);
        break;
    case Operation::COSH:
        callFunction(out, "cosh", "cosh", arg(0), T);
        break;
    case Operation::TANH:
        callFunction(out, "tanh", "tanh", arg(0), T);
        break;
    case Operation::ERF:
        callFunction(out, "erf", "erf", arg(0), T);
        break;
    case Operation::ERFC:
        callFunction(out, "erfc", "erfc", arg(0), T);
        break;
    // Both give 1 at an argument of exactly 0; a step is also 1 above it and 0 below, and a delta
    // is 0 elsewhere.
    case Operation::STEP:
    case Operation::DELTA: {
        const char* comparison = (op.getId() == Operation::STEP ? " >= 0" : " == 0");
        // The device's select takes its second argument where the condition holds, so 0 comes
        // first and 1 second. The comparison is made on the cast value and so works element by
        // element.
        if (tr.isWide)
            out << "select((" << T << ") 0, (" << T << ") 1, ((" << T << ") " << arg(0) << ")" << comparison << ")";
        else if (tr.isVector) {
            // The conditional operator works on one value at a time, so the declaration is closed
            // with zeros and the components are set in turn. The braces keep tempCompareValue
            // local, which lets another step or select in the same output declare it again.
            out << "make_" << T << "(0);\n";
            out << "{\n";
            out << T << " tempCompareValue = " << arg(0) << ";\n";
            for (const char* c : {"x", "y", "z"})
                out << name << "." << c << " = (tempCompareValue." << c << comparison << " ? 1 : 0);\n";
            out << "}\n";
        }
        else
            out << arg(0) << comparison << " ? 1 : 0";
        break;
    }
    case Operation::SQUARE:
        out << arg(0) << "*" << arg(0);
        break;
    case Operation::CUBE:
        out << arg(0) << "*" << arg(0) << "*" << arg(0);
        break;
    case Operation::RECIPROCAL:
        out << reciprocalCall(T) << arg(0) << ")";
        break;
    case Operation::ADD_CONSTANT: {
        string value = context.doubleToString(static_cast<const Operation::AddConstant&>(op).getValue());
        string a = arg(0);
        // The constant is a scalar, so in vector mode it is added to each component separately.
        if (tr.isVector)
            out << "make_" << T << "(" << value << "+" << a << ".x, " << value << "+" << a << ".y, " << value << "+" << a << ".z)";
        else
            out << value << "+" << a;
        break;
    }
    case Operation::MULTIPLY_CONSTANT:
        out << context.doubleToString(static_cast<const Operation::MultiplyConstant&>(op).getValue()) << "*" << arg(0);
        break;
    // There are three ways. Exponent 0 gives the constant 1 whatever the base, a fractional
    // exponent such as 0.5 goes to pow, and other whole exponents go to repeated squaring, which
    // needs only multiplications and, for a negative exponent, one reciprocal.
    case Operation::POWER_CONSTANT: {
        double exponent = static_cast<const Operation::PowerConstant&>(op).getValue();
        if (exponent == 0.0)
            out << (tr.isVector ? "make_"+T+"(1.0f)" : string("1.0f"));
        else if (exponent != (int) exponent)
            out << "pow((" << T << ") " << arg(0) << ", (" << T << ") " << context.doubleToString(exponent) << ")";
        else {
            processConstantPower(tr, node, name);
            recorded = true;
        }
        break;
    }
    case Operation::MIN:
        callFunction2(out, "min", "min", arg(0), arg(1), T);
        break;
    case Operation::MAX:
        callFunction2(out, "max", "max", arg(0), arg(1), T);
        break;
    case Operation::ABS:
        callFunction(out, "fabs", "fabs", arg(0), T);
        break;
    case Operation::FLOOR:
        callFunction(out, "floor", "floor", arg(0), T);
        break;
    case Operation::CEIL:
        callFunction(out, "ceil", "ceil", arg(0), T);
        break;
    case Operation::SELECT:
        // The argument order is turned round: the expression's select returns its second argument
        // when the first is not 0, while the device's select returns its second argument when its
        // last is true. The "else" value therefore comes first.
        if (tr.isWide)
            out << "select((" << T << ") " << arg(2) << ", (" << T << ") " << arg(1) << ", ((" << T << ") " << arg(0) << ") != 0)";
        else if (tr.isVector) {
            out << "make_" << T << "(0);\n";
            out << "{\n";
            out << T << " tempCompareValue = " << arg(0) << ";\n";
            for (const char* c : {"x", "y", "z"})
                out << name << "." << c << " = (tempCompareValue." << c << " != 0 ? " << arg(1) << "." << c << " : "
                    << arg(2) << "." << c << ");\n";
            out << "}\n";
        }
        else
            out << "(" << arg(0) << " != 0 ? " << arg(1) << " : " << arg(2) << ")";
        break;
    default:
        throw RaduVOException("Internal error: Unknown operation in user-defined expression: "+op.getName());
    }
    // Ends the declaration, or closes the block that the power and custom cases left as a bare
    // brace. After a brace it is just an empty statement.
    out << ";\n";
    if (!recorded)
        tr.temps.push_back(make_pair(node, name));
}

/**
 * Every integer power of the node's base with the sign of its exponent, in
 * all expressions of the call, comes out of one block of repeated squaring.
 * The declaration of the node's own temporary is open when this is called.
 */
void ExpressionUtilities::processConstantPower(Translation& tr, const ExpressionTreeNode& node, const string& name) {
    stringstream& out = tr.out;
    const string& T = tr.tempType;
    int exponent = (int) static_cast<const Operation::PowerConstant&>(node.getOperation()).getValue();
    // The temporary must be declared outside the braces that follow, since later code reads it, so
    // it starts at zero and is assigned inside. It is recorded at once, because the names of the
    // related powers are made from the list's length.
    out << (tr.isVector ? "make_"+T+"(0.0f)" : string("0.0f")) << ";\n";
    tr.temps.push_back(make_pair(node, name));
    map<int, const ExpressionTreeNode*> powers;
    // The node's own exponent goes in first: findRelatedPowers reads the first key of the map to
    // learn the sign of the group, so the map may not be empty.
    powers[exponent] = &node;
    for (const ParsedExpression& expression : tr.allExpressions)
        findRelatedPowers(node, expression.getRootNode(), powers);
    // exponents, names and hasAssigned run in parallel, with the node itself at index 0.
    // Magnitudes are stored because the oddness test below would miss odd negative numbers, whose
    // remainder in C++ is -1.
    vector<int> exponents = {std::abs(exponent)};
    vector<string> names = {name};
    vector<bool> hasAssigned(powers.size(), false);
    for (auto& power : powers) {
        if (power.first == exponent)
            continue;
        exponents.push_back(std::abs(power.first));
        string powerName = tr.prefix+context.intToString((int) tr.temps.size());
        names.push_back(powerName);
        tr.temps.push_back(make_pair(*power.second, powerName));
        out << T << " " << powerName << " = 0.0f;\n";
    }
    out << "{\n";
    // The sign is handled here once for the whole group: for x^-3 and x^-2 the multiplier starts
    // as 1/x, and the loop then treats them as powers 3 and 2. Either opening leaves one
    // parenthesis for the closing text.
    out << T << " multiplier = " << (exponent < 0 ? reciprocalCall(T) : "(") << getTempName(node.getChildren()[0], tr.temps) << ");\n";
    bool done = false;
    // Each pass uses the lowest bit of every exponent and then squares the multiplier. For x^5 and
    // x^2: pass one sets the first to x; pass two, with multiplier x^2, sets the second to x^2;
    // pass three, with x^4, multiplies the first up to x^5. Nothing was 2 or more in that pass, so
    // the loop ends without a useless squaring.
    while (!done) {
        done = true;
        for (size_t m = 0; m < exponents.size(); m++) {
            int x = exponents[m];
            if (x % 2 == 1) {
                // The first use assigns and later ones multiply. Multiplying from the start would
                // keep the declared zero.
                out << names[m] << (hasAssigned[m] ? " *= multiplier;\n" : " = multiplier;\n");
                hasAssigned[m] = true;
            }
            if (x >= 2)
                done = false;
            exponents[m] = x >> 1;
        }
        if (!done)
            out << "multiplier *= multiplier;\n";
    }
    // The semicolon and line end come from processExpression.
    out << "}";
}

// Adds to powers, under its exponent, a node for each further whole power of the same base found
// under searchNode. The pointers lead into the searched tree, which must outlive the map. All keys
// have one sign, so testing against the first is enough: with 3 in the group, -2 gives -6 and is
// turned away, since one multiplier cannot serve both x and 1/x.
void ExpressionUtilities::findRelatedPowers(const ExpressionTreeNode& node, const ExpressionTreeNode& searchNode,
                                            map<int, const ExpressionTreeNode*>& powers) {
    if (searchNode.getOperation().getId() == Operation::POWER_CONSTANT && searchNode.getChildren()[0] == node.getChildren()[0]) {
        double value = static_cast<const Operation::PowerConstant&>(searchNode.getOperation()).getValue();
        int power = (int) value;
        // A zeroth power is the constant 1, written on its own: in a group it would never be assigned.
        if (value != power || power == 0 || powers.find(power) != powers.end() || power*powers.begin()->first < 0)
            return;
        powers[power] = &searchNode;
        return;
    }
    for (const ExpressionTreeNode& child : searchNode.getChildren())
        findRelatedPowers(node, child, powers);
}

// Collects the calls with the same function name and equal arguments, whatever their derivative
// orders, so f(r) and f'(r) end up in one list. Calls already listed are skipped; the caller puts
// its own node in first, so that one is not added twice. A call with the same name ends the
// descent on its branch, whether it matches or not.
void ExpressionUtilities::findRelatedCustomFunctions(const ExpressionTreeNode& node, const ExpressionTreeNode& searchNode,
                                                     vector<const ExpressionTreeNode*>& nodes) {
    const Operation& op = searchNode.getOperation();
    if (op.getId() == Operation::CUSTOM && op.getName() == node.getOperation().getName()) {
        // Compares argument by argument, relying on a function name having the same number of
        // arguments wherever it occurs.
        for (size_t i = 0; i < searchNode.getChildren().size(); i++)
            if (searchNode.getChildren()[i] != node.getChildren()[i])
                return;
        for (const ExpressionTreeNode* known : nodes)
            if (*known == searchNode)
                return;
        nodes.push_back(&searchNode);
        return;
    }
    for (const ExpressionTreeNode& child : searchNode.getChildren())
        findRelatedCustomFunctions(node, child, nodes);
}

// Returns the text of the first entry equal to the node. A node that has not been processed yet
// throws, so children must be translated before their parent asks for their names.
string ExpressionUtilities::getTempName(const ExpressionTreeNode& node, const VariableList& temps) {
    for (auto& temp : temps)
        if (temp.first == node)
            return temp.second;
    stringstream message;
    message << "Internal error: No temporary variable for expression node: " << node;
    throw RaduVOException(message.str());
}

// Writes a one-argument call, using the double name when the type starts with 'd'. In vector mode
// the function is applied to each component: "sqrtf" on temp2 with "real3" gives
// make_real3(sqrtf(temp2.x), sqrtf(temp2.y), sqrtf(temp2.z)). Wide types get a single call on the
// whole value.
void ExpressionUtilities::callFunction(stringstream& out, const string& singleFn, const string& doubleFn,
                                       const string& arg, const string& tempType) {
    const string& fn = (!tempType.empty() && tempType[0] == 'd' ? doubleFn : singleFn);
    if (!tempType.empty() && tempType.back() == '3')
        out << "make_" << tempType << "(" << fn << "(" << arg << ".x), " << fn << "(" << arg << ".y), " << fn << "(" << arg << ".z))";
    else
        out << fn << "(" << arg << ")";
}

// The two-argument counterpart of callFunction. Outside vector mode both arguments are cast to the
// temporary's type, so that overloaded functions such as min see two operands of one type.
void ExpressionUtilities::callFunction2(stringstream& out, const string& singleFn, const string& doubleFn,
                                        const string& arg1, const string& arg2, const string& tempType) {
    const string& fn = (!tempType.empty() && tempType[0] == 'd' ? doubleFn : singleFn);
    if (!tempType.empty() && tempType.back() == '3')
        out << "make_" << tempType << "(" << fn << "(" << arg1 << ".x, " << arg2 << ".x), " << fn << "(" << arg1 << ".y, "
            << arg2 << ".y), " << fn << "(" << arg1 << ".z, " << arg2 << ".z))";
    else
        out << fn << "((" << tempType << ") " << arg1 << ", (" << tempType << ") " << arg2 << ")";
}

/**
 * A call of a custom function together with every call of the same function
 * on the same arguments (value and derivatives) in the whole translation:
 * all of them are declared here and assigned in one block. The declaration
 * of the node's own temporary is open when this is called.
 */
void ExpressionUtilities::processCustomFunction(Translation& tr, const ExpressionTreeNode& node, const string& name) {
    stringstream& out = tr.out;
    const string& T = tr.tempType;
    // The zero is more than a formality. Table lookups leave the result untouched outside their
    // range, the two-dimensional spline sums build on it, and derivatives of vector() set only one
    // component.
    out << (tr.isVector ? "make_"+T+"(0)" : string("0")) << ";\n";
    // Recorded before the related calls are named, since their numbers come from the length of
    // this list.
    tr.temps.push_back(make_pair(node, name));
    RelatedCalls calls;
    calls.nodes.push_back(&node);
    for (const ParsedExpression& expression : tr.allExpressions)
        findRelatedCustomFunctions(node, expression.getRootNode(), calls.nodes);
    calls.names.push_back(name);
    // Index 0 is the node itself, whose declaration is already written, so only the others are
    // declared here. Once they are in the list, processExpression will not translate them again.
    for (size_t i = 1; i < calls.nodes.size(); i++) {
        string relatedName = tr.prefix+context.intToString((int) tr.temps.size());
        out << T << " " << relatedName << " = 0.0f;\n";
        calls.names.push_back(relatedName);
        tr.temps.push_back(make_pair(*calls.nodes[i], relatedName));
    }
    // nodes, names and orders now run in parallel. Each entry of orders holds one derivative order
    // per argument, with all zeros meaning the function's value.
    for (const ExpressionTreeNode* call : calls.nodes)
        calls.orders.push_back(static_cast<const Operation::Custom&>(call->getOperation()).getDerivOrder());
    // The braces keep helper names such as x, index and distance_delta local, so that the next
    // function block can declare them again.
    out << "{\n";
    const string& functionName = node.getOperation().getName();
    // Built-in names are tried before the tables, so a tabulated function with one of these names,
    // or one of the vector function names, would not be reached.
    if (functionName == "pointdistance" || functionName == "periodicdistance" || functionName == "pointangle" ||
            functionName == "pointdihedral")
        processPointFunction(tr, node, calls);
    else if (!processVectorFunction(tr, node, calls)) {
        int function = -1;
        // Only names that have a function beside them can match.
        size_t numFunctions = std::min(tr.functionNames->size(), tr.functions->size());
        // The first entry with the name wins if the list holds duplicates.
        for (size_t i = 0; i < numFunctions; i++)
            if ((*tr.functionNames)[i].first == functionName) {
                function = (int) i;
                break;
            }
        if (function == -1)
            throw RaduVOException("Unknown function in expression: "+functionName);
        processTabulatedFunction(tr, node, calls, function);
    }
    out << "}";
}

namespace {

/**
 * What a point-function call asks for: -1 the value (every order 0), i the
 * first derivative by argument i (order 1 there, 0 elsewhere), -2 anything else.
 */
int pointSelector(const vector<int>& orders) {
    // With six arguments, orders 0,0,0,0,1,0 give 4. A second order, or first orders in two places
    // as in a mixed derivative, gives -2, which the callers turn into an exception.
    int selected = -1;
    for (size_t i = 0; i < orders.size(); i++)
        if (orders[i] >= 1) {
            if (orders[i] != 1 || selected != -1)
                return -2;
            selected = (int) i;
        }
    return selected;
}

const char* const components[] = {"x", "y", "z"};

} // namespace

// Writes a four-component vector from the second point to the first, with its squared length in w.
// atom1 and atom2 are argument indexes of the points' first coordinates: 0 and 3 subtract
// arguments 3, 4, 5 from 0, 1, 2.
void ExpressionUtilities::computeDelta(stringstream& out, const string& delta, const ExpressionTreeNode& node, int atom1,
                                       int atom2, const string& tempType, bool periodic, const VariableList& temps) {
    const vector<ExpressionTreeNode>& children = node.getChildren();
    out << tempType << "4 " << delta << " = make_" << tempType << "4(";
    for (int c = 0; c < 3; c++)
        out << getTempName(children[atom1+c], temps) << "-" << getTempName(children[atom2+c], temps) << ", ";
    out << "0);\n";
    // The periodic shift changes x, y and z, so it must come before the squared length is formed.
    if (periodic)
        out << "APPLY_PERIODIC_TO_DELTA(" << delta << ")\n";
    out << delta << ".w = " << delta << ".x*" << delta << ".x + " << delta << ".y*" << delta << ".y + " << delta << ".z*"
        << delta << ".z;\n";
}

/**
 * Distances, angles and dihedrals between points given by their coordinates
 * (three arguments per point): the shared geometry once, then the value and
 * each requested first derivative.
 */
void ExpressionUtilities::processPointFunction(Translation& tr, const ExpressionTreeNode& node, const RelatedCalls& calls) {
    stringstream& out = tr.out;
    const string& T = tr.tempType;
    const string& functionName = node.getOperation().getName();
    // Sorts each call into value, first derivative or unsupported. A selector i of 0 or more
    // belongs to point i/3 and component i%3, which the branches below use to pick their text.
    vector<int> selectors;
    for (const vector<int>& orders : calls.orders)
        selectors.push_back(pointSelector(orders));
    auto unsupported = [&]() {
        throw RaduVOException("Unsupported derivative of "+functionName);
    };
    if (functionName == "pointdistance" || functionName == "periodicdistance") {
        // "periodicdistance" applies the periodic shift even when the translation as a whole is
        // not periodic.
        computeDelta(out, "distance_delta", node, 0, 3, T, tr.periodic || functionName == "periodicdistance", tr.temps);
        out << T << " distance_rinv = RSQRT(distance_delta.w);\n";
        for (size_t j = 0; j < calls.names.size(); j++) {
            int selector = selectors[j];
            if (selector == -2)
                unsupported();
            // The derivative of the distance is the difference divided by the length, positive for
            // the first point and negative for the second: selector 4 gives
            // -distance_delta.y*distance_rinv. The test on w makes the derivative 0 when the
            // points coincide, where the inverse length is not finite.
            out << calls.names[j];
            if (selector == -1)
                out << " = RECIP(distance_rinv);\n";
            else
                out << " = (distance_delta.w > 0 ? " << (selector < 3 ? "" : "-") << "distance_delta."
                    << components[selector%3] << "*distance_rinv : 0);\n";
        }
    }
    else if (functionName == "pointangle") {
        // Both vectors start from the middle point's coordinates, arguments 3 to 5, because the
        // angle is measured there.
        computeDelta(out, "angle_delta21", node, 3, 0, T, tr.periodic, tr.temps);
        computeDelta(out, "angle_delta23", node, 3, 6, T, tr.periodic, tr.temps);
        out << T << " angle_theta = computeAngle(angle_delta21, angle_delta23);\n";
        out << T << "3 angle_crossProd = trimTo3(cross(angle_delta23, angle_delta21));\n";
        // For points on a line the cross product vanishes; the lower limit keeps the divisions by
        // its length below from dividing by zero on that account.
        out << "real angle_lengthCross = max(SQRT(dot(angle_crossProd, angle_crossProd)), (real) 1e-6f);\n";
        out << "real3 angle_deltaCross0 = cross(trimTo3(angle_delta21), angle_crossProd)/(angle_delta21.w*angle_lengthCross);\n";
        out << "real3 angle_deltaCross2 = -cross(trimTo3(angle_delta23), angle_crossProd)/(angle_delta23.w*angle_lengthCross);\n";
        // Moving all three points together does not change the angle, so the three derivatives add
        // up to zero and the middle one follows from the outer two.
        out << "real3 angle_deltaCross1 = -(angle_deltaCross0+angle_deltaCross2);\n";
        for (size_t j = 0; j < calls.names.size(); j++) {
            int selector = selectors[j];
            if (selector == -2)
                unsupported();
            // For a derivative the selector picks the point and the component: 7 gives
            // angle_deltaCross2.y, the second coordinate of the third point.
            if (selector == -1)
                out << calls.names[j] << " = angle_theta;\n";
            else
                out << calls.names[j] << " = angle_deltaCross" << selector/3 << "." << components[selector%3] << ";\n";
        }
    }
    else {
        // The three bond vectors are first minus second, third minus second and third minus
        // fourth. The middle bond is shared by both cross products, which are the normals of the
        // two planes.
        computeDelta(out, "dihedral_delta12", node, 0, 3, T, tr.periodic, tr.temps);
        computeDelta(out, "dihedral_delta32", node, 6, 3, T, tr.periodic, tr.temps);
        computeDelta(out, "dihedral_delta34", node, 6, 9, T, tr.periodic, tr.temps);
        out << T << "4 dihedral_cross1 = computeCross(dihedral_delta12, dihedral_delta32);\n";
        out << T << "4 dihedral_cross2 = computeCross(dihedral_delta32, dihedral_delta34);\n";
        out << T << " dihedral_theta = computeAngle(dihedral_cross1, dihedral_cross2);\n";
        // The angle between the normals does not tell the direction of the twist, so the sign is
        // taken from the first bond vector's product with the second normal.
        out << "dihedral_theta *= (dihedral_delta12.x*dihedral_cross2.x + dihedral_delta12.y*dihedral_cross2.y + dihedral_delta12.z*dihedral_cross2.z < 0 ? -1 : 1);\n";
        out << T << " dihedral_r = SQRT(dihedral_delta32.w);\n";
        out << T << "4 dihedral_ff;\n";
        out << "dihedral_ff.x = -dihedral_r/dihedral_cross1.w;\n";
        out << "dihedral_ff.y = (dihedral_delta12.x*dihedral_delta32.x + dihedral_delta12.y*dihedral_delta32.y + dihedral_delta12.z*dihedral_delta32.z)/dihedral_delta32.w;\n";
        out << "dihedral_ff.z = (dihedral_delta34.x*dihedral_delta32.x + dihedral_delta34.y*dihedral_delta32.y + dihedral_delta34.z*dihedral_delta32.z)/dihedral_delta32.w;\n";
        out << "dihedral_ff.w = dihedral_r/dihedral_cross2.w;\n";
        // The outer points' derivatives lie along the plane normals, and dihedral_s spreads their
        // effect over the two inner points. The four results below, -F0, -s+F0, s+F3 and -F3,
        // cancel in the sum, as they must for an angle that a common shift leaves unchanged.
        out << T << "3 dihedral_internalF0 = dihedral_ff.x*trimTo3(dihedral_cross1);\n";
        out << T << "3 dihedral_internalF3 = dihedral_ff.w*trimTo3(dihedral_cross2);\n";
        out << T << "3 dihedral_s = dihedral_ff.y*dihedral_internalF0 - dihedral_ff.z*dihedral_internalF3;\n";
        for (size_t j = 0; j < calls.names.size(); j++) {
            int selector = selectors[j];
            if (selector == -2)
                unsupported();
            out << calls.names[j];
            if (selector == -1) {
                out << " = dihedral_theta;\n";
                continue;
            }
            const char* c = components[selector%3];
            // Selector 7 means the third point and component y, which gives
            // dihedral_s.y+dihedral_internalF3.y.
            switch (selector/3) {
            case 0:
                out << " = -dihedral_internalF0." << c << ";\n";
                break;
            case 1:
                out << " = -dihedral_s." << c << "+dihedral_internalF0." << c << ";\n";
                break;
            case 2:
                out << " = dihedral_s." << c << "+dihedral_internalF3." << c << ";\n";
                break;
            default:
                out << " = -dihedral_internalF3." << c << ";\n";
            }
        }
    }
}

/**
 * The functions of three-component expressions: dot, cross, vector, _x, _y,
 * _z. Returns false when the call is none of them.
 */
bool ExpressionUtilities::processVectorFunction(Translation& tr, const ExpressionTreeNode& node, const RelatedCalls& calls) {
    stringstream& out = tr.out;
    const string& T = tr.tempType;
    const string& functionName = node.getOperation().getName();
    const vector<ExpressionTreeNode>& children = node.getChildren();
    auto arg = [&](int i) {
        return getTempName(children[i], tr.temps);
    };
    // A dot product is a single number, but the temporary has the translation's vector type, so
    // the number is repeated in every component. Only values are supported here; a derivative
    // throws.
    if (functionName == "dot" || functionName == "cross") {
        for (size_t j = 0; j < calls.names.size(); j++) {
            if (calls.orders[j][0] != 0 || calls.orders[j][1] != 0)
                throw RaduVOException("Unsupported derivative order for "+functionName+"()");
            if (functionName == "dot")
                out << calls.names[j] << " = make_" << T << "(dot(" << arg(0) << ", " << arg(1) << "));\n";
            else
                out << calls.names[j] << " = cross(" << arg(0) << ", " << arg(1) << ");\n";
        }
        // True tells processCustomFunction that the assignments are written and no table has to be
        // looked up.
        return true;
    }
    if (functionName == "vector") {
        for (size_t j = 0; j < calls.names.size(); j++) {
            const vector<int>& orders = calls.orders[j];
            const string& M = calls.names[j];
            // Scalars are carried as vectors with equal components, so x is read from the first
            // argument, y from the second and z from the third.
            if (orders[0] == 0 && orders[1] == 0 && orders[2] == 0) {
                out << M << ".x = " << arg(0) << ".x;\n";
                out << M << ".y = " << arg(1) << ".y;\n";
                out << M << ".z = " << arg(2) << ".z;\n";
            }
            else if (orders[0] == 1 && orders[1] == 0 && orders[2] == 0)
                out << M << ".x = 1;\n";
            else if (orders[0] == 0 && orders[1] == 1 && orders[2] == 0)
                out << M << ".y = 1;\n";
            else if (orders[0] == 0 && orders[1] == 0 && orders[2] == 1)
                out << M << ".z = 1;\n";
        }
        return true;
    }
    if (functionName == "_x" || functionName == "_y" || functionName == "_z") {
        for (size_t j = 0; j < calls.names.size(); j++) {
            if (calls.orders[j][0] != 0)
                throw RaduVOException("Unsupported derivative order for "+functionName+"()");
            // The component's letter is the function name without its underscore, and the value is
            // repeated over the vector so that it can be used as a scalar.
            out << calls.names[j] << " = make_" << T << "(" << arg(0) << "." << functionName.substr(1) << ");\n";
        }
        return true;
    }
    return false;
}

/**
 * Evaluation of a tabulated function from its device table, once per
 * component in vector mode. The value and every first derivative requested
 * come from the same loads.
 */
void ExpressionUtilities::processTabulatedFunction(Translation& tr, const ExpressionTreeNode& node, const RelatedCalls& calls,
                                                   int function) {
    stringstream& out = tr.out;
    const TabulatedFunction* fn = (*tr.functions)[function];
    const vector<double>& params = tr.functionParams[function];
    vector<string> P, I;
    for (double param : params) {
        P.push_back(context.doubleToString(param));
        I.push_back(context.intToString((int) param));
    }
    const string& A = (*tr.functionNames)[function].second;
    const vector<ExpressionTreeNode>& children = node.getChildren();
    vector<string> args;
    for (const ExpressionTreeNode& child : children)
        args.push_back(getTempName(child, tr.temps));
    // In scalar mode the single empty suffix makes the loop run once with plain names.
    vector<string> suffixes;
    if (tr.isVector)
        suffixes = {".x", ".y", ".z"};
    else
        suffixes = {""};
    // Each component gets its own braces because the lookup declares x, index and the coefficients
    // anew.
    for (const string& s : suffixes) {
        out << "{\n";
        if (dynamic_cast<const Continuous1DFunction*>(fn) != nullptr) {
            // The row is min, max, intervals per unit, last interval index, periodic flag, one
            // over the period, and the interval count.
            bool periodic = (I[4] != "0");
            out << "real x = " << args[0] << s << ";\n";
            if (periodic) {
                // The argument becomes a fraction of the period and then a position in intervals.
                // With 5 points on 0 to 2, an argument of 2.6 gives 1.3, the fraction 0.3 and the
                // position 1.2, so interval 1 at offset 0.2.
                out << "x = (x - " << P[0] << ")*" << P[5] << ";\n";
                out << "x = (x - floor(x))*" << P[6] << ";\n";
                out << "int index = (int) (floor(x));\n";
                // The wrapped coordinate can round to exactly n-1: stay in the last interval.
                out << "index = min(index, (int) " << I[3] << ");\n";
            }
            else {
                // Outside the range nothing is assigned, so the value and its derivative keep the
                // 0 of their declarations.
                out << "if (x >= " << P[0] << " && x <= " << P[1] << ") {\n";
                out << "x = (x - " << P[0] << ")*" << P[2] << ";\n";
                out << "int index = (int) (floor(x));\n";
                // At the upper end the position is n-1, one past the last interval. With 5 points
                // on 0 to 2, x = 2 gives 4; the limit makes the index 3 and the offset b = 1,
                // which returns the last point's value.
                out << "index = min(index, (int) " << I[3] << ");\n";
            }
            out << "float4 coeff = " << A << "[index];\n";
            out << "real b = x-index;\n";
            out << "real a = 1.0f-b;\n";
            for (size_t j = 0; j < calls.names.size(); j++) {
                int order = calls.orders[j][0];
                // Cubic spline from both end values (coeff.x, coeff.y) and both second derivatives
                // already divided by 6 (coeff.z, coeff.w). The cubic terms need the squared
                // interval width, which is 1/P[2] squared, hence the division.
                if (order == 0)
                    out << calls.names[j] << s << " = a*coeff.x+b*coeff.y+((a*a*a-a)*coeff.z+(b*b*b-b)*coeff.w)/(" << P[2]
                        << "*" << P[2] << ");\n";
                else if (order == 1)
                    out << calls.names[j] << s << " = (coeff.y-coeff.x)*" << P[2]
                        << "+((1.0f-3.0f*a*a)*coeff.z+(3.0f*b*b-1.0f)*coeff.w)/" << P[2] << ";\n";
                else
                    throw RaduVOException("Unsupported derivative order for Continuous1DFunction");
            }
            if (!periodic)
                out << "}\n";
        }
        else if (dynamic_cast<const Continuous2DFunction*>(fn) != nullptr) {
            // Entries 0 and 1 are the cell counts, 2 to 5 the bounds, 6 and 7 the cells per unit,
            // 8 the periodic flag, 9 and 10 one over each period.
            bool periodic = (I[8] != "0");
            out << "real x = " << args[0] << s << ";\n";
            out << "real y = " << args[1] << s << ";\n";
            if (periodic) {
                out << "x = (x - " << P[2] << ")*" << P[9] << ";\n";
                out << "y = (y - " << P[4] << ")*" << P[10] << ";\n";
                out << "x = (x - floor(x))*" << P[0] << ";\n";
                out << "y = (y - floor(y))*" << P[1] << ";\n";
                // A wrapped coordinate can round to exactly size-1: stay in the last cell.
                out << "int s = min((int) floor(x), " << I[0] << "-1);\n";
                out << "int t = min((int) floor(y), " << I[1] << "-1);\n";
            }
            else {
                out << "if (x >= " << P[2] << " && x <= " << P[3] << " && y >= " << P[4] << " && y <= " << P[5] << ") {\n";
                out << "x = (x - " << P[2] << ")*" << P[6] << ";\n";
                out << "y = (y - " << P[4] << ")*" << P[7] << ";\n";
                // A point on the upper edge belongs to the last cell. With 3 cells, position 3
                // gives s = 2 and the offset da = 1.
                out << "int s = min((int) floor(x), " << I[0] << "-1);\n";
                out << "int t = min((int) floor(y), " << I[1] << "-1);\n";
            }
            // Each cell takes four float4 entries, and cells run along x first. With 3 cells in x,
            // cell s = 2, t = 1 starts at 4*(2+3*1) = 20.
            out << "int coeffIndex = 4*(s+" << I[0] << "*t);\n";
            out << "float4 c[4];\n";
            for (int k = 0; k < 4; k++)
                out << "c[" << k << "] = " << A << "[coeffIndex+" << k << "];\n";
            out << "real da = x-s;\n";
            out << "real db = y-t;\n";
            for (size_t j = 0; j < calls.names.size(); j++) {
                const string M = calls.names[j]+s;
                const vector<int>& orders = calls.orders[j];
                // c[i] holds the factors of da to the power i, with its x, y, z, w for db to the
                // powers 0 to 3. The sum runs from the highest power of da down and builds on the
                // zero the temporary was declared with.
                if (orders[0] == 0 && orders[1] == 0) {
                    for (int i = 3; i >= 0; i--)
                        out << M << " = da*" << M << " + ((c[" << i << "].w*db + c[" << i << "].z)*db + c[" << i << "].y)*db + c["
                            << i << "].x;\n";
                }
                else if (orders[0] == 0 && orders[1] == 1) {
                    for (int i = 3; i >= 0; i--)
                        out << M << " = da*" << M << " + (3.0f*c[" << i << "].w*db + 2.0f*c[" << i << "].z)*db + c[" << i << "].y;\n";
                    out << M << " *= " << P[7] << ";\n";
                }
                else if (orders[0] == 1 && orders[1] == 0) {
                    for (const char* q : {"w", "z", "y", "x"})
                        out << M << " = db*" << M << " + (3.0f*c[3]." << q << "*da + 2.0f*c[2]." << q << ")*da + c[1]." << q << ";\n";
                    out << M << " *= " << P[6] << ";\n";
                }
                else
                    throw RaduVOException("Unsupported derivative order for Continuous2DFunction");
            }
            if (!periodic)
                out << "}\n";
        }
        else if (dynamic_cast<const Continuous3DFunction*>(fn) != nullptr) {
            // Entries 0 to 2 are the cell counts, 3 to 8 the bounds, 9 to 11 the cells per unit,
            // 12 the periodic flag and 13 to 15 one over each period.
            bool periodic = (I[12] != "0");
            out << "real x = " << args[0] << s << ";\n";
            out << "real y = " << args[1] << s << ";\n";
            out << "real z = " << args[2] << s << ";\n";
            if (periodic) {
                out << "x = (x - " << P[3] << ")*" << P[13] << ";\n";
                out << "y = (y - " << P[5] << ")*" << P[14] << ";\n";
                out << "z = (z - " << P[7] << ")*" << P[15] << ";\n";
                out << "x = (x - floor(x))*" << P[0] << ";\n";
                out << "y = (y - floor(y))*" << P[1] << ";\n";
                out << "z = (z - floor(z))*" << P[2] << ";\n";
                // A wrapped coordinate can round to exactly size-1: stay in the last cell.
                out << "int s = min((int) floor(x), " << I[0] << "-1);\n";
                out << "int t = min((int) floor(y), " << I[1] << "-1);\n";
                out << "int u = min((int) floor(z), " << I[2] << "-1);\n";
            }
            else {
                out << "if (x >= " << P[3] << " && x <= " << P[4] << " && y >= " << P[5] << " && y <= " << P[6] << " && z >= "
                    << P[7] << " && z <= " << P[8] << ") {\n";
                out << "x = (x - " << P[3] << ")*" << P[9] << ";\n";
                out << "y = (y - " << P[5] << ")*" << P[10] << ";\n";
                out << "z = (z - " << P[7] << ")*" << P[11] << ";\n";
                out << "int s = min((int) floor(x), " << I[0] << "-1);\n";
                out << "int t = min((int) floor(y), " << I[1] << "-1);\n";
                out << "int u = min((int) floor(z), " << I[2] << "-1);\n";
            }
            // Sixteen float4 entries per cell, with x running fastest, then y, then z. With 2
            // cells in x and 3 in y, cell (1, 2, 1) starts at 16*(1+2*(2+3*1)) = 176.
            out << "int coeffIndex = 16*(s+" << I[0] << "*(t+" << I[1] << "*u));\n";
            out << "float4 c[16];\n";
            for (int k = 0; k < 16; k++)
                out << "c[" << k << "] = " << A << "[coeffIndex+" << k << "];\n";
            out << "real da = x-s;\n";
            out << "real db = y-t;\n";
            out << "real dc = z-u;\n";
            for (size_t j = 0; j < calls.names.size(); j++) {
                const string M = calls.names[j]+s;
                const vector<int>& o = calls.orders[j];
                if (o[0] == 1 && o[1] == 0 && o[2] == 0) {
                    out << "real derivx[4] = {0, 0, 0, 0};\n";
                    for (int n = 3; n >= 0; n--)
                        for (int i = 0; i < 4; i++) {
                            // Within a cell, i is the power of dc, n the power of db and the
                            // component the power of da. Taking n from 3 down gathers the powers
                            // of db into four numbers, one per power of dc.
                            int k = n+4*i;
                            out << "derivx[" << i << "] = db*derivx[" << i << "] + (3*c[" << k << "].w*da + 2*c[" << k << "].z)*da + c["
                                << k << "].y;\n";
                        }
                    out << M << " = derivx[0] + dc*(derivx[1] + dc*(derivx[2] + dc*derivx[3]));\n";
                    out << M << " *= " << P[9] << ";\n";
                }
                else if (o[0] == 0 && o[1] == 1 && o[2] == 0) {
                    out << "real derivy[4] = {0, 0, 0, 0};\n";
                    // The components now run over falling powers of da, while entries 4*i+1 to
                    // 4*i+3 supply the differentiated powers of db.
                    for (const char* q : {"w", "z", "y", "x"})
                        for (int i = 0; i < 4; i++)
                            out << "derivy[" << i << "] = da*derivy[" << i << "] + (3*c[" << 4*i+3 << "]." << q << "*db + 2*c["
                                << 4*i+2 << "]." << q << ")*db + c[" << 4*i+1 << "]." << q << ";\n";
                    out << M << " = derivy[0] + dc*(derivy[1] + dc*(derivy[2] + dc*derivy[3]));\n";
                    out << M << " *= " << P[10] << ";\n";
                }
                else if (o[0] == 0 && o[1] == 0 && o[2] == 1) {
                    out << "real derivz[4] = {0, 0, 0, 0};\n";
                    for (int n = 3; n >= 0; n--)
                        for (int i = 0; i < 4; i++) {
                            int k = n+4*i;
                            out << "derivz[" << i << "] = db*derivz[" << i << "] + ((c[" << k << "].w*da + c[" << k << "].z)*da + c["
                                << k << "].y)*da + c[" << k << "].x;\n";
                        }
                    // The four numbers are the same as for the value; only the outer polynomial is
                    // differentiated, so the constant term drops out and the others get the
                    // factors 1, 2 and 3.
                    out << M << " = derivz[1] + dc*(2*derivz[2] + dc*3*derivz[3]);\n";
                    out << M << " *= " << P[11] << ";\n";
                }
                else if (o[0] == 0 && o[1] == 0 && o[2] == 0) {
                    out << "real value[4] = {0, 0, 0, 0};\n";
                    for (int n = 3; n >= 0; n--)
                        for (int i = 0; i < 4; i++) {
                            int k = n+4*i;
                            out << "value[" << i << "] = db*value[" << i << "] + ((c[" << k << "].w*da + c[" << k << "].z)*da + c["
                                << k << "].y)*da + c[" << k << "].x;\n";
                        }
                    out << M << " = value[0] + dc*(value[1] + dc*(value[2] + dc*value[3]));\n";
                }
                else
                    throw RaduVOException("Unsupported derivative order for Continuous3DFunction");
            }
            if (!periodic)
                out << "}\n";
        }
        else if (dynamic_cast<const Discrete1DFunction*>(fn) != nullptr) {
            for (size_t j = 0; j < calls.names.size(); j++) {
                // Discrete tables have no slope to offer, so a derivative is not refused but left
                // at its declared 0.
                if (calls.orders[j][0] != 0)
                    continue;
                out << "real x = " << args[0] << s << ";\n";
                out << "if (x >= 0 && x < " << I[0] << ") {\n";
                // Rounds to the nearest entry: in a table of 4, the argument 2.4 reads entry 2 and
                // 2.5 reads entry 3.
                out << "int index = (int) floor(x+0.5f);\n";
                // Arguments from n-0.5 up to n round to n, one past the table.
                out << "if (index < " << I[0] << ")\n";
                out << calls.names[j] << s << " = " << A << "[index];\n";
                out << "}\n";
            }
        }
        else if (dynamic_cast<const Discrete2DFunction*>(fn) != nullptr) {
            for (size_t j = 0; j < calls.names.size(); j++) {
                if (calls.orders[j][0] != 0 || calls.orders[j][1] != 0)
                    continue;
                out << "int x = (int) floor(" << args[0] << s << "+0.5f);\n";
                out << "int y = (int) floor(" << args[1] << s << "+0.5f);\n";
                out << "int xsize = (int) " << I[0] << ";\n";
                out << "int ysize = (int) " << I[1] << ";\n";
                // Entries run along x first: with xsize 3, the point x = 2, y = 1 is entry 5.
                out << "int index = x+y*xsize;\n";
                out << "if (index >= 0 && index < xsize*ysize)\n";
                out << calls.names[j] << s << " = " << A << "[index];\n";
            }
        }
        else {
            // Discrete 3-D: computeFunctionParameters has refused every other kind.
            for (size_t j = 0; j < calls.names.size(); j++) {
                if (calls.orders[j][0] != 0 || calls.orders[j][1] != 0 || calls.orders[j][2] != 0)
                    continue;
                out << "int x = (int) floor(" << args[0] << s << "+0.5f);\n";
                out << "int y = (int) floor(" << args[1] << s << "+0.5f);\n";
                out << "int z = (int) floor(" << args[2] << s << "+0.5f);\n";
                out << "int xsize = (int) " << I[0] << ";\n";
                out << "int ysize = (int) " << I[1] << ";\n";
                out << "int zsize = (int) " << I[2] << ";\n";
                // The same order with z slowest: for sizes 3 and 2 in x and y, the point (1, 1, 1)
                // is entry 1+(1+1*2)*3 = 10.
                out << "int index = x+(y+z*ysize)*xsize;\n";
                out << "if (index >= 0 && index < xsize*ysize*zsize)\n";
                out << calls.names[j] << s << " = " << A << "[index];\n";
            }
        }
        out << "}\n";
    }
}

// Picks the placeholder by the number of table dimensions. The pointer is to a member shared by
// all functions with that many arguments, so it must not be deleted or used after this object is
// gone.
CustomFunction* ExpressionUtilities::getFunctionPlaceholder(const TabulatedFunction& function) {
    if (dynamic_cast<const Continuous1DFunction*>(&function) != nullptr || dynamic_cast<const Discrete1DFunction*>(&function) != nullptr)
        return &placeholder1;
    if (dynamic_cast<const Continuous2DFunction*>(&function) != nullptr || dynamic_cast<const Discrete2DFunction*>(&function) != nullptr)
        return &placeholder2;
    if (dynamic_cast<const Continuous3DFunction*>(&function) != nullptr || dynamic_cast<const Discrete3DFunction*>(&function) != nullptr)
        return &placeholder3;
    throw RaduVOException("getFunctionPlaceholder: Unknown function type");
}

namespace {

/** Grid points lo + i*(hi-lo)/(size-1), i = 0 ... size-1, in double. */
vector<double> gridPoints(int size, double lo, double hi) {
    vector<double> x(size);
    // Five points from 0 to 2 give 0, 0.5, 1, 1.5 and 2. The divisor is size-1, so an axis needs
    // at least two points.
    for (int i = 0; i < size; i++)
        x[i] = lo+i*(hi-lo)/(size-1);
    return x;
}

/** The cells' spline coefficients concatenated, as floats. */
vector<float> flattenCells(const vector<vector<double>>& cells) {
    // Cell order and the order within a cell are kept as they are, because the generated code
    // computes its table indexes from them.
    vector<float> f;
    for (const vector<double>& cell : cells)
        for (double v : cell)
            f.push_back((float) v);
    return f;
}

} // namespace

// Builds the array that goes with the table lookup in processTabulatedFunction. width is an
// output: 4 when the generated code reads the table as float4 entries, 1 when it reads single
// values.
vector<float> ExpressionUtilities::computeFunctionCoefficients(const TabulatedFunction& function, int& width) {
    if (auto* fn = dynamic_cast<const Continuous1DFunction*>(&function)) {
        vector<double> values, derivs;
        double min, max;
        fn->getFunctionParameters(values, min, max);
        int n = (int) values.size();
        SplineFitter::createSpline(gridPoints(n, min, max), values, function.getPeriodic(), derivs);
        // One group of four per interval, not per point: 5 points give 4 groups, 16 floats. Both
        // end values are stored in each group so that a lookup needs a single load.
        vector<float> f(4*(n-1), 0.0f);
        for (int i = 0; i < n-1; i++) {
            f[4*i] = (float) values[i];
            f[4*i+1] = (float) values[i+1];
            // The spline formula uses the second derivatives divided by 6; dividing here, still in
            // double, saves it in every evaluation.
            f[4*i+2] = (float) (derivs[i]/6.0);
            f[4*i+3] = (float) (derivs[i+1]/6.0);
        }
        width = 4;
        return f;
    }
    if (auto* fn = dynamic_cast<const Continuous2DFunction*>(&function)) {
        int xsize, ysize;
        vector<double> values;
        double xmin, xmax, ymin, ymax;
        fn->getFunctionParameters(xsize, ysize, values, xmin, xmax, ymin, ymax);
        vector<vector<double>> c;
        SplineFitter::create2DSpline(gridPoints(xsize, xmin, xmax), gridPoints(ysize, ymin, ymax), values, function.getPeriodic(), c);
        width = 4;
        return flattenCells(c);
    }
    if (auto* fn = dynamic_cast<const Continuous3DFunction*>(&function)) {
        int xsize, ysize, zsize;
        vector<double> values;
        double xmin, xmax, ymin, ymax, zmin, zmax;
        fn->getFunctionParameters(xsize, ysize, zsize, values, xmin, xmax, ymin, ymax, zmin, zmax);
        vector<vector<double>> c;
        SplineFitter::create3DSpline(gridPoints(xsize, xmin, xmax), gridPoints(ysize, ymin, ymax), gridPoints(zsize, zmin, zmax),
                                     values, function.getPeriodic(), c);
        width = 4;
        return flattenCells(c);
    }
    // Discrete tables are passed on unchanged apart from the narrowing to float, with their sizes
    // left to computeFunctionParameters.
    vector<double> values;
    if (auto* fn = dynamic_cast<const Discrete1DFunction*>(&function))
        fn->getFunctionParameters(values);
    else if (auto* fn = dynamic_cast<const Discrete2DFunction*>(&function)) {
        int xsize, ysize;
        fn->getFunctionParameters(xsize, ysize, values);
    }
    else if (auto* fn = dynamic_cast<const Discrete3DFunction*>(&function)) {
        int xsize, ysize, zsize;
        fn->getFunctionParameters(xsize, ysize, zsize, values);
    }
    else
        throw RaduVOException("computeFunctionCoefficients: Unknown function type");
    width = 1;
    return vector<float>(values.begin(), values.end());
}

// Returns one row per function, in the same order, so that a row can be found by the function's
// index. The rows differ in length and meaning by kind. A null entry fails every cast and ends in
// the exception.
vector<vector<double>> ExpressionUtilities::computeFunctionParameters(const vector<const TabulatedFunction*>& functions) {
    vector<vector<double>> params;
    for (const TabulatedFunction* function : functions) {
        vector<double> row;
        double periodic = (function != nullptr && function->getPeriodic() ? 1.0 : 0.0);
        if (auto* fn = dynamic_cast<const Continuous1DFunction*>(function)) {
            vector<double> values;
            double min, max;
            fn->getFunctionParameters(values, min, max);
            double n = (double) values.size();
            // Five points on 0 to 2 give 0, 2, 2, 3, the flag, 0.5 and 4. The derived numbers are
            // worked out here in double and written into the code as constants.
            row = {min, max, (n-1)/(max-min), n-2, periodic, 1.0/(max-min), n-1};
        }
        else if (auto* fn = dynamic_cast<const Continuous2DFunction*>(function)) {
            int xsize, ysize;
            vector<double> values;
            double xmin, xmax, ymin, ymax;
            fn->getFunctionParameters(xsize, ysize, values, xmin, xmax, ymin, ymax);
            // Sizes are stored as cell counts, one less than the points, which is what the
            // generated limits and strides need. The flag sits between the scales and the inverse
            // periods, so adding an entry would shift the positions read in
            // processTabulatedFunction.
            row = {xsize-1.0, ysize-1.0, xmin, xmax, ymin, ymax, (xsize-1)/(xmax-xmin), (ysize-1)/(ymax-ymin), periodic,
                   1.0/(xmax-xmin), 1.0/(ymax-ymin)};
        }
        else if (auto* fn = dynamic_cast<const Continuous3DFunction*>(function)) {
            int xsize, ysize, zsize;
            vector<double> values;
            double xmin, xmax, ymin, ymax, zmin, zmax;
            fn->getFunctionParameters(xsize, ysize, zsize, values, xmin, xmax, ymin, ymax, zmin, zmax);
            row = {xsize-1.0, ysize-1.0, zsize-1.0, xmin, xmax, ymin, ymax, zmin, zmax, (xsize-1)/(xmax-xmin),
                   (ysize-1)/(ymax-ymin), (zsize-1)/(zmax-zmin), periodic, 1.0/(xmax-xmin), 1.0/(ymax-ymin), 1.0/(zmax-zmin)};
        }
        else if (auto* fn = dynamic_cast<const Discrete1DFunction*>(function)) {
            vector<double> values;
            fn->getFunctionParameters(values);
            // Discrete rows hold the full number of entries, not one less, because lookups compare
            // the index with the size itself.
            row = {(double) values.size()};
        }
        else if (auto* fn = dynamic_cast<const Discrete2DFunction*>(function)) {
            int xsize, ysize;
            vector<double> values;
            fn->getFunctionParameters(xsize, ysize, values);
            row = {(double) xsize, (double) ysize};
        }
        else if (auto* fn = dynamic_cast<const Discrete3DFunction*>(function)) {
            int xsize, ysize, zsize;
            vector<double> values;
            fn->getFunctionParameters(xsize, ysize, zsize, values);
            row = {(double) xsize, (double) ysize, (double) zsize};
        }
        else
            throw RaduVOException("computeFunctionParameters: Unknown function type");
        params.push_back(row);
    }
    return params;
}

} // namespace RaduVO
