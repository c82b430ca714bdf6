#ifndef RADUVO_CUSTOMPOINTEXPRESSIONS_H_
#define RADUVO_CUSTOMPOINTEXPRESSIONS_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include <map>
#include <string>

namespace RaduVO {

/**
 * The energy expression of a force over numbered points (particles p1 ... pN
 * of a compound bond, group centres g1 ... gM of a centroid bond), with the
 * geometric functions rewritten over coordinates: the expression is parsed
 * with `functions` plus the placeholders "distance" (2 arguments), "angle"
 * (3) and "dihedral" (4); every such call, whose arguments must be variables
 * pointPrefix+k with 1 <= k <= numPoints, becomes a call of "pointdistance"
 * (6), "pointangle" (9) or "pointdihedral" (12) on the variables xk, yk, zk
 * of its points, in argument order. Anything else as an argument throws
 * forceName + ": invalid argument to " + the function's name. Not optimised.
 *
 * The point functions evaluate on the host with their first derivatives
 * (other orders throw): distance(p, q) = |p - q|; angle(p, q, r) is the angle
 * at q between p - q and r - q, in [0, pi]; dihedral(p, q, r, s) is the
 * angle between n1 = (p - q) x (r - q) and n2 = (r - q) x (r - s), negated
 * when (p - q).n2 < 0.
 */
Dirado::ParsedExpression preparePointExpression(const std::string& energy, const std::map<std::string, Dirado::CustomFunction*>& functions,
        const std::string& pointPrefix, int numPoints, const std::string& forceName);

/** The host point function of that name ("pointdistance", "pointangle", "pointdihedral"); the caller owns it. */
Dirado::CustomFunction* createPointFunction(const std::string& name);

} // namespace RaduVO

#endif
