#ifndef VARN_PLATFORM_H_
#define VARN_PLATFORM_H_

#include "raduvo/Platform.h"
#include "raduvo/internal/ThreadPool.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class ContextImpl;
class System;
class VarnContext;

/**
 * The platform "VUD": its identity, its seven properties with defaults and
 * synonyms, and the kernel factory of the core library. All per-context state
 * lives in the PlatformData that contextCreated attaches to each host context.
 */
class VarnPlatform : public Platform {
public:
    class PlatformData;
    VarnPlatform();
    ~VarnPlatform() override;
    const std::string& getName() const override;
    double getSpeed() const override;
    bool supportsDoublePrecision() const override;
    /** The value chosen at context creation (synonyms resolved), else the host's answer. */
    const std::string& getPropertyValue(const Context& context, const std::string& property) const override;
    /** Does nothing: property values are fixed when the context is created. */
    void setPropertyValue(Context& context, const std::string& property, const std::string& value) const override;
    void contextCreated(ContextImpl& context, const std::map<std::string, std::string>& properties) const override;
    void linkedContextCreated(ContextImpl& context, ContextImpl& originalContext) const override;
    void contextDestroyed(ContextImpl& context) const override;
    /**
     * Whether registerPlatforms offers the platform: the operating-system
     * release is at least 14.3 and OpenCL lists at least one platform.
     */
    static bool isPlatformSupported();
    /** Whether the OpenCL runtime lists at least one platform (false on any OpenCL error). */
    static bool hasOpenCLPlatform();
    static const std::string& VarnDeviceIndex();
    static const std::string& VarnDeviceName();
    static const std::string& VarnPlatformIndex();
    static const std::string& VarnPlatformName();
    static const std::string& VarnPrecision();
    static const std::string& VarnUseCpuPme();
    static const std::string& VarnDisablePmeStream();
};

/**
 * The device contexts of one host context, the host thread pool they share,
 * the energy slots of the multi-device kernels and the property values the
 * platform reports back. Owned by the host ContextImpl from contextCreated to
 * contextDestroyed; owns its device contexts.
 */
class VarnPlatform::PlatformData {
public:
    /**
     * The five strings are property values (precision, useCpuPme and
     * disablePmeStream already lower-cased); existing is the host context a
     * linked context shares its devices with, else null.
     */
    PlatformData(const System& system, const std::string& platformIndex, const std::string& deviceIndex, const std::string& precision,
            const std::string& useCpuPme, const std::string& disablePmeStream, int numThreads, ContextImpl* existing);
    ~PlatformData();
    PlatformData(const PlatformData&) = delete;
    PlatformData& operator=(const PlatformData&) = delete;
    /** Runs VarnContext::initialize once on every device context. */
    void initializeContexts(const System& system);
    /** Waits for every device context's worker thread; then rethrows the first failure, in context order. */
    void syncContexts();
    /**
     * Waits for every device context's worker thread and drops any stored
     * failure: for tasks left by an evaluation that has already failed.
     */
    void drainContexts();
    ContextImpl* context;                        // the host context, not owned
    std::vector<VarnContext*> contexts;          // one per device, owned
    std::vector<double> contextEnergy;           // one slot per device context
    bool hasInitializedContexts;
    bool useCpuPme;
    bool disablePmeStream;
    std::map<std::string, std::string> propertyValues;
    ThreadPool threads;
};

} // namespace RaduVO

#endif
