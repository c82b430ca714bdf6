#ifndef DIRADO_EXCEPTION_H_
#define DIRADO_EXCEPTION_H_

#include "raduvo/RaduVOException.h"

namespace Dirado {

/**
 * The exception every check of the expression library throws: syntax errors,
 * unknown functions or variables, wrong argument counts. It derives from
 * RaduVOException, so callers of the host layer see a single exception type.
 */
class Exception : public RaduVO::RaduVOException {
public:
    using RaduVOException::RaduVOException;
    ~Exception() override;
};

} // namespace Dirado

#endif
