#include "VarnUpdateStateDataKernel.h"
#include "MixedPrecision.h"
#include "NonbondedUtilities.h"
#include "VarnContext.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/internal/BoxVectorCheck.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace RaduVO {

static const int CheckpointVersion = 3;

/** Reads exactly `bytes` bytes; a short or failed stream is a damaged checkpoint. */
static void readBytes(std::istream& stream, void* data, size_t bytes) {
    if (bytes == 0)
        return;
    stream.read(static_cast<char*>(data), (std::streamsize) bytes);
    if (!stream || stream.gcount() != (std::streamsize) bytes)
        throw RaduVOException("Checkpoint is truncated or corrupt");
}

template <class T>
static T readValue(std::istream& stream) {
    T value;
    readBytes(stream, &value, sizeof(T));
    return value;
}

static void writeBytes(std::ostream& stream, const void* data, size_t bytes) {
    stream.write(static_cast<const char*>(data), (std::streamsize) bytes);
}

/**
 * Whether `order` (one System index per sorted position) is a permutation of
 * 0 ... size-1 that keeps the real atoms in the first numAtoms positions, as
 * every atom order of a context does: the state transfers index host arrays
 * of numAtoms entries with it.
 */
static bool isValidAtomOrder(const std::vector<int>& order, int numAtoms) {
    std::vector<bool> seen(order.size(), false);
    for (size_t i = 0; i < order.size(); i++) {
        int atom = order[i];
        if (atom < 0 || atom >= (int) order.size() || seen[atom] || (((int) i < numAtoms) != (atom < numAtoms)))
            return false;
        seen[atom] = true;
    }
    return true;
}

/** The part of `value` that rounding to float drops, itself rounded to float. */
static float lowOrderPart(double value) {
    float high, low;
    splitToFloats(value, high, low);
    return low;
}

static size_t arrayBytes(ArrayInterface& array) {
    return array.getSize()*(size_t) array.getElementSize();
}

VarnUpdateStateDataKernel::VarnUpdateStateDataKernel(std::string name, const Platform& platform, VarnContext& cc) :
        UpdateStateDataKernel(name, platform), cc(cc) {
}

VarnUpdateStateDataKernel::~VarnUpdateStateDataKernel() {
}

void VarnUpdateStateDataKernel::initialize(const System& system) {
    (void) system;
}

void* VarnUpdateStateDataKernel::staging(std::vector<char>& local, size_t bytes) {
    void* pinned = cc.getPinnedBuffer();
    if (pinned != nullptr)
        return pinned;
    local.resize(bytes);
    return local.data();
}

int VarnUpdateStateDataKernel::precisionCode() const {
    return (cc.getUseDoublePrecision() ? 2 : (cc.getUseMixedPrecision() ? 1 : 0));
}

double VarnUpdateStateDataKernel::getTime(const ContextImpl& context) const {
    (void) context;
    return cc.getTime();
}

void VarnUpdateStateDataKernel::setTime(ContextImpl& context, double time) {
    (void) context;
    for (VarnContext* c : cc.getPlatformData().contexts)
        c->setTime(time);
}

long long VarnUpdateStateDataKernel::getStepCount(const ContextImpl& context) const {
    (void) context;
    return cc.getStepCount();
}

void VarnUpdateStateDataKernel::setStepCount(const ContextImpl& context, long long count) {
    (void) context;
    for (VarnContext* c : cc.getPlatformData().contexts)
        c->setStepCount(count);
}

void VarnUpdateStateDataKernel::getPositions(ContextImpl& context, std::vector<Vec3>& positions) {
    (void) context;
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    positions.resize(numAtoms);
    std::vector<char> local;
    void* posqData = staging(local, arrayBytes(cc.getPosq()));
    std::vector<mm_float4> correction;
    if (cc.getUseMixedPrecision()) {
        // The queue runs in order: when the second read returns, both are done.
        cc.getPosq().download(posqData, false);
        correction.resize(paddedNumAtoms);
        cc.getPosqCorrection().download(correction.data(), true);
    }
    else
        cc.getPosq().download(posqData, true);
    const bool useDouble = cc.getUseDoublePrecision();
    const std::vector<int>& order = cc.getAtomIndex();
    const std::vector<mm_int4>& offsets = cc.getPosCellOffsets();
    ThreadPool& threads = cc.getThreadPool();
    const int numThreads = threads.getNumThreads();
    // Each thread converts a disjoint range of sorted positions; atomIndex is
    // a permutation, so the writes into `positions` never overlap.
    threads.execute([&](ThreadPool& pool, int thread) {
        (void) pool;
        Vec3 a, b, c;
        cc.getPeriodicBoxVectors(a, b, c);
        const int start = (int) ((long long) thread*numAtoms/numThreads);
        const int end = (int) ((long long) (thread+1)*numAtoms/numThreads);
        for (int i = start; i < end; i++) {
            Vec3 pos;
            if (useDouble) {
                const mm_double4& p = static_cast<const mm_double4*>(posqData)[i];
                pos = Vec3(p.x, p.y, p.z);
            }
            else {
                const mm_float4& p = static_cast<const mm_float4*>(posqData)[i];
                pos = Vec3(p.x, p.y, p.z);
                if (!correction.empty())
                    pos = pos+Vec3(correction[i].x, correction[i].y, correction[i].z);
            }
            const mm_int4& offset = offsets[i];
            positions[order[i]] = pos-a*offset.x-b*offset.y-c*offset.z;
        }
    });
    threads.waitForThreads();
}

void VarnUpdateStateDataKernel::setPositions(ContextImpl& context, const std::vector<Vec3>& positions) {
    (void) context;
    const int numAtoms = cc.getNumAtoms();
    NonbondedUtilities& nonbonded = cc.getNonbondedUtilities();
    if (numAtoms > 0 && nonbonded.getUseCutoff() && nonbonded.getUsePeriodic()) {
        // The reordering that follows wraps every molecule into the box; one
        // so far away that its cell offset would not fit is refused here,
        // before anything changed (a quarter of the range leaves room for the
        // shifts of a triclinic box and for later motion). A coordinate that
        // is not finite is the NaN case, which the reordering reports.
        Vec3 a, b, c;
        cc.getPeriodicBoxVectors(a, b, c);
        const double limit = 0.25*ComputeContext::MaxCellOffset*std::min(std::min(a.x, b.y), c.z);
        auto far = [limit](double x) {
            return std::isfinite(x) && std::fabs(x) > limit;
        };
        for (int i = 0; i < numAtoms; i++)
            if (far(positions[i].x) || far(positions[i].y) || far(positions[i].z))
                throw RaduVOException("Context: the position of particle "+std::to_string(i)+
                                      " lies too far outside the periodic box");
    }
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const std::vector<int>& order = cc.getAtomIndex();
    std::vector<char> local;
    void* data = staging(local, arrayBytes(cc.getPosq()));
    // Download first so that the charges in w survive.
    cc.getPosq().download(data, true);
    if (cc.getUseDoublePrecision()) {
        mm_double4* posq = static_cast<mm_double4*>(data);
        for (int i = 0; i < numAtoms; i++) {
            const Vec3& p = positions[order[i]];
            posq[i] = mm_double4(p.x, p.y, p.z, posq[i].w);
        }
        for (int i = numAtoms; i < paddedNumAtoms; i++)
            posq[i] = mm_double4(0.0, 0.0, 0.0, 0.0);
    }
    else {
        mm_float4* posq = static_cast<mm_float4*>(data);
        for (int i = 0; i < numAtoms; i++) {
            const Vec3& p = positions[order[i]];
            posq[i] = mm_float4((float) p.x, (float) p.y, (float) p.z, posq[i].w);
        }
        for (int i = numAtoms; i < paddedNumAtoms; i++)
            posq[i] = mm_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
    cc.getPosq().upload(data, true);
    if (cc.getUseMixedPrecision()) {
        // The low-order part that float drops, each difference taken in double.
        mm_float4* correction = static_cast<mm_float4*>(data);
        for (int i = 0; i < numAtoms; i++) {
            const Vec3& p = positions[order[i]];
            correction[i] = mm_float4(lowOrderPart(p.x), lowOrderPart(p.y), lowOrderPart(p.z), 0.0f);
        }
        for (int i = numAtoms; i < paddedNumAtoms; i++)
            correction[i] = mm_float4(0.0f, 0.0f, 0.0f, 0.0f);
        cc.getPosqCorrection().upload(data, true);
    }
    for (mm_int4& offset : cc.getPosCellOffsets())
        offset = mm_int4(0, 0, 0, 0);
    cc.reorderAtoms();
}

void VarnUpdateStateDataKernel::getVelocities(ContextImpl& context, std::vector<Vec3>& velocities) {
    (void) context;
    const int numAtoms = cc.getNumAtoms();
    const std::vector<int>& order = cc.getAtomIndex();
    velocities.resize(numAtoms);
    std::vector<char> local;
    void* data = staging(local, arrayBytes(cc.getVelm()));
    cc.getVelm().download(data, true);
    if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision()) {
        const mm_double4* velm = static_cast<const mm_double4*>(data);
        for (int i = 0; i < numAtoms; i++)
            velocities[order[i]] = Vec3(velm[i].x, velm[i].y, velm[i].z);
    }
    else {
        const mm_float4* velm = static_cast<const mm_float4*>(data);
        for (int i = 0; i < numAtoms; i++)
            velocities[order[i]] = Vec3(velm[i].x, velm[i].y, velm[i].z);
    }
}

void VarnUpdateStateDataKernel::setVelocities(ContextImpl& context, const std::vector<Vec3>& velocities) {
    (void) context;
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const std::vector<int>& order = cc.getAtomIndex();
    std::vector<char> local;
    void* data = staging(local, arrayBytes(cc.getVelm()));
    // Download first so that the inverse masses in w survive.
    cc.getVelm().download(data, true);
    if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision()) {
        mm_double4* velm = static_cast<mm_double4*>(data);
        for (int i = 0; i < numAtoms; i++) {
            const Vec3& v = velocities[order[i]];
            velm[i] = mm_double4(v.x, v.y, v.z, velm[i].w);
        }
        for (int i = numAtoms; i < paddedNumAtoms; i++)
            velm[i] = mm_double4(0.0, 0.0, 0.0, 0.0);
    }
    else {
        mm_float4* velm = static_cast<mm_float4*>(data);
        for (int i = 0; i < numAtoms; i++) {
            const Vec3& v = velocities[order[i]];
            velm[i] = mm_float4((float) v.x, (float) v.y, (float) v.z, velm[i].w);
        }
        for (int i = numAtoms; i < paddedNumAtoms; i++)
            velm[i] = mm_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
    cc.getVelm().upload(data, true);
}

void VarnUpdateStateDataKernel::computeShiftedVelocities(ContextImpl& context, double timeShift, std::vector<Vec3>& velocities) {
    (void) context;
    // The integration utilities return the velocities by sorted position;
    // hand them to the host in System order.
    std::vector<Vec3> sorted;
    cc.getIntegrationUtilities().computeShiftedVelocities(timeShift, sorted);
    const int numAtoms = cc.getNumAtoms();
    const std::vector<int>& order = cc.getAtomIndex();
    velocities.resize(numAtoms);
    for (int i = 0; i < numAtoms; i++)
        velocities[order[i]] = sorted[i];
}

void VarnUpdateStateDataKernel::getForces(ContextImpl& context, std::vector<Vec3>& forces) {
    (void) context;
    const int numAtoms = cc.getNumAtoms();
    const std::vector<int>& order = cc.getAtomIndex();
    forces.assign(numAtoms, Vec3());
    ArrayInterface& force = cc.getFloatForceBuffer();
    if (!force.isInitialized())
        return;     // the force buffers come with initialize(): no evaluation has run
    std::vector<char> local;
    void* data = staging(local, arrayBytes(force));
    force.download(data, true);
    if (cc.getUseDoublePrecision()) {
        const mm_double4* f = static_cast<const mm_double4*>(data);
        for (int i = 0; i < numAtoms; i++)
            forces[order[i]] = Vec3(f[i].x, f[i].y, f[i].z);
    }
    else {
        const mm_float4* f = static_cast<const mm_float4*>(data);
        for (int i = 0; i < numAtoms; i++)
            forces[order[i]] = Vec3(f[i].x, f[i].y, f[i].z);
    }
}

template <class T>
static void addDerivatives(ArrayInterface& buffer, const std::vector<std::string>& names, std::map<std::string, double>& derivs) {
    std::vector<T> values(buffer.getSize());
    buffer.download(values.data(), true);
    const size_t numNames = names.size();
    // Rows of one value per name: every later row is added into the first.
    for (size_t index = numNames; index < values.size(); index += numNames)
        for (size_t j = 0; j < numNames && index+j < values.size(); j++)
            values[j] += values[index+j];
    for (size_t j = 0; j < numNames && j < values.size(); j++)
        derivs[names[j]] += values[j];
}

void VarnUpdateStateDataKernel::getEnergyParameterDerivatives(ContextImpl& context, std::map<std::string, double>& derivs) {
    (void) context;
    // Each device context holds the derivatives of its own share of the
    // forces (host-side terms in its workspace, device terms in its
    // buffer); the total is their sum.
    const std::vector<VarnContext*>& contexts = cc.getPlatformData().contexts;
    bool anyNames = false;
    for (VarnContext* c : contexts)
        if (!c->getEnergyParamDerivNames().empty())
            anyNames = true;
    if (!anyNames)
        return;
    derivs.clear();
    for (VarnContext* c : contexts) {
        for (const auto& entry : c->getEnergyParamDerivWorkspace())
            derivs[entry.first] += entry.second;
        const std::vector<std::string>& names = c->getEnergyParamDerivNames();
        ArrayInterface& buffer = c->getEnergyParamDerivBuffer();
        if (names.empty() || !buffer.isInitialized())
            continue;     // made by initialize(): no device contributions yet
        if (c->getUseDoublePrecision() || c->getUseMixedPrecision())
            addDerivatives<double>(buffer, names, derivs);
        else
            addDerivatives<float>(buffer, names, derivs);
    }
}

void VarnUpdateStateDataKernel::getPeriodicBoxVectors(ContextImpl& context, Vec3& a, Vec3& b, Vec3& c) const {
    (void) context;
    cc.getPeriodicBoxVectors(a, b, c);
}

void VarnUpdateStateDataKernel::setPeriodicBoxVectors(ContextImpl& context, const Vec3& a, const Vec3& b, const Vec3& c) {
    // Atoms wrapped by a cell offset of the old box are unwrapped first and
    // written back afterwards, which wraps them into the new box.
    bool hasOffsets = false;
    for (const mm_int4& offset : cc.getPosCellOffsets())
        if (offset.x != 0 || offset.y != 0 || offset.z != 0) {
            hasOffsets = true;
            break;
        }
    std::vector<Vec3> positions;
    if (hasOffsets)
        getPositions(context, positions);
    for (VarnContext* c2 : cc.getPlatformData().contexts)
        c2->setPeriodicBoxVectors(a, b, c);
    if (hasOffsets)
        setPositions(context, positions);
}

void VarnUpdateStateDataKernel::createCheckpoint(ContextImpl& context, std::ostream& stream) {
    (void) context;
    const int32_t version = CheckpointVersion;
    const int32_t precision = precisionCode();
    const double time = cc.getTime();
    const int64_t stepCount = cc.getStepCount();
    const int32_t stepsSinceReorder = cc.getStepsSinceReorder();
    writeBytes(stream, &version, sizeof(version));
    writeBytes(stream, &precision, sizeof(precision));
    writeBytes(stream, &time, sizeof(time));
    writeBytes(stream, &stepCount, sizeof(stepCount));
    writeBytes(stream, &stepsSinceReorder, sizeof(stepsSinceReorder));
    std::vector<char> local;
    std::vector<ArrayInterface*> arrays = {&cc.getPosq()};
    if (cc.getUseMixedPrecision())
        arrays.push_back(&cc.getPosqCorrection());
    arrays.push_back(&cc.getVelm());
    for (ArrayInterface* array : arrays) {
        void* data = staging(local, arrayBytes(*array));
        array->download(data, true);
        writeBytes(stream, data, arrayBytes(*array));
    }
    const std::vector<int>& order = cc.getAtomIndex();
    const std::vector<mm_int4>& offsets = cc.getPosCellOffsets();
    writeBytes(stream, order.data(), order.size()*sizeof(int));
    writeBytes(stream, offsets.data(), offsets.size()*sizeof(mm_int4));
    Vec3 box[3];
    cc.getPeriodicBoxVectors(box[0], box[1], box[2]);
    for (const Vec3& v : box) {
        const double values[3] = {v.x, v.y, v.z};
        writeBytes(stream, values, sizeof(values));
    }
    cc.getIntegrationUtilities().createCheckpoint(stream);
    RaduVOUtilities::createCheckpoint(stream);
}

/** The message of every refusal of a well-formed checkpoint made for another context or state. */
static RaduVOException mismatch(const std::string& what) {
    return RaduVOException("Checkpoint does not match this Context: "+what);
}

static bool isFinite3(double x, double y, double z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

/**
 * The checks of the per-atom arrays of a checkpoint, by element type: the
 * real atoms' coordinates and velocities are finite; the charges (posq.w)
 * and inverse masses (velm.w), which come from the System and not from the
 * stream, agree with it (the inverse masses equal this context's for the
 * same atom, the charges the nonbonded force's); and the cell offsets keep
 * every unwrapped coordinate finite and within the range the reordering
 * accumulates them in. On success the checkpoint's w components are
 * replaced by this context's own, and the padding entries are cleared.
 */
template <class Real4, class Mixed4>
static void checkAtoms(VarnContext& cc, std::vector<char>& posqBytes, std::vector<char>& correctionBytes,
                       std::vector<char>& velmBytes, const std::vector<int>& order, std::vector<mm_int4>& offsets,
                       const Vec3 box[3], const std::vector<double>& charges) {
    const int numAtoms = cc.getNumAtoms(), paddedNumAtoms = cc.getPaddedNumAtoms();
    Real4* posq = reinterpret_cast<Real4*>(posqBytes.data());
    Mixed4* velm = reinterpret_cast<Mixed4*>(velmBytes.data());
    mm_float4* correction = (correctionBytes.empty() ? nullptr : reinterpret_cast<mm_float4*>(correctionBytes.data()));
    std::vector<Real4> currentPosq(paddedNumAtoms);
    std::vector<Mixed4> currentVelm(paddedNumAtoms);
    cc.getPosq().download(currentPosq.data(), true);
    cc.getVelm().download(currentVelm.data(), true);
    // Sorted position of each System atom in the current order.
    std::vector<int> currentPlace(paddedNumAtoms);
    const std::vector<int>& currentOrder = cc.getAtomIndex();
    for (int i = 0; i < paddedNumAtoms; i++)
        currentPlace[currentOrder[i]] = i;
    const double maxOffset = (double) ComputeContext::MaxCellOffset;
    // The charges reach posq.w at the first evaluation: a checkpoint written
    // before it holds none, and one written after it must hold the System's.
    bool compareCharges = false;
    if ((int) charges.size() == numAtoms)
        for (int i = 0; i < numAtoms; i++)
            compareCharges |= (posq[i].w != 0);
    for (int i = 0; i < numAtoms; i++) {
        const int atom = order[i];
        const std::string name = "particle "+std::to_string(atom);
        if (!isFinite3(posq[i].x, posq[i].y, posq[i].z) ||
                (correction != nullptr && !isFinite3(correction[i].x, correction[i].y, correction[i].z)))
            throw mismatch("the position of "+name+" is not finite");
        if (!isFinite3(velm[i].x, velm[i].y, velm[i].z))
            throw mismatch("the velocity of "+name+" is not finite");
        const int place = currentPlace[atom];
        if (!(velm[i].w >= 0) || std::memcmp(&velm[i].w, &currentVelm[place].w, sizeof(velm[i].w)) != 0)
            throw mismatch("the inverse mass of "+name+" differs from the System's");
        if (compareCharges && !((double) posq[i].w == charges[atom]))
            throw mismatch("the charge of "+name+" differs from the System's");
        const mm_int4& offset = offsets[i];
        if (std::fabs((double) offset.x) > maxOffset || std::fabs((double) offset.y) > maxOffset ||
                std::fabs((double) offset.z) > maxOffset || offset.w != 0)
            throw mismatch("the periodic cell offset of "+name+" does not fit its coordinates");
        const Vec3 unwrapped = Vec3(posq[i].x, posq[i].y, posq[i].z)-box[0]*offset.x-box[1]*offset.y-box[2]*offset.z;
        if (!isFinite3(unwrapped.x, unwrapped.y, unwrapped.z))
            throw mismatch("the periodic cell offset of "+name+" does not fit its coordinates");
        posq[i].w = currentPosq[place].w;
        velm[i].w = currentVelm[place].w;
    }
    // The padding entries carry no state (a context that never had positions
    // set may have written anything there): they are loaded as zero.
    for (int i = numAtoms; i < paddedNumAtoms; i++) {
        posq[i] = Real4();
        velm[i] = Mixed4();
        offsets[i] = mm_int4(0, 0, 0, 0);
        if (correction != nullptr)
            correction[i] = mm_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
}

/**
 * The charges the nonbonded force keeps in posq.w, as it stores them (float
 * parameters), by System index; empty when no force keeps charges there or
 * when context parameters shift them (then they follow the parameters).
 */
static std::vector<double> systemCharges(const System& system) {
    for (int i = 0; i < system.getNumForces(); i++) {
        const NonbondedForce* force = dynamic_cast<const NonbondedForce*>(&system.getForce(i));
        if (force == nullptr)
            continue;
        if (force->getNumParticleParameterOffsets() > 0)
            return {};
        std::vector<double> charges(force->getNumParticles());
        bool any = false;
        for (int j = 0; j < force->getNumParticles(); j++) {
            double charge, sigma, epsilon;
            force->getParticleParameters(j, charge, sigma, epsilon);
            charges[j] = (float) charge;
            any |= (charge != 0.0);
        }
        if (any)
            return charges;
    }
    return {};
}

void VarnUpdateStateDataKernel::loadCheckpoint(ContextImpl& context, std::istream& stream) {
    (void) context;
    // Everything is read and checked before the context changes.
    if (readValue<int32_t>(stream) != CheckpointVersion)
        throw RaduVOException("Checkpoint was created with a different version of RaduVO");
    if (readValue<int32_t>(stream) != precisionCode())
        throw RaduVOException("Checkpoint was created with a different numeric precision");
    const double time = readValue<double>(stream);
    const int64_t stepCount = readValue<int64_t>(stream);
    const int32_t stepsSinceReorder = readValue<int32_t>(stream);
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    std::vector<char> posq(arrayBytes(cc.getPosq())), posqCorrection, velm(arrayBytes(cc.getVelm()));
    readBytes(stream, posq.data(), posq.size());
    if (cc.getUseMixedPrecision()) {
        posqCorrection.resize(arrayBytes(cc.getPosqCorrection()));
        readBytes(stream, posqCorrection.data(), posqCorrection.size());
    }
    readBytes(stream, velm.data(), velm.size());
    std::vector<int> order(paddedNumAtoms);
    readBytes(stream, order.data(), order.size()*sizeof(int));
    if (!isValidAtomOrder(order, cc.getNumAtoms()))
        throw RaduVOException("Checkpoint holds an invalid atom order");
    std::vector<mm_int4> offsets(paddedNumAtoms);
    readBytes(stream, offsets.data(), offsets.size()*sizeof(mm_int4));
    double boxValues[9];
    readBytes(stream, boxValues, sizeof(boxValues));
    const Vec3 a(boxValues[0], boxValues[1], boxValues[2]), b(boxValues[3], boxValues[4], boxValues[5]), c(boxValues[6], boxValues[7], boxValues[8]);
    try {
        checkReducedBoxVectors(a, b, c);
    }
    catch (const RaduVOException&) {
        throw RaduVOException("Checkpoint is truncated or corrupt");
    }
    if (!std::isfinite(time))
        throw mismatch("the time is not finite");
    if (stepCount < 0)
        throw mismatch("the step count is negative");
    if (stepsSinceReorder < 0)
        throw mismatch("the count of steps since the last reordering is negative");
    NonbondedUtilities& nonbonded = cc.getNonbondedUtilities();
    if (nonbonded.getUseCutoff() && nonbonded.getUsePeriodic()) {
        // The neighbour list's own test, made here so that the state is refused
        // instead of failing at the next evaluation.
        const double cutoff = nonbonded.getMaxCutoffDistance();
        if (1.999999*cutoff > (float) a.x || 1.999999*cutoff > (float) b.y || 1.999999*cutoff > (float) c.z)
            throw mismatch("the periodic box is smaller than twice the nonbonded cutoff");
    }
    const Vec3 box[3] = {a, b, c};
    const std::vector<double> charges = systemCharges(cc.getSystem());
    if (cc.getUseDoublePrecision())
        checkAtoms<mm_double4, mm_double4>(cc, posq, posqCorrection, velm, order, offsets, box, charges);
    else if (cc.getUseMixedPrecision())
        checkAtoms<mm_float4, mm_double4>(cc, posq, posqCorrection, velm, order, offsets, box, charges);
    else
        checkAtoms<mm_float4, mm_float4>(cc, posq, posqCorrection, velm, order, offsets, box, charges);

    // The two random-number sections each load all or nothing; the device
    // one is saved first so that a failure of the host one can undo it.
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    std::stringstream savedIntegration;
    integration.createCheckpoint(savedIntegration);
    integration.loadCheckpoint(stream);
    try {
        RaduVOUtilities::loadCheckpoint(stream);
    }
    catch (...) {
        integration.loadCheckpoint(savedIntegration);
        throw;
    }

    // The restored order is the saved context's, so the next reordering comes
    // when the restored counter says, as it would have there: a reordering
    // still pending from this context's own set-up would permute the atoms a
    // step early and the continuation would not be the saved run's.
    for (VarnContext* c2 : cc.getPlatformData().contexts) {
        c2->setTime(time);
        c2->setStepCount(stepCount);
        c2->setStepsSinceReorder(stepsSinceReorder);
        c2->setForceNextReorder(false);
    }
    cc.getPosq().upload(posq.data(), true);
    if (cc.getUseMixedPrecision())
        cc.getPosqCorrection().upload(posqCorrection.data(), true);
    cc.getVelm().upload(velm.data(), true);
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(offsets);
    for (VarnContext* c2 : cc.getPlatformData().contexts)
        c2->setPeriodicBoxVectors(a, b, c);
    for (ComputeContext::ReorderListener* listener : cc.getReorderListeners())
        listener->execute();
    cc.validateAtomOrder();
}

} // namespace RaduVO
