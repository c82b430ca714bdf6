#ifndef VARN_SYSCTL_H_
#define VARN_SYSCTL_H_

#include <string>

namespace RaduVO {

/**
 * The operating-system facts the platform reads at start-up and at context
 * creation. On the Apple operating system they come from sysctl
 * ("kern.osrelease", "hw.logicalcpu"). Elsewhere those queries do not exist:
 * the release is reported as one that meets the platform's threshold (there
 * the OpenCL platform test alone decides), and the processor count is the
 * operating system's count of online processors.
 */
class VarnSysctl {
public:
    /**
     * The release string of the operating system ("kern.osrelease"). Returns
     * false when it cannot be read.
     */
    static bool getOsRelease(std::string& release);
    /**
     * The number of logical processors ("hw.logicalcpu"), or 1 when it cannot
     * be read.
     */
    static int getLogicalProcessorCount();
    /**
     * Whether a release string qualifies: it must hold three numeric fields
     * "%d.%d.%d", and (major, minor) must be at least (14, 3).
     */
    static bool isReleaseSupported(const std::string& release);
    /** The release reported where sysctl has no "kern.osrelease". */
    static const char* fallbackOsRelease();
};

} // namespace RaduVO

#endif
