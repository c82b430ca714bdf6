#ifndef RADUVO_PLATFORM_H_
#define RADUVO_PLATFORM_H_

#include "raduvo/Kernel.h"
#include <map>
#include <set>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class ContextImpl;
class KernelFactory;

/**
 * A computational back end. A platform declares its properties (with
 * defaults and synonyms), owns the kernel factories that create its kernels by
 * name, and is told when contexts that use it are created and destroyed.
 *
 * The static registry holds every registered platform in registration order;
 * platforms and plug-in libraries stay alive until the process exits.
 */
class Platform {
public:
    Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Virtual slots in exactly this order.
    /** Deletes every distinct kernel factory once. */
    virtual ~Platform();
    virtual const std::string& getName() const = 0;
    virtual double getSpeed() const = 0;
    virtual bool supportsDoublePrecision() const = 0;
    /**
     * The value of a property in a context. The base resolves a synonym and
     * returns the default of a listed property; any other name throws
     * "Illegal property name: " + property.
     */
    virtual const std::string& getPropertyValue(const Context& context, const std::string& property) const;
    /** The base checks the name as getPropertyValue does, then does nothing. */
    virtual void setPropertyValue(Context& context, const std::string& property, const std::string& value) const;
    /** Called once per new context with the resolved properties (canonical names only). */
    virtual void contextCreated(ContextImpl& context, const std::map<std::string, std::string>& properties) const;
    /** Called instead of contextCreated for a context linked to originalContext. */
    virtual void linkedContextCreated(ContextImpl& context, ContextImpl& originalContext) const;
    /** Called last when a context is destroyed, after all its kernels are released. */
    virtual void contextDestroyed(ContextImpl& context) const;

    // Properties
    /** Property names in declaration order. */
    const std::vector<std::string>& getPropertyNames() const;
    /** Default of a property or synonym; unknown names throw "Illegal property name: " + property. */
    const std::string& getPropertyDefaultValue(const std::string& property) const;
    /** Sets the default of a listed property (or synonym); unknown names throw as above. */
    void setPropertyDefaultValue(const std::string& property, const std::string& value);

    // Kernels
    /**
     * Registers factory for the kernel name, replacing an earlier registration
     * of that name. The platform takes ownership of factory.
     */
    void registerKernelFactory(const std::string& name, KernelFactory* factory);
    /** Whether every name has a factory. */
    bool supportsKernels(const std::vector<std::string>& kernelNames) const;
    /**
     * A new kernel for name in context. A name without a factory throws
     * "Platform " + getName() + " does not support the kernel " + name.
     */
    Kernel createKernel(const std::string& name, ContextImpl& context) const;

    // Registry
    /** Adds platform to the registry, which owns it from then on. */
    static void registerPlatform(Platform* platform);
    static int getNumPlatforms();
    /** Bad index: throws "Platform index out of range". */
    static Platform& getPlatform(int index);
    /**
     * The first registered platform of that name; else throws "There is no
     * registered Platform named " + name, followed by the plug-in load errors
     * when there are any.
     */
    static Platform& getPlatformByName(const std::string& name);
    static ContextImpl& getContextImpl(Context& context);
    static const ContextImpl& getContextImpl(const Context& context);

    // Plug-ins
    /**
     * Opens a plug-in library (failure throws the loader's message, which names
     * the file), then calls its C entries "registerPlatforms" and
     * "registerKernelFactories", each if present. Exceptions propagate.
     */
    static void loadPluginLibrary(const std::string& file);
    /**
     * Opens every regular file ending in ".so" in directory, sorted by name;
     * then runs every opened library's "registerPlatforms", then every
     * "registerKernelFactories". Failures are recorded (pluginLoadErrors), not
     * thrown. Returns the opened paths.
     */
    static std::vector<std::string> loadPluginsFromDirectory(const std::string& directory);
    /** The failure messages of the last loadPluginsFromDirectory. */
    static std::vector<std::string> pluginLoadErrors();
    /**
     * Adds a message to pluginLoadErrors: a plug-in's entry point records why
     * it registered nothing (getPlatformByName repeats these messages).
     */
    static void recordPluginLoadError(const std::string& message);
    /**
     * RADUVO_PLUGIN_DIR when set and not empty; else raduvo/plugins beside the
     * host library when that folder exists (an installed tree); else the
     * build's plug-in directory.
     */
    static std::string defaultPluginDirectory();

protected:
    /** Property names in declaration order; platforms append directly. */
    std::vector<std::string> platformProperties;
    /** Synonym -> property; platforms fill it directly. */
    std::map<std::string, std::string> propertySynonyms;

private:
    friend class ContextImpl;
    /** The listed property that name denotes (itself or through a synonym); else throws. */
    const std::string& resolvePropertyName(const std::string& name) const;
    std::map<std::string, std::string> defaultProperties;
    std::map<std::string, KernelFactory*> kernelFactories;
    std::set<KernelFactory*> ownedFactories;
};

} // namespace RaduVO

#endif
