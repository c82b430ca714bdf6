#ifndef RADUVO_BONDEDUTILITIES_H_
#define RADUVO_BONDEDUTILITIES_H_

namespace RaduVO {

/**
 * The device-independent interface of the bonded-interaction registry: force
 * kernels register their bonded terms through it, and the device context
 * merges them into one generated program. The registration operations join
 * this interface with the bonded forces.
 */
class BondedUtilities {
public:
    virtual ~BondedUtilities() {}
};

} // namespace RaduVO

#endif
