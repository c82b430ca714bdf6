#ifndef RADUVO_RADUVOUTILITIES_H_
#define RADUVO_RADUVOUTILITIES_H_

#include <iosfwd>

namespace RaduVO {

/**
 * The host's process-wide random generator: a 64-bit Mersenne twister with
 * a cached second normal deviate (Box-Muller), guarded by a mutex. Until the
 * first setRandomNumberSeed it is seeded from osrngseed().
 */
class RaduVOUtilities {
public:
    /** Restarts the stream from seed; 0 seeds from osrngseed(). */
    static void setRandomNumberSeed(unsigned int seed);
    /** Uniform in [0, 1), with 53 random bits. */
    static double getUniformlyDistributedRandomNumber();
    /** Normal with mean 0 and variance 1. */
    static double getNormallyDistributedRandomNumber();
    /**
     * The generator's whole state: uint32 byte count, the engine's text form,
     * uint8 "has cached deviate", the cached double.
     */
    static void createCheckpoint(std::ostream& stream);
    /** Restores a state written by createCheckpoint exactly; a bad section throws. */
    static void loadCheckpoint(std::istream& stream);
};

/** A fresh seed in [1, 2^31 - 1] from std::random_device. */
int osrngseed();

} // namespace RaduVO

#endif
