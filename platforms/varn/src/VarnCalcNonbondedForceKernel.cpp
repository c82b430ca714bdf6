/*
 * Computes Coulomb and Lennard-Jones forces on an OpenCL device: pairs, exceptions, exclusions,
 * and Ewald or PME sums. initialize() decides which parts are needed, registers pair code and
 * bonded snippets with the context's utilities, and creates the buffers; the first execute() binds
 * arguments and builds the device PME kernels. Each execute() refreshes parameters if needed and
 * launches the reciprocal work, while pairs and exceptions run from the utilities. Reciprocal
 * work, self energy and dispersion correction belong to device context 0, whereas exclusions and
 * exceptions are split between contexts. PME may also run on its own queue or in a host-side
 * kernel.
 */
#include "VarnCalcNonbondedForceKernel.h"
#include "VarnBondedUtilities.h"
#include "VarnFFT3D.h"
#include "VarnKernelSources.h"
#include "VarnNonbondedUtilities.h"
#include "ContextGuard.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/NonbondedForceImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace RaduVO {

namespace {

/**
 * The table of the Ewald Coulomb force factor erfc(a r) + (2 a r/sqrt(pi)) e^(-a^2 r^2)
 * for the vector pair fragment of CPU devices: 32 segments of r, segment k
 * centred on r = k cutoff/31 with half-width cutoff/62 (the last reaches past
 * the cutoff), each a degree-4 polynomial in f = r*31/cutoff-k, the
 * interpolant at the Chebyshev points of [-1/2, 1/2]. Sets
 * USE_EWALD_FORCE_TABLE to "1" and the table's tokens (EWALD_TABLE_SCALE and
 * EWALD_TABLE_C<n>_LO/_HI, coefficient n of segments 0-15 and 16-31) when the
 * interpolant is within 1e-7 of the factor everywhere (a r at the cutoff up to
 * about 5), below the error of the fragment's direct form; else to "0".
 */
void setEwaldForceTable(double alpha, double cutoff, std::map<std::string, std::string>& replacements) {
    const int segments = 32, degree = 4, points = degree+1;
    // With 31 intervals between 32 centres, the last centre lies on the cutoff itself. For a
    // cutoff of 1.0 the scale is 31, so r = 0.4 becomes 12.4, which is segment 12 with f = 0.4.
    const double scale = (segments-1)/cutoff;
    // u is the distance measured in segments, so u/scale is r again. The factor is 1 at u = 0 and
    // falls towards 0 as alpha times r grows.
    auto factor = [&](double u) {
        const double x = alpha*u/scale;
        return std::erfc(x)+2*x/std::sqrt(M_PI)*std::exp(-x*x);
    };
    std::vector<std::vector<double> > coefficients(points, std::vector<double>(segments));
    double maxError = 0;
    for (int k = 0; k < segments; k++) {
        // Solve the Vandermonde system of the Chebyshev points for the monomial coefficients.
        double a[points][points+1];
        // Five samples per segment, at half the cosine of 18, 54, 90, 126 and 162 degrees: f is
        // about 0.476, 0.294, 0, -0.294 and -0.476. Each row holds the powers of f and, in its
        // last column, the true factor, so the solution is the polynomial through the five
        // samples.
        for (int i = 0; i < points; i++) {
            const double f = 0.5*std::cos((2*i+1)*M_PI/(2*points));
            for (int p = 0; p < points; p++)
                a[i][p] = std::pow(f, p);
            a[i][points] = factor(k+f);
        }
        // Gauss-Jordan elimination with partial pivoting. The row with the largest entry in column
        // i is swapped up first, because the third sample has f close to 0 and its higher powers
        // would make a useless divisor.
        for (int i = 0; i < points; i++) {
            int pivot = i;
            for (int row = i+1; row < points; row++)
                if (std::fabs(a[row][i]) > std::fabs(a[pivot][i]))
                    pivot = row;
            for (int c = 0; c <= points; c++)
                std::swap(a[i][c], a[pivot][c]);
            for (int row = 0; row < points; row++)
                if (row != i) {
                    // Column i is cleared in the rows above as well as below, so no back
                    // substitution is needed and each coefficient is a single division afterwards.
                    // m is taken before the inner loop because that loop changes a[row][i] in its
                    // first step.
                    const double m = a[row][i]/a[i][i];
                    for (int c = i; c <= points; c++)
                        a[row][c] -= m*a[i][c];
                }
        }
        for (int p = 0; p < points; p++)
            coefficients[p][k] = a[p][points]/a[p][p];
        // The fit is tested at 65 evenly spaced points from -0.5 to 0.5 in each segment, evaluated
        // by Horner's rule from the highest power down. maxError collects the worst difference
        // over the segments, so one poor segment rejects the whole table.
        for (int i = 0; i <= 64; i++) {
            const double f = -0.5+i/64.0;
            double value = 0;
            for (int p = degree; p >= 0; p--)
                value = value*f+coefficients[p][k];
            maxError = std::max(maxError, std::fabs(value-factor(k+f)));
        }
    }
    // On rejection only the switch is written; the scale and coefficient tokens get no
    // replacement.
    if (!(maxError <= 1e-7)) {
        replacements["USE_EWALD_FORCE_TABLE"] = "0";
        return;
    }
    replacements["USE_EWALD_FORCE_TABLE"] = "1";
    char buffer[32];
    // Nine significant digits are enough to bring a float back exactly. Casting to float first
    // makes the text that of the rounded value, so the literal in the source and the rounded
    // coefficient are the same number.
    std::snprintf(buffer, sizeof(buffer), "%.8ef", (double) (float) scale);
    replacements["EWALD_TABLE_SCALE"] = buffer;
    for (int p = 0; p < points; p++)
        for (int half = 0; half < 2; half++) {
            // Each coefficient has 32 values, one per segment, written as two float16 literals
            // because the largest OpenCL vector has 16 lanes. Lane 3 of the _HI vector of
            // coefficient 2 belongs to segment 19.
            std::string vector = "((float16) (";
            for (int k = 0; k < 16; k++) {
                std::snprintf(buffer, sizeof(buffer), "%s%.8ef", (k > 0 ? ", " : ""), (double) (float) coefficients[p][16*half+k]);
                vector += buffer;
            }
            replacements["EWALD_TABLE_C"+std::to_string(p)+(half == 0 ? "_LO" : "_HI")] = vector+"))";
        }
}

/** Offset records of one item each, flattened into compressed rows. */
void flattenOffsets(const std::vector<std::vector<mm_float4> >& lists, int numRows, std::vector<mm_float4>& offsets, std::vector<int>& rowStarts) {
    // Row r owns the records from rowStarts[r] up to, but not including, rowStarts[r+1]. Lists of
    // lengths 2, 0 and 1 with numRows 5 give the starts 0, 2, 2, 3, 3. Callers ask for at least
    // one row more than they have lists, so that the last list has an end as well.
    offsets.clear();
    rowStarts.clear();
    for (const std::vector<mm_float4>& list : lists) {
        rowStarts.push_back((int) offsets.size());
        offsets.insert(offsets.end(), list.begin(), list.end());
    }
    while ((int) rowStarts.size() < numRows)
        rowStarts.push_back((int) offsets.size());
    if (offsets.empty())
        offsets.push_back(mm_float4(0, 0, 0, 0));
}

/**
 * Elements of the blocked PME grid (z rounded up to a multiple of 5), counted
 * in 64 bits; refused when the device's 32-bit grid indices could not reach
 * them all.
 */
long long pmeGridElements(int x, int y, int z) {
    // The cast comes first, so the product is formed in 64 bits. The inner division rounds z up: z
    // = 64 gives 5*(68/5) = 65, while z = 60 stays 60. A grid of 100 x 100 x 64 points thus takes
    // 650000 elements.
    const long long elements = (long long) x*y*(5*(((long long) z+4)/5));
    if (elements > 0x7fffffffLL)
        throw RaduVOException("NonbondedForce: the PME grid of "+std::to_string(x)+" x "+std::to_string(y)+" x "+
                              std::to_string(z)+" points is too large");
    return elements;
}

/**
 * Slabs of the CPU form of PME spreading for a device of `units` compute
 * units and a grid of `gridSizeX` x planes: one per three units. Every slab
 * scans all atoms and works out the stencils of each group of atoms that
 * may reach its planes, so with thin slabs most of the launch's time goes
 * into scans and stencils repeated from slab to slab (with 15 slabs of 3
 * planes, each group's stencils about three times over). The launch runs on
 * the PME queue beside the main queue's neighbour list and pair kernel,
 * which use the other threads. The grid does not depend on the slab count.
 */
int pmeSpreadSlabCount(int units, int gridSizeX) {
    // Adding 2 before dividing rounds up: 16 units give 6 slabs and 2 units give 1. The grid size
    // caps the count so that there are no more slabs than planes, and the lower bound of 1 matters
    // because callers read 0 as the sign that the slab form is off.
    return std::max(1, std::min((units+2)/3, gridSizeX));
}

bool isNonZero(double value) {
    return value != 0.0;    // a NaN counts as non-zero
}

/**
 * The force's non-excluded exceptions, in order: those with a non-zero
 * charge product or epsilon, or named by an exception parameter offset.
 */
std::vector<int> findNonExcludedExceptions(const NonbondedForce& force) {
    // Offsets are collected first because an exception with zero charge product and epsilon can
    // still become active when a context parameter changes. A set is enough, since several offsets
    // on one exception count once.
    std::set<int> exceptionsWithOffsets;
    for (int i = 0; i < force.getNumExceptionParameterOffsets(); i++) {
        std::string param;
        int exception;
        double charge, sigma, epsilon;
        force.getExceptionParameterOffset(i, param, exception, charge, sigma, epsilon);
        exceptionsWithOffsets.insert(exception);
    }
    std::vector<int> exceptions;
    // The indices come out in ascending order of the force's exceptions. initialize() and
    // copyParametersToContext() both split this list by position between device contexts, so they
    // depend on getting the same order.
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int particle1, particle2;
        double chargeProd, sigma, epsilon;
        force.getExceptionParameters(i, particle1, particle2, chargeProd, sigma, epsilon);
        if (isNonZero(chargeProd) || isNonZero(epsilon) || exceptionsWithOffsets.count(i) > 0)
            exceptions.push_back(i);
    }
    return exceptions;
}

/** The current box: size (a.x, b.y, c.z, 0), its reciprocal and the vectors, in double. */
struct BoxValues {
    double size[3], inv[3];
    Vec3 a, b, c;
};

BoxValues getBox(VarnContext& context) {
    BoxValues box;
    context.getPeriodicBoxVectors(box.a, box.b, box.c);
    // The reciprocal vectors in execute() assume a reduced box, with a along x and b in the xy
    // plane. In that form these three diagonal entries multiply to the volume even when the box is
    // skewed.
    box.size[0] = box.a[0];
    box.size[1] = box.b[1];
    box.size[2] = box.c[2];
    for (int i = 0; i < 3; i++)
        box.inv[i] = 1.0/box.size[i];
    return box;
}

/** Sets a real4 kernel argument: double4 in double precision, else float4. */
void setReal4Arg(VarnContext& context, cl::Kernel& kernel, int index, double x, double y, double z, double w) {
    if (context.getUseDoublePrecision())
        kernel.setArg<mm_double4>(index, mm_double4(x, y, z, w));
    else
        kernel.setArg<mm_float4>(index, mm_float4((float) x, (float) y, (float) z, (float) w));
}

} // namespace

// ---- Force description ----

VarnCalcNonbondedForceKernel::ForceInfo::ForceInfo(const NonbondedForce& force) : VarnForceInfo(0), force(force) {
    // Particles (and exceptions) that differ only in their offsets are not
    // interchangeable: swapping them would move the offsets to another molecule.
    for (int i = 0; i < force.getNumParticleParameterOffsets(); i++) {
        std::string param;
        int particle;
        double chargeScale, sigmaScale, epsilonScale;
        force.getParticleParameterOffset(i, param, particle, chargeScale, sigmaScale, epsilonScale);
        particleOffsets[particle].push_back(Offset(param, {chargeScale, sigmaScale, epsilonScale}));
    }
    for (int i = 0; i < force.getNumExceptionParameterOffsets(); i++) {
        std::string param;
        int exception;
        double chargeScale, sigmaScale, epsilonScale;
        force.getExceptionParameterOffset(i, param, exception, chargeScale, sigmaScale, epsilonScale);
        exceptionOffsets[exception].push_back(Offset(param, {chargeScale, sigmaScale, epsilonScale}));
    }
    // Sorted so that two items with the same offsets, added in a different order, compare equal;
    // sameOffsets() compares the vectors element by element.
    for (auto& entry : particleOffsets)
        std::sort(entry.second.begin(), entry.second.end());
    for (auto& entry : exceptionOffsets)
        std::sort(entry.second.begin(), entry.second.end());
}

namespace {

template <class Map>
bool sameOffsets(const Map& offsets, int index1, int index2) {
    // An item without offsets has no map entry. Two such items match each other, while an item
    // with offsets does not match one without, whatever its scales are.
    auto first = offsets.find(index1), second = offsets.find(index2);
    if (first == offsets.end() || second == offsets.end())
        return (first == offsets.end() && second == offsets.end());
    return (first->second == second->second);
}

} // namespace

bool VarnCalcNonbondedForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double charge1, sigma1, epsilon1, charge2, sigma2, epsilon2;
    force.getParticleParameters(particle1, charge1, sigma1, epsilon1);
    force.getParticleParameters(particle2, charge2, sigma2, epsilon2);
    return (charge1 == charge2 && sigma1 == sigma2 && epsilon1 == epsilon2 && sameOffsets(particleOffsets, particle1, particle2));
}

int VarnCalcNonbondedForceKernel::ForceInfo::getNumParticleGroups() {
    // Each exception counts as a group, also one with zero parameters, so plainly excluded pairs
    // are reported too.
    return force.getNumExceptions();
}

void VarnCalcNonbondedForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int particle1, particle2;
    double chargeProd, sigma, epsilon;
    force.getExceptionParameters(index, particle1, particle2, chargeProd, sigma, epsilon);
    particles.resize(2);
    particles[0] = particle1;
    particles[1] = particle2;
}

bool VarnCalcNonbondedForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int particle1, particle2;
    double chargeProd1, sigma1, epsilon1, chargeProd2, sigma2, epsilon2;
    force.getExceptionParameters(group1, particle1, particle2, chargeProd1, sigma1, epsilon1);
    force.getExceptionParameters(group2, particle1, particle2, chargeProd2, sigma2, epsilon2);
    return (chargeProd1 == chargeProd2 && sigma1 == sigma2 && epsilon1 == epsilon2 && sameOffsets(exceptionOffsets, group1, group2));
}

// ---- Host-side PME bridge ----

VarnCalcNonbondedForceKernel::PmeIO::PmeIO(VarnContext& context, cl::Kernel addForcesKernel) : context(context), addForcesKernel(addForcesKernel) {
    // Holds one single-precision vector per real atom, the form in which the host-side kernel
    // delivers its forces. The array stays the same, so it is bound once here, while the force
    // buffer is bound again at each setForce().
    forceTemp.initialize<mm_float4>(context, context.getNumAtoms(), "PmeForce", CL_MEM_READ_WRITE);
    this->addForcesKernel.setArg<cl::Buffer>(0, forceTemp.getDeviceBuffer());
}

float* VarnCalcNonbondedForceKernel::PmeIO::getPosq() {
    context.getPosq().download(posqHost);
    return reinterpret_cast<float*>(posqHost.data());
}

// The host's forces go to a temporary array first, and a device kernel then adds them to the
// fixed-point accumulator. They join the forces of the other kernels there instead of replacing
// them.
void VarnCalcNonbondedForceKernel::PmeIO::setForce(float* forces) {
    forceTemp.uploadSubArray(forces, 0, context.getNumAtoms(), true);
    addForcesKernel.setArg<cl::Buffer>(1, context.getLongForceBuffer().getDeviceBuffer());
    context.executeKernel(addForcesKernel, context.getNumAtoms());
}

VarnCalcNonbondedForceKernel::PmePreComputation::PmePreComputation(VarnContext& context, Kernel& pme, CalcPmeReciprocalForceKernel::IO& io) :
        context(context), pme(pme), io(io) {
}

void VarnCalcNonbondedForceKernel::PmePreComputation::computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) {
    (void) includeForces;
    (void) groups;
    BoxValues box = getBox(context);
    // The host-side kernel is handed the single-precision box.
    Vec3 boxVectors[3] = {Vec3((float) box.size[0], 0, 0), Vec3(0, (float) box.size[1], 0), Vec3(0, 0, (float) box.size[2])};
    // Begins the host-side work. PmePostComputation calls finishComputation() on the same kernel
    // later in the evaluation and returns its energy, so both objects must be given the same
    // kernel and the same io.
    pme.getAs<CalcPmeReciprocalForceKernel>().beginComputation(io, boxVectors, includeEnergy);
}

VarnCalcNonbondedForceKernel::PmePostComputation::PmePostComputation(Kernel& pme, CalcPmeReciprocalForceKernel::IO& io) : pme(pme), io(io) {
}

double VarnCalcNonbondedForceKernel::PmePostComputation::computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) {
    (void) includeForces;
    (void) includeEnergy;
    (void) groups;
    return pme.getAs<CalcPmeReciprocalForceKernel>().finishComputation(io);
}

// ---- Separate PME queue ----

VarnCalcNonbondedForceKernel::SyncQueuePreComputation::SyncQueuePreComputation(VarnContext& context, cl::CommandQueue queue, int forceGroup) :
        context(context), queue(queue), forceGroup(forceGroup) {
}

void VarnCalcNonbondedForceKernel::SyncQueuePreComputation::computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) {
    (void) includeForces;
    (void) includeEnergy;
    // Masking with 31 keeps the shift in range. When the reciprocal group is selected, a marker at
    // the end of the main queue becomes the wait list of a barrier on the PME queue. PME launches
    // therefore cannot start before the work queued so far on the main queue has finished, such as
    // the clearing of buffers at the start of an evaluation.
    if ((groups & (1u << (forceGroup & 31))) != 0) {
        cl::Event marker;
        context.getQueue().enqueueMarkerWithWaitList(nullptr, &marker);
        std::vector<cl::Event> events(1, marker);
        queue.enqueueBarrierWithWaitList(&events);
    }
}

VarnCalcNonbondedForceKernel::SyncQueuePostComputation::SyncQueuePostComputation(VarnContext& context, cl::Event& event,
        VarnArray& pmeEnergyBuffer, int forceGroup) : context(context), event(event), pmeEnergyBuffer(pmeEnergyBuffer), forceGroup(forceGroup) {
}

void VarnCalcNonbondedForceKernel::SyncQueuePostComputation::setKernel(cl::Kernel kernel) {
    // The kernel exists only after createPmeKernels() has built the program, so it is handed over
    // later than the constructor. Its arguments are the PME energies to read, the context's
    // energies to add to, and the number of entries.
    addEnergyKernel = kernel;
    addEnergyKernel.setArg<cl::Buffer>(0, pmeEnergyBuffer.getDeviceBuffer());
    addEnergyKernel.setArg<cl::Buffer>(1, context.getEnergyBuffer().getDeviceBuffer());
    addEnergyKernel.setArg<cl_int>(2, (cl_int) pmeEnergyBuffer.getSize());
}

double VarnCalcNonbondedForceKernel::SyncQueuePostComputation::computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) {
    (void) includeForces;
    if ((groups & (1u << (forceGroup & 31))) != 0) {
        // event refers to the pmeSyncEvent that execute() sets. It is taken and reset here, so an
        // evaluation in which no PME was launched finds a null event and does not wait on the one
        // of an earlier evaluation.
        cl::Event pmeDone = event;
        event = cl::Event();
        if (pmeDone() != nullptr) {
            std::vector<cl::Event> events(1, pmeDone);
            // The wait happens between the queues while the host thread goes on. Without the
            // barrier, later kernels of the main queue could read forces or energies that the PME
            // queue is still working on.
            context.getQueue().enqueueBarrierWithWaitList(&events);
        }
        if (includeEnergy)
            context.executeKernel(addEnergyKernel, (int) pmeEnergyBuffer.getSize());
    }
    return 0.0;
}

// ---- The kernel ----

VarnCalcNonbondedForceKernel::VarnCalcNonbondedForceKernel(std::string name, const Platform& platform, VarnContext& context, const System& system) :
        CalcNonbondedForceKernel(name, platform), context(context), info(nullptr), hasInitializedKernel(false), sort(nullptr), fft(nullptr),
        dispersionFft(nullptr), pmeio(nullptr), syncQueuePostComputation(nullptr), ewaldSelfEnergy(0), dispersionCoefficient(0), alpha(0),
        dispersionAlpha(0), gridSizeX(0), gridSizeY(0), gridSizeZ(0), dispersionGridSizeX(0), dispersionGridSizeY(0), dispersionGridSizeZ(0),
        pmeSpreadSlabs(0), pmeDispersionSpreadSlabs(0), hasCoulomb(false), hasLJ(false), usePmeQueue(false), doLJPME(false),
        usePosqCharges(false), recomputeParams(false), hasOffsets(false), nonbondedMethod(0) {
    (void) system;
}

VarnCalcNonbondedForceKernel::~VarnCalcNonbondedForceKernel() {
    // The guard comes first so that it covers the deletions. sort, the two transforms and pmeio
    // start as null pointers, so whatever initialize() did not create is skipped. The ForceInfo
    // and the pre- and post-computations were handed to the context and are not deleted here.
    ContextGuard guard(context);
    delete sort;
    delete fft;
    delete dispersionFft;
    delete pmeio;
}

void VarnCalcNonbondedForceKernel::computeBsplineModuli(int nx, int ny, int nz, VarnArray& moduliX, VarnArray& moduliY, VarnArray& moduliZ) {
    // Values of the fifth-order cardinal B-spline at the integers.
    const int sizes[3] = {nx, ny, nz};
    VarnArray* arrays[3] = {&moduliX, &moduliY, &moduliZ};
    const int maxSize = std::max(std::max(nx, ny), std::max(nz, 6));
    std::vector<double> data(maxSize, 0.0);
    // The four values add up to 1, so the modulus at index 0 is 1. They sit at positions 1 to 4,
    // and the vector has at least 6 entries, so these writes stay in range for a tiny grid too.
    data[1] = 1.0/24;
    data[2] = 11.0/24;
    data[3] = 11.0/24;
    data[4] = 1.0/24;
    for (int dim = 0; dim < 3; dim++) {
        const int n = sizes[dim];
        std::vector<double> moduli(n);
        for (int i = 0; i < n; i++) {
            // A plain discrete Fourier transform of the spline values; its squared magnitude is
            // the modulus. It takes n*n steps, but runs only during initialize(). For even n and i
            // = n/2 the terms alternate in sign, -1/24+11/24-11/24+1/24, which is 0: the case
            // handled below.
            double sc = 0.0, ss = 0.0;
            for (int j = 0; j < n; j++) {
                double arg = (2.0*M_PI*i*j)/n;
                sc += data[j]*std::cos(arg);
                ss += data[j]*std::sin(arg);
            }
            moduli[i] = sc*sc+ss*ss;
        }
        // The modulus vanishes at the Nyquist point of odd-order splines on
        // some sizes; it is replaced by the mean of its neighbours.
        for (int i = 0; i < n; i++)
            if (moduli[i] < 1.0e-7)
                moduli[i] = (moduli[(i-1+n)%n]+moduli[(i+1)%n])*0.5;
        arrays[dim]->upload(moduli, true);
    }
}

void VarnCalcNonbondedForceKernel::initialize(const System& system, const NonbondedForce& force) {
    ContextGuard guard(context);
    const int numParticles = force.getNumParticles();
    const int paddedNumAtoms = context.getPaddedNumAtoms();
    const int contextIndex = context.getContextIndex();
    const int numContexts = context.getNumContexts();
    const bool useDouble = context.getUseDoublePrecision();
    const int realSize = (useDouble ? 8 : 4);

    // 1. Name prefix that keeps the per-atom parameters of two forces apart.
    int forceIndex = 0;
    // Compares addresses, since a system may hold several forces of the same type. A nonbonded
    // force that is third in the system gets the prefix nonbonded2_.
    while (forceIndex < system.getNumForces() && &system.getForce(forceIndex) != &force)
        forceIndex++;
    const std::string prefix = "nonbonded"+context.intToString(forceIndex)+"_";

    // 2, 3. Every exception is an exclusion; the non-excluded ones also get an interaction.
    std::vector<std::pair<int, int> > exclusions;
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int particle1, particle2;
        double chargeProd, sigma, epsilon;
        force.getExceptionParameters(i, particle1, particle2, chargeProd, sigma, epsilon);
        exclusions.push_back(std::make_pair(particle1, particle2));
    }
    const std::vector<int> exceptions = findNonExcludedExceptions(force);
    std::map<int, int> exceptionIndex;
    for (int i = 0; i < (int) exceptions.size(); i++)
        exceptionIndex[exceptions[i]] = i;

    // 4. Particles and exclusion lists.
    std::vector<mm_float4> baseParticleParamVec(paddedNumAtoms, mm_float4(0, 0, 0, 0));
    // Each list starts with the atom itself and then receives its partners from both directions of
    // a pair, which keeps the exclusions symmetric. An exception between atoms 2 and 5 puts 5 into
    // list 2 and 2 into list 5.
    std::vector<std::vector<int> > exclusionList(numParticles);
    for (int i = 0; i < numParticles; i++) {
        double charge, sigma, epsilon;
        force.getParticleParameters(i, charge, sigma, epsilon);
        baseParticleParamVec[i] = mm_float4((float) charge, (float) sigma, (float) epsilon, 0);
        exclusionList[i].push_back(i);
        // hasCoulomb and hasLJ choose which terms are compiled in, so a single non-zero value is
        // enough to set them. They cannot be turned on later: copyParametersToContext() refuses
        // charges or epsilons of a kind that was absent here.
        if (charge != 0.0)
            hasCoulomb = true;
        if (epsilon != 0.0)
            hasLJ = true;
    }
    for (int i = 0; i < force.getNumParticleParameterOffsets(); i++) {
        std::string param;
        int particle;
        double chargeScale, sigmaScale, epsilonScale;
        force.getParticleParameterOffset(i, param, particle, chargeScale, sigmaScale, epsilonScale);
        // An offset can make a zero charge or epsilon non-zero at run time, so its scale counts as
        // well. A sigma scale alone does not, because sigma has no effect on the interaction while
        // epsilon is 0.
        if (chargeScale != 0.0)
            hasCoulomb = true;
        if (epsilonScale != 0.0)
            hasLJ = true;
    }
    for (const std::pair<int, int>& pair : exclusions) {
        exclusionList[pair.first].push_back(pair.second);
        exclusionList[pair.second].push_back(pair.first);
    }

    // 5. Method and where the charges live.
    nonbondedMethod = (int) force.getNonbondedMethod();
    // The number of the method matters below: 0 skips the cutoff terms, and values from 2 up are
    // handled as periodic. LJPME for a force without any epsilon falls back to PME for the charges
    // alone.
    doLJPME = (nonbondedMethod == NonbondedForce::LJPME && hasLJ);
    // A force without charges does not ask for the charge slot of the positions and leaves it
    // free. Where the request is not granted, the pair code reads the separate charges array
    // instead.
    usePosqCharges = (hasCoulomb ? context.requestPosqCharges() : false);

    // 6. Substitutions for the pair code.
    std::map<std::string, std::string> defines;
    defines["HAS_COULOMB"] = (hasCoulomb ? "1" : "0");
    defines["HAS_LENNARD_JONES"] = (hasLJ ? "1" : "0");
    defines["USE_LJ_SWITCH"] = (nonbondedMethod != 0 && force.getUseSwitchingFunction() ? "1" : "0");
    const double cutoff = force.getCutoffDistance();
    if (nonbondedMethod != 0) {
        const double eps = force.getReactionFieldDielectric();
        // The reaction field terms follow from the cutoff and the dielectric constant. For cutoff
        // 1 and dielectric 78.3, K is 77.3/157.6, about 0.49, and C is 234.9/157.6, about 1.49, so
        // that 1/r + K r^2 - C is 0 at the cutoff.
        const double reactionFieldK = std::pow(cutoff, -3.0)*(eps-1.0)/(2.0*eps+1.0);
        const double reactionFieldC = (1.0/cutoff)*(3.0*eps)/(2.0*eps+1.0);
        defines["REACTION_FIELD_K"] = context.doubleToString(reactionFieldK);
        defines["REACTION_FIELD_C"] = context.doubleToString(reactionFieldC);
        if (force.getUseSwitchingFunction()) {
            const double switchDistance = force.getSwitchingDistance();
            // d is negative, which gives the odd powers their sign. LJ_SWITCH_CUTOFF holds the
            // distance where switching starts, not the cutoff. With switching from 0.9 to 1.0, d
            // is -0.1 and the constants are -10000, 150000 and -600000. The polynomial 1 + C3 x^3
            // + C4 x^4 + C5 x^5 is 1 at x = 0 and reaches 1-10+15-6 = 0 at x = 0.1.
            const double d = switchDistance-cutoff;
            defines["LJ_SWITCH_CUTOFF"] = context.doubleToString(switchDistance);
            defines["LJ_SWITCH_C3"] = context.doubleToString(10/std::pow(d, 3.0));
            defines["LJ_SWITCH_C4"] = context.doubleToString(15/std::pow(d, 4.0));
            defines["LJ_SWITCH_C5"] = context.doubleToString(6/std::pow(d, 5.0));
        }
    }

    // 7. Dispersion correction and self energy are counted on device context 0.
    dispersionCoefficient = 0.0;
    // The correction covers the whole system, so a second device context adding it would count it
    // twice. LJPME sums the long-range dispersion itself and therefore gets no correction.
    if (force.getUseDispersionCorrection() && contextIndex == 0 && !doLJPME)
        dispersionCoefficient = NonbondedForceImpl::calcDispersionCorrection(system, force);
    ewaldSelfEnergy = 0.0;
    alpha = 0.0;

    // 8. Defines of the parameter program.
    std::map<std::string, std::string> paramsDefines;
    paramsDefines["ONE_4PI_EPS0"] = context.doubleToString(ONE_4PI_EPS0);
    hasOffsets = (force.getNumParticleParameterOffsets() > 0 || force.getNumExceptionParameterOffsets() > 0);
    if (hasOffsets)
        paramsDefines["HAS_OFFSETS"] = "1";
    if (force.getNumParticleParameterOffsets() > 0)
        paramsDefines["HAS_PARTICLE_OFFSETS"] = "1";
    if (force.getNumExceptionParameterOffsets() > 0)
        paramsDefines["HAS_EXCEPTION_OFFSETS"] = "1";
    if (usePosqCharges)
        paramsDefines["USE_POSQ_CHARGES"] = "1";
    if (doLJPME)
        paramsDefines["INCLUDE_LJPME_EXCEPTIONS"] = "1";

    const bool isEwaldLike = (nonbondedMethod == NonbondedForce::Ewald || nonbondedMethod == NonbondedForce::PME ||
            nonbondedMethod == NonbondedForce::LJPME);
    const double sqrtPi = std::sqrt(M_PI);

    // 9. PME and LJ-PME.
    if ((nonbondedMethod == NonbondedForce::PME || nonbondedMethod == NonbondedForce::LJPME) && (hasCoulomb || doLJPME)) {
        // The sizes are replaced by lengths the transform accepts before anything uses them,
        // because the defines, the buffers and the moduli have to agree on the final values. This
        // part runs on each device context, since the direct-space code needs alpha there too.
        NonbondedForceImpl::calcPMEParameters(system, force, alpha, gridSizeX, gridSizeY, gridSizeZ, false);
        gridSizeX = VarnFFT3D::findLegalDimension(gridSizeX);
        gridSizeY = VarnFFT3D::findLegalDimension(gridSizeY);
        gridSizeZ = VarnFFT3D::findLegalDimension(gridSizeZ);
        if (doLJPME) {
            NonbondedForceImpl::calcPMEParameters(system, force, dispersionAlpha, dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ, true);
            dispersionGridSizeX = VarnFFT3D::findLegalDimension(dispersionGridSizeX);
            dispersionGridSizeY = VarnFFT3D::findLegalDimension(dispersionGridSizeY);
            dispersionGridSizeZ = VarnFFT3D::findLegalDimension(dispersionGridSizeZ);
        }
        defines["EWALD_ALPHA"] = context.doubleToString(alpha);
        defines["TWO_OVER_SQRT_PI"] = context.doubleToString(2.0/sqrtPi);
        defines["USE_EWALD"] = "1";
        defines["DO_LJPME"] = (doLJPME ? "1" : "0");
        if (doLJPME) {
            defines["EWALD_DISPERSION_ALPHA"] = context.doubleToString(dispersionAlpha);
            // These constants shift the dispersion energy in terms of the cutoff. With cutoff 1
            // and a dispersion alpha of 3, x is 9 and exp(-9)*(1+9+40.5) is about 0.0062, so
            // INVCUT6 is 1 and MULTSHIFT6 is about -0.994.
            const double invCut6 = std::pow(cutoff, -6.0);
            const double x = (dispersionAlpha*cutoff)*(dispersionAlpha*cutoff);
            defines["INVCUT6"] = context.doubleToString(invCut6);
            defines["MULTSHIFT6"] = context.doubleToString(-invCut6*(1.0-std::exp(-x)*(1.0+x+0.5*x*x)));
        }
        // Reciprocal space is done by device context 0 alone. The others leave pmeGrid1
        // uninitialised, which is how execute() knows to skip PME there.
        if (contextIndex == 0) {
            paramsDefines["INCLUDE_EWALD"] = "1";
            paramsDefines["EWALD_SELF_ENERGY_SCALE"] = context.doubleToString(ONE_4PI_EPS0*alpha/sqrtPi);
            // The reciprocal sum lets each charge interact with its own smeared copy, and this
            // constant takes that off again. It is formed from the base charges; when the force
            // has offsets, execute() drops it because the parameter kernel then adds the term for
            // the current values.
            for (int i = 0; i < numParticles; i++)
                ewaldSelfEnergy -= ONE_4PI_EPS0*alpha*baseParticleParamVec[i].x*baseParticleParamVec[i].x/sqrtPi;
            if (doLJPME) {
                paramsDefines["INCLUDE_LJPME"] = "1";
                paramsDefines["LJPME_SELF_ENERGY_SCALE"] = context.doubleToString(std::pow(dispersionAlpha, 6.0)/3.0);
                // The dispersion counterpart has the opposite sign: C6 alpha^6/12 with C6 = 4
                // epsilon sigma^6. Sigma 0.3, alpha 3 and epsilon 0.6 give 0.9^6*0.6/3, about
                // 0.106.
                for (int i = 0; i < numParticles; i++)
                    ewaldSelfEnergy += std::pow(baseParticleParamVec[i].y*dispersionAlpha, 6.0)*baseParticleParamVec[i].z/3.0;
            }
            pmeDefines["PME_ORDER"] = "5";
            pmeDefines["NUM_ATOMS"] = context.intToString(numParticles);
            pmeDefines["PADDED_NUM_ATOMS"] = context.intToString(paddedNumAtoms);
            pmeDefines["RECIP_EXP_FACTOR"] = context.doubleToString(M_PI*M_PI/(alpha*alpha));
            pmeDefines["GRID_SIZE_X"] = context.intToString(gridSizeX);
            pmeDefines["GRID_SIZE_Y"] = context.intToString(gridSizeY);
            pmeDefines["GRID_SIZE_Z"] = context.intToString(gridSizeZ);
            // The square root is used because an electrostatic energy is a product of two charges,
            // and scaling each by the root gives the full constant. createPmeKernels() replaces
            // the factor by 1 for dispersion.
            pmeDefines["EPSILON_FACTOR"] = context.doubleToString(std::sqrt(ONE_4PI_EPS0));
            pmeDefines["M_PI"] = context.doubleToString(M_PI);
            if (context.getIsCPU()) {
                // Slabs of whole x planes (pmeSpreadSlabCount): a thread
                // fills its own planes without atomics (see gridSpreadCharge).
                // Each grid point is then summed by one work item in atom
                // order, so the sum is
                // deterministic without fixed point: the slabs add reals
                // straight into the grid the FFT reads, and the conversion
                // launch (finishSpreadCharge) is not needed.
                const int units = (int) context.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
                // The slab count doubles as a flag from here on. A value above 0 means the slab
                // form, and execute() then skips the grid index list, the sort and the conversion
                // launch.
                pmeSpreadSlabs = pmeSpreadSlabCount(units, gridSizeX);
                pmeDefines["PME_SPREAD_SLABS"] = context.intToString(pmeSpreadSlabs);
                // The interpolation adds its forces to the context's pair
                // force copies (see gridInterpolateForce), not with atomic
                // adds to the shared buffer.
                pmeDefines["PME_FORCE_COPIES"] = context.intToString(context.getNumPairForceCopies());
                pmeDefines["PME_FORCE_BLOCKS"] = context.intToString(context.getNumAtomBlocks());
                pmeDefines["PME_FORCE_BLOCK_SIZE"] = context.intToString(VarnContext::TileSize);
                if (doLJPME)
                    pmeDispersionSpreadSlabs = pmeSpreadSlabCount(units, dispersionGridSizeX);
            }
            else
                pmeDefines["USE_FIXED_POINT_CHARGE_SPREADING"] = "1";

            // Host-side PME: only where a host kernel exists; any failure falls back to the device.
            VarnPlatform::PlatformData& platformData = context.getPlatformData();
            // The host-side kernel gets its atoms only through PmeIO::getPosq(), so the charges
            // have to be in the positions. Dispersion PME is not offered on the host, hence the
            // test of doLJPME.
            if (platformData.useCpuPme && !doLJPME && usePosqCharges && platformData.context != nullptr) {
                try {
                    cpuPme = getPlatform().createKernel(CalcPmeReciprocalForceKernel::Name(), *platformData.context);
                    cpuPme.getAs<CalcPmeReciprocalForceKernel>().initialize(gridSizeX, gridSizeY, gridSizeZ, numParticles, alpha, false);
                    std::map<std::string, std::string> replacements;
                    replacements["CHARGE"] = "pos.w";
                    cl::Program program = context.createProgram(context.replaceStrings(VarnKernelSources::pme, replacements), pmeDefines);
                    cl::Kernel addForcesKernel(program, "addForces");
                    // Created only after the host kernel and the device program have succeeded,
                    // since a non-null pmeio is what turns off the device PME and the exclusion
                    // corrections further down.
                    pmeio = new PmeIO(context, addForcesKernel);
                    context.addPreComputation(new PmePreComputation(context, cpuPme, *pmeio));
                    context.addPostComputation(new PmePostComputation(cpuPme, *pmeio));
                }
                catch (RaduVOException&) {
                    // The device PME below is used instead.
                }
            }
            if (pmeio == nullptr) {
                // Device PME. z is rounded up to a multiple of PME_ORDER for the blocked layout.
                // Counted in 64 bits: the device kernels index the grid with
                // 32-bit integers, so a grid beyond their range is refused.
                long long gridElements = pmeGridElements(gridSizeX, gridSizeY, gridSizeZ);
                // Both PME passes use the same two grids, one pass after the other, so the grids
                // are sized for the larger one.
                if (doLJPME)
                    gridElements = std::max(gridElements, pmeGridElements(dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ));
                // Each point takes two values of the real type. pmeGrid1 is the input of the
                // forward transform and receives the inverse one, while pmeGrid2 holds the
                // transformed values in between. Without slabs, pmeGrid2 is also the target of
                // charge spreading before the conversion into pmeGrid1.
                pmeGrid1.initialize(context, gridElements, 2*realSize, "pmeGrid1");
                pmeGrid2.initialize(context, gridElements, 2*realSize, "pmeGrid2");
                // The slab form of spreading (CPU devices) clears its own planes
                // (of pmeGrid1, which it fills directly).
                if (pmeSpreadSlabs == 0)
                    context.addAutoclearBuffer(pmeGrid2);
                pmeBsplineModuliX.initialize(context, gridSizeX, realSize, "pmeBsplineModuliX");
                pmeBsplineModuliY.initialize(context, gridSizeY, realSize, "pmeBsplineModuliY");
                pmeBsplineModuliZ.initialize(context, gridSizeZ, realSize, "pmeBsplineModuliZ");
                if (doLJPME) {
                    pmeDispersionBsplineModuliX.initialize(context, dispersionGridSizeX, realSize, "pmeDispersionBsplineModuliX");
                    pmeDispersionBsplineModuliY.initialize(context, dispersionGridSizeY, realSize, "pmeDispersionBsplineModuliY");
                    pmeDispersionBsplineModuliZ.initialize(context, dispersionGridSizeZ, realSize, "pmeDispersionBsplineModuliZ");
                }
                pmeAtomGridIndex.initialize(context, numParticles, 8, "pmeAtomGridIndex");
                const int energyElementSize = (useDouble || context.getUseMixedPrecision() ? 8 : 4);
                pmeEnergyBuffer.initialize(context, 64*context.getNumThreadBlocks(), energyElementSize, "pmeEnergyBuffer");
                context.clearBuffer(pmeEnergyBuffer);
                sort = new VarnSort(context, new SortTrait(), context.getNumAtoms(), true);
                fft = new VarnFFT3D(context, gridSizeX, gridSizeY, gridSizeZ, true);
                if (doLJPME)
                    dispersionFft = new VarnFFT3D(context, dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ, true);
            }

            // Separate PME queue: NVIDIA and CPU devices. On a CPU the PME
            // chain's short launches leave threads idle, which the direct-space
            // kernels of the main queue then fill.
            std::string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
            const bool isNvidia = (vendor.size() >= 6 && vendor.substr(0, 6) == "NVIDIA");
            const bool isCpu = (context.getDevice().getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
            // The separate queue is ruled out by the platform's switch and also whenever host-side
            // PME was asked for, even if that request fell back to the device.
            usePmeQueue = (platformData.disablePmeStream ? false : (!platformData.useCpuPme && (isNvidia || isCpu)));
            if (usePmeQueue) {
                pmeDefines["USE_PME_STREAM"] = "1";
                pmeQueue = cl::CommandQueue(context.getContext(), context.getDevice(), 0);
                // A negative reciprocal group means that the reciprocal part has no group of its
                // own and follows the force's. Both synchronisation steps test this group, so they
                // do nothing in evaluations that do not select it.
                int recipForceGroup = force.getReciprocalSpaceForceGroup();
                if (recipForceGroup < 0)
                    recipForceGroup = force.getForceGroup();
                context.addPreComputation(new SyncQueuePreComputation(context, pmeQueue, recipForceGroup));
                // The post-computation keeps references to pmeSyncEvent and pmeEnergyBuffer, which
                // are members of this object. Its energy kernel is still unset here;
                // createPmeKernels() supplies it at the first execute(). The pointer is kept for
                // that purpose.
                syncQueuePostComputation = new SyncQueuePostComputation(context, pmeSyncEvent, pmeEnergyBuffer, recipForceGroup);
                context.addPostComputation(syncQueuePostComputation);
            }

            if (pmeio == nullptr) {
                computeBsplineModuli(gridSizeX, gridSizeY, gridSizeZ, pmeBsplineModuliX, pmeBsplineModuliY, pmeBsplineModuliZ);
                if (doLJPME)
                    computeBsplineModuli(dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ,
                            pmeDispersionBsplineModuliX, pmeDispersionBsplineModuliY, pmeDispersionBsplineModuliZ);
            }
        }
    }

    // 10. Ewald.
    if (nonbondedMethod == NonbondedForce::Ewald) {
        int kmaxx, kmaxy, kmaxz;
        NonbondedForceImpl::calcEwaldParameters(system, force, alpha, kmaxx, kmaxy, kmaxz);
        defines["EWALD_ALPHA"] = context.doubleToString(alpha);
        defines["TWO_OVER_SQRT_PI"] = context.doubleToString(2.0/sqrtPi);
        defines["USE_EWALD"] = "1";
        if (contextIndex == 0) {
            paramsDefines["INCLUDE_EWALD"] = "1";
            paramsDefines["EWALD_SELF_ENERGY_SCALE"] = context.doubleToString(ONE_4PI_EPS0*alpha/sqrtPi);
            for (int i = 0; i < numParticles; i++)
                ewaldSelfEnergy -= ONE_4PI_EPS0*alpha*baseParticleParamVec[i].x*baseParticleParamVec[i].x/sqrtPi;
            std::map<std::string, std::string> ewaldDefines;
            ewaldDefines["NUM_ATOMS"] = context.intToString(numParticles);
            ewaldDefines["PADDED_NUM_ATOMS"] = context.intToString(paddedNumAtoms);
            ewaldDefines["KMAX_X"] = context.intToString(kmaxx);
            ewaldDefines["KMAX_Y"] = context.intToString(kmaxy);
            ewaldDefines["KMAX_Z"] = context.intToString(kmaxz);
            ewaldDefines["EXP_COEFFICIENT"] = context.doubleToString(-1.0/(4.0*alpha*alpha));
            ewaldDefines["ONE_4PI_EPS0"] = context.doubleToString(ONE_4PI_EPS0);
            ewaldDefines["M_PI"] = context.doubleToString(M_PI);
            cl::Program program = context.createProgram(VarnKernelSources::ewald, ewaldDefines);
            ewaldSumsKernel = cl::Kernel(program, "calculateEwaldCosSinSums");
            ewaldForcesKernel = cl::Kernel(program, "calculateEwaldForces");
            // One complex sum per wave vector. An index that runs from -(kmax-1) to kmax-1 takes
            // 2*kmax-1 values, so limits of 5 in each direction give 9*9*9 = 729 entries.
            cosSinSums.initialize(context, (2*kmaxx-1)*(2*kmaxy-1)*(2*kmaxz-1), 2*realSize, "cosSinSums");
        }
    }

    // 11. Reciprocal-space corrections of the excluded pairs, split between device contexts.
    if (isEwaldLike && pmeio == nullptr) {
        const int numExclusions = (int) exclusions.size();
        // Integer division gives adjoining ranges that cover the pairs without gap or overlap,
        // because one context's end is the next one's start. Ten exclusions on three contexts
        // become 0-3, 3-6 and 6-10, that is 3, 3 and 4 pairs. With fewer pairs than contexts some
        // ranges are empty, and such a context registers nothing.
        const int startExclusion = contextIndex*numExclusions/numContexts;
        const int endExclusion = (contextIndex+1)*numExclusions/numContexts;
        const int numLocal = endExclusion-startExclusion;
        if (numLocal > 0) {
            std::vector<std::vector<int> > atoms(numLocal, std::vector<int>(2));
            std::vector<mm_int2> exclusionAtomsVec(numLocal);
            for (int i = 0; i < numLocal; i++) {
                const std::pair<int, int>& pair = exclusions[startExclusion+i];
                atoms[i][0] = pair.first;
                atoms[i][1] = pair.second;
                exclusionAtomsVec[i] = mm_int2(pair.first, pair.second);
            }
            exclusionAtoms.initialize<mm_int2>(context, numLocal, "exclusionAtoms", CL_MEM_READ_WRITE);
            exclusionAtoms.upload(exclusionAtomsVec);
            exclusionParams.initialize<mm_float4>(context, numLocal, "exclusionParams", CL_MEM_READ_WRITE);
            std::map<std::string, std::string> replacements;
            // The returned argument name takes the place of PARAMS in the snippet. The buffer
            // itself is not filled here but on the device, by the exclusion parameter kernel that
            // execute() launches.
            replacements["PARAMS"] = context.getBondedUtilities().addArgument(exclusionParams.getDeviceBuffer(), "float4");
            replacements["EWALD_ALPHA"] = context.doubleToString(alpha);
            replacements["TWO_OVER_SQRT_PI"] = context.doubleToString(2.0/sqrtPi);
            replacements["DO_LJPME"] = (doLJPME ? "1" : "0");
            replacements["USE_PERIODIC"] = (force.getExceptionsUsePeriodicBoundaryConditions() ? "1" : "0");
            if (doLJPME)
                replacements["EWALD_DISPERSION_ALPHA"] = context.doubleToString(dispersionAlpha);
            // CPU devices in single or mixed precision take the pairs in vector units of 16; the
            // remaining cases register an ordinary bonded set. Either way the force's own group
            // decides when it runs.
            if (force.getIncludeDirectSpace() && context.getIsCPU() && !context.getUseDoublePrecision())
                addVectorExclusionBlock(exclusionAtomsVec, replacements, force.getForceGroup());
            else if (force.getIncludeDirectSpace())
                context.getBondedUtilities().addInteraction(atoms, context.replaceStrings(VarnKernelSources::pmeExclusions, replacements), force.getForceGroup());
        }
    }

    // 12. Pair code and per-atom parameters.
    std::string source = context.replaceStrings(VarnKernelSources::coulombLennardJones, defines);
    // Created even when the positions carry the charges, because the parameter kernels and the PME
    // kernels have this buffer bound as an argument in both cases.
    charges.initialize(context, paddedNumAtoms, realSize, "charges");
    baseParticleParams.initialize<mm_float4>(context, paddedNumAtoms, "baseParticleParams", CL_MEM_READ_WRITE);
    baseParticleParams.upload(baseParticleParamVec);
    std::map<std::string, std::string> replacements;
    replacements["ONE_4PI_EPS0"] = context.doubleToString(ONE_4PI_EPS0);
    if (usePosqCharges) {
        replacements["CHARGE1"] = "posq1.w";
        replacements["CHARGE2"] = "posq2.w";
    }
    else {
        // addParameter() below registers the bare name, and the pair code uses it with 1 or 2
        // appended for the two atoms: nonbonded0_charge becomes nonbonded0_charge1 and
        // nonbonded0_charge2.
        replacements["CHARGE1"] = prefix+"charge1";
        replacements["CHARGE2"] = prefix+"charge2";
    }
    if (hasCoulomb && !usePosqCharges)
        context.getNonbondedUtilities().addParameter(VarnNonbondedUtilities::ParameterInfo(prefix+"charge", "real", 1,
                charges.getElementSize(), charges.getDeviceBuffer(), true));
    sigmaEpsilon.initialize<mm_float2>(context, paddedNumAtoms, "sigmaEpsilon", CL_MEM_READ_WRITE);
    if (hasLJ) {
        replacements["SIGMA_EPSILON1"] = prefix+"sigmaEpsilon1";
        replacements["SIGMA_EPSILON2"] = prefix+"sigmaEpsilon2";
        context.getNonbondedUtilities().addParameter(VarnNonbondedUtilities::ParameterInfo(prefix+"sigmaEpsilon", "float", 2,
                sizeof(mm_float2), sigmaEpsilon.getDeviceBuffer(), true));
    }
    // The same pair for the vector kernel of CPU devices: the second atoms'
    // charges and parameters are vectors of their components.
    std::map<std::string, std::string> vectorReplacements = replacements;
    vectorReplacements["CHARGE2"] = (usePosqCharges ? "posq2_w" : prefix+"charge2");
    vectorReplacements["SIGMA2"] = prefix+"sigmaEpsilon2_x";
    vectorReplacements["EPSILON2"] = prefix+"sigmaEpsilon2_y";
    // The table depends on alpha and the cutoff, so it is made only for methods that have set
    // USE_EWALD. It has to be made before the vector source is put together, because its
    // coefficients are pasted in as literals.
    if (defines.count("USE_EWALD") != 0)
        setEwaldForceTable(alpha, cutoff, vectorReplacements);
    std::string vectorSource = context.replaceStrings(context.replaceStrings(VarnKernelSources::coulombLennardJonesVector_cpu, defines),
            vectorReplacements);
    source = context.replaceStrings(source, replacements);
    if (force.getIncludeDirectSpace()) {
        context.getNonbondedUtilities().addInteraction(nonbondedMethod != 0, nonbondedMethod >= 2, true, cutoff, exclusionList, source,
                force.getForceGroup());
        context.getNonbondedUtilities().setVectorInteraction(force.getForceGroup(), vectorSource);
    }

    // 13. Exceptions, split between device contexts.
    const int numExceptions = (int) exceptions.size();
    const int startException = contextIndex*numExceptions/numContexts;
    const int endException = (contextIndex+1)*numExceptions/numContexts;
    const int numLocalExceptions = endException-startException;
    exceptionAtoms.resize(numLocalExceptions);
    if (numLocalExceptions > 0) {
        paramsDefines["HAS_EXCEPTIONS"] = "1";
        std::vector<std::vector<int> > atoms(numLocalExceptions, std::vector<int>(2));
        exceptionParams.initialize<mm_float4>(context, numLocalExceptions, "exceptionParams", CL_MEM_READ_WRITE);
        baseExceptionParams.initialize<mm_float4>(context, numLocalExceptions, "baseExceptionParams", CL_MEM_READ_WRITE);
        std::vector<mm_float4> baseExceptionParamsVec(numLocalExceptions);
        for (int i = 0; i < numLocalExceptions; i++) {
            double chargeProd, sigma, epsilon;
            force.getExceptionParameters(exceptions[startException+i], atoms[i][0], atoms[i][1], chargeProd, sigma, epsilon);
            baseExceptionParamsVec[i] = mm_float4((float) chargeProd, (float) sigma, (float) epsilon, 0);
            // The atoms are remembered in order, so that a later parameter update can be checked
            // against the pairs the buffers were built for.
            exceptionAtoms[i] = std::make_pair(atoms[i][0], atoms[i][1]);
        }
        baseExceptionParams.upload(baseExceptionParamsVec);
        std::map<std::string, std::string> exceptionReplacements;
        exceptionReplacements["APPLY_PERIODIC"] = (nonbondedMethod >= 2 && force.getExceptionsUsePeriodicBoundaryConditions() ? "1" : "0");
        exceptionReplacements["PARAMS"] = context.getBondedUtilities().addArgument(exceptionParams.getDeviceBuffer(), "float4");
        if (force.getIncludeDirectSpace())
            context.getBondedUtilities().addInteraction(atoms, context.replaceStrings(VarnKernelSources::nonbondedExceptions, exceptionReplacements),
                    force.getForceGroup());
    }

    // 14. Parameter offsets.
    std::vector<std::vector<mm_float4> > particleOffsetVec(numParticles);
    std::vector<std::vector<mm_float4> > exceptionOffsetVec(numLocalExceptions);
    int numLocalExceptionOffsets = 0;
    for (int i = 0; i < force.getNumParticleParameterOffsets(); i++) {
        std::string param;
        int particle;
        double chargeScale, sigmaScale, epsilonScale;
        force.getParticleParameterOffset(i, param, particle, chargeScale, sigmaScale, epsilonScale);
        // Names are numbered by first appearance, over the particle offsets and then the exception
        // offsets. The index is taken before the push, so a new name gets the old size of the
        // list, which is the position it is about to have.
        auto it = std::find(paramNames.begin(), paramNames.end(), param);
        int paramIndex = (int) (it-paramNames.begin());
        if (it == paramNames.end())
            paramNames.push_back(param);
        // The fourth component carries the parameter's index as a float, which represents integers
        // exactly up to 2^24, so the index survives the conversion.
        particleOffsetVec[particle].push_back(mm_float4((float) chargeScale, (float) sigmaScale, (float) epsilonScale, (float) paramIndex));
    }
    for (int i = 0; i < force.getNumExceptionParameterOffsets(); i++) {
        std::string param;
        int exception;
        double chargeScale, sigmaScale, epsilonScale;
        force.getExceptionParameterOffset(i, param, exception, chargeScale, sigmaScale, epsilonScale);
        // The lookup finds a real entry, because findNonExcludedExceptions() keeps an exception
        // that has an offset even when its parameters are zero. Without that rule, operator[]
        // would insert 0 and attach the offset to the wrong exception.
        const int index = exceptionIndex[exception];
        if (index < startException || index >= endException)
            continue;
        auto it = std::find(paramNames.begin(), paramNames.end(), param);
        int paramIndex = (int) (it-paramNames.begin());
        if (it == paramNames.end())
            paramNames.push_back(param);
        exceptionOffsetVec[index-startException].push_back(mm_float4((float) chargeScale, (float) sigmaScale, (float) epsilonScale, (float) paramIndex));
        numLocalExceptionOffsets++;
    }
    // These zeros are placeholders. The first execute() compares them with the context's parameter
    // values and uploads the list if any value differs.
    paramValues.resize(paramNames.size(), 0.0);
    // OpenCL refuses buffers of size zero, hence at least one record. The index array has one
    // entry more than the padded atoms, so that the last atom's row has an end.
    particleParamOffsets.initialize<mm_float4>(context, std::max(1, force.getNumParticleParameterOffsets()), "particleParamOffsets", CL_MEM_READ_WRITE);
    particleOffsetIndices.initialize<int>(context, paddedNumAtoms+1, "particleOffsetIndices", CL_MEM_READ_WRITE);
    if (force.getNumParticleParameterOffsets() > 0) {
        std::vector<mm_float4> offsets;
        std::vector<int> rowStarts;
        // Padding atoms get rows too, which are empty, because the parameter kernel is launched
        // over the padded atom count.
        flattenOffsets(particleOffsetVec, paddedNumAtoms+1, offsets, rowStarts);
        particleParamOffsets.upload(offsets);
        particleOffsetIndices.upload(rowStarts);
    }
    exceptionParamOffsets.initialize<mm_float4>(context, std::max(1, numLocalExceptionOffsets), "exceptionParamOffsets", CL_MEM_READ_WRITE);
    exceptionOffsetIndices.initialize<int>(context, numLocalExceptions+1, "exceptionOffsetIndices", CL_MEM_READ_WRITE);
    if (numLocalExceptionOffsets > 0) {
        std::vector<mm_float4> offsets;
        std::vector<int> rowStarts;
        flattenOffsets(exceptionOffsetVec, numLocalExceptions+1, offsets, rowStarts);
        exceptionParamOffsets.upload(offsets);
        exceptionOffsetIndices.upload(rowStarts);
    }
    globalParams.initialize(context, std::max((size_t) 1, paramNames.size()), realSize, "globalParams");
    if (!paramNames.empty())
        globalParams.upload(paramValues, true);

    // 15. The parameter program.
    recomputeParams = true;
    // Compiled this late because the steps above, down to the exceptions, are still adding to
    // paramsDefines.
    cl::Program program = context.createProgram(VarnKernelSources::nonbondedParameters, paramsDefines);
    computeParamsKernel = cl::Kernel(program, "computeParameters");
    computeExclusionParamsKernel = cl::Kernel(program, "computeExclusionParameters");

    // 16. The force's description.
    info = new ForceInfo(force);
    context.addForce(info);
}

void VarnCalcNonbondedForceKernel::addVectorExclusionBlock(const std::vector<mm_int2>& pairs, std::map<std::string, std::string> replacements, int group) {
    // Units of 16 pairs in exclusion order; each unit lists its distinct atoms
    // once, so that a unit makes one atomic add per atom and component.
    const int numPairs = (int) pairs.size();
    // Rounded up: 20 pairs make 2 units, the second with 4 real pairs and 12 padded lanes.
    const int numUnits = (numPairs+15)/16;
    // 32 places per unit are enough, as 16 pairs name at most 32 different atoms. Slot numbers
    // therefore stay between 0 and 31 and fit into a byte.
    std::vector<cl_uint> slotAtoms((size_t) numUnits*32, 0);
    std::vector<cl_uchar> slots((size_t) numUnits*32, 0);
    std::vector<cl_int> slotCounts(numUnits, 0);
    for (int unit = 0; unit < numUnits; unit++) {
        int count = 0;
        auto slotOf = [&](int atom) {
            // Searches the slots this unit has so far; a known atom returns its slot, and a new
            // one takes the next free place. The pairs (5,6) and (5,7) give the slots 0, 1, 0 and
            // 2, and the unit's atom list becomes 5, 6, 7.
            for (int s = 0; s < count; s++)
                if (slotAtoms[(size_t) unit*32+s] == (cl_uint) atom)
                    return s;
            slotAtoms[(size_t) unit*32+count] = (cl_uint) atom;
            return count++;
        };
        for (int lane = 0; lane < 16; lane++) {
            const int pair = unit*16+lane;
            // Lanes past the last pair name atom 0 at both ends, so their indices stay valid. They
            // can add a slot for atom 0 to the last unit. The block is also given the true number
            // of pairs as EXCL_NUM_PAIRS.
            const int atom1 = (pair < numPairs ? pairs[pair].x : 0);
            const int atom2 = (pair < numPairs ? pairs[pair].y : 0);
            // First atoms take entries 0 to 15 of a unit and second atoms 16 to 31, so lane 3 of
            // unit 1 uses entries 35 and 51.
            slots[(size_t) unit*32+lane] = (cl_uchar) slotOf(atom1);
            slots[(size_t) unit*32+16+lane] = (cl_uchar) slotOf(atom2);
        }
        slotCounts[unit] = count;
    }
    exclusionUnitSlots.initialize<cl_uchar>(context, slots.size(), "exclusionUnitSlots", CL_MEM_READ_WRITE);
    exclusionUnitSlots.upload(slots);
    exclusionSlotAtoms.initialize<cl_uint>(context, slotAtoms.size(), "exclusionSlotAtoms", CL_MEM_READ_WRITE);
    exclusionSlotAtoms.upload(slotAtoms);
    exclusionSlotCounts.initialize<cl_int>(context, slotCounts.size(), "exclusionSlotCounts", CL_MEM_READ_WRITE);
    exclusionSlotCounts.upload(slotCounts);
    VarnBondedUtilities& bonded = context.getBondedUtilities();
    // replacements is this method's own copy, so the tokens added here do not reach the caller's
    // map. EXCL_PARAMS repeats the argument name under which the caller registered
    // exclusionParams.
    replacements["EXCL_PARAMS"] = replacements["PARAMS"];
    // The charge product from the positions' charges, as the exclusion
    // parameter kernel forms it, when they carry the charges.
    replacements["EXCL_POSQ_CHARGES"] = (usePosqCharges && !doLJPME ? "1" : "0");
    replacements["EXCL_ONE_4PI_EPS0"] = context.doubleToString(ONE_4PI_EPS0);
    replacements["EXCL_SLOTS"] = bonded.addArgument(exclusionUnitSlots.getDeviceBuffer(), "const uchar");
    replacements["EXCL_SLOT_ATOMS"] = bonded.addArgument(exclusionSlotAtoms.getDeviceBuffer(), "const uint");
    replacements["EXCL_SLOT_COUNTS"] = bonded.addArgument(exclusionSlotCounts.getDeviceBuffer(), "const int");
    replacements["EXCL_NUM_UNITS"] = context.intToString(numUnits);
    replacements["EXCL_NUM_PAIRS"] = context.intToString(numPairs);
    // The block works on the context's pair force copies, so it is given their locks and epochs as
    // well. The epoch request below belongs with these arguments: it makes the bonded kernel
    // receive the current epoch and mark the copies as pending after a launch.
    replacements["EXCL_COPIES"] = bonded.addArgument(context.getPairForceCopies().getDeviceBuffer(), "mm_ulong");
    replacements["EXCL_COPY_LOCKS"] = bonded.addArgument(context.getPairForceCopyLocks().getDeviceBuffer(), "int");
    replacements["EXCL_COPY_EPOCHS"] = bonded.addArgument(context.getPairForceCopyEpochs().getDeviceBuffer(), "unsigned int");
    replacements["EXCL_NUM_COPIES"] = context.intToString(context.getNumPairForceCopies());
    replacements["EXCL_NUM_BLOCKS"] = context.intToString(context.getNumAtomBlocks());
    replacements["EXCL_BLOCK_SIZE"] = context.intToString(VarnContext::TileSize);
    bonded.requestPairForceCopyEpoch();
    std::string periodic = VarnKernelSources::periodicVectors_cpu;
    // The define has to stand in front of the text it controls. addPrefixCode() compares whole
    // texts, so another user of this prefix must build it in the same way, or the definitions
    // would appear twice in the program.
    if (context.getBoxIsTriclinic())
        periodic = "#define TRICLINIC 1\n"+periodic;
    bonded.addPrefixCode(periodic);
    bonded.addBlock(context.replaceStrings(VarnKernelSources::pmeExclusions_cpu, replacements), group, numUnits);
}

void VarnCalcNonbondedForceKernel::createPmeKernels() {
    // The pair force copies that the CPU interpolation adds to (arguments
    // 13-16; the epoch is set again before each launch).
    auto setForceCopyArgs = [&](cl::Kernel& kernel) {
        // PME_FORCE_COPIES is set for CPU devices only, so the interpolation kernels of other
        // devices are left without these arguments.
        if (pmeDefines.count("PME_FORCE_COPIES") == 0)
            return;
        kernel.setArg<cl::Buffer>(13, context.getPairForceCopies().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(14, context.getPairForceCopyLocks().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(15, context.getPairForceCopyEpochs().getDeviceBuffer());
        kernel.setArg<cl_uint>(16, context.getPairForceCopyEpoch());
    };
    std::map<std::string, std::string> replacements;
    replacements["CHARGE"] = (usePosqCharges ? "pos.w" : "charges[atom]");
    // CPU devices: the program also holds the convolution fused with the
    // FFT's x passes (see pmeConvolution_cpu.cl).
    auto fuses = [&](VarnFFT3D* transform, int slabs) {
        // The slab form has to be in use, the transform must exist, and it has to offer fused x
        // lines. Program text, kernel name and arguments are all chosen through this one test,
        // which keeps them in step with each other.
        return slabs > 0 && transform != nullptr && transform->hasFusedLinesX();
    };
    auto createPmeProgram = [&](const std::string& source, VarnFFT3D* transform, int slabs) {
        if (!fuses(transform, slabs))
            return context.createProgram(source, pmeDefines);
        // Works on a copy, because the transform's defines belong to this program only and
        // pmeDefines is used again for the dispersion program.
        std::map<std::string, std::string> defines = pmeDefines;
        transform->addFusedLinesXDefines(defines);
        if (context.getUseMixedPrecision())
            defines["USE_MIXED_ENERGY_LANES"] = "1";
        return context.createProgram(source+"\n"+VarnKernelSources::fft3D_cpu+"\n"+VarnKernelSources::pmeConvolution_cpu, defines);
    };
    auto setFusedConvolutionArgs = [&](cl::Kernel& kernel, VarnArray& moduliX, VarnArray& moduliY, VarnArray& moduliZ) {
        // Arguments 6 to 8 and 10 are left for execute(), which sets the reciprocal vectors and
        // the energy flag before each launch. The energies go to PME's own buffer when PME has its
        // own queue, so that the two queues do not add to one buffer at the same time.
        kernel.setArg<cl::Buffer>(3, moduliX.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(4, moduliY.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(5, moduliZ.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(9, usePmeQueue ? pmeEnergyBuffer.getDeviceBuffer() : context.getEnergyBuffer().getDeviceBuffer());
    };
    // With the fused convolution, spreading also runs the forward plane
    // passes of the FFT over each slab's planes (the same arguments plus the
    // transform's), and execFusedLinesX leaves them out.
    auto spreadKernelName = [&](VarnFFT3D* transform, int slabs) {
        return fuses(transform, slabs) ? "gridSpreadChargePlanesForward" : "gridSpreadCharge";
    };
    // The electrostatic program has to be created before the dispersion part below, which
    // overwrites entries of pmeDefines.
    cl::Program program = createPmeProgram(context.replaceStrings(VarnKernelSources::pme, replacements), fft, pmeSpreadSlabs);
    VarnArray& posq = context.getPosq();
    VarnArray& longForces = context.getLongForceBuffer();
    pmeGridIndexKernel = cl::Kernel(program, "findAtomGridIndex");
    pmeSpreadChargeKernel = cl::Kernel(program, spreadKernelName(fft, pmeSpreadSlabs));
    if (fuses(fft, pmeSpreadSlabs)) {
        pmeFusedConvolutionKernel = cl::Kernel(program, "reciprocalConvolutionLinesX");
        setFusedConvolutionArgs(pmeFusedConvolutionKernel, pmeBsplineModuliX, pmeBsplineModuliY, pmeBsplineModuliZ);
        fft->setPlanesForwardArgs(pmeSpreadChargeKernel, 12, pmeGrid2);
    }
    pmeConvolutionKernel = cl::Kernel(program, "reciprocalConvolution");
    pmeEvalEnergyKernel = cl::Kernel(program, "gridEvaluateEnergy");
    pmeInterpolateForceKernel = cl::Kernel(program, "gridInterpolateForce");
    pmeFinishSpreadChargeKernel = cl::Kernel(program, "finishSpreadCharge");
    pmeGridIndexKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
    pmeGridIndexKernel.setArg<cl::Buffer>(1, pmeAtomGridIndex.getDeviceBuffer());
    // The gaps in the numbering are filled at launch: for spreading, arguments 2 to 6 take the
    // periodic box and 7 to 9 the reciprocal vectors. Interpolation has the same two groups at 3
    // to 7 and 8 to 10.
    pmeSpreadChargeKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
    // With slabs the charges go straight into pmeGrid1, the input of the forward transform.
    // Otherwise they go into pmeGrid2, from which finishSpreadCharge converts them into pmeGrid1.
    pmeSpreadChargeKernel.setArg<cl::Buffer>(1, (pmeSpreadSlabs > 0 ? pmeGrid1 : pmeGrid2).getDeviceBuffer());
    pmeSpreadChargeKernel.setArg<cl::Buffer>(10, pmeAtomGridIndex.getDeviceBuffer());
    pmeSpreadChargeKernel.setArg<cl::Buffer>(11, charges.getDeviceBuffer());
    pmeConvolutionKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
    pmeConvolutionKernel.setArg<cl::Buffer>(1, pmeBsplineModuliX.getDeviceBuffer());
    pmeConvolutionKernel.setArg<cl::Buffer>(2, pmeBsplineModuliY.getDeviceBuffer());
    pmeConvolutionKernel.setArg<cl::Buffer>(3, pmeBsplineModuliZ.getDeviceBuffer());
    pmeEvalEnergyKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
    pmeEvalEnergyKernel.setArg<cl::Buffer>(1, usePmeQueue ? pmeEnergyBuffer.getDeviceBuffer() : context.getEnergyBuffer().getDeviceBuffer());
    pmeEvalEnergyKernel.setArg<cl::Buffer>(2, pmeBsplineModuliX.getDeviceBuffer());
    pmeEvalEnergyKernel.setArg<cl::Buffer>(3, pmeBsplineModuliY.getDeviceBuffer());
    pmeEvalEnergyKernel.setArg<cl::Buffer>(4, pmeBsplineModuliZ.getDeviceBuffer());
    pmeInterpolateForceKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
    pmeInterpolateForceKernel.setArg<cl::Buffer>(1, longForces.getDeviceBuffer());
    pmeInterpolateForceKernel.setArg<cl::Buffer>(2, pmeGrid1.getDeviceBuffer());
    pmeInterpolateForceKernel.setArg<cl::Buffer>(11, pmeAtomGridIndex.getDeviceBuffer());
    pmeInterpolateForceKernel.setArg<cl::Buffer>(12, charges.getDeviceBuffer());
    setForceCopyArgs(pmeInterpolateForceKernel);
    pmeFinishSpreadChargeKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
    pmeFinishSpreadChargeKernel.setArg<cl::Buffer>(1, pmeGrid1.getDeviceBuffer());
    if (usePmeQueue)
        syncQueuePostComputation->setKernel(cl::Kernel(program, "addEnergy"));
    if (doLJPME) {
        // The same map is turned into the dispersion settings: entries written here replace the
        // electrostatic ones, and the rest, such as PME_ORDER and the force copy defines, carry
        // over. Afterwards the map describes the dispersion grid, so the electrostatic program
        // could not be rebuilt from it.
        pmeDefines["EWALD_ALPHA"] = context.doubleToString(dispersionAlpha);
        pmeDefines["GRID_SIZE_X"] = context.intToString(dispersionGridSizeX);
        pmeDefines["GRID_SIZE_Y"] = context.intToString(dispersionGridSizeY);
        pmeDefines["GRID_SIZE_Z"] = context.intToString(dispersionGridSizeZ);
        pmeDefines["EPSILON_FACTOR"] = "1";
        pmeDefines["RECIP_EXP_FACTOR"] = context.doubleToString(M_PI*M_PI/(dispersionAlpha*dispersionAlpha));
        pmeDefines["USE_LJPME"] = "1";
        if (pmeDispersionSpreadSlabs > 0)
            pmeDefines["PME_SPREAD_SLABS"] = context.intToString(pmeDispersionSpreadSlabs);
        pmeDefines["CHARGE_FROM_SIGEPS"] = "1";
        // The source goes in without a replacement for CHARGE. CHARGE_FROM_SIGEPS is defined
        // instead, and the spreading and interpolation kernels below are given sigmaEpsilon where
        // the electrostatic ones get the charges.
        cl::Program dispersionProgram = createPmeProgram(VarnKernelSources::pme, dispersionFft, pmeDispersionSpreadSlabs);
        pmeDispersionGridIndexKernel = cl::Kernel(dispersionProgram, "findAtomGridIndex");
        pmeDispersionSpreadChargeKernel = cl::Kernel(dispersionProgram, spreadKernelName(dispersionFft, pmeDispersionSpreadSlabs));
        if (fuses(dispersionFft, pmeDispersionSpreadSlabs)) {
            pmeDispersionFusedConvolutionKernel = cl::Kernel(dispersionProgram, "reciprocalConvolutionLinesX");
            setFusedConvolutionArgs(pmeDispersionFusedConvolutionKernel, pmeDispersionBsplineModuliX, pmeDispersionBsplineModuliY, pmeDispersionBsplineModuliZ);
            dispersionFft->setPlanesForwardArgs(pmeDispersionSpreadChargeKernel, 12, pmeGrid2);
        }
        pmeDispersionConvolutionKernel = cl::Kernel(dispersionProgram, "reciprocalConvolution");
        pmeDispersionEvalEnergyKernel = cl::Kernel(dispersionProgram, "gridEvaluateEnergy");
        pmeDispersionInterpolateForceKernel = cl::Kernel(dispersionProgram, "gridInterpolateForce");
        pmeDispersionFinishSpreadChargeKernel = cl::Kernel(dispersionProgram, "finishSpreadCharge");
        pmeDispersionGridIndexKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
        pmeDispersionGridIndexKernel.setArg<cl::Buffer>(1, pmeAtomGridIndex.getDeviceBuffer());
        pmeDispersionSpreadChargeKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
        pmeDispersionSpreadChargeKernel.setArg<cl::Buffer>(1, (pmeDispersionSpreadSlabs > 0 ? pmeGrid1 : pmeGrid2).getDeviceBuffer());
        pmeDispersionSpreadChargeKernel.setArg<cl::Buffer>(10, pmeAtomGridIndex.getDeviceBuffer());
        pmeDispersionSpreadChargeKernel.setArg<cl::Buffer>(11, sigmaEpsilon.getDeviceBuffer());
        pmeDispersionConvolutionKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
        pmeDispersionConvolutionKernel.setArg<cl::Buffer>(1, pmeDispersionBsplineModuliX.getDeviceBuffer());
        pmeDispersionConvolutionKernel.setArg<cl::Buffer>(2, pmeDispersionBsplineModuliY.getDeviceBuffer());
        pmeDispersionConvolutionKernel.setArg<cl::Buffer>(3, pmeDispersionBsplineModuliZ.getDeviceBuffer());
        pmeDispersionEvalEnergyKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
        pmeDispersionEvalEnergyKernel.setArg<cl::Buffer>(1, usePmeQueue ? pmeEnergyBuffer.getDeviceBuffer() : context.getEnergyBuffer().getDeviceBuffer());
        pmeDispersionEvalEnergyKernel.setArg<cl::Buffer>(2, pmeDispersionBsplineModuliX.getDeviceBuffer());
        pmeDispersionEvalEnergyKernel.setArg<cl::Buffer>(3, pmeDispersionBsplineModuliY.getDeviceBuffer());
        pmeDispersionEvalEnergyKernel.setArg<cl::Buffer>(4, pmeDispersionBsplineModuliZ.getDeviceBuffer());
        pmeDispersionInterpolateForceKernel.setArg<cl::Buffer>(0, posq.getDeviceBuffer());
        pmeDispersionInterpolateForceKernel.setArg<cl::Buffer>(1, longForces.getDeviceBuffer());
        pmeDispersionInterpolateForceKernel.setArg<cl::Buffer>(2, pmeGrid1.getDeviceBuffer());
        pmeDispersionInterpolateForceKernel.setArg<cl::Buffer>(11, pmeAtomGridIndex.getDeviceBuffer());
        pmeDispersionInterpolateForceKernel.setArg<cl::Buffer>(12, sigmaEpsilon.getDeviceBuffer());
        setForceCopyArgs(pmeDispersionInterpolateForceKernel);
        pmeDispersionFinishSpreadChargeKernel.setArg<cl::Buffer>(0, pmeGrid2.getDeviceBuffer());
        pmeDispersionFinishSpreadChargeKernel.setArg<cl::Buffer>(1, pmeGrid1.getDeviceBuffer());
    }
}

double VarnCalcNonbondedForceKernel::execute(ContextImpl& host, bool includeForces, bool includeEnergy, bool includeDirect, bool includeReciprocal) {
    (void) includeForces;
    ContextGuard guard(context);
    const cl_device_type deviceType = context.getDevice().getInfo<CL_DEVICE_TYPE>();
    if (!hasInitializedKernel) {
        hasInitializedKernel = true;
        // These buffers are bound once, at the first evaluation. Argument 1 of the parameter
        // kernel, the energy flag, is missing here because it is set before each launch.
        computeParamsKernel.setArg<cl::Buffer>(0, context.getEnergyBuffer().getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(2, globalParams.getDeviceBuffer());
        computeParamsKernel.setArg<cl_int>(3, context.getPaddedNumAtoms());
        computeParamsKernel.setArg<cl::Buffer>(4, baseParticleParams.getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(5, context.getPosq().getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(6, charges.getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(7, sigmaEpsilon.getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(8, particleParamOffsets.getDeviceBuffer());
        computeParamsKernel.setArg<cl::Buffer>(9, particleOffsetIndices.getDeviceBuffer());
        if (exceptionParams.isInitialized()) {
            computeParamsKernel.setArg<cl_int>(10, (cl_int) exceptionParams.getSize());
            computeParamsKernel.setArg<cl::Buffer>(11, baseExceptionParams.getDeviceBuffer());
            computeParamsKernel.setArg<cl::Buffer>(12, exceptionParams.getDeviceBuffer());
            computeParamsKernel.setArg<cl::Buffer>(13, exceptionParamOffsets.getDeviceBuffer());
            computeParamsKernel.setArg<cl::Buffer>(14, exceptionOffsetIndices.getDeviceBuffer());
        }
        if (exclusionParams.isInitialized()) {
            // This kernel reads charges and sigmaEpsilon, the arrays also bound to the parameter
            // kernel, so it is launched after that one to work from the refreshed values.
            computeExclusionParamsKernel.setArg<cl::Buffer>(0, context.getPosq().getDeviceBuffer());
            computeExclusionParamsKernel.setArg<cl::Buffer>(1, charges.getDeviceBuffer());
            computeExclusionParamsKernel.setArg<cl::Buffer>(2, sigmaEpsilon.getDeviceBuffer());
            computeExclusionParamsKernel.setArg<cl_int>(3, (cl_int) exclusionParams.getSize());
            computeExclusionParamsKernel.setArg<cl::Buffer>(4, exclusionAtoms.getDeviceBuffer());
            computeExclusionParamsKernel.setArg<cl::Buffer>(5, exclusionParams.getDeviceBuffer());
        }
        if (cosSinSums.isInitialized()) {
            ewaldSumsKernel.setArg<cl::Buffer>(0, context.getEnergyBuffer().getDeviceBuffer());
            ewaldSumsKernel.setArg<cl::Buffer>(1, context.getPosq().getDeviceBuffer());
            ewaldSumsKernel.setArg<cl::Buffer>(2, cosSinSums.getDeviceBuffer());
            ewaldForcesKernel.setArg<cl::Buffer>(0, context.getLongForceBuffer().getDeviceBuffer());
            ewaldForcesKernel.setArg<cl::Buffer>(1, context.getPosq().getDeviceBuffer());
            ewaldForcesKernel.setArg<cl::Buffer>(2, cosSinSums.getDeviceBuffer());
        }
        if (pmeGrid1.isInitialized())
            createPmeKernels();
    }

    // Context parameters named by offsets.
    bool paramChanged = false;
    for (size_t i = 0; i < paramNames.size(); i++) {
        const double value = host.getParameter(paramNames[i]);
        // Written as a negated equality so that a NaN counts as changed. As a NaN is not equal to
        // itself, it then causes an upload at each evaluation.
        if (!(value == paramValues[i])) {
            paramValues[i] = value;
            paramChanged = true;
        }
    }
    if (paramChanged) {
        recomputeParams = true;
        globalParams.upload(paramValues, true);
    }
    // Only the host-side terms are returned from here; the energies that the kernels compute go
    // into the device's energy buffers and are summed elsewhere.
    double energy = (includeReciprocal ? ewaldSelfEnergy : 0.0);
    if (recomputeParams || hasOffsets) {
        // With offsets the kernel runs even if no parameter has changed, because it also has to
        // contribute the self energy at each energy evaluation. The flag limits that to
        // evaluations that want both the energy and the reciprocal part.
        computeParamsKernel.setArg<cl_int>(1, includeEnergy && includeReciprocal ? 1 : 0);
        context.executeKernel(computeParamsKernel, context.getPaddedNumAtoms());
        if (exclusionParams.isInitialized())
            context.executeKernel(computeExclusionParamsKernel, (int) exclusionParams.getSize());
        if (usePmeQueue) {
            // The parameters are refreshed on the main queue after the pre-computation has placed
            // its own marker. The PME queue therefore needs a second barrier before its kernels
            // may read charges or sigmaEpsilon.
            cl::Event marker;
            context.getQueue().enqueueMarkerWithWaitList(nullptr, &marker);
            std::vector<cl::Event> events(1, marker);
            pmeQueue.enqueueBarrierWithWaitList(&events);
        }
        if (hasOffsets)
            energy = 0.0;   // the parameter kernel adds the self energy of the current parameters
        recomputeParams = false;
    }

    // Ewald sums.
    if (cosSinSums.isInitialized() && includeReciprocal) {
        BoxValues box = getBox(context);
        setReal4Arg(context, ewaldSumsKernel, 3, box.size[0], box.size[1], box.size[2], 0);
        setReal4Arg(context, ewaldForcesKernel, 3, box.size[0], box.size[1], box.size[2], 0);
        // The force kernel reads the sums that the first kernel writes, so the order of the two
        // launches matters. One item is launched per sum, then one per real atom.
        context.executeKernel(ewaldSumsKernel, (int) cosSinSums.getSize());
        context.executeKernel(ewaldForcesKernel, context.getNumAtoms());
    }

    // PME.
    if (pmeGrid1.isInitialized() && includeReciprocal) {
        // The queue to return to: the context's current one, which need not
        // be its default (a profiling queue, say).
        cl::CommandQueue mainQueue = context.getQueue();
        // Energy evaluations run PME on the main queue, except on CPU
        // devices: there the energies come through the separate queue's own
        // buffer as the forces do (added after its marker), so that they too
        // overlap the direct-space kernels.
        if (usePmeQueue && (!includeEnergy || context.getIsCPU()))
            context.setQueue(pmeQueue);
        // The separate queue's energy buffer: its electrostatic energy kernel
        // writes the entries of its work items, and the dispersion one adds to
        // the entries of its own. The fused convolutions launch as many items
        // as their grid has x-line runs, so the dispersion grid may add to
        // entries that the electrostatic one did not write in this evaluation.
        if (usePmeQueue && includeEnergy && hasCoulomb && doLJPME && hasLJ &&
                (pmeFusedConvolutionKernel() || pmeDispersionFusedConvolutionKernel()))
            context.clearBuffer(pmeEnergyBuffer);
        Vec3 a, b, c;
        context.getPeriodicBoxVectors(a, b, c);
        // s is the inverse volume, and the matrix is the inverse of the reduced box. For a
        // rectangular box of 4 x 5 x 8, s is 1/160 and the diagonal becomes 40/160, 32/160 and
        // 20/160, that is 1/4, 1/5 and 1/8; the other entries are 0. Skewed boxes fill the entries
        // below the diagonal.
        const double s = 1.0/(a[0]*b[1]*c[2]);
        const double recip[3][3] = {{b[1]*c[2]*s, 0, 0}, {-b[0]*c[2]*s, a[0]*c[2]*s, 0}, {(b[0]*c[1]-b[1]*c[0])*s, -a[0]*c[1]*s, a[0]*b[1]*s}};
        // On a CPU the work is dealt to two work items per compute unit, each a group of its own,
        // so 8 units give 16 items that each take a run of atoms. Other devices launch one item
        // per atom.
        const int interpolateWorkUnits = (deviceType == CL_DEVICE_TYPE_CPU ? 2*(int) context.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>() : context.getNumAtoms());
        const int interpolateBlockSize = (deviceType == CL_DEVICE_TYPE_CPU ? 1 : -1);
        auto setRecipArgs = [&](cl::Kernel& kernel, int index) {
            for (int i = 0; i < 3; i++)
                setReal4Arg(context, kernel, index+i, recip[i][0], recip[i][1], recip[i][2], 0);
        };
        // The CPU forms of the grid conversion and the convolution (programs
        // with slabs) take one contiguous run of the grid per work item, as
        // the interpolation takes one of the atoms.
        auto executeGridKernel = [&](cl::Kernel& kernel, int gridPoints, bool cpuForm) {
            if (cpuForm)
                context.executeKernel(kernel, interpolateWorkUnits, interpolateBlockSize);
            else
                context.executeKernel(kernel, gridPoints);
        };
        // The CPU interpolation adds to the pair force copies of this
        // evaluation's epoch; reduceForces folds them.
        const bool interpolationUsesCopies = (pmeDefines.count("PME_FORCE_COPIES") != 0);
        auto executeInterpolation = [&](cl::Kernel& kernel) {
            // The epoch is read just before the launch, as the value bound in createPmeKernels()
            // belongs to the first evaluation. The pending mark tells the context that the copies
            // now hold forces still to be folded in.
            if (interpolationUsesCopies)
                kernel.setArg<cl_uint>(16, context.getPairForceCopyEpoch());
            context.executeKernel(kernel, interpolateWorkUnits, interpolateBlockSize);
            if (interpolationUsesCopies)
                context.setPairForceCopiesPending();
        };
        // The fused convolution writes one energy per work item.
        const int fusedConvolutionItems = (int) (usePmeQueue ? pmeEnergyBuffer.getSize() : context.getEnergyBuffer().getSize());
        if (hasCoulomb) {
            const int gridPoints = gridSizeX*gridSizeY*gridSizeZ;
            // The slab form of spreading and its interpolation take the
            // atoms in their own order: no grid-index list.
            if (pmeSpreadSlabs == 0) {
                // The index list is worked out from the current positions and then sorted. Both
                // steps have to precede spreading and interpolation, which take the list as an
                // argument.
                setPeriodicBoxArgs(context, pmeGridIndexKernel, 2);
                setRecipArgs(pmeGridIndexKernel, 7);
                context.executeKernel(pmeGridIndexKernel, context.getNumAtoms());
                sort->sort(pmeAtomGridIndex);
            }
            setPeriodicBoxArgs(context, pmeSpreadChargeKernel, 2);
            setRecipArgs(pmeSpreadChargeKernel, 7);
            // One work item per slab, each a group of its own, so that a thread owns whole x
            // planes. With 16 compute units and at least 6 planes, that is 6 items.
            if (pmeSpreadSlabs > 0)
                context.executeKernel(pmeSpreadChargeKernel, pmeSpreadSlabs, 1);
            else
                context.executeKernel(pmeSpreadChargeKernel, context.getNumAtoms());
            if (pmeSpreadSlabs == 0)
                executeGridKernel(pmeFinishSpreadChargeKernel, gridPoints, false);
            if (pmeFusedConvolutionKernel()) {
                setRecipArgs(pmeFusedConvolutionKernel, 6);
                pmeFusedConvolutionKernel.setArg<cl_int>(10, includeEnergy ? 1 : 0);
                // This call stands in for the transforms, the energy and the convolution of the
                // other branch. In both branches pmeGrid1 ends up with the values that the
                // interpolation reads.
                fft->execFusedLinesX(pmeGrid1, pmeGrid2, pmeFusedConvolutionKernel, fusedConvolutionItems, true);
            }
            else {
                fft->execFFT(pmeGrid1, pmeGrid2, true);
                setRecipArgs(pmeConvolutionKernel, 4);
                setRecipArgs(pmeEvalEnergyKernel, 5);
                // The energy is taken from the transformed charges before the convolution, which
                // works in place on pmeGrid2. In the other order it would be computed from values
                // that are already convolved.
                if (includeEnergy)
                    context.executeKernel(pmeEvalEnergyKernel, gridPoints);
                executeGridKernel(pmeConvolutionKernel, gridPoints, pmeSpreadSlabs > 0);
                fft->execFFT(pmeGrid2, pmeGrid1, false);
            }
            setPeriodicBoxArgs(context, pmeInterpolateForceKernel, 3);
            setRecipArgs(pmeInterpolateForceKernel, 8);
            executeInterpolation(pmeInterpolateForceKernel);
        }
        if (doLJPME && hasLJ) {
            // Launch sizes follow the electrostatic grid; the loops run over the dispersion grid.
            const int gridPoints = gridSizeX*gridSizeY*gridSizeZ;
            if (pmeDispersionSpreadSlabs == 0) {
                setPeriodicBoxArgs(context, pmeDispersionGridIndexKernel, 2);
                setRecipArgs(pmeDispersionGridIndexKernel, 7);
                context.executeKernel(pmeDispersionGridIndexKernel, context.getNumAtoms());
                if (!hasCoulomb)
                    sort->sort(pmeAtomGridIndex);
            }
            // pmeGrid2 can still hold transformed values of the electrostatic pass, and the
            // automatic clearing happens only at the start of an evaluation. The form without
            // slabs adds into this grid, so it needs a clear of its own here.
            if (pmeDispersionSpreadSlabs == 0)
                context.clearBuffer(pmeGrid2);
            setPeriodicBoxArgs(context, pmeDispersionSpreadChargeKernel, 2);
            setRecipArgs(pmeDispersionSpreadChargeKernel, 7);
            if (pmeDispersionSpreadSlabs > 0)
                context.executeKernel(pmeDispersionSpreadChargeKernel, pmeDispersionSpreadSlabs, 1);
            else
                context.executeKernel(pmeDispersionSpreadChargeKernel, context.getNumAtoms());
            if (pmeDispersionSpreadSlabs == 0)
                executeGridKernel(pmeDispersionFinishSpreadChargeKernel, gridPoints, false);
            // Without charges no electrostatic kernel has overwritten the energy entries, so the
            // values of the previous evaluation have to be removed before the dispersion kernel
            // adds its own.
            if (!hasCoulomb)
                context.clearBuffer(pmeEnergyBuffer);
            if (pmeDispersionFusedConvolutionKernel()) {
                setRecipArgs(pmeDispersionFusedConvolutionKernel, 6);
                pmeDispersionFusedConvolutionKernel.setArg<cl_int>(10, includeEnergy ? 1 : 0);
                dispersionFft->execFusedLinesX(pmeGrid1, pmeGrid2, pmeDispersionFusedConvolutionKernel, fusedConvolutionItems, true);
            }
            else {
                dispersionFft->execFFT(pmeGrid1, pmeGrid2, true);
                setRecipArgs(pmeDispersionConvolutionKernel, 4);
                setRecipArgs(pmeDispersionEvalEnergyKernel, 5);
                if (includeEnergy)
                    context.executeKernel(pmeDispersionEvalEnergyKernel, gridPoints);
                executeGridKernel(pmeDispersionConvolutionKernel, gridPoints, pmeDispersionSpreadSlabs > 0);
                dispersionFft->execFFT(pmeGrid2, pmeGrid1, false);
            }
            setPeriodicBoxArgs(context, pmeDispersionInterpolateForceKernel, 3);
            setRecipArgs(pmeDispersionInterpolateForceKernel, 8);
            executeInterpolation(pmeDispersionInterpolateForceKernel);
        }
        if (usePmeQueue) {
            // The marker completes once the PME launches before it have, and the post-computation
            // makes the main queue wait for it. The context's queue is put back before returning,
            // because later launches go through whatever queue is set there.
            pmeQueue.enqueueMarkerWithWaitList(nullptr, &pmeSyncEvent);
            context.setQueue(mainQueue);
        }
    }

    // Dispersion correction.
    if (includeDirect && dispersionCoefficient != 0.0) {
        BoxValues box = getBox(context);
        // The correction scales with the inverse volume: a coefficient of -40 in a box of 4 x 5 x
        // 2, volume 40, adds -1 to the energy.
        energy += dispersionCoefficient/(box.size[0]*box.size[1]*box.size[2]);
    }
    return energy;
}

void VarnCalcNonbondedForceKernel::copyParametersToContext(ContextImpl& host, const NonbondedForce& force) {
    ContextGuard guard(context);
    const int numParticles = force.getNumParticles();
    const int contextIndex = context.getContextIndex();
    const int numContexts = context.getNumContexts();

    // Everything is checked before anything is uploaded, so a refused update
    // leaves the device data as it was.
    if (numParticles != context.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    std::vector<mm_float4> baseParticleParamVec(context.getPaddedNumAtoms(), mm_float4(0, 0, 0, 0));
    for (int i = 0; i < numParticles; i++) {
        double charge, sigma, epsilon;
        force.getParticleParameters(i, charge, sigma, epsilon);
        // A kind of interaction that was absent at initialisation was compiled out, so new
        // non-zero values for it would have no effect; they are refused instead. The reverse is
        // allowed: charges may all be set to 0 later.
        if (!hasCoulomb && charge != 0.0)
            throw RaduVOException("updateParametersInContext: The nonbonded force kernel does not include Coulomb interactions, because all charges were originally 0");
        if (!hasLJ && epsilon != 0.0)
            throw RaduVOException("updateParametersInContext: The nonbonded force kernel does not include Lennard-Jones interactions, because all epsilons were originally 0");
        baseParticleParamVec[i] = mm_float4((float) charge, (float) sigma, (float) epsilon, 0);
    }
    // An exception enters or leaves this list when its charge product and epsilon change from or
    // to zero. On a single device, zeroing the parameters of one that has no offset shortens the
    // list and is refused by the count check below. Parameter offsets decide membership here, but
    // their scales are not uploaded again.
    const std::vector<int> exceptions = findNonExcludedExceptions(force);
    const int numExceptions = (int) exceptions.size();
    const int startException = contextIndex*numExceptions/numContexts;
    const int endException = (contextIndex+1)*numExceptions/numContexts;
    const int numLocalExceptions = endException-startException;
    if (numLocalExceptions != (int) exceptionAtoms.size())
        throw RaduVOException("updateParametersInContext: The set of non-excluded exceptions has changed");
    std::vector<mm_float4> baseExceptionParamsVec(numLocalExceptions);
    for (int i = 0; i < numLocalExceptions; i++) {
        int particle1, particle2;
        double chargeProd, sigma, epsilon;
        force.getExceptionParameters(exceptions[startException+i], particle1, particle2, chargeProd, sigma, epsilon);
        // The count can match while the pairs differ, for instance when one exception was zeroed
        // and another one activated, so the atoms are compared one by one and in order.
        if (particle1 != exceptionAtoms[i].first || particle2 != exceptionAtoms[i].second)
            throw RaduVOException("updateParametersInContext: The set of non-excluded exceptions has changed");
        baseExceptionParamsVec[i] = mm_float4((float) chargeProd, (float) sigma, (float) epsilon, 0);
    }

    baseParticleParams.upload(baseParticleParamVec);
    if (numLocalExceptions > 0)
        baseExceptionParams.upload(baseExceptionParamsVec);

    // Host-side energy terms of the new parameters.
    ewaldSelfEnergy = 0.0;
    // The same sums as in initialize(), applied to the new values. alpha and the grid sizes stay
    // as they were, since they are built into the compiled programs.
    if ((nonbondedMethod == NonbondedForce::Ewald || nonbondedMethod == NonbondedForce::PME || nonbondedMethod == NonbondedForce::LJPME) && contextIndex == 0) {
        const double sqrtPi = std::sqrt(M_PI);
        for (int i = 0; i < numParticles; i++) {
            ewaldSelfEnergy -= ONE_4PI_EPS0*alpha*baseParticleParamVec[i].x*baseParticleParamVec[i].x/sqrtPi;
            if (doLJPME)
                ewaldSelfEnergy += std::pow(baseParticleParamVec[i].y*dispersionAlpha, 6.0)*baseParticleParamVec[i].z/3.0;
        }
    }
    // The coefficient depends on the sigmas and epsilons, so it is worked out again. The box
    // volume is not part of it; execute() divides by the current one.
    if (force.getUseDispersionCorrection() && contextIndex == 0 && (nonbondedMethod == NonbondedForce::CutoffPeriodic ||
            nonbondedMethod == NonbondedForce::Ewald || nonbondedMethod == NonbondedForce::PME))
        dispersionCoefficient = NonbondedForceImpl::calcDispersionCorrection(host.getSystem(), force);
    // Particles that were interchangeable may now differ, so what the context has worked out about
    // identical molecules no longer holds. recomputeParams then makes the next execute() run the
    // parameter kernel on the new base values.
    context.invalidateMolecules(info);
    recomputeParams = true;
}

std::vector<int> VarnCalcNonbondedForceKernel::getNonExcludedExceptions(const NonbondedForce& force) {
    return findNonExcludedExceptions(force);
}

void VarnCalcNonbondedForceKernel::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    if (nonbondedMethod != NonbondedForce::PME)
        throw RaduVOException("getPMEParametersInContext: This Context is not using PME");
    if (pmeio != nullptr) {
        // Host-side PME in use: its kernel knows its parameters.
        cpuPme.getAs<CalcPmeReciprocalForceKernel>().getPMEParameters(alpha, nx, ny, nz);
        return;
    }
    // These are the grid sizes after adjustment to lengths the transform accepts, so they can
    // differ from the sizes asked for.
    alpha = this->alpha;
    nx = gridSizeX;
    ny = gridSizeY;
    nz = gridSizeZ;
}

void VarnCalcNonbondedForceKernel::getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    if (nonbondedMethod != NonbondedForce::LJPME)
        throw RaduVOException("getPMEParametersInContext: This Context is not using PME");
    // Decided by the platform setting alone, whether or not a host-side kernel is in use for this
    // force.
    if (const_cast<VarnContext&>(context).getPlatformData().useCpuPme)
        throw RaduVOException("getPMEParametersInContext: CPUPME has not been implemented for LJPME yet.");
    // When the force had no epsilon at initialisation, doLJPME stayed false and these are still
    // the zeros set in the constructor.
    alpha = dispersionAlpha;
    nx = dispersionGridSizeX;
    ny = dispersionGridSizeY;
    nz = dispersionGridSizeZ;
}

} // namespace RaduVO
