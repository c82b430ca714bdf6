/*
 * Keeps the force group of a force and looks up the ForceImpl that belongs to it in a given
 * context.
 */
#include "raduvo/Force.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"

namespace RaduVO {

Force::~Force() = default;

int Force::getForceGroup() const {
    return forceGroup;
}

void Force::setForceGroup(int group) {
    // The impls test the group as 1u << group in a 32-bit mask, so 31 is the last group with a bit
    // of its own.
    if (group < 0 || group > 31)
        throw RaduVOException("Force group must be between 0 and 31");
    forceGroup = group;
}

ForceImpl& Force::implInContext(Context& context) {
    return context.getImpl().getForceImpl(*this);
}

const ForceImpl& Force::implInContext(const Context& context) const {
    // The ContextImpl is never const itself; lookup does not modify it.
    return const_cast<ContextImpl&>(context.getImpl()).getForceImpl(*this);
}

} // namespace RaduVO
