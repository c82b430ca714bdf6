/*
 * Describes a multipole force: one record per particle with its moments, frame atoms, damping
 * values and covalent lists, plus the settings for cutoff, PME and induced dipoles. Setters check
 * sizes and ranges where they can without knowing the System; the checks that need the particle
 * count are left to the implementation. Queries that take a Context are different from the plain
 * getters: they find the implementation living in that context and forward to it. Edits to the
 * records are handed to such a context through updateParametersInContext.
 */
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <algorithm>

namespace RaduVO {

namespace {

// Takes a plain int because an enum argument can carry a value made by a cast. CovalentEnd is one
// past the last usable type, and it is also the number of lists each record holds.
void checkType(int type) {
    if (type < 0 || type >= AmoebaMultipoleForce::CovalentEnd)
        throw RaduVOException("AmoebaMultipoleForce: covalent type out of range");
}

// Only the lengths are checked, 3 for the dipole and 9 for the quadrupole; the values are stored
// as given.
void checkMoments(const std::vector<double>& dipole, const std::vector<double>& quadrupole) {
    if (dipole.size() != 3)
        throw RaduVOException("AmoebaMultipoleForce: a molecular dipole has 3 components");
    if (quadrupole.size() != 9)
        throw RaduVOException("AmoebaMultipoleForce: a molecular quadrupole has 9 components");
}

} // namespace

AmoebaMultipoleForce::AmoebaMultipoleForce() = default;

AmoebaMultipoleForce::~AmoebaMultipoleForce() = default;

int AmoebaMultipoleForce::getNumMultipoles() const {
    return (int) multipoles.size();
}

// Gives a checked, read-only view of a record. Methods that modify a record call it just for the
// exception and then index the vector themselves.
const AmoebaMultipoleForce::MultipoleInfo& AmoebaMultipoleForce::info(int index) const {
    if (index < 0 || index >= (int) multipoles.size())
        throw RaduVOException("AmoebaMultipoleForce: index out of range");
    return multipoles[index];
}

int AmoebaMultipoleForce::addMultipole(double charge, const std::vector<double>& molecularDipole,
                                       const std::vector<double>& molecularQuadrupole, int axisType, int multipoleAtomZ,
                                       int multipoleAtomX, int multipoleAtomY, double thole, double dampingFactor,
                                       double polarity) {
    // Done before a record is built, so a rejected call leaves the list and its numbering
    // unchanged.
    checkMoments(molecularDipole, molecularQuadrupole);
    MultipoleInfo m;
    m.charge = charge;
    m.thole = thole;
    m.dampingFactor = dampingFactor;
    m.polarity = polarity;
    m.axisType = axisType;
    m.atomZ = multipoleAtomZ;
    m.atomX = multipoleAtomX;
    m.atomY = multipoleAtomY;
    m.dipole = molecularDipole;
    m.quadrupole = molecularQuadrupole;
    // Creates one empty list per covalent type. The covalent map accessors index this vector
    // directly after checking the type, so it must have its full size from the start.
    m.covalentMaps.resize(CovalentEnd);
    multipoles.push_back(m);
    return (int) multipoles.size() - 1;
}

void AmoebaMultipoleForce::getMultipoleParameters(int index, double& charge, std::vector<double>& molecularDipole,
                                                  std::vector<double>& molecularQuadrupole, int& axisType,
                                                  int& multipoleAtomZ, int& multipoleAtomX, int& multipoleAtomY,
                                                  double& thole, double& dampingFactor, double& polarity) const {
    // The reference avoids copying the whole record; the two vector outputs are overwritten,
    // whatever size they had before.
    const MultipoleInfo& m = info(index);
    charge = m.charge;
    molecularDipole = m.dipole;
    molecularQuadrupole = m.quadrupole;
    axisType = m.axisType;
    multipoleAtomZ = m.atomZ;
    multipoleAtomX = m.atomX;
    multipoleAtomY = m.atomY;
    thole = m.thole;
    dampingFactor = m.dampingFactor;
    polarity = m.polarity;
}

void AmoebaMultipoleForce::setMultipoleParameters(int index, double charge, const std::vector<double>& molecularDipole,
                                                  const std::vector<double>& molecularQuadrupole, int axisType,
                                                  int multipoleAtomZ, int multipoleAtomX, int multipoleAtomY,
                                                  double thole, double dampingFactor, double polarity) {
    info(index);
    // Both checks come before the first assignment, so a bad index or a bad vector length leaves
    // the old record intact.
    checkMoments(molecularDipole, molecularQuadrupole);
    // The fields are assigned one by one instead of replacing the record, because a fresh record
    // would lose the covalent maps set earlier.
    MultipoleInfo& m = multipoles[index];
    m.charge = charge;
    m.dipole = molecularDipole;
    m.quadrupole = molecularQuadrupole;
    m.axisType = axisType;
    m.atomZ = multipoleAtomZ;
    m.atomX = multipoleAtomX;
    m.atomY = multipoleAtomY;
    m.thole = thole;
    m.dampingFactor = dampingFactor;
    m.polarity = polarity;
}

void AmoebaMultipoleForce::setCovalentMap(int index, CovalentType type, const std::vector<int>& atoms) {
    info(index);
    checkType(type);
    // A sorted copy is stored, so the same atoms given in another order yield an equal list: {5,
    // 2} and {2, 5} both become {2, 5}. The building of covalent maps relies on this when it uses
    // a list as a lookup key. Duplicates are kept.
    std::vector<int> sorted = atoms;
    std::sort(sorted.begin(), sorted.end());
    multipoles[index].covalentMaps[type] = sorted;
}

void AmoebaMultipoleForce::getCovalentMap(int index, CovalentType type, std::vector<int>& atoms) const {
    const MultipoleInfo& m = info(index);
    checkType(type);
    atoms = m.covalentMaps[type];
}

AmoebaMultipoleForce::NonbondedMethod AmoebaMultipoleForce::getNonbondedMethod() const {
    return method;
}

void AmoebaMultipoleForce::setNonbondedMethod(NonbondedMethod m) {
    // An enum variable can hold a number outside its named values after a cast, so the accepted
    // methods are listed explicitly.
    if (m != NoCutoff && m != PME)
        throw RaduVOException("AmoebaMultipoleForce: illegal nonbonded method");
    method = m;
}

AmoebaMultipoleForce::PolarizationType AmoebaMultipoleForce::getPolarizationType() const {
    return polarizationType;
}

void AmoebaMultipoleForce::setPolarizationType(PolarizationType type) {
    if (type != Mutual && type != Direct && type != Extrapolated)
        throw RaduVOException("AmoebaMultipoleForce: illegal polarization type");
    polarizationType = type;
}

double AmoebaMultipoleForce::getCutoffDistance() const {
    return cutoff;
}

void AmoebaMultipoleForce::setCutoffDistance(double distance) {
    // Written as a negated comparison so that NaN is refused too; distance <= 0 would be false for
    // NaN and let it through.
    if (!(distance > 0))
        throw RaduVOException("AmoebaMultipoleForce: the cutoff distance must be positive");
    cutoff = distance;
}

double AmoebaMultipoleForce::getEwaldErrorTolerance() const {
    return ewaldTolerance;
}

void AmoebaMultipoleForce::setEwaldErrorTolerance(double tol) {
    // Same form as for the cutoff: zero, negative values and NaN all throw.
    if (!(tol > 0))
        throw RaduVOException("AmoebaMultipoleForce: the Ewald error tolerance must be positive");
    ewaldTolerance = tol;
}

void AmoebaMultipoleForce::getPMEParameters(double& a, int& x, int& y, int& z) const {
    // These are the values requested through setPMEParameters. The ones a context works with come
    // from getPMEParametersInContext, which asks the kernel.
    a = alpha;
    x = nx;
    y = ny;
    z = nz;
}

void AmoebaMultipoleForce::setPMEParameters(double a, int x, int y, int z) {
    alpha = a;
    nx = x;
    ny = y;
    nz = z;
}

int AmoebaMultipoleForce::getMutualInducedMaxIterations() const {
    return maxIterations;
}

void AmoebaMultipoleForce::setMutualInducedMaxIterations(int iterations) {
    // Zero is accepted; only negative counts throw.
    if (iterations < 0)
        throw RaduVOException("AmoebaMultipoleForce: the maximum number of induced iterations must not be negative");
    maxIterations = iterations;
}

double AmoebaMultipoleForce::getMutualInducedTargetEpsilon() const {
    return inducedEpsilon;
}

void AmoebaMultipoleForce::setMutualInducedTargetEpsilon(double epsilon) {
    inducedEpsilon = epsilon;
}

// Returns a reference to the stored vector, so a later setExtrapolationCoefficients call changes
// what the caller sees.
const std::vector<double>& AmoebaMultipoleForce::getExtrapolationCoefficients() const {
    return extrapolationCoefficients;
}

void AmoebaMultipoleForce::setExtrapolationCoefficients(const std::vector<double>& coefficients) {
    if (coefficients.empty())
        throw RaduVOException("AmoebaMultipoleForce: at least one extrapolation coefficient is needed");
    extrapolationCoefficients = coefficients;
}

// Narrows the generic implementation to this force's own type. Being a reference cast, it throws
// std::bad_cast on a mismatch.
static AmoebaMultipoleForceImpl& implOf(ForceImpl& impl) {
    return dynamic_cast<AmoebaMultipoleForceImpl&>(impl);
}

// Pattern for the context queries below: find this force's implementation in the context, narrow
// it with implOf, and pass on the context's internal object together with the output vector.
void AmoebaMultipoleForce::getLabFramePermanentDipoles(Context& context, std::vector<Vec3>& dipoles) {
    implOf(implInContext(context)).getLabFramePermanentDipoles(Platform::getContextImpl(context), dipoles);
}

void AmoebaMultipoleForce::getInducedDipoles(Context& context, std::vector<Vec3>& dipoles) {
    implOf(implInContext(context)).getInducedDipoles(Platform::getContextImpl(context), dipoles);
}

void AmoebaMultipoleForce::getTotalDipoles(Context& context, std::vector<Vec3>& dipoles) {
    implOf(implInContext(context)).getTotalDipoles(Platform::getContextImpl(context), dipoles);
}

void AmoebaMultipoleForce::getElectrostaticPotential(const std::vector<Vec3>& points, Context& context,
                                                     std::vector<double>& potential) {
    implOf(implInContext(context)).getElectrostaticPotential(Platform::getContextImpl(context), points, potential);
}

void AmoebaMultipoleForce::getSystemMultipoleMoments(Context& context, std::vector<double>& moments) {
    implOf(implInContext(context)).getSystemMultipoleMoments(Platform::getContextImpl(context), moments);
}

void AmoebaMultipoleForce::getPMEParametersInContext(const Context& context, double& a, int& x, int& y, int& z) const {
    // Casts directly because implOf takes a non-const reference, while this query works on a const
    // Context.
    dynamic_cast<const AmoebaMultipoleForceImpl&>(implInContext(context)).getPMEParameters(a, x, y, z);
}

void AmoebaMultipoleForce::updateParametersInContext(Context& context) {
    implOf(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool AmoebaMultipoleForce::usesPeriodicBoundaryConditions() const {
    // Derived from the nonbonded method, so the two cannot disagree: PME is periodic and NoCutoff
    // is not.
    return method == PME;
}

Force* AmoebaMultipoleForce::clone() const {
    // The copy carries the multipole records with their covalent maps as well as the settings.
    return new AmoebaMultipoleForce(*this);
}

ForceImpl* AmoebaMultipoleForce::createImpl() const {
    return new AmoebaMultipoleForceImpl(*this);
}

} // namespace RaduVO
