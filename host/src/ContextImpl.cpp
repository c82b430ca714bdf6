/*
 * Turns a System, an Integrator and a Platform into a running simulation context, and forwards
 * state, force and constraint requests to kernels that the platform creates. Construction
 * validates the System, builds one ForceImpl per Force, notifies the platform, then initializes
 * kernels, impls and integrator; teardown releases them starting from the integrator and ending
 * with the platform. Particle state lives behind the state kernel, while named parameters are held
 * here under a mutex. The forcesValid flag links the methods: new positions, box vectors or
 * parameters clear it, and an evaluation that includes forces sets it. Checkpoints join kernel
 * state, parameters and integrator state in one stream.
 */
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/Context.h"
#include "raduvo/Force.h"
#include "raduvo/Integrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/BoxVectorCheck.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/ForceImpl.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <ostream>
#include <sstream>

namespace RaduVO {

namespace {

// The host checkpoint wrapper: native-endian int32 and double fields.
const int32_t CheckpointFormat = 1;

void writeInt(std::ostream& stream, int32_t value) {
    stream.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

void writeDouble(std::ostream& stream, double value) {
    stream.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Stores the byte count first and then the characters, without a terminator, so readString knows
// how much to take. The text "abc" occupies 7 bytes: 4 for the length 3, then 3 characters.
void writeString(std::ostream& stream, const std::string& text) {
    writeInt(stream, static_cast<int32_t>(text.size()));
    stream.write(text.data(), text.size());
}

bool readInt(std::istream& stream, int32_t& value) {
    // A short read puts the stream in a failed state, so the result is false when fewer than four
    // bytes remain, and the caller must not use the value then.
    return static_cast<bool>(stream.read(reinterpret_cast<char*>(&value), sizeof(value)));
}

bool readDouble(std::istream& stream, double& value) {
    return static_cast<bool>(stream.read(reinterpret_cast<char*>(&value), sizeof(value)));
}

/** A value as the error messages show it ("nan", "inf", "-0.5"). */
std::string formatValue(double value) {
    std::ostringstream text;
    // Seventeen significant digits distinguish any two doubles, so a value just outside a limit is
    // not rounded onto it in the message; 0.1 prints as 0.10000000000000001.
    text.precision(17);
    text << value;
    return text.str();
}

/** The index of the first non-finite component, or -1. */
int firstNonFinite(const std::vector<Vec3>& values) {
    for (size_t i = 0; i < values.size(); i++)
        if (!std::isfinite(values[i].x) || !std::isfinite(values[i].y) || !std::isfinite(values[i].z))
            return static_cast<int>(i);
    return -1;
}

bool readString(std::istream& stream, std::string& text) {
    int32_t length;
    // The length comes from the stream and is checked before it sizes a buffer. A negative value
    // would convert to a huge unsigned size, and the cap of 1048576 bytes keeps a corrupt field
    // from causing a very large allocation.
    if (!readInt(stream, length) || length < 0 || length > (1 << 20))
        return false;
    text.assign(length, '\0');
    // An empty string has no bytes to fetch, so it succeeds without touching the stream again.
    return length == 0 || static_cast<bool>(stream.read(&text[0], length));
}

} // namespace

// Binds the integrator, checks the System, then builds everything that depends on both. A linked
// context passes originalContext and skips property resolution, because linkedContextCreated
// receives the original context instead of a property map.
ContextImpl::ContextImpl(Context& owner, const System& system, Integrator& integrator, Platform& platform,
                         const std::map<std::string, std::string>& properties, ContextImpl* originalContext)
        : owner(owner), system(system), integrator(integrator), platform(platform), originalContext(originalContext) {
    // The owner refers to this impl while the steps run, so the platform can
    // reach it through Platform::getContextImpl.
    owner.impl = this;
    // C++ does not run the destructor of an object whose constructor throws, so the handler below
    // has to release whatever was acquired so far.
    try {
        if (integrator.context != nullptr)
            throw RaduVOException("Integrator is already bound to a Context");
        integrator.context = this;
        integrator.owner = &owner;
        // Set only once this context has taken the integrator. If the integrator already belonged
        // to another context, the flag stays unset and teardown leaves that binding alone.
        integratorBound = true;

        // Runs before impls and kernels exist, so they are not handed a System with out-of-range
        // constraint or virtual site indices.
        validateSystem();
        if (originalContext == nullptr)
            resolveProperties(properties);

        for (int i = 0; i < system.getNumForces(); i++) {
            ForceImpl* impl = system.getForce(i).createImpl();
            if (impl == nullptr)
                throw RaduVOException("Force " + std::to_string(i) + " created no ForceImpl");
            forceImpls.push_back(impl);
        }
        for (ForceImpl* impl : forceImpls)
            for (const auto& parameter : impl->getDefaultParameters())
                parameters.insert(parameter);   // the first definition of a name wins

        // A platform whose contextCreated throws cleans up after itself; only a
        // completed call is answered by contextDestroyed.
        if (originalContext == nullptr)
            platform.contextCreated(*this, resolvedProperties);
        else
            platform.linkedContextCreated(*this, *originalContext);
        platformNotified = true;

        // The state, constraint and virtual site kernels are initialized before the force impls,
        // which receive this context and may call back into it. The integrator comes last, when
        // all kernels and impls are in place.
        updateStateDataKernel = platform.createKernel(UpdateStateDataKernel::Name(), *this);
        updateStateDataKernel.getAs<UpdateStateDataKernel>().initialize(system);
        applyConstraintsKernel = platform.createKernel(ApplyConstraintsKernel::Name(), *this);
        applyConstraintsKernel.getAs<ApplyConstraintsKernel>().initialize(system);
        virtualSitesKernel = platform.createKernel(VirtualSitesKernel::Name(), *this);
        virtualSitesKernel.getAs<VirtualSitesKernel>().initialize(system);
        for (ForceImpl* impl : forceImpls)
            impl->initialize(*this);
        forcesKernel = platform.createKernel(CalcForcesAndEnergyKernel::Name(), *this);
        forcesKernel.getAs<CalcForcesAndEnergyKernel>().initialize(system);
        integrator.initialize(*this);

        // Nothing has been evaluated yet. As a bit mask, -1 has every group bit set.
        lastForceGroups = -1;
        forcesValid = false;
    }
    catch (...) {
        teardown();
        owner.impl = nullptr;
        throw;
    }
}

ContextImpl::~ContextImpl() {
    teardown();
}

// Serves both the destructor and the constructor's failure path, so it must cope with a partly
// built context. The two flags and the emptied list record what remains to be released, which also
// makes a second call harmless.
void ContextImpl::teardown() noexcept {
    // A destructor cannot report failures, so each step swallows its own and
    // the remaining steps still run.
    if (integratorBound) {
        try {
            integrator.cleanup();
        }
        catch (...) {
        }
        integrator.context = nullptr;
        integrator.owner = nullptr;
        integratorBound = false;
    }
    // Impls are destroyed in reverse order of creation. Each pointer leaves the list before its
    // delete, so the list never holds a pointer to a destroyed impl.
    while (!forceImpls.empty()) {
        ForceImpl* impl = forceImpls.back();
        forceImpls.pop_back();
        try {
            delete impl;
        }
        catch (...) {
        }
    }
    // Assigning an empty Kernel drops this context's handles while the platform has not yet been
    // told that the context is gone, so contextDestroyed comes after them.
    forcesKernel = Kernel();
    virtualSitesKernel = Kernel();
    applyConstraintsKernel = Kernel();
    updateStateDataKernel = Kernel();
    if (platformNotified) {
        platformNotified = false;
        try {
            platform.contextDestroyed(*this);
        }
        catch (...) {
        }
    }
}

// Throws on the first constraint or virtual site that breaks a rule and changes nothing. Messages
// carry the index of the offending entry so that the user can find it in the System.
void ContextImpl::validateSystem() const {
    int numParticles = system.getNumParticles();
    std::map<std::pair<int, int>, int> constrainedPairs;
    for (int i = 0; i < system.getNumConstraints(); i++) {
        int p1, p2;
        double distance;
        system.getConstraintParameters(i, p1, p2, distance);
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("Constraint " + std::to_string(i) + ": particle index out of range");
        if (p1 == p2)
            throw RaduVOException("Constraint " + std::to_string(i) + ": the two particles must differ");
        // The negated comparison also rejects NaN, for which distance > 0 is false; the second
        // test rejects positive infinity.
        if (!(distance > 0) || !std::isfinite(distance))
            throw RaduVOException("Constraint " + std::to_string(i) + ": the distance must be positive and finite, not " +
                                  formatValue(distance));
        // Ordering the two indices makes the key independent of direction. If constraint 0 joins
        // particles 4 and 2 and constraint 3 joins 2 and 4, both give the key (2, 4), so the
        // second emplace fails and the message names constraint 0.
        auto pair = std::minmax(p1, p2);
        auto first = constrainedPairs.emplace(pair, i);
        if (!first.second)
            throw RaduVOException("Constraint " + std::to_string(i) + ": particles " + std::to_string(pair.first) + " and " +
                                  std::to_string(pair.second) + " are already constrained by constraint " +
                                  std::to_string(first.first->second));
    }
    for (int i = 0; i < numParticles; i++) {
        if (!system.isVirtualSite(i))
            continue;
        const VirtualSite& site = system.getVirtualSite(i);
        for (int j = 0; j < site.getNumParticles(); j++) {
            int p = site.getParticle(j);
            if (p < 0 || p >= numParticles)
                throw RaduVOException("Virtual site " + std::to_string(i) + ": particle index out of range");
        }
        // The comparison is exact: even a tiny nonzero mass is refused for a particle that is a
        // virtual site.
        if (system.getParticleMass(i) != 0)
            throw RaduVOException("Virtual site " + std::to_string(i) + " must have zero mass");
    }
}

// Maps user-supplied names to the platform's canonical ones in two passes. Given a synonym with
// value 1 and its canonical name with value 2, the first pass stores 2 and the second leaves it,
// whatever the map order.
void ContextImpl::resolveProperties(const std::map<std::string, std::string>& properties) {
    // Canonical names first, so a canonical entry wins over its synonym.
    for (const auto& entry : properties) {
        const std::string& name = platform.resolvePropertyName(entry.first);
        if (name == entry.first)
            resolvedProperties[name] = entry.second;
    }
    for (const auto& entry : properties) {
        const std::string& name = platform.resolvePropertyName(entry.first);
        // insert does not overwrite, so if two synonyms of one property are given without the
        // canonical name, the one that sorts first supplies the value.
        if (name != entry.first)
            resolvedProperties.insert({name, entry.second});
    }
}

Context& ContextImpl::getOwner() {
    return owner;
}

const Context& ContextImpl::getOwner() const {
    return owner;
}

const System& ContextImpl::getSystem() const {
    return system;
}

Integrator& ContextImpl::getIntegrator() {
    return integrator;
}

const Integrator& ContextImpl::getIntegrator() const {
    return integrator;
}

Platform& ContextImpl::getPlatform() {
    return platform;
}

const Platform& ContextImpl::getPlatform() const {
    return platform;
}

void* ContextImpl::getPlatformData() {
    return platformData;
}

const void* ContextImpl::getPlatformData() const {
    return platformData;
}

// Only the pointer is stored. Neither this setter nor teardown frees the data, so a replaced or
// leftover pointer must be released by other code.
void ContextImpl::setPlatformData(void* data) {
    platformData = data;
}

std::vector<ForceImpl*>& ContextImpl::getForceImpls() {
    return forceImpls;
}

const std::vector<ForceImpl*>& ContextImpl::getForceImpls() const {
    return forceImpls;
}

// Matches by address, not by content: the argument must be the very Force object that the impl
// reports as its owner, and an equal copy is refused.
ForceImpl& ContextImpl::getForceImpl(const Force& force) {
    for (ForceImpl* impl : forceImpls)
        if (&impl->getOwner() == &force)
            return *impl;
    throw RaduVOException("Force is not part of this Context's System");
}

// The state getters are const for the caller; the kernel interface takes a
// non-const context because a platform may refresh caches while reading.

double ContextImpl::getTime() const {
    return updateStateDataKernel.getAs<UpdateStateDataKernel>().getTime(*this);
}

void ContextImpl::setTime(double time) {
    // Refuses NaN and both infinities before the kernel sees the value, so the stored time is left
    // as it was.
    if (!std::isfinite(time))
        throw RaduVOException("Context: the time must be finite, not " + formatValue(time));
    updateStateDataKernel.getAs<UpdateStateDataKernel>().setTime(*this, time);
}

long long ContextImpl::getStepCount() const {
    return updateStateDataKernel.getAs<UpdateStateDataKernel>().getStepCount(*this);
}

void ContextImpl::setStepCount(long long count) {
    if (count < 0)
        throw RaduVOException("Context: the step count must not be negative, not " + std::to_string(count));
    updateStateDataKernel.getAs<UpdateStateDataKernel>().setStepCount(*this, count);
}

void ContextImpl::getPositions(std::vector<Vec3>& positions) const {
    ContextImpl& self = const_cast<ContextImpl&>(*this);
    self.updateStateDataKernel.getAs<UpdateStateDataKernel>().getPositions(self, positions);
}

void ContextImpl::setPositions(const std::vector<Vec3>& positions) {
    if (static_cast<int>(positions.size()) != system.getNumParticles())
        throw RaduVOException("Context: wrong number of positions");
    // Cleared before the kernel is called, so that a write failing halfway cannot leave forces
    // marked as current for positions that may have changed.
    forcesValid = false;
    updateStateDataKernel.getAs<UpdateStateDataKernel>().setPositions(*this, positions);
}

void ContextImpl::getVelocities(std::vector<Vec3>& velocities) const {
    ContextImpl& self = const_cast<ContextImpl&>(*this);
    self.updateStateDataKernel.getAs<UpdateStateDataKernel>().getVelocities(self, velocities);
}

void ContextImpl::setVelocities(const std::vector<Vec3>& velocities) {
    if (static_cast<int>(velocities.size()) != system.getNumParticles())
        throw RaduVOException("Context: wrong number of velocities");
    // A refused array leaves the stored velocities untouched, and the message names the first bad
    // particle. Unlike setPositions, this setter does not clear forcesValid.
    int bad = firstNonFinite(velocities);
    if (bad >= 0)
        throw RaduVOException("Context: the velocity of particle " + std::to_string(bad) + " is not finite");
    updateStateDataKernel.getAs<UpdateStateDataKernel>().setVelocities(*this, velocities);
}

void ContextImpl::getForces(std::vector<Vec3>& forces) const {
    ContextImpl& self = const_cast<ContextImpl&>(*this);
    self.updateStateDataKernel.getAs<UpdateStateDataKernel>().getForces(self, forces);
}

void ContextImpl::getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const {
    ContextImpl& self = const_cast<ContextImpl&>(*this);
    self.updateStateDataKernel.getAs<UpdateStateDataKernel>().getPeriodicBoxVectors(self, a, b, c);
}

void ContextImpl::setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) {
    // The check comes before the flag and the kernel, so a refused box leaves both the stored
    // vectors and the validity of the forces as they were.
    checkReducedBoxVectors(a, b, c);
    forcesValid = false;
    updateStateDataKernel.getAs<UpdateStateDataKernel>().setPeriodicBoxVectors(*this, a, b, c);
}

// Writes the format number, particle count, platform name, kernel section, parameter count, name
// and value pairs, and integrator section. loadCheckpoint reads the fields in this same order, and
// nothing marks where a section ends, so a change to one method needs the matching change in the
// other.
void ContextImpl::createCheckpoint(std::ostream& stream) {
    writeInt(stream, CheckpointFormat);
    writeInt(stream, system.getNumParticles());
    writeString(stream, platform.getName());
    updateStateDataKernel.getAs<UpdateStateDataKernel>().createCheckpoint(*this, stream);
    // Works on a copy taken under the lock, so the count written next agrees with the entries that
    // follow even if another thread sets a parameter meanwhile.
    std::map<std::string, double> values = getParameters();
    writeInt(stream, static_cast<int32_t>(values.size()));
    for (const auto& parameter : values) {
        writeString(stream, parameter.first);
        writeDouble(stream, parameter.second);
    }
    integrator.createCheckpoint(stream);
    // A failed stream stays failed and ignores later writes, so one test at the end covers the
    // writes above.
    if (!stream)
        throw RaduVOException("Context: writing the checkpoint failed");
}

// Accepts only a checkpoint with the same format, particle count and platform name as this
// context. These header fields are compared before any state is touched.
void ContextImpl::loadCheckpoint(std::istream& stream) {
    int32_t format, numParticles;
    std::string platformName;
    if (!readInt(stream, format) || format != CheckpointFormat)
        throw RaduVOException("Checkpoint has an unknown format");
    if (!readInt(stream, numParticles) || numParticles != system.getNumParticles())
        throw RaduVOException("Checkpoint is for a System with a different number of particles");
    if (!readString(stream, platformName) || platformName != platform.getName())
        throw RaduVOException("Checkpoint was created on a different platform");
    // The kernel checks its whole section before it changes anything, but the
    // parameters and the integrator's section follow it: the state as it was
    // is kept, and put back if anything after the kernel's section is refused,
    // so that a refused checkpoint changes nothing.
    std::stringstream saved;
    updateStateDataKernel.getAs<UpdateStateDataKernel>().createCheckpoint(*this, saved);
    std::map<std::string, double> savedParameters = getParameters();
    std::stringstream savedIntegrator;
    integrator.createCheckpoint(savedIntegrator);
    const bool wasValid = forcesValid;
    // Stands outside the try block: if the kernel refuses its section, the exception leaves
    // directly and forcesValid keeps its value, with no rollback attempted.
    updateStateDataKernel.getAs<UpdateStateDataKernel>().loadCheckpoint(*this, stream);
    forcesValid = false;
    try {
        int32_t numParameters;
        if (!readInt(stream, numParameters) || numParameters < 0)
            throw RaduVOException("Checkpoint is truncated or corrupt");
        std::map<std::string, double> values;
        for (int i = 0; i < numParameters; i++) {
            std::string name;
            double value;
            if (!readString(stream, name) || !readDouble(stream, value))
                throw RaduVOException("Checkpoint is truncated or corrupt");
            // A checkpoint can set existing parameters but not add new ones. Parameters it does
            // not mention keep their current values.
            if (savedParameters.find(name) == savedParameters.end())
                throw RaduVOException("Unknown context parameter: " + name);
            values[name] = value;
        }
        // Values are still held in the local map here, so a refusal by the integrator arrives
        // before the parameter map has been altered. The mutex is taken afterwards and is not held
        // during the integrator's call.
        integrator.loadCheckpoint(stream);
        std::lock_guard<std::mutex> lock(parameterMutex);
        for (const auto& parameter : values)
            parameters[parameter.first] = parameter.second;
    }
    catch (...) {
        // The refusal is what the caller learns; the state this context wrote
        // itself loads back.
        try {
            // The saved stream holds the kernel section alone, without the header, which is why it
            // goes straight to the kernel.
            updateStateDataKernel.getAs<UpdateStateDataKernel>().loadCheckpoint(*this, saved);
            integrator.loadCheckpoint(savedIntegrator);
        }
        catch (...) {
        }
        {
            // The lock from the try block was released as the exception unwound, so taking the
            // mutex again cannot deadlock.
            std::lock_guard<std::mutex> lock(parameterMutex);
            parameters = savedParameters;
        }
        forcesValid = wasValid;
        throw;
    }
}

double ContextImpl::getParameter(const std::string& name) const {
    std::lock_guard<std::mutex> lock(parameterMutex);
    auto parameter = parameters.find(name);
    if (parameter == parameters.end())
        throw RaduVOException("Unknown context parameter: " + name);
    return parameter->second;
}

// Changes an existing parameter only; the names come from the defaults that the force impls
// declared at construction. Forces are marked stale even when the new value equals the old one.
void ContextImpl::setParameter(const std::string& name, double value) {
    std::lock_guard<std::mutex> lock(parameterMutex);
    auto parameter = parameters.find(name);
    if (parameter == parameters.end())
        throw RaduVOException("Unknown context parameter: " + name);
    parameter->second = value;
    forcesValid = false;
}

// Returns a copy, so the caller can iterate over it after the mutex has been released.
std::map<std::string, double> ContextImpl::getParameters() const {
    std::lock_guard<std::mutex> lock(parameterMutex);
    return parameters;
}

// Brackets the force impls between the kernel's begin and finish calls and returns the sum of
// their energies plus whatever the finish call contributes.
double ContextImpl::calcForcesAndEnergy(bool includeForces, bool includeEnergy, int groups) {
    lastForceGroups = groups;
    CalcForcesAndEnergyKernel& kernel = forcesKernel.getAs<CalcForcesAndEnergyKernel>();
    double energy;
    bool valid;
    do {
        kernel.beginComputation(*this, includeForces, includeEnergy, groups);
        // Reset on every pass, because the kernel can set valid to false and ask for a repeat. If
        // the first pass summed to 10 and was rejected, the second starts from 0 and that 10 is
        // not counted twice.
        energy = 0;
        for (ForceImpl* impl : forceImpls)
            energy += impl->calcForcesAndEnergy(*this, includeForces, includeEnergy, groups);
        valid = true;
        energy += kernel.finishComputation(*this, includeForces, includeEnergy, groups, valid);
    } while (!valid);
    // An evaluation of energy alone marks the forces as not valid, even if they were valid before
    // the call.
    forcesValid = includeForces;
    return energy;
}

void ContextImpl::getEnergyParameterDerivatives(std::map<std::string, double>& derivs) {
    updateStateDataKernel.getAs<UpdateStateDataKernel>().getEnergyParameterDerivatives(*this, derivs);
}

int ContextImpl::getLastForceGroups() const {
    return lastForceGroups;
}

void ContextImpl::setLastForceGroups(int mask) {
    lastForceGroups = mask;
}

// Gives each impl in turn a chance to change the context before forces are computed. All impls
// share one flag by reference, and the result tells the caller whether forces must be recomputed.
// A false result leaves forcesValid unchanged rather than setting it.
bool ContextImpl::updateContextState() {
    bool forcesInvalid = false;
    for (ForceImpl* impl : forceImpls)
        impl->updateContextState(*this, forcesInvalid);
    if (forcesInvalid)
        forcesValid = false;
    return forcesInvalid;
}

bool ContextImpl::getForcesValid() const {
    return forcesValid;
}

void ContextImpl::setForcesValid(bool valid) {
    forcesValid = valid;
}

double ContextImpl::calcKineticEnergy() {
    return integrator.computeKineticEnergy();
}

void ContextImpl::applyConstraints(double tol) {
    // Constraining positions can move particles, so earlier forces no longer count as current. The
    // velocity version below leaves the flag alone.
    forcesValid = false;
    applyConstraintsKernel.getAs<ApplyConstraintsKernel>().apply(*this, tol);
}

void ContextImpl::applyVelocityConstraints(double tol) {
    applyConstraintsKernel.getAs<ApplyConstraintsKernel>().applyToVelocities(*this, tol);
}

void ContextImpl::computeVirtualSites() {
    virtualSitesKernel.getAs<VirtualSitesKernel>().computePositions(*this);
}

// Groups particles connected through constraints, bonded forces or virtual sites. The result is
// computed on the first call and cached, so later calls return the same vector without looking at
// the connections again.
const std::vector<std::vector<int>>& ContextImpl::getMolecules() {
    if (hasMolecules)
        return molecules;
    int numParticles = system.getNumParticles();
    std::vector<std::vector<int>> bonds(numParticles);
    // Records each connection in both directions, because findMolecules follows the lists only
    // outwards from a particle. The indices are checked first since they subscript the adjacency
    // lists directly.
    auto join = [&](int p1, int p2, const char* source) {
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException(std::string("getMolecules: particle index out of range in ") + source);
        bonds[p1].push_back(p2);
        bonds[p2].push_back(p1);
    };
    for (int i = 0; i < system.getNumConstraints(); i++) {
        int p1, p2;
        double distance;
        system.getConstraintParameters(i, p1, p2, distance);
        join(p1, p2, "a constraint");
    }
    for (ForceImpl* impl : forceImpls)
        for (const auto& pair : impl->getBondedParticles())
            join(pair.first, pair.second, "a bonded force");
    // Joins a virtual site to the particles that define it, so it lands in their molecule instead
    // of forming one of its own.
    for (int i = 0; i < numParticles; i++) {
        if (!system.isVirtualSite(i))
            continue;
        const VirtualSite& site = system.getVirtualSite(i);
        for (int j = 0; j < site.getNumParticles(); j++)
            join(i, site.getParticle(j), "a virtual site");
    }
    molecules = findMolecules(numParticles, bonds);
    // Set only after the search has succeeded; if a bad index throws, the next call starts over.
    hasMolecules = true;
    return molecules;
}

// With 5 particles and bonds 0-3 and 1-4, the labels become 0, 1, 2, 0, 1 and the result is {0,3},
// {1,4}, {2}. The lists must be symmetric: if only particle 1 listed particle 0, the scan would
// label 0 on its own first and split the pair.
std::vector<std::vector<int>> ContextImpl::findMolecules(int numParticles, std::vector<std::vector<int>>& bonds) {
    if (numParticles < 0 || static_cast<int>(bonds.size()) != numParticles)
        throw RaduVOException("findMolecules: there must be one adjacency list per particle");
    // Label components by an explicit-stack depth-first search, then collect
    // atoms in ascending order: components come out ordered by their smallest
    // atom and sorted inside, in O(N + edges).
    std::vector<int> component(numParticles, -1);
    std::vector<int> stack;
    int numComponents = 0;
    for (int start = 0; start < numParticles; start++) {
        if (component[start] != -1)
            continue;
        component[start] = numComponents;
        stack.push_back(start);
        while (!stack.empty()) {
            int atom = stack.back();
            stack.pop_back();
            for (int neighbour : bonds[atom]) {
                if (neighbour < 0 || neighbour >= numParticles)
                    throw RaduVOException("findMolecules: particle index out of range");
                // Labelling at the moment of pushing means that a particle enters the stack at
                // most once, so rings and duplicate bonds cannot make the search loop.
                if (component[neighbour] == -1) {
                    component[neighbour] = numComponents;
                    stack.push_back(neighbour);
                }
            }
        }
        numComponents++;
    }
    std::vector<std::vector<int>> result(numComponents);
    for (int atom = 0; atom < numParticles; atom++)
        result[component[atom]].push_back(atom);
    return result;
}

} // namespace RaduVO
