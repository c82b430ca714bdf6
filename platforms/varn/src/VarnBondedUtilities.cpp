#include "VarnBondedUtilities.h"

namespace RaduVO {

VarnBondedUtilities::VarnBondedUtilities(VarnContext& context) : context(context) {
}

VarnBondedUtilities::~VarnBondedUtilities() {
}

void VarnBondedUtilities::initialize(const System& system) {
    (void) system;
}

void VarnBondedUtilities::computeInteractions(int groups) {
    (void) groups;
}

} // namespace RaduVO
