/*
 * Keeps the multipole, dispersion, repulsion and polarization parameters of each particle, the
 * scale factors of exceptional pairs, and the cutoff and PME settings. exceptions holds the pairs
 * in index order, and exceptionMap finds the index of a pair whichever way round it is given;
 * addException and setExceptionParameters must keep the two in step. Results that depend on a
 * simulation, such as induced dipoles, come from the implementation object found in the given
 * Context.
 */
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/HippoNonbondedForceImpl.h"

#include <string>

namespace RaduVO {

namespace {

// A negative index is caught before the upper bound is compared, and an empty list accepts no
// index.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("HippoNonbondedForce: index out of range");
}

// Checks just the lengths: three dipole components and a full 3 by 3 quadrupole as nine numbers.
// Symmetry and trace are not examined.
void checkMoments(const std::vector<double>& dipole, const std::vector<double>& quadrupole) {
    if (dipole.size() != 3)
        throw RaduVOException("HippoNonbondedForce: a dipole has 3 components");
    if (quadrupole.size() != 9)
        throw RaduVOException("HippoNonbondedForce: a quadrupole has 9 components");
}

// Shared by addException and setExceptionParameters, and reports the particles in the order the
// caller gave them.
std::string duplicateMessage(int particle1, int particle2) {
    return "HippoNonbondedForce: There is already an exception for particles " + std::to_string(particle1) +
           " and " + std::to_string(particle2);
}

} // namespace

HippoNonbondedForce::HippoNonbondedForce() = default;

HippoNonbondedForce::~HippoNonbondedForce() = default;

// Puts the smaller index first, so (5, 2) and (2, 5) both give the key (2, 5). Each lookup in
// exceptionMap must go through this function, or a reversed pair would be missed.
std::pair<int, int> HippoNonbondedForce::pairKey(int particle1, int particle2) {
    return particle1 < particle2 ? std::make_pair(particle1, particle2) : std::make_pair(particle2, particle1);
}

int HippoNonbondedForce::getNumParticles() const {
    return (int) particles.size();
}

// Returns the position of the new particle. The moments are checked first, so a rejected call
// leaves the list unchanged.
int HippoNonbondedForce::addParticle(double charge, const std::vector<double>& dipole,
                                     const std::vector<double>& quadrupole, double coreCharge, double alpha,
                                     double epsilon, double damping, double c6, double pauliK, double pauliQ,
                                     double pauliAlpha, double polarizability, int axisType, int multipoleAtomZ,
                                     int multipoleAtomX, int multipoleAtomY) {
    checkMoments(dipole, quadrupole);
    // The values are matched to the fields of ParticleInfo by position, and that order differs
    // from the argument list: the dipole and quadrupole come last. Many neighbours are plain
    // doubles, so a swapped pair would still compile.
    particles.push_back(ParticleInfo{charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha,
                                     polarizability, axisType, multipoleAtomZ, multipoleAtomX, multipoleAtomY,
                                     dipole, quadrupole});
    return (int) particles.size() - 1;
}

void HippoNonbondedForce::getParticleParameters(int index, double& charge, std::vector<double>& dipole,
                                                std::vector<double>& quadrupole, double& coreCharge, double& alpha,
                                                double& epsilon, double& damping, double& c6, double& pauliK,
                                                double& pauliQ, double& pauliAlpha, double& polarizability,
                                                int& axisType, int& multipoleAtomZ, int& multipoleAtomX,
                                                int& multipoleAtomY) const {
    checkIndex(index, particles.size());
    const ParticleInfo& p = particles[index];
    charge = p.charge;
    dipole = p.dipole;
    quadrupole = p.quadrupole;
    coreCharge = p.coreCharge;
    alpha = p.alpha;
    epsilon = p.epsilon;
    damping = p.damping;
    c6 = p.c6;
    pauliK = p.pauliK;
    pauliQ = p.pauliQ;
    pauliAlpha = p.pauliAlpha;
    polarizability = p.polarizability;
    axisType = p.axisType;
    multipoleAtomZ = p.atomZ;
    multipoleAtomX = p.atomX;
    multipoleAtomY = p.atomY;
}

// Replaces the whole record, so a caller who wants to change one value should read the others with
// getParticleParameters first. Both checks run before anything is written.
void HippoNonbondedForce::setParticleParameters(int index, double charge, const std::vector<double>& dipole,
                                                const std::vector<double>& quadrupole, double coreCharge,
                                                double alpha, double epsilon, double damping, double c6,
                                                double pauliK, double pauliQ, double pauliAlpha,
                                                double polarizability, int axisType, int multipoleAtomZ,
                                                int multipoleAtomX, int multipoleAtomY) {
    checkIndex(index, particles.size());
    checkMoments(dipole, quadrupole);
    particles[index] = ParticleInfo{charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha,
                                    polarizability, axisType, multipoleAtomZ, multipoleAtomX, multipoleAtomY,
                                    dipole, quadrupole};
}

int HippoNonbondedForce::getNumExceptions() const {
    return (int) exceptions.size();
}

// Returns the index of the exception. If (2, 5) is stored at index 0, adding (5, 2) throws when
// replace is false; with replace true it overwrites entry 0 and returns 0, and the number of
// exceptions stays the same. The particle indices are not compared with the number of particles
// here.
int HippoNonbondedForce::addException(int particle1, int particle2, double multipoleMultipoleScale,
                                      double dipoleMultipoleScale, double dipoleDipoleScale, double dispersionScale,
                                      double repulsionScale, double chargeTransferScale, bool replace) {
    const ExceptionInfo e{particle1, particle2, multipoleMultipoleScale, dipoleMultipoleScale, dipoleDipoleScale,
                          dispersionScale, repulsionScale, chargeTransferScale};
    auto key = pairKey(particle1, particle2);
    auto existing = exceptionMap.find(key);
    if (existing != exceptionMap.end()) {
        if (!replace)
            throw RaduVOException(duplicateMessage(particle1, particle2));
        // The map needs no change because the key is the same, but the record now keeps the
        // particles in the order of this call.
        exceptions[existing->second] = e;
        return existing->second;
    }
    // The entry is appended before its index is taken, so the map points at the last element.
    // Entries are not removed by the code here, which keeps earlier indices valid.
    exceptions.push_back(e);
    const int index = (int) exceptions.size() - 1;
    exceptionMap[key] = index;
    return index;
}

void HippoNonbondedForce::getExceptionParameters(int index, int& particle1, int& particle2,
                                                 double& multipoleMultipoleScale, double& dipoleMultipoleScale,
                                                 double& dipoleDipoleScale, double& dispersionScale,
                                                 double& repulsionScale, double& chargeTransferScale) const {
    checkIndex(index, exceptions.size());
    const ExceptionInfo& e = exceptions[index];
    particle1 = e.particle1;
    particle2 = e.particle2;
    multipoleMultipoleScale = e.multipoleMultipoleScale;
    dipoleMultipoleScale = e.dipoleMultipoleScale;
    dipoleDipoleScale = e.dipoleDipoleScale;
    dispersionScale = e.dispersionScale;
    repulsionScale = e.repulsionScale;
    chargeTransferScale = e.chargeTransferScale;
}

// May move an exception to another pair as well as change its scales. The pair must not belong to
// a different exception.
void HippoNonbondedForce::setExceptionParameters(int index, int particle1, int particle2,
                                                 double multipoleMultipoleScale, double dipoleMultipoleScale,
                                                 double dipoleDipoleScale, double dispersionScale,
                                                 double repulsionScale, double chargeTransferScale) {
    checkIndex(index, exceptions.size());
    auto key = pairKey(particle1, particle2);
    auto existing = exceptionMap.find(key);
    // Finding the same index is fine: it means that the pair is unchanged or merely reversed. The
    // throw comes before any change to the list or the map.
    if (existing != exceptionMap.end() && existing->second != index)
        throw RaduVOException(duplicateMessage(particle1, particle2));
    ExceptionInfo& e = exceptions[index];
    // The old key has to be read before e is overwritten below. Moving entry 0 from (1, 2) to (1,
    // 3) erases key (1, 2) and maps (1, 3) to 0; a leftover key would make a later addException
    // for (1, 2) report a duplicate.
    auto oldKey = pairKey(e.particle1, e.particle2);
    if (oldKey != key) {
        exceptionMap.erase(oldKey);
        exceptionMap[key] = index;
    }
    e = ExceptionInfo{particle1, particle2, multipoleMultipoleScale, dipoleMultipoleScale, dipoleDipoleScale,
                      dispersionScale, repulsionScale, chargeTransferScale};
}

HippoNonbondedForce::NonbondedMethod HippoNonbondedForce::getNonbondedMethod() const {
    return method;
}

// Accepts exactly two methods, compared by name, so the test does not depend on the enumerators
// being adjacent.
void HippoNonbondedForce::setNonbondedMethod(NonbondedMethod m) {
    if (m != NoCutoff && m != PME)
        throw RaduVOException("HippoNonbondedForce: illegal nonbonded method");
    method = m;
}

double HippoNonbondedForce::getCutoffDistance() const {
    return cutoff;
}

// The negated comparison also turns away NaN. The old distance survives a rejected call.
void HippoNonbondedForce::setCutoffDistance(double distance) {
    if (!(distance > 0))
        throw RaduVOException("HippoNonbondedForce: the cutoff distance must be positive");
    cutoff = distance;
}

double HippoNonbondedForce::getSwitchingDistance() const {
    return switchingDistance;
}

// Zero is allowed, unlike for the cutoff. The value is not compared with the cutoff, so the two
// can be set in either order.
void HippoNonbondedForce::setSwitchingDistance(double distance) {
    if (!(distance >= 0))
        throw RaduVOException("HippoNonbondedForce: the switching distance must not be negative");
    switchingDistance = distance;
}

double HippoNonbondedForce::getEwaldErrorTolerance() const {
    return ewaldTolerance;
}

// Zero, negative values and NaN are refused.
void HippoNonbondedForce::setEwaldErrorTolerance(double tol) {
    if (!(tol > 0))
        throw RaduVOException("HippoNonbondedForce: the Ewald error tolerance must be positive");
    ewaldTolerance = tol;
}

const std::vector<double>& HippoNonbondedForce::getExtrapolationCoefficients() const {
    return extrapolationCoefficients;
}

// Replaces the whole list, whose length is free as long as it is not empty.
void HippoNonbondedForce::setExtrapolationCoefficients(const std::vector<double>& coefficients) {
    if (coefficients.empty())
        throw RaduVOException("HippoNonbondedForce: at least one extrapolation coefficient is needed");
    extrapolationCoefficients = coefficients;
}

// Reports the values stored by setPMEParameters. The alpha here belongs to the force as a whole
// and is separate from the alpha of each particle. For the values held by the implementation in a
// context, use getPMEParametersInContext.
void HippoNonbondedForce::getPMEParameters(double& a, int& x, int& y, int& z) const {
    a = alpha;
    x = nx;
    y = ny;
    z = nz;
}

// The values are stored without checks.
void HippoNonbondedForce::setPMEParameters(double a, int x, int y, int z) {
    alpha = a;
    nx = x;
    ny = y;
    nz = z;
}

void HippoNonbondedForce::getDPMEParameters(double& a, int& x, int& y, int& z) const {
    a = dalpha;
    x = dnx;
    y = dny;
    z = dnz;
}

// Sets a second, independent alpha and grid; the ones from setPMEParameters are not touched.
void HippoNonbondedForce::setDPMEParameters(double a, int x, int y, int z) {
    dalpha = a;
    dnx = x;
    dny = y;
    dnz = z;
}

// Casting to a reference makes a wrong implementation type throw std::bad_cast instead of yielding
// a null pointer.
static HippoNonbondedForceImpl& implOf(ForceImpl& impl) {
    return dynamic_cast<HippoNonbondedForceImpl&>(impl);
}

// The const overload serves the calls that take a const Context, where the implementation may be
// read but not changed.
static const HippoNonbondedForceImpl& implOf(const ForceImpl& impl) {
    return dynamic_cast<const HippoNonbondedForceImpl&>(impl);
}

// The dipoles come back through the vector argument. The ContextImpl is passed along because the
// implementation object alone is not given the state of the simulation.
void HippoNonbondedForce::getLabFramePermanentDipoles(Context& context, std::vector<Vec3>& dipoles) {
    implOf(implInContext(context)).getLabFramePermanentDipoles(Platform::getContextImpl(context), dipoles);
}

void HippoNonbondedForce::getInducedDipoles(Context& context, std::vector<Vec3>& dipoles) {
    implOf(implInContext(context)).getInducedDipoles(Platform::getContextImpl(context), dipoles);
}

// Asks the implementation instead of reading this object's fields, so the answer can differ from
// getPMEParameters. The context must contain this force.
void HippoNonbondedForce::getPMEParametersInContext(const Context& context, double& a, int& x, int& y, int& z) const {
    implOf(implInContext(context)).getPMEParameters(a, x, y, z);
}

void HippoNonbondedForce::getDPMEParametersInContext(const Context& context, double& a, int& x, int& y, int& z) const {
    implOf(implInContext(context)).getDPMEParameters(a, x, y, z);
}

// Edits made with the setters reach an existing context through this call, which hands over to the
// implementation.
void HippoNonbondedForce::updateParametersInContext(Context& context) {
    implOf(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// PME is the periodic choice of the two methods; NoCutoff gives false.
bool HippoNonbondedForce::usesPeriodicBoundaryConditions() const {
    return method == PME;
}

// The copy needs both exceptions and exceptionMap, since the map stores indices into that list.
// The caller takes over the new object.
Force* HippoNonbondedForce::clone() const {
    return new HippoNonbondedForce(*this);
}

// Returns a new object through a raw pointer, so the receiver is responsible for deleting it.
ForceImpl* HippoNonbondedForce::createImpl() const {
    return new HippoNonbondedForceImpl(*this);
}

} // namespace RaduVO
