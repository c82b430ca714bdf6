/*
 * Keeps the host-side bookkeeping of one device context: which forces are registered, which atoms
 * form molecules, and which atom currently sits at which position of the device arrays. Registered
 * force descriptions feed findMoleculeGroups, whose groups of interchangeable molecules tell
 * reorderAtoms which molecules may trade places. atomIndex and posCellOffsets record the resulting
 * permutation and periodic shifts, so they have to change together with the position, velocity and
 * correction arrays. When a parameter change splits a group, the atoms must return to System order
 * before the groups are rebuilt, and a new sort follows. Text helpers for writing device programs
 * stand apart from this state.
 */
#include "ComputeContext.h"
#include "ContextGuard.h"
#include "MixedPrecision.h"
#include "NonbondedUtilities.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/Hilbert.h"
#include "raduvo/internal/ThreadPool.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>

using namespace RaduVO;
using namespace std;

const int ComputeContext::ThreadBlockSize = 64;
const int ComputeContext::TileSize = 32;
// 16777216, far enough inside the range of int that a count within it can be negated and cast
// without overflow.
const int ComputeContext::MaxCellOffset = 1<<24;

// Reported when a molecule centre is not a finite number: the simulation has
// blown up, and sorting by position would be meaningless.
const char* const ComputeContext::NanCoordinateMessage =
        "Particle coordinate is NaN.  For more information, see README.md#nan-coordinates";

// Reported when a molecule lies so many box lengths outside the periodic box
// that its cell offset would leave the range the offsets are kept in.
static const char* const FarCoordinateMessage =
        "Particle coordinate lies too far outside the periodic box (more than 2^24 box lengths)";

/**
 * The whole number of box lengths to subtract, floor(x): a coordinate so far
 * outside the box that the count leaves the range the cell offsets are kept
 * in is refused, before anything changed.
 */
static int wrapCount(double x) {
    // floor, not truncation, so that negative coordinates wrap upwards: -0.3 box lengths gives -1,
    // and subtracting -1 leaves 0.7.
    const double cells = floor(x);
    // Written as a negated <= so that NaN, for which every ordered comparison is false, is refused
    // together with infinity and large counts. The cast below is defined only for values that fit
    // an int.
    if (!(fabs(cells) <= ComputeContext::MaxCellOffset))
        throw RaduVOException(FarCoordinateMessage);
    return (int) cells;
}

/** offset + cells, refused when the sum leaves the range of the cell offsets. */
static int addCells(int offset, int cells) {
    // Added in 64 bits because the stored offset may be any int: setPosCellOffsets does not check
    // its range.
    const long long sum = (long long) offset+cells;
    if (sum > ComputeContext::MaxCellOffset || sum < -ComputeContext::MaxCellOffset)
        throw RaduVOException(FarCoordinateMessage);
    return (int) sum;
}

// The System is kept by reference and must outlive this object. The atom counts start at 0, which
// turns reorderAtoms and the molecule re-check into no-ops until they are set. The counter starts
// far above the limit of 249, so the first reorderAtoms with atoms and a cutoff sorts at once.
ComputeContext::ComputeContext(const System& system) : system(system), time(0.0), numAtoms(0), paddedNumAtoms(0),
        computeForceCount(0), stepsSinceReorder(99999), stepCount(0), forceNextReorder(false),
        atomsWereReordered(false), forcesValid(false), workThread(nullptr) {
    workThread = new WorkThread();
}

ComputeContext::~ComputeContext() {
    // The registered objects themselves are deleted by the device context's
    // destructor; deleting the thread drains its queue and joins it.
    delete workThread;
}

// The hook interfaces are defined here, so that their type information has
// one home in this library for every library that derives from them.
ComputeContext::ReorderListener::~ReorderListener() {
}

ComputeContext::ForcePreComputation::~ForcePreComputation() {
}

ComputeContext::ForcePostComputation::~ForcePostComputation() {
}

ComputeContext::WorkTask::~WorkTask() {
}

// The position in forceInfos is also the index into Molecule::groups, so entries must not be moved
// or removed once the molecules are built.
void ComputeContext::addForce(ComputeForceInfo* force) {
    forceInfos.push_back(force);
}

void ComputeContext::requestForceBuffers(int) {
}

void ComputeContext::setAsCurrent() {
}

void ComputeContext::pushAsCurrent() {
}

void ComputeContext::popAsCurrent() {
}

// Tries successive sizes until one factors completely. For minimum 11 the remainder is 11, so it
// goes on to 12, which divides by 2, 2 and 3 down to 1 and is returned.
int ComputeContext::findLegalFFTDimension(int minimum) {
    if (minimum < 1)
        return 1;
    while (true) {
        // Divide out the factors 2, 3, 5 and 7; a remainder of 1 means a legal size.
        int unfactored = minimum;
        // The composite factors 4 and 6 do no harm: by the time they are tried, no factor 2 is
        // left to divide out.
        for (int factor = 2; factor < 8; factor++) {
            while (unfactored > 1 && unfactored%factor == 0)
                unfactored /= factor;
        }
        if (unfactored == 1)
            return minimum;
        // Powers of two pass the test, so for sizes up to 2^30 the search ends at the next power
        // of two at the latest.
        minimum++;
    }
}

void ComputeContext::addReorderListener(ReorderListener* listener) {
    reorderListeners.push_back(listener);
}

void ComputeContext::addPreComputation(ForcePreComputation* computation) {
    preComputations.push_back(computation);
}

void ComputeContext::addPostComputation(ForcePostComputation* computation) {
    postComputations.push_back(computation);
}

// Explicit ASCII ranges make the answer independent of the locale and well defined for negative
// char values.
static bool isSymbolChar(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Later keys see the text inserted for earlier ones, but not the reverse. With A->B and B->C, "A"
// becomes "C"; with A->C and B->A, "B" ends as "A", because the pass for A is already over.
string ComputeContext::replaceStrings(const string& input, const map<string, string>& replacements) const {
    string result = input;
    for (auto& pair : replacements) {
        const string& key = pair.first;
        const string& value = pair.second;
        const bool multiLine = (value.find('\n') != string::npos);
        size_t searchFrom = 0;
        while (true) {
            size_t index = result.find(key, searchFrom);
            if (index == string::npos)
                break;
            // Only whole tokens are replaced.
            if (index > 0 && isSymbolChar(result[index-1])) {
                // Moves on by one character rather than by the key's length, so that an occurrence
                // overlapping this one is still found.
                searchFrom = index+1;
                continue;
            }
            size_t end = index+key.size();
            // The end of the text counts as a token boundary. The key REAL is left alone in
            // "REAL4" but replaced in "REAL x" and in a closing "REAL".
            if (end < result.size() && isSymbolChar(result[end])) {
                searchFrom = index+1;
                continue;
            }
            // A line break inside a single-line comment would turn the rest of
            // the value into code.
            if (multiLine && index > 1) {
                // Walks back to the start of the current line. It stops at i = 1 because the test
                // also reads result[i-1].
                for (size_t i = index-1; i > 0; i--) {
                    if (result[i] == '\n')
                        break;
                    if (result[i] == '/' && result[i-1] == '/')
                        throw RaduVOException("Symbol "+key+" is contained in a single-line comment");
                }
            }
            result.replace(index, key.size(), value);
            // The search resumes behind the inserted value. Otherwise a value containing its own
            // key, such as x->(x), would be expanded without end.
            searchFrom = index+value.size();
        }
    }
    return result;
}

// The 17 and 9 significant digits are enough to restore a double or a float exactly. 0.5 becomes
// 5.0000000000000000e-01 in double precision and 5.00000000e-01f otherwise; mixed precision takes
// the float form too.
string ComputeContext::doubleToString(double value) const {
    char buffer[64];
    if (getUseDoublePrecision())
        snprintf(buffer, sizeof(buffer), "%.16e", value);
    else
        snprintf(buffer, sizeof(buffer), "%.8ef", value);
    return string(buffer);
}

string ComputeContext::intToString(int value) const {
    return to_string(value);
}

namespace {

/**
 * Move every per-atom entry from its sorted position back to its System
 * index. Real4 = position type, Mixed4 = velocity type of the precision mode.
 */
template <class Real4, class Mixed4>
void resetOrder(ComputeContext& cc, vector<int>& atomIndex, vector<mm_int4>& posCellOffsets, bool mixed) {
    const int numAtoms = cc.getNumAtoms();
    // The arrays are moved at their padded length; the positions beyond numAtoms receive zeros.
    const int padded = cc.getPaddedNumAtoms();
    vector<Real4> oldPosq(padded), newPosq(padded, Real4());
    vector<Mixed4> oldVelm(padded), newVelm(padded, Mixed4());
    vector<mm_float4> oldCorrection, newCorrection;
    vector<mm_int4> newCellOffsets(padded, mm_int4());
    cc.getPosq().download(oldPosq);
    cc.getVelm().download(oldVelm);
    if (mixed) {
        cc.getPosqCorrection().download(oldCorrection);
        newCorrection.resize(oldCorrection.size());
    }
    // Scatters into separate arrays, since moving in place would overwrite entries not yet read.
    // With atomIndex {2, 0, 1}, the entry at position 0 goes to index 2, position 1 to 0 and
    // position 2 to 1.
    for (int i = 0; i < numAtoms; i++) {
        int index = atomIndex[i];
        newPosq[index] = oldPosq[i];
        newVelm[index] = oldVelm[i];
        if (mixed)
            newCorrection[index] = oldCorrection[i];
        // The cell offset travels with its atom and keeps its value, because the positions stay
        // wrapped; only the order is undone.
        newCellOffsets[index] = posCellOffsets[i];
    }
    cc.getPosq().upload(newPosq);
    cc.getVelm().upload(newVelm);
    if (mixed)
        cc.getPosqCorrection().upload(newCorrection);
    // atomIndex may become the identity only now, after the loop above has used the old
    // permutation for the last time.
    for (int i = 0; i < numAtoms; i++) {
        atomIndex[i] = i;
        posCellOffsets[i] = newCellOffsets[i];
    }
    cc.getAtomIndexArray().upload(atomIndex);
}

} // namespace

// ---- Molecules ----

ComputeContext::VirtualSiteInfo::VirtualSiteInfo(const System& system) {
    // The three vectors grow in step, so group g is the g-th virtual site in particle order in
    // each of them.
    for (int i = 0; i < system.getNumParticles(); i++) {
        if (!system.isVirtualSite(i))
            continue;
        const VirtualSite& site = system.getVirtualSite(i);
        // typeid on a reference to a polymorphic object yields its dynamic class. Type information
        // lives until the program ends, so keeping its address is valid.
        siteTypes.push_back(&typeid(site));
        // The site itself comes first, which makes findMoleculeGroups file the group under the
        // molecule holding the site.
        vector<int> particles = {i};
        for (int j = 0; j < site.getNumParticles(); j++)
            particles.push_back(site.getParticle(j));
        siteParticles.push_back(particles);
        vector<double> weights;
        if (const TwoParticleAverageSite* two = dynamic_cast<const TwoParticleAverageSite*>(&site))
            weights = {two->getWeight(0), two->getWeight(1)};
        else if (const ThreeParticleAverageSite* three = dynamic_cast<const ThreeParticleAverageSite*>(&site))
            weights = {three->getWeight(0), three->getWeight(1), three->getWeight(2)};
        else if (const OutOfPlaneSite* outOfPlane = dynamic_cast<const OutOfPlaneSite*>(&site))
            weights = {outOfPlane->getWeight12(), outOfPlane->getWeight13(), outOfPlane->getWeightCross()};
        siteWeights.push_back(weights);
    }
}

int ComputeContext::VirtualSiteInfo::getNumParticleGroups() {
    return (int) siteTypes.size();
}

void ComputeContext::VirtualSiteInfo::getParticlesInGroup(int index, vector<int>& particles) {
    particles = siteParticles[index];
}

bool ComputeContext::VirtualSiteInfo::areGroupsIdentical(int group1, int group2) {
    // Compares the type information by value, not by address: one class can have several such
    // objects when it is used across shared libraries.
    if (*siteTypes[group1] != *siteTypes[group2])
        return false;
    const vector<double>& w1 = siteWeights[group1];
    const vector<double>& w2 = siteWeights[group2];
    if (w1.size() != w2.size())
        return false;
    // The comparison is exact, without tolerance: 0.5 and 0.5000001 differ, and a NaN weight
    // matches nothing.
    for (size_t i = 0; i < w1.size(); i++)
        if (!(w1[i] == w2[i]))
            return false;
    return true;
}

// Works in two phases. The first runs while there are no groups yet: it joins atoms linked by a
// constraint or a force's particle group into molecules and files constraints and particle groups
// under them. The second compares molecules and builds the groups; it runs on each call, so
// changed parameters can split or merge groups without rebuilding the molecules.
void ComputeContext::findMoleculeGroups() {
    if (moleculeGroups.empty()) {
        // The molecules are built once: the topology does not change.
        addForce(new VirtualSiteInfo(system));
        // Counted after the virtual sites were registered, so that their description gets its own
        // list in each molecule.
        const int numForces = (int) forceInfos.size();
        vector<vector<int> > bonds(numAtoms);
        for (int i = 0; i < system.getNumConstraints(); i++) {
            int p1, p2;
            double distance;
            system.getConstraintParameters(i, p1, p2, distance);
            bonds[p1].push_back(p2);
            bonds[p2].push_back(p1);
        }
        vector<int> particles;
        for (ComputeForceInfo* force : forceInfos) {
            for (int g = 0; g < force->getNumParticleGroups(); g++) {
                particles.clear();
                force->getParticlesInGroup(g, particles);
                // Links each particle of the group with each other one, in both directions: {4, 5,
                // 6} adds six entries. A force group therefore can't be spread over two molecules.
                for (size_t k = 0; k < particles.size(); k++)
                    for (size_t m = 0; m < particles.size(); m++)
                        if (k != m)
                            bonds[particles[k]].push_back(particles[m]);
            }
        }
        vector<vector<int> > atomsOfMolecules = ContextImpl::findMolecules(numAtoms, bonds);
        molecules.assign(atomsOfMolecules.size(), Molecule());
        // The reverse map from atom to molecule, needed to file constraints and particle groups
        // below.
        vector<int> atomMolecule(numAtoms, -1);
        for (size_t i = 0; i < atomsOfMolecules.size(); i++) {
            molecules[i].atoms = atomsOfMolecules[i];
            molecules[i].groups.resize(numForces);
            for (int atom : molecules[i].atoms)
                atomMolecule[atom] = (int) i;
        }
        // Looking at p1 is enough, since the link made above put p2 in the same molecule.
        // Ascending order matters: moleculesAreIdentical pairs constraints by their place in the
        // list.
        for (int i = 0; i < system.getNumConstraints(); i++) {
            int p1, p2;
            double distance;
            system.getConstraintParameters(i, p1, p2, distance);
            molecules[atomMolecule[p1]].constraints.push_back(i);
        }
        // The first particle decides the molecule; a group without particles belongs to none and
        // is skipped. The ascending order again allows pairing by place.
        for (int f = 0; f < numForces; f++) {
            ComputeForceInfo* force = forceInfos[f];
            for (int g = 0; g < force->getNumParticleGroups(); g++) {
                particles.clear();
                force->getParticlesInGroup(g, particles);
                if (!particles.empty())
                    molecules[atomMolecule[particles[0]]].groups[f].push_back(g);
            }
        }
    }

    // Group identical molecules: each molecule joins the first group whose
    // representative it matches, or founds a new one.
    vector<MoleculeGroup> groups;
    // Comparing with the representative alone keeps the work near molecules times groups, and
    // relies on identity being transitive.
    for (int i = 0; i < (int) molecules.size(); i++) {
        const Molecule& mol = molecules[i];
        bool found = false;
        for (MoleculeGroup& group : groups) {
            if (moleculesAreIdentical(mol, molecules[group.instances[0]])) {
                group.instances.push_back(i);
                group.offsets.push_back(mol.atoms[0]);
                found = true;
                break;
            }
        }
        if (!found) {
            MoleculeGroup group;
            // Atoms are stored relative to the first one: a molecule {7, 8, 9} gives atoms {0, 1,
            // 2} and offset 7, and an identical one at {10, 11, 12} adds just the offset 10.
            for (int atom : mol.atoms)
                group.atoms.push_back(atom-mol.atoms[0]);
            group.instances.push_back(i);
            group.offsets.push_back(mol.atoms[0]);
            groups.push_back(group);
        }
    }
    moleculeGroups = groups;
}

// Goes from cheap counts to particles, constraints and force groups. It is strict about order: the
// same molecule with its atoms or constraints listed differently counts as different, which costs
// only freedom in sorting, whereas a false match would let unequal atoms trade places.
bool ComputeContext::moleculesAreIdentical(const Molecule& mol, const Molecule& rep) {
    if (mol.atoms.size() != rep.atoms.size() || mol.constraints.size() != rep.constraints.size())
        return false;
    // mol's atom i must sit where rep's atom i sits, shifted by the distance
    // between their first atoms.
    const int d = rep.atoms[0]-mol.atoms[0];
    // With rep starting at 0 and mol at 6, d is -6, and mol's atom 7 matches rep's atom 1 because
    // 1-(-6) = 7.
    for (size_t i = 0; i < mol.atoms.size(); i++) {
        int atom1 = mol.atoms[i], atom2 = rep.atoms[i];
        if (atom1 != atom2-d)
            return false;
        if (!(system.getParticleMass(atom1) == system.getParticleMass(atom2)))
            return false;
        for (ComputeForceInfo* force : forceInfos)
            if (!force->areParticlesIdentical(atom1, atom2))
                return false;
    }
    // The ends are compared in order, so a constraint (p1, p2) doesn't match one stored as (p2,
    // p1).
    for (size_t i = 0; i < mol.constraints.size(); i++) {
        int p1, p2, q1, q2;
        double length1, length2;
        system.getConstraintParameters(mol.constraints[i], p1, p2, length1);
        system.getConstraintParameters(rep.constraints[i], q1, q2, length2);
        if (p1 != q1-d || p2 != q2-d || !(length1 == length2))
            return false;
    }
    vector<int> particles1, particles2;
    // A description registered after the molecules were built has no group lists here. The minimum
    // keeps the index in range; such a description still takes part in the particle comparison
    // above.
    const size_t numForces = min(forceInfos.size(), min(mol.groups.size(), rep.groups.size()));
    for (size_t f = 0; f < numForces; f++) {
        ComputeForceInfo* force = forceInfos[f];
        const vector<int>& groups1 = mol.groups[f];
        const vector<int>& groups2 = rep.groups[f];
        if (groups1.size() != groups2.size())
            return false;
        // Equal parameters are not enough: the two groups must also act on corresponding atoms, in
        // the same order.
        for (size_t k = 0; k < groups1.size(); k++) {
            if (!force->areGroupsIdentical(groups1[k], groups2[k]))
                return false;
            // The lists are reused between rounds and cleared first, so an implementation that
            // appends gives the right result too.
            particles1.clear();
            particles2.clear();
            force->getParticlesInGroup(groups1[k], particles1);
            force->getParticlesInGroup(groups2[k], particles2);
            if (particles1.size() != particles2.size())
                return false;
            for (size_t m = 0; m < particles1.size(); m++)
                if (particles1[m] != particles2[m]-d)
                    return false;
        }
    }
    return true;
}

// One successful rebuild is enough, because findMoleculeGroups compares the molecules against all
// the descriptions, including those this loop has not reached.
void ComputeContext::invalidateMolecules() {
    for (ComputeForceInfo* force : forceInfos)
        if (invalidateMolecules(force))
            return;
}

bool ComputeContext::invalidateMolecules(ComputeForceInfo* force) {
    if (numAtoms == 0 || !getNonbondedUtilities().getUseCutoff())
        return false;
    // Stays -1 for a description that is not registered; then only its particles are compared, not
    // its groups.
    int forceIndex = -1;
    for (int i = (int) forceInfos.size()-1; i >= 0; i--)
        if (forceInfos[i] == force) {
            forceIndex = i;
            break;
        }
    // Each instance is compared with its group's first instance; the pool's
    // threads share the instances of each group and stop at the first mismatch.
    ThreadPool& threads = getThreadPool();
    const int numThreads = threads.getNumThreads();
    // Atomic because pool threads write and read it at the same time. A thread checks it before
    // each instance, so the others stop soon after a mismatch.
    atomic<bool> valid(true);
    for (const MoleculeGroup& group : moleculeGroups) {
        if (!valid)
            break;
        const int n = (int) group.instances.size();
        if (n < 2)
            continue;
        const vector<int>* repGroups = nullptr;
        if (forceIndex >= 0 && forceIndex < (int) molecules[group.instances[0]].groups.size())
            repGroups = &molecules[group.instances[0]].groups[forceIndex];
        threads.execute([&](ThreadPool&, int thread) {
            // Splits the n instances evenly, leaving out instance 0, the representative. With n =
            // 10 and 4 threads the ranges are [1,2), [2,5), [5,7) and [7,10). The product is taken
            // in 64 bits so that it can't overflow.
            const int start = max(1, (int) ((long long) thread*n/numThreads));
            const int end = (int) ((long long) (thread+1)*n/numThreads);
            for (int j = start; j < end && valid; j++) {
                for (int atom : group.atoms)
                    if (!force->areParticlesIdentical(group.offsets[0]+atom, group.offsets[j]+atom)) {
                        valid = false;
                        return;
                    }
                if (repGroups != nullptr) {
                    const vector<int>& instanceGroups = molecules[group.instances[j]].groups[forceIndex];
                    for (size_t k = 0; k < repGroups->size() && k < instanceGroups.size(); k++)
                        if (!force->areGroupsIdentical((*repGroups)[k], instanceGroups[k])) {
                            valid = false;
                            return;
                        }
                }
            }
        });
        // The task captures locals of this loop by reference, so the threads must finish before
        // the next group begins.
        threads.waitForThreads();
    }
    if (valid)
        return false;
    // The order of these three calls matters. Offsets of new groups are System indices, so the
    // atoms must be back there before regrouping; otherwise a place could hold an atom of another
    // group. resetAtomOrder also requests a reorder, so reorderAtoms sorts immediately.
    resetAtomOrder();
    findMoleculeGroups();
    reorderAtoms();
    return true;
}

// ---- Atom order ----

void ComputeContext::reorderAtoms() {
    // Cleared first, so the flag tells about this call alone.
    atomsWereReordered = false;
    // The counter is 0 after a sort and grows by one per call without one. After 250 such calls it
    // is 250, and the next call sorts.
    if (numAtoms > 0 && getNonbondedUtilities().getUseCutoff() && (stepsSinceReorder > 249 || forceNextReorder)) {
        forceNextReorder = false;
        stepsSinceReorder = 0;
        if (getUseDoublePrecision())
            reorderAtomsImpl<double, mm_double4, mm_double4>();
        else if (getUseMixedPrecision())
            reorderAtomsImpl<float, mm_float4, mm_double4>();
        else
            reorderAtomsImpl<float, mm_float4, mm_float4>();
        // Set only once the new order is in place: a failed reordering left
        // the atoms where they were.
        atomsWereReordered = true;
    }
    else
        stepsSinceReorder++;
}

// Works on host copies throughout: it wraps molecules in oldPosq and cellOffsets, sorts each group
// and fills the new arrays. Members and device arrays are written after the last group, so an
// exception for a bad coordinate leaves the atom order as it was.
template <class Real, class Real4, class Mixed4>
void ComputeContext::reorderAtomsImpl() {
    NonbondedUtilities& nonbonded = getNonbondedUtilities();
    const bool mixed = getUseMixedPrecision();
    vector<Real4> oldPosq;
    vector<Mixed4> oldVelm;
    vector<mm_float4> oldPosqCorrection;
    getPosq().download(oldPosq);
    getVelm().download(oldVelm);
    if (mixed)
        getPosqCorrection().download(oldPosqCorrection);

    // Bounding box of the atoms (the periodic cell when periodic).
    Vec3 a, b, c;
    getPeriodicBoxVectors(a, b, c);
    const bool periodic = nonbonded.getUsePeriodic();
    Real minx, miny, minz, maxx, maxy, maxz;
    if (periodic) {
        minx = miny = minz = 0;
        maxx = (Real) a[0];
        maxy = (Real) b[1];
        maxz = (Real) c[2];
    }
    else {
        // Starting from atom 0 is valid because reorderAtoms calls this only with numAtoms > 0.
        minx = maxx = oldPosq[0].x;
        miny = maxy = oldPosq[0].y;
        minz = maxz = oldPosq[0].z;
        for (int i = 1; i < numAtoms; i++) {
            const Real4& pos = oldPosq[i];
            minx = min(minx, pos.x);
            maxx = max(maxx, pos.x);
            miny = min(miny, pos.y);
            maxy = max(maxy, pos.y);
            minz = min(minz, pos.z);
            maxz = max(maxz, pos.z);
        }
    }
    const double invBoxX = 1.0/a[0], invBoxY = 1.0/b[1], invBoxZ = 1.0/c[2];

    // New arrays; the padding positions stay zero.
    vector<Real4> newPosq(paddedNumAtoms, Real4());
    vector<mm_float4> newPosqCorrection(mixed ? paddedNumAtoms : 0, mm_float4());
    vector<Mixed4> newVelm(paddedNumAtoms, Mixed4());
    vector<int> newAtomIndex(numAtoms);
    vector<mm_int4> newCellOffsets(numAtoms);
    // A working copy: addCells may still throw for a later molecule, and posCellOffsets must then
    // be unchanged.
    vector<mm_int4> cellOffsets = posCellOffsets;
    // One width for the three axes, set by the longest, so the bins are cubes. An extent of 51
    // gives width 0.2, and a centre 10.1 from the lower edge falls into bin 50.
    const Real hilbertBinWidth = max(max(maxx-minx, maxy-miny), maxz-minz)/(Real) 255.0;

    for (const MoleculeGroup& group : moleculeGroups) {
        const int numInstances = (int) group.instances.size();
        const int numTemplateAtoms = (int) group.atoms.size();
        const Real invNumAtoms = (Real) (1.0/numTemplateAtoms);

        // Centres of the instances, wrapped into the periodic cell.
        vector<Real4> centers(numInstances);
        for (int i = 0; i < numInstances; i++) {
            Real cx = 0, cy = 0, cz = 0;
            for (int atom : group.atoms) {
                // Offsets are used here as positions in the current sorted order; which instance
                // of the group sits there doesn't matter for its centre.
                const Real4& pos = oldPosq[group.offsets[i]+atom];
                cx += pos.x;
                cy += pos.y;
                cz += pos.z;
            }
            Real4 center = Real4();
            center.x = cx*invNumAtoms;
            center.y = cy*invNumAtoms;
            center.z = cz*invNumAtoms;
            // Checked before wrapping and binning, where converting a non-finite value to an
            // integer would be undefined.
            if (!isfinite(center.x) || !isfinite(center.y) || !isfinite(center.z))
                throw RaduVOException(NanCoordinateMessage);
            if (periodic) {
                Real4 p = center;
                // The order z, y, x is essential: subtracting c also changes y and x, and
                // subtracting b also changes x. With a = (4,0,0), b = (1,4,0), c = (1,1,4), the
                // centre (5,-1,6) has zcell 1 and becomes (4,-2,2), then ycell -1 gives (5,2,2),
                // then xcell 1 gives (1,2,2).
                int zcell = wrapCount(p.z*invBoxZ);
                p.x = (Real) (p.x-zcell*c[0]);
                p.y = (Real) (p.y-zcell*c[1]);
                p.z = (Real) (p.z-zcell*c[2]);
                int ycell = wrapCount(p.y*invBoxY);
                p.x = (Real) (p.x-ycell*b[0]);
                p.y = (Real) (p.y-ycell*b[1]);
                int xcell = wrapCount(p.x*invBoxX);
                p.x = (Real) (p.x-xcell*a[0]);
                if (xcell != 0 || ycell != 0 || zcell != 0) {
                    // The atoms move by exactly the whole box vectors that the
                    // cell offsets record, computed in double; in mixed
                    // precision the low-order part keeps its share, so that
                    // the wrap costs no accuracy beyond one rounding.
                    const double sx = xcell*a[0]+ycell*b[0]+zcell*c[0];
                    const double sy = xcell*a[1]+ycell*b[1]+zcell*c[1];
                    const double sz = xcell*a[2]+ycell*b[2]+zcell*c[2];
                    // The whole molecule moves by the shift of its centre, so it is never torn
                    // apart; single atoms may still lie outside the box.
                    for (int atom : group.atoms) {
                        const int index = group.offsets[i]+atom;
                        Real4& pos = oldPosq[index];
                        bool done = false;
                        // Decided at compile time because splitToFloats is given float parts here,
                        // which the double position type doesn't have. The test of mixed remains
                        // at run time: single precision uses the same position type but has an
                        // empty correction array.
                        if constexpr (is_same<Real4, mm_float4>::value) {
                            if (mixed) {
                                mm_float4& low = oldPosqCorrection[index];
                                // High and low parts are joined in double, shifted, then split
                                // again. Shifting the high part alone would round away digits that
                                // the low part is there to keep.
                                splitToFloats((double) pos.x+(double) low.x-sx, pos.x, low.x);
                                splitToFloats((double) pos.y+(double) low.y-sy, pos.y, low.y);
                                splitToFloats((double) pos.z+(double) low.z-sz, pos.z, low.z);
                                done = true;
                            }
                        }
                        if (!done) {
                            pos.x = (Real) (pos.x-sx);
                            pos.y = (Real) (pos.y-sy);
                            pos.z = (Real) (pos.z-sz);
                        }
                        // Keeps position minus offset times box vectors constant, so the unwrapped
                        // position can be recovered. In a box of length 4 an atom at 5 moves to 1
                        // with offset -1, and 1-(-1)*4 is 5 again.
                        cellOffsets[index].x = addCells(cellOffsets[index].x, -xcell);
                        cellOffsets[index].y = addCells(cellOffsets[index].y, -ycell);
                        cellOffsets[index].z = addCells(cellOffsets[index].z, -zcell);
                    }
                    center = p;
                }
            }
            centers[i] = center;
        }

        // Sort the instances into bins along a space-filling curve. Bins are
        // 64-bit so that a fine grid over a large box cannot overflow.
        const bool useHilbert = (numInstances > 5000 || numTemplateAtoms > 8);
        // Many instances or large molecules use the Hilbert grid; otherwise bins are a fifth of
        // the largest cutoff, 0.2 for a cutoff of 1.0. A width of zero leads to an inverse of 0,
        // which puts the centres in one bin and keeps their order.
        const Real binWidth = (useHilbert ? hilbertBinWidth : (Real) (0.2*nonbonded.getMaxCutoffDistance()));
        Real invBinWidth = (binWidth > 0 ? (Real) 1/binWidth : (Real) 0);
        // At most 2^20 bins per axis, so that the bin numbers below stay far
        // from the range of 64-bit integers however far apart the atoms are.
        const double maxExtent = max(max((double) (maxx-minx), (double) (maxy-miny)), (double) (maxz-minz));
        // An extent of 1000000 with width 0.2 would need 5000000 bins; the inverse width then
        // drops from 5 to 1.048575, which gives coarser bins but the same kind of ordering.
        if (maxExtent*invBinWidth > 1048575.0)
            invBinWidth = (Real) (1048575.0/maxExtent);
        // The added 1 covers the last, partial bin: an extent of 5.1 with width 0.2 makes 25.5,
        // hence 26 bins.
        const long long xbins = 1+(long long) ((maxx-minx)*invBinWidth);
        const long long ybins = 1+(long long) ((maxy-miny)*invBinWidth);
        vector<pair<long long, int> > bins(numInstances);
        for (int i = 0; i < numInstances; i++) {
            const Real4& p = centers[i];
            long long x = (long long) ((p.x-minx)*invBinWidth);
            long long y = (long long) ((p.y-miny)*invBinWidth);
            long long z = (long long) ((p.z-minz)*invBinWidth);
            long long bin;
            if (useHilbert) {
                // The curve covers an 8-bit grid; rounding may put a centre
                // on the grid's edge.
                bitmask_t coords[3] = {(bitmask_t) clamp(x, 0LL, 255LL), (bitmask_t) clamp(y, 0LL, 255LL),
                                       (bitmask_t) clamp(z, 0LL, 255LL)};
                bin = (long long) hilbert_c2i(3, 8, coords);
            }
            else {
                // A path that turns back at the end of rows and layers, so that consecutive
                // numbers stay close in space. With 10 x bins, x = 9 gets 9 in row 0 and 11 in row
                // 1. Bins that share a number affect only locality.
                long long yy = ((z & 1) ? ybins-y : y);
                long long xx = ((y & 1) ? xbins-x : x);
                bin = z*xbins*ybins+yy*xbins+xx;
            }
            bins[i] = make_pair(bin, i);
        }
        // Pairs compare by bin first and then by instance, so ties have a fixed order, and each
        // instance appears exactly once as a source.
        sort(bins.begin(), bins.end());

        // Instance bins[i].second moves into the place of instance i.
        for (int i = 0; i < numInstances; i++) {
            // If instances 0, 1, 2 have bins 7, 3, 5, the sources are 1, 2, 0: place 0 receives
            // instance 1.
            const int source = bins[i].second;
            for (int atom : group.atoms) {
                const int oldIndex = group.offsets[source]+atom;
                const int newIndex = group.offsets[i]+atom;
                // Carries the old entry along instead of storing oldIndex, so atomIndex keeps
                // naming System indices after repeated sorts.
                newAtomIndex[newIndex] = atomIndex[oldIndex];
                newPosq[newIndex] = oldPosq[oldIndex];
                if (mixed)
                    newPosqCorrection[newIndex] = oldPosqCorrection[oldIndex];
                newVelm[newIndex] = oldVelm[oldIndex];
                newCellOffsets[newIndex] = cellOffsets[oldIndex];
            }
        }
    }

    // The coordinate checks are behind us, and from here the new order replaces the old. The guard
    // keeps the device context current for the uploads and the listeners.
    ContextGuard guard(*this);
    for (int i = 0; i < numAtoms; i++) {
        atomIndex[i] = newAtomIndex[i];
        posCellOffsets[i] = newCellOffsets[i];
    }
    getPosq().upload(newPosq);
    if (mixed)
        getPosqCorrection().upload(newPosqCorrection);
    getVelm().upload(newVelm);
    getAtomIndexArray().upload(atomIndex);
    // Listeners run last so that they find the host order and device arrays already updated.
    // getAtomsWereReordered() still returns false during these calls.
    for (ReorderListener* listener : reorderListeners)
        listener->execute();
}

void ComputeContext::resetAtomOrder() {
    {
        // The precision branches must pick the same element types as reorderAtoms does, since the
        // downloads and uploads depend on them.
        ContextGuard guard(*this);
        if (getUseDoublePrecision())
            resetOrder<mm_double4, mm_double4>(*this, atomIndex, posCellOffsets, false);
        else if (getUseMixedPrecision())
            resetOrder<mm_float4, mm_double4>(*this, atomIndex, posCellOffsets, true);
        else
            resetOrder<mm_float4, mm_float4>(*this, atomIndex, posCellOffsets, false);
        // Listeners are told about a reset as well, because data they keep in sorted order is now
        // out of place.
        for (ReorderListener* listener : reorderListeners)
            listener->execute();
    }
    // System order says nothing about closeness in space, so the next reorderAtoms sorts without
    // waiting for the counter.
    forceNextReorder = true;
}

// Checks one template atom at a time. With offsets 0 and 3, template atom 1 marks indices 1 and 4,
// and the positions 1 and 4 must then hold one of these two.
void ComputeContext::validateAtomOrder() {
    // Every sorted position of a template atom must hold an atom of the same
    // template position of some instance of the same group.
    vector<bool> inSet(paddedNumAtoms, false);
    for (const MoleculeGroup& group : moleculeGroups) {
        for (int atom : group.atoms) {
            for (int offset : group.offsets)
                inSet[offset+atom] = true;
            bool valid = true;
            for (int offset : group.offsets) {
                // The range test comes before the lookup because setAtomIndex accepts arbitrary
                // values.
                int index = atomIndex[offset+atom];
                if (index < 0 || index >= paddedNumAtoms || !inSet[index])
                    valid = false;
            }
            // Unmarks just the entries set above, which is cheaper than clearing the whole vector
            // for each template atom.
            for (int offset : group.offsets)
                inSet[offset+atom] = false;
            // The reset requests a reorder, so the next call sorts at once when a cutoff is in
            // use. The remaining groups need no check, since the reset has restored their order
            // too.
            if (!valid) {
                resetAtomOrder();
                reorderAtoms();
                return;
            }
        }
    }
}

void ComputeContext::forceReorder() {
    forceNextReorder = true;
}
