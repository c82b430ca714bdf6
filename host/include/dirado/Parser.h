#ifndef DIRADO_PARSER_H_
#define DIRADO_PARSER_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include <map>
#include <string>

namespace Dirado {

/**
 * Turns expression text into a ParsedExpression.
 *
 * Grammar (whitespace between tokens is ignored):
 *
 *     input      := expression { ';' definition }
 *     definition := name '=' expression
 *     expression := sum
 *     sum        := product { ('+' | '-') product }        left-associative
 *     product    := unary { ('*' | '/') unary }           left-associative
 *     unary      := '-' unary | power                     -x^2 = -(x^2); x*-y is allowed
 *     power      := primary [ '^' unary ]                 right-associative: a^b^c = a^(b^c); 2^-3 allowed
 *     primary    := number | name | name '(' [ expression { ',' expression } ] ')' | '(' expression ')'
 *     number     := digits [ '.' [digits] ] [ exponent ] | '.' digits [ exponent ]
 *     exponent   := ('e' | 'E') [ '+' | '-' ] digits      only when a digit follows; otherwise the number ends
 *     name       := (letter | '_') { letter | digit | '_' }    (ASCII letters)
 *
 * - A name followed by '(' is a function call, otherwise a variable. The
 *   caller's function map is consulted first, then the built-in functions:
 *   sqrt exp log sin cos sec csc tan cot asin acos atan atan2(y, x) sinh cosh
 *   tanh erf erfc step delta square cube recip min(a, b) max(a, b) abs floor
 *   ceil select(c, a, b). The argument count must match the function's.
 *   Each call of a custom function holds its own clone() of the map's entry.
 * - A unary minus applied directly to a number gives a negative constant.
 * - Definitions: "expr; a = sub1; b = sub2" defines variables that the main
 *   expression and any definition (before or after it) may use; each is
 *   substituted into the tree, so the result holds no trace of it. A
 *   definition that refers to itself directly or through others, an empty
 *   definition and a name defined twice are errors.
 * - Limits that keep every later recursive walk within the stack: parentheses,
 *   unary minus, powers and calls nest at most 1000 levels deep, the finished
 *   tree is at most 4000 levels deep, and substituting definitions may create
 *   at most 1000000 nodes.
 *
 * Errors throw Dirado::Exception with the message
 * "Parse error in expression \"<expression>\": <reason>", the reason being
 * "unexpected character '<c>' at position <i>" (a byte outside printable
 * ASCII is written 0xNN instead of '<c>'), "unexpected token '<t>' at
 * position <i>", "unexpected end of expression", "unbalanced parentheses",
 * "unknown function: <name>", "wrong number of arguments to function: <name>",
 * "empty definition: <name>", "invalid definition", "<name> is defined twice",
 * "definition of <name> refers to itself", "expression is nested too deeply"
 * or "expression is too large".
 */
class Parser {
public:
    static ParsedExpression parse(const std::string& expression);
    /** The map is borrowed; the tree holds clones of the functions it calls. */
    static ParsedExpression parse(const std::string& expression, const std::map<std::string, CustomFunction*>& functions);
};

} // namespace Dirado

#endif
