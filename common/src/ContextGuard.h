#ifndef RADUVO_CONTEXTGUARD_H_
#define RADUVO_CONTEXTGUARD_H_

#include "ComputeContext.h"

namespace RaduVO {

/**
 * Makes a compute context current for the lifetime of the guard: pushAsCurrent
 * on construction, popAsCurrent on every exit from the enclosing scope.
 */
class ContextGuard {
public:
    explicit ContextGuard(ComputeContext& context) : context(context) {
        context.pushAsCurrent();
    }
    ~ContextGuard() {
        context.popAsCurrent();
    }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
private:
    ComputeContext& context;
};

} // namespace RaduVO

#endif
