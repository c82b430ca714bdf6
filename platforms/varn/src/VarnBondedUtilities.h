#ifndef VARN_BONDED_UTILITIES_H_
#define VARN_BONDED_UTILITIES_H_

#include "BondedUtilities.h"

namespace RaduVO {

class System;
class VarnContext;

/**
 * The device context's registry of bonded interactions, merged into one
 * generated program when the context is initialised. The registration
 * operations and the generated kernel join this class with the bonded forces;
 * until then no set can be registered, so initialize and computeInteractions
 * have nothing to build or launch.
 */
class VarnBondedUtilities : public BondedUtilities {
public:
    explicit VarnBondedUtilities(VarnContext& context);
    ~VarnBondedUtilities() override;
    /** Builds the merged kernel; called once by VarnContext::initialize. Does nothing without sets. */
    void initialize(const System& system);
    /** Launches the merged kernel for the force groups set in `groups`. Does nothing without sets. */
    void computeInteractions(int groups);
private:
    VarnContext& context;
};

} // namespace RaduVO

#endif
