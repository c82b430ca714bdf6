/*
 * Defines the defaulted destructor of the custom function interface out of line.
 */
#include "dirado/CustomFunction.h"

namespace Dirado {

CustomFunction::~CustomFunction() = default;

} // namespace Dirado
