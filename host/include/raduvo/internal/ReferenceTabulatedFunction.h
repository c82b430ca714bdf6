#ifndef RADUVO_REFERENCETABULATEDFUNCTION_H_
#define RADUVO_REFERENCETABULATEDFUNCTION_H_

#include "dirado/CustomFunction.h"
#include "raduvo/TabulatedFunction.h"

namespace RaduVO {

/**
 * An evaluable Dirado function with the semantics of the device code that
 * platforms generate for a tabulated function, computed in double precision
 * from the same SplineFitter coefficients:
 * - continuous kinds wrap arguments into [min, max) when periodic, and give 0
 *   (value and derivatives) outside [min, max] otherwise; the cell index is
 *   floor of the argument in grid units, held at the last cell;
 * - 1-D continuous supports derivative orders 0 to 2, 2-D and 3-D the value and
 *   one first derivative; other orders throw "Unsupported derivative order
 *   for " followed by the kind's class name;
 * - discrete kinds round every argument to floor(x + 0.5); 1-D gives the
 *   table value when x >= 0 and the rounded index is below the table size,
 *   2-D and 3-D when the combined index (x fastest) lies in the table; 0
 *   otherwise, and 0 for every derivative.
 * The caller owns the result; it copies the table, so it does not follow later
 * changes of the function. A kind not among the six throws
 * "createReferenceTabulatedFunction: Unknown function type".
 */
Dirado::CustomFunction* createReferenceTabulatedFunction(const TabulatedFunction& function);

} // namespace RaduVO

#endif
