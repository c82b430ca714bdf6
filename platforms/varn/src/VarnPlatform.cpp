/*
 * Registers the platform with its properties and kernel factory, and builds the per-context state
 * that the kernels share. contextCreated settles the settings from the caller's properties, the
 * defaults and the environment, while linkedContextCreated takes them from an existing context.
 * Both hand them to PlatformData, which makes one VarnContext per listed device and records the
 * settings really in force, so that getPropertyValue reports those and not the request.
 * Evaluations then post work to the devices' worker threads; syncContexts joins them and reports a
 * failure, drainContexts joins them silently. contextDestroyed deletes the PlatformData and with
 * it the device contexts.
 */
#include "VarnPlatform.h"
#include "VarnContext.h"
#include "VarnKernelFactory.h"
#include "VarnSysctl.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"

#include <CL/opencl.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace RaduVO {

// Each property name is one constant string built on first use.
const std::string& VarnPlatform::VarnDeviceIndex() {
    static const std::string key = "DeviceIndex";
    return key;
}

const std::string& VarnPlatform::VarnDeviceName() {
    static const std::string key = "DeviceName";
    return key;
}

const std::string& VarnPlatform::VarnPlatformIndex() {
    static const std::string key = "VarnPlatformIndex";
    return key;
}

const std::string& VarnPlatform::VarnPlatformName() {
    static const std::string key = "VarnPlatformName";
    return key;
}

const std::string& VarnPlatform::VarnPrecision() {
    static const std::string key = "Precision";
    return key;
}

const std::string& VarnPlatform::VarnUseCpuPme() {
    static const std::string key = "UseCpuPme";
    return key;
}

const std::string& VarnPlatform::VarnDisablePmeStream() {
    static const std::string key = "DisablePmeStream";
    return key;
}

bool VarnPlatform::hasOpenCLPlatform() {
    // An OpenCL binding built with exceptions can throw when no platform is installed; that counts
    // as having none.
    try {
        std::vector<cl::Platform> platforms;
        cl::Platform::get(&platforms);
        return !platforms.empty();
    }
    catch (...) {
        return false;
    }
}

bool VarnPlatform::isPlatformSupported() {
    // The system release is tested first, so OpenCL is queried only on a release that passed.
    std::string release;
    if (!VarnSysctl::getOsRelease(release))
        return false;
    if (!VarnSysctl::isReleaseSupported(release))
        return false;
    return hasOpenCLPlatform();
}

VarnPlatform::VarnPlatform() {
    // The prefixed spellings lead to the plain keys under which PlatformData stores its values.
    // The two platform keys carry the prefix themselves and need no synonym.
    propertySynonyms["VarnDeviceIndex"] = VarnDeviceIndex();
    propertySynonyms["VarnDeviceName"] = VarnDeviceName();
    propertySynonyms["VarnPrecision"] = VarnPrecision();
    propertySynonyms["VarnUseCpuPme"] = VarnUseCpuPme();
    propertySynonyms["VarnDisablePmeStream"] = VarnDisablePmeStream();
    // A single factory instance is registered under every kernel name.
    VarnKernelFactory* factory = new VarnKernelFactory();
    for (const std::string& name : VarnKernelFactory::getKernelNames())
        registerKernelFactory(name, factory);
    platformProperties.push_back(VarnDeviceIndex());
    platformProperties.push_back(VarnDeviceName());
    platformProperties.push_back(VarnPlatformIndex());
    platformProperties.push_back(VarnPlatformName());
    platformProperties.push_back(VarnPrecision());
    platformProperties.push_back(VarnUseCpuPme());
    platformProperties.push_back(VarnDisablePmeStream());
    setPropertyDefaultValue(VarnDeviceIndex(), "");
    setPropertyDefaultValue(VarnDeviceName(), "");
    setPropertyDefaultValue(VarnPlatformIndex(), "");
    setPropertyDefaultValue(VarnPlatformName(), "");
    setPropertyDefaultValue(VarnPrecision(), "single");
    setPropertyDefaultValue(VarnUseCpuPme(), "false");
    setPropertyDefaultValue(VarnDisablePmeStream(), "false");
}

VarnPlatform::~VarnPlatform() {
}

const std::string& VarnPlatform::getName() const {
    static const std::string name = "VUD";
    return name;
}

double VarnPlatform::getSpeed() const {
    return 1000000.0;
}

bool VarnPlatform::supportsDoublePrecision() const {
    return true;
}

const std::string& VarnPlatform::getPropertyValue(const Context& context, const std::string& property) const {
    const ContextImpl& impl = getContextImpl(context);
    const PlatformData* data = static_cast<const PlatformData*>(impl.getPlatformData());
    // "VarnPrecision" becomes "Precision" here and is then found among the context's recorded
    // values. A name not recorded there goes to the base class exactly as the caller spelled it.
    std::string name = property;
    auto synonym = propertySynonyms.find(property);
    if (synonym != propertySynonyms.end())
        name = synonym->second;
    if (data != nullptr) {
        auto value = data->propertyValues.find(name);
        if (value != data->propertyValues.end())
            return value->second;
    }
    return Platform::getPropertyValue(context, property);
}

void VarnPlatform::setPropertyValue(Context& context, const std::string& property, const std::string& value) const {
    // Property values are fixed when the context is created, so a known name
    // is accepted and ignored; an unknown one is a mistake worth reporting.
    Platform::setPropertyValue(context, property, value);
}

/**
 * Reads a decimal integer that makes up the whole text (blanks around it
 * allowed); false for an empty text, trailing characters or an overflow.
 */
static bool parseInt(const std::string& text, int& value) {
    // Extraction skips leading blanks and fails on overflow; reading the trailing blanks must then
    // reach the end of the text. " 12 " gives 12, while "12a" and "1 2" leave characters over and
    // are refused. On failure value keeps what the caller put there.
    std::stringstream stream(text);
    int parsed;
    if (!(stream >> parsed))
        return false;
    stream >> std::ws;
    if (!stream.eof())
        return false;
    value = parsed;
    return true;
}

static std::string lowerCase(std::string text) {
    // tolower is undefined for negative arguments other than EOF, and a plain char may be
    // negative, hence the cast.
    for (char& c : text)
        c = (char) std::tolower((unsigned char) c);
    return text;
}

void VarnPlatform::contextCreated(ContextImpl& context, const std::map<std::string, std::string>& properties) const {
    auto valueOf = [&](const std::string& name) {
        auto entry = properties.find(name);
        return (entry == properties.end() ? getPropertyDefaultValue(name) : entry->second);
    };
    std::string platformIndex = valueOf(VarnPlatformIndex());
    std::string deviceIndex = valueOf(VarnDeviceIndex());
    // PlatformData compares the switches with exactly "true", so lowering the case lets "True"
    // work as well.
    std::string precision = lowerCase(valueOf(VarnPrecision()));
    std::string useCpuPme = lowerCase(valueOf(VarnUseCpuPme()));
    std::string disablePmeStream = lowerCase(valueOf(VarnDisablePmeStream()));
    // Without a registered kernel of this name there is nothing to run PME on the CPU, so the
    // request is dropped without an error.
    if (!supportsKernels(std::vector<std::string>(1, "CalcPmeReciprocalForce")))
        useCpuPme = "false";
    // The environment overrides the processor count only with a positive
    // whole number; anything else leaves the count as it is.
    int numThreads = VarnSysctl::getLogicalProcessorCount();
    const char* threadsText = std::getenv("RADUVO_CPU_THREADS");
    int requestedThreads = 0;
    // The null test must come first, since building a std::string from a null pointer is
    // undefined. "8" gives 8 threads; "0", "-2" and "4x" keep the processor count.
    if (threadsText != nullptr && parseInt(threadsText, requestedThreads) && requestedThreads > 0)
        numThreads = requestedThreads;
    // The constructor leaves its context pointer null, so it is set right after. If the
    // constructor throws, setPlatformData is not reached and the exception goes on to the caller.
    PlatformData* data = new PlatformData(context.getSystem(), platformIndex, deviceIndex, precision, useCpuPme, disablePmeStream, numThreads, nullptr);
    data->context = &context;
    context.setPlatformData(data);
}

void VarnPlatform::linkedContextCreated(ContextImpl& context, ContextImpl& originalContext) const {
    // The values read here are the ones recorded for the original context, so its device list
    // holds one index per device context, in order. The thread count comes from its pool, not from
    // the environment, which may have changed since.
    const Platform& platform = originalContext.getPlatform();
    const Context& owner = originalContext.getOwner();
    std::string platformIndex = platform.getPropertyValue(owner, VarnPlatformIndex());
    std::string deviceIndex = platform.getPropertyValue(owner, VarnDeviceIndex());
    std::string precision = platform.getPropertyValue(owner, VarnPrecision());
    std::string useCpuPme = platform.getPropertyValue(owner, VarnUseCpuPme());
    std::string disablePmeStream = platform.getPropertyValue(owner, VarnDisablePmeStream());
    int numThreads = static_cast<PlatformData*>(originalContext.getPlatformData())->threads.getNumThreads();
    PlatformData* data = new PlatformData(context.getSystem(), platformIndex, deviceIndex, precision, useCpuPme, disablePmeStream, numThreads, &originalContext);
    data->context = &context;
    context.setPlatformData(data);
}

void VarnPlatform::contextDestroyed(ContextImpl& context) const {
    PlatformData* data = static_cast<PlatformData*>(context.getPlatformData());
    if (data != nullptr)
        delete data;
}

/** The number a property value must be; anything else is refused with the property's message. */
static int readIndex(const std::string& text, const std::string& property) {
    int value = 0;
    if (!parseInt(text, value))
        throw RaduVOException("Illegal value for "+property+": "+text);
    return value;
}

// Works in three stages: parse and check both index settings, make and clear the device contexts,
// then record the resulting settings. Several parameters have the same names as members, so the
// members are reached through this->.
VarnPlatform::PlatformData::PlatformData(const System& system, const std::string& platformIndex, const std::string& deviceIndex,
        const std::string& precision, const std::string& useCpuPme, const std::string& disablePmeStream, int numThreads, ContextImpl* existing) :
        context(nullptr), hasInitializedContexts(false), useCpuPme(false), disablePmeStream(false), threads(numThreads) {
    // -1 means that no platform was asked for; the one really used is read back from context 0
    // further down.
    int platformNum = -1;
    if (!platformIndex.empty())
        platformNum = readIndex(platformIndex, VarnPlatform::VarnPlatformIndex());
    // Pieces of the device list are separated by ',' or ' '; empty pieces are skipped.
    std::vector<std::string> pieces;
    // Each separator ends a piece, so "0, 1" splits into "0", "" and "1" and yields two contexts.
    // The rest after the last separator is added behind the loop, so there is at least one piece.
    size_t start = 0;
    size_t separator = deviceIndex.find_first_of(", ", start);
    while (separator != std::string::npos) {
        pieces.push_back(deviceIndex.substr(start, separator-start));
        start = separator+1;
        separator = deviceIndex.find_first_of(", ", start);
    }
    pieces.push_back(deviceIndex.substr(start));
    PlatformData* existingData = (existing == nullptr ? nullptr : static_cast<PlatformData*>(existing->getPlatformData()));
    // Every piece is checked before any device context is made.
    std::vector<int> devices(pieces.size(), -1);
    // Checking here means that "0,x" is refused with no device context to clean up.
    for (size_t i = 0; i < pieces.size(); i++)
        if (!pieces[i].empty())
            devices[i] = readIndex(pieces[i], VarnPlatform::VarnDeviceIndex());
    // The destructor does not run for an object whose constructor throws, and contexts holds raw
    // pointers, so the handler has to delete the contexts already made before it rethrows.
    try {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i].empty())
                continue;
            // For a linked context, piece i is paired with the original's context i: "0,2" pairs
            // device 2 with context 1. The new context receives *this half built: contextEnergy is
            // still empty and both PME switches are false, so its constructor must not rely on
            // them.
            VarnContext* original = (existingData == nullptr || i >= existingData->contexts.size() ? nullptr : existingData->contexts[i]);
            contexts.push_back(new VarnContext(system, platformNum, devices[i], precision, *this, original));
        }
        // A list with no usable piece still gets one context, with device -1, paired with the
        // original's first context if there is one.
        if (contexts.empty()) {
            VarnContext* original = (existingData == nullptr || existingData->contexts.empty() ? nullptr : existingData->contexts[0]);
            contexts.push_back(new VarnContext(system, platformNum, -1, precision, *this, original));
        }
        // The state the host sees before it sets any: the System's default
        // box and all positions and charges zero.
        Vec3 a, b, c;
        system.getDefaultPeriodicBoxVectors(a, b, c);
        for (VarnContext* device : contexts) {
            device->setPeriodicBoxVectors(a, b, c);
            device->clearBuffer(device->getPosq());
            if (device->getUseMixedPrecision())
                device->clearBuffer(device->getPosqCorrection());
        }
    }
    catch (...) {
        for (VarnContext* c : contexts)
            delete c;
        contexts.clear();
        throw;
    }
    std::stringstream deviceIndices, deviceNames;
    for (size_t i = 0; i < contexts.size(); i++) {
        // The comma goes before each entry but the first, which keeps the index string in the form
        // this constructor parses; linkedContextCreated feeds it back in.
        if (i > 0) {
            deviceIndices << ',';
            deviceNames << ',';
        }
        deviceIndices << contexts[i]->getDeviceIndex();
        deviceNames << contexts[i]->getDevice().getInfo<CL_DEVICE_NAME>();
    }
    // Replaces a possible -1, because the number is used as a subscript into the platform list
    // below.
    platformNum = contexts[0]->getPlatformIndex();
    // CPU PME is turned off in double precision, and the property recorded below shows this
    // outcome, so a request for "true" may read back as "false".
    this->useCpuPme = (useCpuPme == "true" && !contexts[0]->getUseDoublePrecision());
    this->disablePmeStream = (disablePmeStream == "true");
    propertyValues[VarnPlatform::VarnDeviceIndex()] = deviceIndices.str();
    propertyValues[VarnPlatform::VarnDeviceName()] = deviceNames.str();
    propertyValues[VarnPlatform::VarnPlatformIndex()] = contexts[0]->intToString(platformNum);
    std::vector<cl::Platform> platforms;
    cl::Platform::get(&platforms);
    propertyValues[VarnPlatform::VarnPlatformName()] = platforms[platformNum].getInfo<CL_PLATFORM_NAME>();
    propertyValues[VarnPlatform::VarnPrecision()] = precision;
    propertyValues[VarnPlatform::VarnUseCpuPme()] = (this->useCpuPme ? "true" : "false");
    propertyValues[VarnPlatform::VarnDisablePmeStream()] = (this->disablePmeStream ? "true" : "false");
    // One slot per device context. A posted force task keeps a reference to its slot, so the
    // vector must not be resized while tasks are outstanding.
    contextEnergy.resize(contexts.size(), 0.0);
}

VarnPlatform::PlatformData::~PlatformData() {
    // Members are destroyed after this body, so the thread pool still exists while the contexts
    // are deleted.
    for (VarnContext* c : contexts)
        delete c;
}

void VarnPlatform::PlatformData::initializeContexts(const System& system) {
    (void) system;
    if (hasInitializedContexts)
        return;
    for (VarnContext* c : contexts)
        c->initialize();
    // Set only after the whole loop, so an exception from one context does not mark the set as
    // initialized.
    hasInitializedContexts = true;
}

void VarnPlatform::PlatformData::syncContexts() {
    // Every worker is waited for, also after one has failed, so that no task
    // is left running and no stale failure is left behind for the next
    // evaluation to report; the first failure, in context order, is rethrown.
    bool failed = false;
    std::string message;
    for (VarnContext* c : contexts) {
        try {
            // flush waits for the worker and throws here if one of its tasks failed. If contexts 1
            // and 2 both fail, context 2 is still waited for and the message of context 1 is
            // reported. Only the text survives; the caller sees a RaduVOException whatever the
            // original type.
            c->getWorkThread().flush();
        }
        catch (const std::exception& e) {
            if (!failed)
                message = e.what();
            failed = true;
        }
    }
    if (failed)
        throw RaduVOException(message);
}

// The force wrappers call this from their destructor, where an escaping exception would end the
// program, so failures are swallowed. Waiting is the point: queued tasks refer to inner kernels
// that are about to be deleted.
void VarnPlatform::PlatformData::drainContexts() {
    for (VarnContext* c : contexts) {
        try {
            c->getWorkThread().flush();
        }
        catch (...) {
            // Already reported by the evaluation that failed.
        }
    }
}

} // namespace RaduVO
