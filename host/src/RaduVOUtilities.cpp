/*
 * Serves uniform and normal random numbers from one process-wide 64-bit Mersenne Twister that can
 * be seeded, saved and restored. The RaduVOUtilities methods hold its mutex while they touch the
 * state, so threads draw from one shared sequence. Without an explicit seed, the first draw or
 * checkpoint seeds it from the system. Normal numbers are made in pairs, and the unused one
 * belongs to the state.
 */
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/RaduVOException.h"
#include <cmath>
#include <cstdint>
#include <istream>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

namespace RaduVO {

namespace {

struct GeneratorState {
    std::mutex mutex;
    std::mt19937_64 engine;
    bool seeded = false;
    bool hasCachedNormal = false;
    double cachedNormal = 0.0;

    // Call with mutex held.
    void ensureSeeded() {
        if (!seeded) {
            engine.seed(static_cast<std::mt19937_64::result_type>(osrngseed()));
            seeded = true;
        }
    }
    // Call with mutex held. 53 random bits scaled into [0, 1).
    double uniform() {
        ensureSeeded();
        // Shifting out 11 of 64 bits leaves 53; the divisor is 2^53, so the largest result is 1 -
        // 2^-53.
        return static_cast<double>(engine() >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Never destroyed: other libraries may draw numbers while the process exits.
GeneratorState& generator() {
    static auto* state = new GeneratorState();
    return *state;
}

} // namespace

// The mask clears the sign bit. Zero is drawn again because setRandomNumberSeed takes 0 as a
// request for a system seed.
int osrngseed() {
    std::random_device device;
    while (true) {
        int seed = static_cast<int>(device() & 0x7fffffffu);
        if (seed != 0)
            return seed;
    }
}

void RaduVOUtilities::setRandomNumberSeed(unsigned int seed) {
    GeneratorState& state = generator();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.engine.seed(seed == 0 ? static_cast<unsigned int>(osrngseed()) : seed);
    state.seeded = true;
    // A leftover normal would otherwise make the first draw depend on the old sequence.
    state.hasCachedNormal = false;
    state.cachedNormal = 0.0;
}

double RaduVOUtilities::getUniformlyDistributedRandomNumber() {
    GeneratorState& state = generator();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.uniform();
}

double RaduVOUtilities::getNormallyDistributedRandomNumber() {
    GeneratorState& state = generator();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.hasCachedNormal) {
        state.hasCachedNormal = false;
        return state.cachedNormal;
    }
    // Box-Muller; 1 - u lies in (0, 1], so the logarithm is finite.
    double u1 = 1.0 - state.uniform();
    double u2 = state.uniform();
    double radius = std::sqrt(-2.0 * std::log(u1));
    double angle = 2.0 * M_PI * u2;
    state.cachedNormal = radius * std::sin(angle);
    state.hasCachedNormal = true;
    return radius * std::cos(angle);
}

// Writes a 4-byte length, the engine as text, a 1-byte flag and the cached normal, in native byte
// order. loadCheckpoint reads the same sequence.
void RaduVOUtilities::createCheckpoint(std::ostream& stream) {
    GeneratorState& state = generator();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Seeds before saving, so the saved engine is the one that later draws continue from.
    state.ensureSeeded();
    std::ostringstream text;
    text << state.engine;
    std::string engineText = text.str();
    uint32_t length = static_cast<uint32_t>(engineText.size());
    uint8_t cached = state.hasCachedNormal ? 1 : 0;
    stream.write(reinterpret_cast<const char*>(&length), sizeof(length));
    stream.write(engineText.data(), engineText.size());
    stream.write(reinterpret_cast<const char*>(&cached), sizeof(cached));
    stream.write(reinterpret_cast<const char*>(&state.cachedNormal), sizeof(state.cachedNormal));
}

// Reads and checks everything into locals first, so corrupt input throws while the generator is
// still unchanged.
void RaduVOUtilities::loadCheckpoint(std::istream& stream) {
    const std::string corrupt = "The random number section of the checkpoint is corrupt";
    uint32_t length;
    // The limit of 16777216 bytes stops a corrupt length from causing a huge allocation.
    if (!stream.read(reinterpret_cast<char*>(&length), sizeof(length)) || length > (1u << 24))
        throw RaduVOException(corrupt);
    std::string engineText(length, '\0');
    uint8_t cached;
    double cachedNormal;
    if ((length > 0 && !stream.read(&engineText[0], length)) ||
            !stream.read(reinterpret_cast<char*>(&cached), sizeof(cached)) ||
            !stream.read(reinterpret_cast<char*>(&cachedNormal), sizeof(cachedNormal)) || cached > 1 ||
            !std::isfinite(cachedNormal))
        throw RaduVOException(corrupt);
    std::istringstream text(engineText);
    std::mt19937_64 engine;
    text >> engine;
    if (text.fail())
        throw RaduVOException(corrupt);
    GeneratorState& state = generator();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.engine = engine;
    // Without this, the next draw would reseed and lose the restored engine.
    state.seeded = true;
    state.hasCachedNormal = (cached == 1);
    state.cachedNormal = cachedNormal;
}

} // namespace RaduVO
