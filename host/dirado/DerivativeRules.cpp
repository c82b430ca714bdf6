// The derivative rule of every operation. With a' = da/dv:
//   a±b: a'±b'            a*b: a'*b + a*b'        a/b: (a'*b - a*b')/b^2 (a'/b when b' = 0)
//   a^b: b*a^(b-1)*a' + a^b*log(a)*b'             -a: -a'      sqrt: a'/(2*sqrt(a))
//   exp: exp(a)*a'        log: a'/a               sin: cos(a)*a'          cos: -sin(a)*a'
//   sec: sec(a)*tan(a)*a' csc: -csc(a)*cot(a)*a'  tan: sec(a)^2*a'        cot: -csc(a)^2*a'
//   asin: a'/sqrt(1-a^2)  acos: -a'/sqrt(1-a^2)   atan: a'/(1+a^2)
//   atan2(y,x): (x*y' - y*x')/(x^2+y^2)           sinh: cosh(a)*a'  cosh: sinh(a)*a'
//   tanh: (1-tanh(a)^2)*a'                        erf, erfc: ±(2/sqrt(pi))*exp(-a^2)*a'
//   step, delta, floor, ceil: 0                   square: 2*a*a'  cube: 3*a^2*a'  recip: -a'/a^2
//   c+a: a'   c*a: c*a'   a^c: c*a^(c-1)*a'       abs: (2*step(a)-1)*a'
//   min(a,b): select(step(a-b), b', a')           max(a,b): select(step(a-b), a', b')
//   select(c,a,b): select(c, a', b')              f(x1..xn): sum_i f_(d i)(x1..xn)*xi'
// Terms whose child derivative is the constant 0 are left out; when all are,
// the result is Constant(0).

#include "ExpressionHelpers.h"
#include "dirado/Exception.h"
#include <cmath>

namespace Dirado {
namespace Internal {

namespace {

using Node = ExpressionTreeNode;

// A zero derivative is either Constant(0) or, inside the library's own
// recursion, an empty node (which saves allocating a constant that is
// dropped at once). Rules use a zero derivative only through orZero().
bool isZero(const Node& node) {
    return node.isEmpty() || isConstantValue(node, 0.0);
}

Node orZero(Node&& node) {
    return node.isEmpty() ? constant(0.0) : std::move(node);
}

Node add(Node a, Node b) { return binary(new Operation::Add(), std::move(a), std::move(b)); }
Node sub(Node a, Node b) { return binary(new Operation::Subtract(), std::move(a), std::move(b)); }
Node mul(Node a, Node b) { return binary(new Operation::Multiply(), std::move(a), std::move(b)); }
Node div(Node a, Node b) { return binary(new Operation::Divide(), std::move(a), std::move(b)); }
Node neg(Node a) { return unary(new Operation::Negate(), std::move(a)); }
Node square(Node a) { return unary(new Operation::Square(), std::move(a)); }
Node step(Node a) { return unary(new Operation::Step(), std::move(a)); }

Node select(Node c, Node a, Node b) {
    std::vector<Node> args;
    args.reserve(3);
    args.push_back(std::move(c));
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Node(new Operation::Select(), std::move(args));
}

// factor * a', written as factor alone when a' is exactly 1.
Node chain(Node factor, Node derivative) {
    if (isConstantValue(derivative, 1.0))
        return factor;
    return mul(std::move(factor), std::move(derivative));
}

// 1 - a^2
Node oneMinusSquare(const Node& a) {
    return sub(constant(1.0), square(a));
}

/**
 * The derivative of min(a, b) or max(a, b), following the argument that
 * fmin or fmax returns: with both numbers, a when a < b (min) or a >= b
 * (max), else b; when one is NaN, the other one:
 *   min: select(step(a-b), db, select(step(b-a), da, select(notNaN(a), da, db)))
 *   max: select(step(a-b), da, select(step(b-a), db, select(notNaN(a), da, db)))
 * where notNaN(a) = step(a) + step(-a), which is 0 only for a NaN. When
 * neither a >= b nor b >= a holds, exactly one argument is NaN.
 */
Node extremumDerivative(const Node& a, const Node& b, Node da, Node db, bool isMax) {
    Node notNaN = add(step(a), step(neg(a)));
    Node oneIsNaN = select(std::move(notNaN), da, db);
    if (isMax)
        return select(step(sub(a, b)), da, select(step(sub(b, a)), db, std::move(oneIsNaN)));
    return select(step(sub(a, b)), db, select(step(sub(b, a)), da, std::move(oneIsNaN)));
}

} // namespace

ExpressionTreeNode differentiateOperation(const Operation& op, const std::vector<ExpressionTreeNode>& children,
                                          std::vector<ExpressionTreeNode>&& d, const std::string& variable) {
    Operation::Id id = op.getId();
    if (id == Operation::VARIABLE) {
        const Operation::Variable* v = dynamic_cast<const Operation::Variable*>(&op);
        bool same = (v != nullptr ? v->getVariableName() == variable : op.getName() == variable);
        return constant(same ? 1.0 : 0.0);
    }
    if (d.size() != children.size())
        throw Exception("differentiate: " + op.getName() + " needs one derivative per argument");
    bool allZero = true;
    for (const Node& dn : d)
        allZero = allZero && isZero(dn);
    if (allZero)
        return constant(0.0);   // constants, variable-free subtrees, step/delta/floor/ceil
    const std::vector<Node>& c = children;
    switch (id) {
    case Operation::ADD:
        if (isZero(d[0]))
            return std::move(d[1]);
        if (isZero(d[1]))
            return std::move(d[0]);
        return Node(new Operation::Add(), std::move(d));
    case Operation::SUBTRACT:
        if (isZero(d[0]))
            return neg(std::move(d[1]));
        if (isZero(d[1]))
            return std::move(d[0]);
        return Node(new Operation::Subtract(), std::move(d));
    case Operation::MULTIPLY:
        if (isZero(d[0]))
            return mul(c[0], std::move(d[1]));
        if (isZero(d[1]))
            return mul(std::move(d[0]), c[1]);
        return add(mul(std::move(d[0]), c[1]), mul(c[0], std::move(d[1])));
    case Operation::DIVIDE:
        if (isZero(d[1]))
            return div(std::move(d[0]), c[1]);
        if (isZero(d[0]))
            return neg(div(mul(c[0], std::move(d[1])), square(c[1])));
        return div(sub(mul(std::move(d[0]), c[1]), mul(c[0], std::move(d[1]))), square(c[1]));
    case Operation::POWER: {
        // b*a^(b-1)*a' + a^b*log(a)*b'
        Node first, second;
        bool hasFirst = !isZero(d[0]), hasSecond = !isZero(d[1]);
        if (hasFirst)
            first = chain(mul(c[1], binary(new Operation::Power(), c[0], sub(c[1], constant(1.0)))), std::move(d[0]));
        if (hasSecond)
            second = chain(mul(binary(new Operation::Power(), c[0], c[1]), unary(new Operation::Log(), c[0])), std::move(d[1]));
        if (hasFirst && hasSecond)
            return add(std::move(first), std::move(second));
        return hasFirst ? std::move(first) : std::move(second);
    }
    case Operation::NEGATE:
        return neg(std::move(d[0]));
    case Operation::SQRT:
        return div(std::move(d[0]), mul(constant(2.0), unary(new Operation::Sqrt(), c[0])));
    case Operation::EXP:
        return chain(unary(new Operation::Exp(), c[0]), std::move(d[0]));
    case Operation::LOG:
        return div(std::move(d[0]), c[0]);
    case Operation::SIN:
        return chain(unary(new Operation::Cos(), c[0]), std::move(d[0]));
    case Operation::COS:
        return neg(chain(unary(new Operation::Sin(), c[0]), std::move(d[0])));
    case Operation::SEC:
        return chain(mul(unary(new Operation::Sec(), c[0]), unary(new Operation::Tan(), c[0])), std::move(d[0]));
    case Operation::CSC:
        return neg(chain(mul(unary(new Operation::Csc(), c[0]), unary(new Operation::Cot(), c[0])), std::move(d[0])));
    case Operation::TAN:
        return chain(square(unary(new Operation::Sec(), c[0])), std::move(d[0]));
    case Operation::COT:
        return neg(chain(square(unary(new Operation::Csc(), c[0])), std::move(d[0])));
    case Operation::ASIN:
        return div(std::move(d[0]), unary(new Operation::Sqrt(), oneMinusSquare(c[0])));
    case Operation::ACOS:
        return neg(div(std::move(d[0]), unary(new Operation::Sqrt(), oneMinusSquare(c[0]))));
    case Operation::ATAN:
        return div(std::move(d[0]), add(constant(1.0), square(c[0])));
    case Operation::ATAN2: {
        // children (y, x): (x*y' - y*x')/(x^2+y^2)
        Node denominator = add(square(c[1]), square(c[0]));
        if (isZero(d[1]))
            return div(mul(c[1], std::move(d[0])), std::move(denominator));
        if (isZero(d[0]))
            return neg(div(mul(c[0], std::move(d[1])), std::move(denominator)));
        return div(sub(mul(c[1], std::move(d[0])), mul(c[0], std::move(d[1]))), std::move(denominator));
    }
    case Operation::SINH:
        return chain(unary(new Operation::Cosh(), c[0]), std::move(d[0]));
    case Operation::COSH:
        return chain(unary(new Operation::Sinh(), c[0]), std::move(d[0]));
    case Operation::TANH:
        return chain(sub(constant(1.0), square(unary(new Operation::Tanh(), c[0]))), std::move(d[0]));
    case Operation::ERF:
    case Operation::ERFC: {
        Node factor = mul(constant((id == Operation::ERF ? 2.0 : -2.0) / std::sqrt(M_PI)),
                          unary(new Operation::Exp(), neg(square(c[0]))));
        return chain(std::move(factor), std::move(d[0]));
    }
    case Operation::STEP:
    case Operation::DELTA:
    case Operation::FLOOR:
    case Operation::CEIL:
        return constant(0.0);
    case Operation::SQUARE:
        return chain(mul(constant(2.0), c[0]), std::move(d[0]));
    case Operation::CUBE:
        return chain(mul(constant(3.0), square(c[0])), std::move(d[0]));
    case Operation::RECIPROCAL:
        return neg(div(std::move(d[0]), square(c[0])));
    case Operation::ADD_CONSTANT:
        return std::move(d[0]);
    case Operation::MULTIPLY_CONSTANT:
        return unary(new Operation::MultiplyConstant(constantParameter(op)), std::move(d[0]));
    case Operation::POWER_CONSTANT: {
        double e = constantParameter(op);
        Node factor = unary(new Operation::MultiplyConstant(e), unary(new Operation::PowerConstant(e - 1.0), c[0]));
        return chain(std::move(factor), std::move(d[0]));
    }
    case Operation::MIN:
        return extremumDerivative(c[0], c[1], orZero(std::move(d[0])), orZero(std::move(d[1])), false);
    case Operation::MAX:
        return extremumDerivative(c[0], c[1], orZero(std::move(d[0])), orZero(std::move(d[1])), true);
    case Operation::ABS:
        return chain(sub(mul(constant(2.0), step(c[0])), constant(1.0)), std::move(d[0]));
    case Operation::SELECT:
        return select(c[0], orZero(std::move(d[1])), orZero(std::move(d[2])));
    case Operation::CUSTOM: {
        const Operation::Custom* custom = dynamic_cast<const Operation::Custom*>(&op);
        if (custom == nullptr)
            throw Exception("differentiate: " + op.getName() + " is not a custom function call");
        Node result;
        bool first = true;
        for (std::size_t i = 0; i < c.size(); i++) {
            if (isZero(d[i]))
                continue;
            Node term = chain(Node(new Operation::Custom(*custom, (int) i), c), std::move(d[i]));
            result = first ? std::move(term) : add(std::move(result), std::move(term));
            first = false;
        }
        return result;
    }
    default:
        throw Exception("differentiate: unsupported operation " + op.getName());
    }
}

} // namespace Internal
} // namespace Dirado
