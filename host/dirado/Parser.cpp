/*
 * Turns expression text with optional definitions, such as "a*b; a=x+1; b=2", into one expression
 * tree. The text is first split into tokens, then a recursive descent parser builds one tree for
 * the main expression and one for each definition. Definitions are checked for cycles and size
 * before any substitution starts, and are then copied into the places that use them. Syntax and
 * limit errors travel as ParseError with a bare reason, and Parser::parse turns them into an
 * Exception that quotes the text.
 */
#include "dirado/Parser.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "ExpressionHelpers.h"
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Dirado {

namespace {

using Node = ExpressionTreeNode;

// Bounds how deep parseUnary may be entered at once, and with it the parser's own call stack. Each
// open parenthesis, function argument, unary minus and exponent adds a level, so 999 nested
// parentheses pass and 1000 fail.
constexpr int MaxNesting = 1000;
// A separate limit, because a long sum such as a+a+a+a builds a deep left-leaning tree without any
// nesting in the text.
constexpr int MaxTreeDepth = 4000;
// Counts nodes after substitution: short definitions that each use the previous one twice roughly
// double the size at every step.
constexpr std::size_t MaxExpandedSize = 1000000;

// Thrown inside the parser with the bare reason; parse() adds the expression.
struct ParseError {
    std::string reason;
};

enum class TokenType { Number, Name, Operator, End };

struct Token {
    TokenType type;
    char op;             // the operator character, 0 for other tokens
    std::string text;    // the name, the operator character, or the number's text
    double value;        // numbers only
    std::size_t position;
};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string describeCharacter(char c) {
    unsigned char u = (unsigned char) c;
    if (u >= 32 && u < 127)
        return std::string("'") + c + "'";
    static const char* hex = "0123456789abcdef";
    return std::string("0x") + hex[u >> 4] + hex[u & 15];
}

double convertNumber(const std::string& text) {
    double value = 0.0;
    // from_chars expects a decimal point in any locale. It leaves value untouched when the number
    // is out of range, so 1e999 needs the second conversion below, which gives infinity.
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity and underflow zero or a subnormal, as strtod does.
        value = std::strtod(text.c_str(), nullptr);
    }
    return value;
}

std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> tokens;
    tokens.reserve(s.size() / 2 + 2);
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (isSpace(c)) {
            i++;
            continue;
        }
        std::size_t start = i;
        // A point starts a number only when a digit follows, so .5 is a number while a lone point
        // is an unexpected character. Once a number has begun, digits after the point are
        // optional, so "5." is accepted too.
        if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s[i + 1]))) {
            while (i < n && isDigit(s[i]))
                i++;
            if (i < n && s[i] == '.') {
                i++;
                while (i < n && isDigit(s[i]))
                    i++;
            }
            if (i < n && (s[i] == 'e' || s[i] == 'E')) {
                // Looks ahead with j and moves i only once a digit is found. In 2e+3 the exponent
                // is part of the number; in 2e+x the number ends at 2 and e starts a name.
                std::size_t j = i + 1;
                if (j < n && (s[j] == '+' || s[j] == '-'))
                    j++;
                if (j < n && isDigit(s[j])) {
                    i = j;
                    while (i < n && isDigit(s[i]))
                        i++;
                }
            }
            std::string text = s.substr(start, i - start);
            double value = convertNumber(text);
            tokens.push_back({TokenType::Number, 0, std::move(text), value, start});
        }
        else if (isLetter(c)) {
            while (i < n && (isLetter(s[i]) || isDigit(s[i])))
                i++;
            tokens.push_back({TokenType::Name, 0, s.substr(start, i - start), 0.0, start});
        }
        else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '^' || c == '(' || c == ')' ||
                 c == ',' || c == ';' || c == '=') {
            tokens.push_back({TokenType::Operator, c, std::string(1, c), 0.0, start});
            i++;
        }
        else
            throw ParseError{"unexpected character " + describeCharacter(c) + " at position " + std::to_string(i)};
    }
    tokens.push_back({TokenType::End, 0, "", 0.0, n});
    // Parentheses are checked up front so that a missing one is reported as such.
    int depth = 0;
    for (const Token& t : tokens) {
        if (t.type != TokenType::Operator)
            continue;
        // The count may not drop below zero on the way, so )( is rejected although it balances in
        // the end.
        if (t.op == '(')
            depth++;
        else if (t.op == ')' && --depth < 0)
            throw ParseError{"unbalanced parentheses"};
    }
    if (depth != 0)
        throw ParseError{"unbalanced parentheses"};
    return tokens;
}

struct Builtin {
    const char* name;
    int arguments;
    Operation* (*create)();
};

template <class T>
Operation* create() {
    return new T();
}

const Builtin* findBuiltin(const std::string& name) {
    static const Builtin builtins[] = {
        {"sqrt", 1, create<Operation::Sqrt>}, {"exp", 1, create<Operation::Exp>}, {"log", 1, create<Operation::Log>},
        {"sin", 1, create<Operation::Sin>}, {"cos", 1, create<Operation::Cos>}, {"sec", 1, create<Operation::Sec>},
        {"csc", 1, create<Operation::Csc>}, {"tan", 1, create<Operation::Tan>}, {"cot", 1, create<Operation::Cot>},
        {"asin", 1, create<Operation::Asin>}, {"acos", 1, create<Operation::Acos>}, {"atan", 1, create<Operation::Atan>},
        {"atan2", 2, create<Operation::Atan2>}, {"sinh", 1, create<Operation::Sinh>}, {"cosh", 1, create<Operation::Cosh>},
        {"tanh", 1, create<Operation::Tanh>}, {"erf", 1, create<Operation::Erf>}, {"erfc", 1, create<Operation::Erfc>},
        {"step", 1, create<Operation::Step>}, {"delta", 1, create<Operation::Delta>}, {"square", 1, create<Operation::Square>},
        {"cube", 1, create<Operation::Cube>}, {"recip", 1, create<Operation::Reciprocal>}, {"min", 2, create<Operation::Min>},
        {"max", 2, create<Operation::Max>}, {"abs", 1, create<Operation::Abs>}, {"floor", 1, create<Operation::Floor>},
        {"ceil", 1, create<Operation::Ceil>}, {"select", 3, create<Operation::Select>},
    };
    for (const Builtin& b : builtins)
        if (name == b.name)
            return &b;
    return nullptr;
}

// Every node the parser builds passes here, so that no tree deeper than the
// limit exists even briefly (destroying one would recurse that deep).
Node checked(Node&& node) {
    if (node.getDepth() > MaxTreeDepth)
        throw ParseError{"expression is nested too deeply"};
    return std::move(node);
}

// Recursive descent with one method per precedence level, loosest first: sum, product, unary
// minus, power, primary. Each level consumes the tokens of its construct and leaves next at the
// token that follows. The tokens and functions are held by reference and must outlive the parser.
class RecursiveParser {
public:
    RecursiveParser(const std::vector<Token>& tokens, const std::map<std::string, CustomFunction*>& functions)
            : tokens(tokens), functions(functions) {
    }

    Node parseExpression() {
        return parseSum();
    }

    const Token& peek() const {
        return tokens[next];
    }

    const Token& take() {
        const Token& t = tokens[next];
        if (t.type != TokenType::End)
            next++;
        return t;
    }

    // No type check is needed: tokens other than operators have op 0, which no operator character
    // equals.
    bool peekOperator(char op) const {
        return tokens[next].op == op;
    }

    [[noreturn]] void unexpected(const Token& t) const {
        if (t.type == TokenType::End)
            throw ParseError{"unexpected end of expression"};
        throw ParseError{"unexpected token '" + t.text + "' at position " + std::to_string(t.position)};
    }

    void expectOperator(char op) {
        if (!peekOperator(op))
            unexpected(peek());
        take();
    }

private:
    struct NestingGuard {
        explicit NestingGuard(int& level) : level(level) {
            if (++level > MaxNesting)
                throw ParseError{"expression is nested too deeply"};
        }
        ~NestingGuard() {
            level--;
        }
        int& level;
    };

    // The loop makes sums left-associative: 8-3-2 becomes (8-3)-2, which is 3.
    Node parseSum() {
        Node result = parseProduct();
        while (peekOperator('+') || peekOperator('-')) {
            bool plus = (take().op == '+');
            Node right = parseProduct();
            Operation* op = plus ? (Operation*) new Operation::Add() : (Operation*) new Operation::Subtract();
            result = checked(Node(op, std::move(result), std::move(right)));
        }
        return result;
    }

    Node parseProduct() {
        Node result = parseUnary();
        while (peekOperator('*') || peekOperator('/')) {
            bool times = (take().op == '*');
            Node right = parseUnary();
            Operation* op = times ? (Operation*) new Operation::Multiply() : (Operation*) new Operation::Divide();
            result = checked(Node(op, std::move(result), std::move(right)));
        }
        return result;
    }

    // The minus is applied after any power: -2^2 is read as -(2^2), or -4. A negated number is
    // folded at once, so -3 is a single constant and --3 is the constant 3.
    Node parseUnary() {
        NestingGuard guard(nesting);
        if (peekOperator('-')) {
            take();
            Node operand = parseUnary();
            double value;
            if (Internal::isConstant(operand, value))
                return Internal::constant(-value);
            return checked(Node(new Operation::Negate(), std::move(operand)));
        }
        return parsePower();
    }

    Node parsePower() {
        Node base = parsePrimary();
        if (peekOperator('^')) {
            take();
            // Taking the exponent from parseUnary allows 2^-1 and makes powers right-associative:
            // 2^3^2 is 2^(3^2), or 512.
            Node exponent = parseUnary();
            return checked(Node(new Operation::Power(), std::move(base), std::move(exponent)));
        }
        return base;
    }

    Node parsePrimary() {
        const Token& t = take();
        if (t.type == TokenType::Number)
            return Internal::constant(t.value);
        if (t.op == '(') {
            Node inner = parseExpression();
            expectOperator(')');
            return inner;
        }
        if (t.type != TokenType::Name)
            unexpected(t);
        // A name is a function only when a parenthesis follows; sin on its own is read as a
        // variable called sin.
        if (!peekOperator('('))
            return Node(new Operation::Variable(t.text));
        take();
        std::vector<Node> args;
        // An empty list as in f() is accepted here and left to the argument count check in
        // makeCall. After a comma another argument is required.
        if (!peekOperator(')')) {
            args.push_back(parseExpression());
            while (peekOperator(',')) {
                take();
                args.push_back(parseExpression());
            }
        }
        expectOperator(')');
        return makeCall(t.text, std::move(args));
    }

    Node makeCall(const std::string& name, std::vector<Node>&& args) {
        auto custom = functions.find(name);
        // Custom functions are looked up first, so one named like a built-in replaces it. An entry
        // with a null pointer is ignored and the built-in, if there is one, is used.
        if (custom != functions.end() && custom->second != nullptr) {
            if ((int) args.size() != custom->second->getNumArguments())
                throw ParseError{"wrong number of arguments to function: " + name};
            return checked(Node(new Operation::Custom(name, custom->second->clone()), std::move(args)));
        }
        const Builtin* builtin = findBuiltin(name);
        if (builtin == nullptr)
            throw ParseError{"unknown function: " + name};
        if ((int) args.size() != builtin->arguments)
            throw ParseError{"wrong number of arguments to function: " + name};
        return checked(Node(builtin->create(), std::move(args)));
    }

    const std::vector<Token>& tokens;
    const std::map<std::string, CustomFunction*>& functions;
    std::size_t next = 0;
    int nesting = 0;
};

// ---- Definitions --------------------------------------------------------------

struct Definition {
    Node tree;
    int state = 0;               // 0 unvisited, 1 being expanded, 2 expanded
    // Valid only once state is 2.
    std::size_t expandedSize = 0;
};

// The size of node after substituting the definitions, saturated above MaxExpandedSize.
std::size_t expandedSize(const Node& node, std::map<std::string, Definition>& definitions);

// State 1 marks a definition whose size is still being worked out, so meeting it again means a
// cycle: with a=b; b=a, measuring a leads to b and back to a. State 2 serves as a cache, so each
// definition is walked once.
std::size_t definitionSize(const std::string& name, Definition& def, std::map<std::string, Definition>& definitions) {
    if (def.state == 1)
        throw ParseError{"definition of " + name + " refers to itself"};
    if (def.state == 0) {
        def.state = 1;
        def.expandedSize = expandedSize(def.tree, definitions);
        def.state = 2;
    }
    return def.expandedSize;
}

// Adds up sizes without building anything. For x+x; x=a*b the definition counts 3 nodes and the
// main expression 1 + 3 + 3 = 7.
std::size_t expandedSize(const Node& node, std::map<std::string, Definition>& definitions) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::VARIABLE) {
        auto found = definitions.find(op.getName());
        if (found != definitions.end())
            return definitionSize(found->first, found->second, definitions);
        return 1;
    }
    std::size_t total = 1;
    for (const Node& child : node.getChildren()) {
        total += expandedSize(child, definitions);
        // Tested after each child, so total stays within about twice the limit and cannot
        // overflow.
        if (total > MaxExpandedSize)
            throw ParseError{"expression is too large"};
    }
    return total;
}

// Copies node with each defined variable replaced by its finished tree. The inserted tree is not
// searched again, so expanded must already hold every definition that node uses, fully expanded.
Node substitute(const Node& node, const std::map<std::string, Node>& expanded) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::VARIABLE) {
        auto found = expanded.find(op.getName());
        return found != expanded.end() ? found->second : node;
    }
    if (node.getChildren().empty())
        return node;
    std::vector<Node> children;
    children.reserve(node.getChildren().size());
    for (const Node& child : node.getChildren())
        children.push_back(substitute(child, expanded));
    Node result(op.clone(), std::move(children));
    // Two trees within the limit can exceed it when one is put into the other, so the depth is
    // tested at each level on the way up.
    if (result.getDepth() > MaxTreeDepth)
        throw ParseError{"expression is nested too deeply"};
    return result;
}

// Expands one definition after the definitions it uses (cycles were rejected by expandedSize).
const Node& expandDefinition(const std::string& name, std::map<std::string, Definition>& definitions,
                             std::map<std::string, Node>& expanded);

void expandUsed(const Node& node, std::map<std::string, Definition>& definitions, std::map<std::string, Node>& expanded) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::VARIABLE) {
        if (definitions.count(op.getName()) != 0)
            expandDefinition(op.getName(), definitions, expanded);
        return;
    }
    for (const Node& child : node.getChildren())
        expandUsed(child, definitions, expanded);
}

// Builds each tree once and returns the stored one afterwards. The reference stays valid while
// more entries are added, because std::map does not move its elements. The name must be defined,
// since operator[] would otherwise create an empty entry.
const Node& expandDefinition(const std::string& name, std::map<std::string, Definition>& definitions,
                             std::map<std::string, Node>& expanded) {
    auto done = expanded.find(name);
    if (done != expanded.end())
        return done->second;
    const Node& tree = definitions[name].tree;
    expandUsed(tree, definitions, expanded);
    return expanded.emplace(name, substitute(tree, expanded)).first->second;
}

ParsedExpression parseText(const std::string& expression, const std::map<std::string, CustomFunction*>& functions) {
    std::vector<Token> tokens = tokenize(expression);
    RecursiveParser parser(tokens, functions);
    if (parser.peekOperator(';'))
        throw ParseError{"unexpected token ';' at position " + std::to_string(parser.peek().position)};
    Node main = parser.parseExpression();
    std::map<std::string, Definition> definitions;
    while (parser.peekOperator(';')) {
        parser.take();
        if (parser.peek().type == TokenType::End || parser.peekOperator(';'))
            throw ParseError{"invalid definition"};
        const Token& name = parser.take();
        if (name.type != TokenType::Name)
            throw ParseError{"invalid definition"};
        if (!parser.peekOperator('='))
            throw ParseError{"invalid definition"};
        parser.take();
        if (parser.peek().type == TokenType::End || parser.peekOperator(';'))
            throw ParseError{"empty definition: " + name.text};
        if (definitions.count(name.text) != 0)
            throw ParseError{name.text + " is defined twice"};
        definitions[name.text].tree = parser.parseExpression();
    }
    // Catches leftovers, as in "a b" or "a=b": parseExpression simply stops at the first token it
    // cannot use.
    if (parser.peek().type != TokenType::End)
        parser.unexpected(parser.peek());
    if (definitions.empty()) {
        if (main.getDepth() > MaxTreeDepth)
            throw ParseError{"expression is nested too deeply"};
        return ParsedExpression(std::move(main));
    }
    // Reject cycles and runaway growth before building anything.
    for (auto& entry : definitions)
        definitionSize(entry.first, entry.second, definitions);
    // Called for its exceptions only. The loop above also covers definitions the main expression
    // does not use, so an unused cycle is still an error.
    expandedSize(main, definitions);
    std::map<std::string, Node> expanded;
    expandUsed(main, definitions, expanded);
    Node result = substitute(main, expanded);
    if (result.getDepth() > MaxTreeDepth)
        throw ParseError{"expression is nested too deeply"};
    return ParsedExpression(std::move(result));
}

} // namespace

ParsedExpression Parser::parse(const std::string& expression) {
    static const std::map<std::string, CustomFunction*> none;
    return parse(expression, none);
}

ParsedExpression Parser::parse(const std::string& expression, const std::map<std::string, CustomFunction*>& functions) {
    // ParseError has no base class, so it needs its own handler; the second one catches an
    // Exception raised by other code during the parse. Both put the expression text in front of
    // the reason.
    try {
        return parseText(expression, functions);
    }
    catch (const ParseError& e) {
        throw Exception("Parse error in expression \"" + expression + "\": " + e.reason);
    }
    catch (const Exception& e) {
        throw Exception("Parse error in expression \"" + expression + "\": " + e.what());
    }
}

} // namespace Dirado
