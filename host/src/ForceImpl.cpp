/*
 * Supplies empty defaults, so a force with no state update, parameters or bonds need not override
 * them.
 */
#include "raduvo/internal/ForceImpl.h"

namespace RaduVO {

ForceImpl::~ForceImpl() = default;

void ForceImpl::updateContextState(ContextImpl&, bool&) {
}

std::map<std::string, double> ForceImpl::getDefaultParameters() {
    return {};
}

std::vector<std::pair<int, int>> ForceImpl::getBondedParticles() const {
    return {};
}

} // namespace RaduVO
