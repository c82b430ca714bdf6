/*
 * Reads the release and processor count through sysctl on Apple systems, and elsewhere uses a
 * fixed release and sysconf; the methods share no mutable state.
 */
#include "VarnSysctl.h"

#include <cstdio>
#include <cstring>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <unistd.h>
#endif

namespace RaduVO {

const char* VarnSysctl::fallbackOsRelease() {
    return "14.3.0";
}

bool VarnSysctl::getOsRelease(std::string& release) {
    char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
#if defined(__APPLE__)
    size_t size = sizeof(buffer);
    if (sysctlbyname("kern.osrelease", buffer, &size, nullptr, 0) != 0)
        return false;
    buffer[sizeof(buffer)-1] = 0;
#else
    // At most 255 bytes are copied, so the zeroed last byte still ends the string.
    std::strncpy(buffer, fallbackOsRelease(), sizeof(buffer)-1);
#endif
    release = buffer;
    return true;
}

int VarnSysctl::getLogicalProcessorCount() {
#if defined(__APPLE__)
    int count = 0;
    size_t size = sizeof(count);
    if (sysctlbyname("hw.logicalcpu", &count, &size, nullptr, 0) != 0)
        return 1;
    return count;
#else
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf signals failure with -1, which becomes 1 here.
    if (count < 1)
        return 1;
    return (int) count;
#endif
}

bool VarnSysctl::isReleaseSupported(const std::string& release) {
    int major, minor, patch;
    // "14.3" fails with two fields; text after the third number is ignored.
    if (std::sscanf(release.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3)
        return false;
    // The minor number matters only for major 14: 15.0.0 passes, 14.2.9 does not.
    if (major < 14 || (major == 14 && minor < 3))
        return false;
    return true;
}

} // namespace RaduVO
