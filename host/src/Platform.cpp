/*
 * Keeps the process-wide list of platforms, finds and loads the plug-ins that add to it, and gives
 * each platform its properties and kernel factories. A plug-in is opened with the system loader
 * and its entry points are run; platforms reach the list through registerPlatform, and
 * createKernel later looks up a factory by kernel name. Load errors from a directory scan are
 * collected instead of thrown, and getPlatformByName quotes them when a platform is missing. The
 * shared lists are used without a lock, so callers must not load or register from several threads
 * at once.
 */
#include "raduvo/Platform.h"
#include "raduvo/Context.h"
#include "raduvo/KernelFactory.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#ifndef RADUVO_DEFAULT_PLUGIN_DIR
// Last choice of defaultPluginDirectory, for builds that do not set a directory themselves.
#define RADUVO_DEFAULT_PLUGIN_DIR ""
#endif

namespace RaduVO {

namespace {

// The registry and the plug-in bookkeeping are allocated once and never
// freed: platforms and plug-in code stay alive until the process exits (a
// plug-in may already be finalised when static destructors run).
std::vector<Platform*>& registry() {
    static auto* platforms = new std::vector<Platform*>();
    return *platforms;
}

// A directory scan empties this list before it starts, so it describes the latest scan plus
// whatever recordPluginLoadError has added since.
std::vector<std::string>& loadErrors() {
    static auto* errors = new std::vector<std::string>();
    return *errors;
}

// Handles whose entry points have run. The loader returns the same handle when
// a library is opened again, and running its entries twice would register
// its platforms twice.
std::vector<void*>& initialisedLibraries() {
    static auto* handles = new std::vector<void*>();
    return *handles;
}

typedef void (*EntryPoint)();

// Opens file; failure throws the loader's message, which names the file.
void* openLibrary(const std::string& file) {
    // RTLD_GLOBAL makes this library's symbols visible to libraries opened after it, so one
    // plug-in can use what another defines.
    void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        std::string message = (error != nullptr ? error : "unknown error");
        if (message.find(file) == std::string::npos)
            message = file + ": " + message;
        throw RaduVOException(message);
    }
    return handle;
}

// Entry points are optional: a plug-in that lacks the symbol is passed over without an error.
void runEntry(void* handle, const char* name) {
    EntryPoint entry = reinterpret_cast<EntryPoint>(dlsym(handle, name));
    if (entry != nullptr)
        entry();
}

bool alreadyInitialised(void* handle) {
    const auto& handles = initialisedLibraries();
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

} // namespace

Platform::Platform() = default;

// Deletes through ownedFactories, not kernelFactories, because the map may name one factory
// several times and no longer holds those that were replaced.
Platform::~Platform() {
    for (KernelFactory* factory : ownedFactories)
        delete factory;
}

// Exact names win over synonyms. A synonym is followed one step only, and its target must itself
// be a listed property. The result refers to the entry in platformProperties, so the default
// values are stored under the main name whichever form the caller used.
const std::string& Platform::resolvePropertyName(const std::string& name) const {
    for (const std::string& property : platformProperties)
        if (property == name)
            return property;
    auto synonym = propertySynonyms.find(name);
    if (synonym != propertySynonyms.end())
        for (const std::string& property : platformProperties)
            if (property == synonym->second)
                return property;
    throw RaduVOException("Illegal property name: " + name);
}

// The base class keeps no values per context and answers with the default; a platform that does
// keep them must override this.
const std::string& Platform::getPropertyValue(const Context&, const std::string& property) const {
    return getPropertyDefaultValue(property);
}

// Only checks that the name is known and discards the value.
void Platform::setPropertyValue(Context&, const std::string& property, const std::string&) const {
    resolvePropertyName(property);
}

void Platform::contextCreated(ContextImpl&, const std::map<std::string, std::string>&) const {
}

void Platform::linkedContextCreated(ContextImpl&, ContextImpl&) const {
}

void Platform::contextDestroyed(ContextImpl&) const {
}

const std::vector<std::string>& Platform::getPropertyNames() const {
    return platformProperties;
}

const std::string& Platform::getPropertyDefaultValue(const std::string& property) const {
    // Static, because the function returns a reference and a local string would be gone by then.
    // It serves properties that are listed but have no default yet.
    static const std::string empty;
    auto value = defaultProperties.find(resolvePropertyName(property));
    return value == defaultProperties.end() ? empty : value->second;
}

void Platform::setPropertyDefaultValue(const std::string& property, const std::string& value) {
    defaultProperties[resolvePropertyName(property)] = value;
}

// Takes ownership of the factory. Registering a name again replaces the earlier factory for new
// kernels, but the old one stays in ownedFactories and lives until the platform is destroyed.
void Platform::registerKernelFactory(const std::string& name, KernelFactory* factory) {
    if (factory == nullptr)
        throw RaduVOException("Platform " + getName() + ": the kernel factory for " + name + " must not be null");
    ownedFactories.insert(factory);
    kernelFactories[name] = factory;
}

// True only if each name has a factory; an empty list is supported by any platform.
bool Platform::supportsKernels(const std::vector<std::string>& kernelNames) const {
    for (const std::string& name : kernelNames)
        if (kernelFactories.find(name) == kernelFactories.end())
            return false;
    return true;
}

Kernel Platform::createKernel(const std::string& name, ContextImpl& context) const {
    auto factory = kernelFactories.find(name);
    if (factory == kernelFactories.end())
        throw RaduVOException("Platform " + getName() + " does not support the kernel " + name);
    return Kernel(factory->second->createKernelImpl(name, *this, context));
}

// Keeps the pointer for the life of the process, so the platform must not be deleted. Names are
// not compared: of two platforms with the same name, getPlatformByName finds the one registered
// first.
void Platform::registerPlatform(Platform* platform) {
    if (platform == nullptr)
        throw RaduVOException("Platform: cannot register a null platform");
    registry().push_back(platform);
}

int Platform::getNumPlatforms() {
    return static_cast<int>(registry().size());
}

Platform& Platform::getPlatform(int index) {
    if (index < 0 || index >= getNumPlatforms())
        throw RaduVOException("Platform index out of range");
    return *registry()[index];
}

Platform& Platform::getPlatformByName(const std::string& name) {
    for (Platform* platform : registry())
        if (platform->getName() == name)
            return *platform;
    // When a plug-in failed to load, its reason is usually why the platform is
    // missing: say it with the message.
    std::string message = "There is no registered Platform named " + name;
    const std::vector<std::string>& errors = loadErrors();
    if (!errors.empty()) {
        message += ". The plug-in loader reported:";
        for (const std::string& error : errors)
            message += "\n  " + error;
    }
    throw RaduVOException(message);
}

ContextImpl& Platform::getContextImpl(Context& context) {
    return context.getImpl();
}

const ContextImpl& Platform::getContextImpl(const Context& context) {
    return context.getImpl();
}

// Unlike the directory scan, this lets loader and entry point exceptions reach the caller. The
// handle is recorded before the entries run, so a plug-in whose entry throws is not run again by a
// second call.
void Platform::loadPluginLibrary(const std::string& file) {
    void* handle = openLibrary(file);
    if (alreadyInitialised(handle))
        return;
    initialisedLibraries().push_back(handle);
    runEntry(handle, "registerPlatforms");
    runEntry(handle, "registerKernelFactories");
}

// Returns the paths that could be opened, including libraries initialised earlier and ones whose
// entry points then failed. One bad plug-in does not stop the others; its message goes to the
// error list.
std::vector<std::string> Platform::loadPluginsFromDirectory(const std::string& directory) {
    std::vector<std::string>& errors = loadErrors();
    errors.clear();
    std::vector<std::string> files;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        errors.push_back("Cannot read the plug-in directory " + directory);
        return {};
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Keeps names that end in .so: libA.so passes, libA.so.1 does not.
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        // An empty directory name never gets this far, since opendir fails on it, so back() has a
        // character to read.
        std::string path = directory + (directory.back() == '/' ? "" : "/") + name;
        struct stat info;
        // stat follows symbolic links, so a link to a regular file counts as a plug-in.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.push_back(path);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the load order the same on each run.
    std::sort(files.begin(), files.end());

    // Open everything first, then run every registerPlatforms, then every
    // registerKernelFactories, so kernel plug-ins find their platform whatever
    // their file names.
    std::vector<std::string> opened;
    // Libraries opened for the first time, the only ones whose entries are run. Two links to one
    // library yield the same handle, so only the first is added.
    std::vector<std::pair<std::string, void*>> fresh;
    for (const std::string& path : files) {
        try {
            void* handle = openLibrary(path);
            opened.push_back(path);
            if (!alreadyInitialised(handle)) {
                initialisedLibraries().push_back(handle);
                fresh.emplace_back(path, handle);
            }
        }
        catch (std::exception& e) {
            errors.push_back(e.what());
        }
    }
    for (const char* entryName : {"registerPlatforms", "registerKernelFactories"}) {
        for (const auto& library : fresh) {
            try {
                runEntry(library.second, entryName);
            }
            catch (std::exception& e) {
                errors.push_back(library.first + ": " + entryName + ": " + e.what());
            }
            catch (...) {
                // Plug-in code may throw types not derived from std::exception; these must not end
                // the scan either.
                errors.push_back(library.first + ": " + entryName + ": unknown exception");
            }
        }
    }
    return opened;
}

std::vector<std::string> Platform::pluginLoadErrors() {
    return loadErrors();
}

void Platform::recordPluginLoadError(const std::string& message) {
    loadErrors().push_back(message);
}

// Tries the environment variable first, then the installed folder, then the build setting. A
// variable that is set but empty counts as unset.
std::string Platform::defaultPluginDirectory() {
    const char* dir = std::getenv("RADUVO_PLUGIN_DIR");
    if (dir != nullptr && dir[0] != '\0')
        return dir;
    // An installed host library keeps its plug-ins beside itself, in
    // raduvo/plugins; found from the library's own place, so an installed tree
    // can be moved. A library in a build tree has no such folder and uses the
    // build's plug-in directory.
    Dl_info info;
    // dladdr reports which library file contains this function. For /opt/lib/libhost.so the folder
    // tried is /opt/lib/raduvo/plugins, and it is used only if it exists.
    if (dladdr(reinterpret_cast<void*>(&Platform::defaultPluginDirectory), &info) != 0 && info.dli_fname != nullptr) {
        std::string library = info.dli_fname;
        size_t slash = library.rfind('/');
        if (slash != std::string::npos) {
            std::string installed = library.substr(0, slash) + "/raduvo/plugins";
            struct stat status;
            if (stat(installed.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                return installed;
        }
    }
    return RADUVO_DEFAULT_PLUGIN_DIR;
}

} // namespace RaduVO
