#include "dirado/Exception.h"

namespace Dirado {

Exception::~Exception() = default;

} // namespace Dirado
