/*
 * Validates a multipole force against its System, then runs it through a platform kernel. The call
 * to initialize comes first: it checks the frame atoms and covalent lists and creates the kernel
 * on which evaluation, dipole queries and parameter updates depend. Separately, buildCovalentMaps
 * derives a force's covalent lists from bonds, using one breadth-first search over atoms and
 * another over polarization groups. It works on the force alone and needs no kernel.
 */
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <map>
#include <queue>
#include <set>

namespace RaduVO {

AmoebaMultipoleForceImpl::AmoebaMultipoleForceImpl(const AmoebaMultipoleForce& owner) : owner(owner) {
}

AmoebaMultipoleForceImpl::~AmoebaMultipoleForceImpl() = default;

const AmoebaMultipoleForce& AmoebaMultipoleForceImpl::getOwner() const {
    return owner;
}

void AmoebaMultipoleForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    // With equal counts, a multipole index is also a particle index, which the range checks below
    // depend on.
    if (owner.getNumMultipoles() != numParticles)
        throw RaduVOException("AmoebaMultipoleForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < numParticles; i++) {
        double charge, thole, damping, polarity;
        std::vector<double> dipole, quadrupole;
        int axisType, atomZ, atomX, atomY;
        owner.getMultipoleParameters(i, charge, dipole, quadrupole, axisType, atomZ, atomX, atomY, thole, damping, polarity);
        // The frame atoms each axis type needs must exist.
        const bool needsZ = (axisType >= AmoebaMultipoleForce::ZThenX && axisType <= AmoebaMultipoleForce::ZOnly);
        // These tests compare enum values as ranges, so they depend on the declaration order of
        // the axis types. A type outside the ranges asks for no frame atoms.
        const bool needsX = (axisType >= AmoebaMultipoleForce::ZThenX && axisType <= AmoebaMultipoleForce::ThreeFold);
        const bool needsY = (axisType == AmoebaMultipoleForce::ZBisect || axisType == AmoebaMultipoleForce::ThreeFold);
        // An index is checked only if the axis type uses it, so an unused frame atom may hold a
        // value such as -1.
        if ((needsZ && (atomZ < 0 || atomZ >= numParticles)) || (needsX && (atomX < 0 || atomX >= numParticles)) ||
            (needsY && (atomY < 0 || atomY >= numParticles)))
            throw RaduVOException("AmoebaMultipoleForce: multipole " + std::to_string(i) +
                                  " has an axis atom index out of range");
        // Goes through the covalent types by number, which covers both the bond-path lists and the
        // polarization groups.
        for (int type = 0; type < AmoebaMultipoleForce::CovalentEnd; type++) {
            std::vector<int> atoms;
            owner.getCovalentMap(i, (AmoebaMultipoleForce::CovalentType) type, atoms);
            for (int atom : atoms)
                if (atom < 0 || atom >= numParticles)
                    throw RaduVOException("AmoebaMultipoleForce: the covalent map of multipole " + std::to_string(i) +
                                          " has an index out of range");
        }
    }
    // Created only after the whole force has passed, so the kernel is never initialized with an
    // index rejected above.
    kernel = context.getPlatform().createKernel(CalcAmoebaMultipoleForceKernel::Name(), context);
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().initialize(system, owner);
}

double AmoebaMultipoleForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // Tests the bit of this force's group in the mask. With groups = -1 each bit is set after the
    // cast to unsigned, so the force runs whatever its group.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcAmoebaMultipoleForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> AmoebaMultipoleForceImpl::getKernelNames() {
    return {CalcAmoebaMultipoleForceKernel::Name()};
}

// Recovers the bond list from the Covalent12 maps. Two bonded atoms are expected to list each
// other, as buildCovalentMaps arranges, so keeping j > i yields each pair once: for atoms 0 and 1,
// (0, 1) is added at i = 0 and (1, 0) is dropped at i = 1.
std::vector<std::pair<int, int>> AmoebaMultipoleForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumMultipoles(); i++) {
        std::vector<int> atoms;
        owner.getCovalentMap(i, AmoebaMultipoleForce::Covalent12, atoms);
        for (int j : atoms)
            if (j > i)
                bonds.emplace_back(i, j);
    }
    return bonds;
}

void AmoebaMultipoleForceImpl::getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getLabFramePermanentDipoles(context, dipoles);
}

void AmoebaMultipoleForceImpl::getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getInducedDipoles(context, dipoles);
}

void AmoebaMultipoleForceImpl::getTotalDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getTotalDipoles(context, dipoles);
}

void AmoebaMultipoleForceImpl::getElectrostaticPotential(ContextImpl& context, const std::vector<Vec3>& points,
                                                         std::vector<double>& potential) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getElectrostaticPotential(context, points, potential);
}

void AmoebaMultipoleForceImpl::getSystemMultipoleMoments(ContextImpl& context, std::vector<double>& moments) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getSystemMultipoleMoments(context, moments);
}

void AmoebaMultipoleForceImpl::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().getPMEParameters(alpha, nx, ny, nz);
}

void AmoebaMultipoleForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcAmoebaMultipoleForceKernel>().copyParametersToContext(context, owner);
    // Marks stored forces as out of date, since they came from the previous parameters.
    context.setForcesValid(false);
}

Kernel& AmoebaMultipoleForceImpl::getKernel() {
    return kernel;
}

// Fills the bond-path lists and the lists of neighbouring polarization groups, replacing what they
// held. The PolarizationGroup11 lists are input: they are read here and not written, so they must
// be set before the call.
void AmoebaMultipoleForceImpl::buildCovalentMaps(AmoebaMultipoleForce& force, const std::vector<std::pair<int, int>>& bonds) {
    const int n = force.getNumMultipoles();
    std::vector<std::vector<int>> neighbours(n);
    for (const auto& bond : bonds) {
        // All bonds are checked in this loop before any map is written, so a bad index leaves the
        // force unchanged.
        if (bond.first < 0 || bond.first >= n || bond.second < 0 || bond.second >= n)
            throw RaduVOException("AmoebaMultipoleForce: a bond has an index out of range");
        // Stored in both directions, so the search can cross a bond from either end.
        neighbours[bond.first].push_back(bond.second);
        neighbours[bond.second].push_back(bond.first);
    }

    // Types 0-3: breadth-first bond-path distances 1 to 4.
    for (int i = 0; i < n; i++) {
        // A distance of -1 means not reached yet and doubles as the visited mark. Breadth-first
        // order reaches an atom by its shortest path first, so in a ring the shorter way round
        // decides.
        std::vector<int> distance(n, -1);
        std::queue<int> pending;
        distance[i] = 0;
        pending.push(i);
        while (!pending.empty()) {
            int a = pending.front();
            pending.pop();
            // Atoms four bonds away are recorded but not expanded, which bounds the search.
            if (distance[a] == 4)
                continue;
            for (int b : neighbours[a])
                if (distance[b] < 0) {
                    distance[b] = distance[a] + 1;
                    pending.push(b);
                }
        }
        // Shell k holds the atoms at distance k + 1. In a chain 0-1-2-3-4-5, atom 0 gets {1}, {2},
        // {3} and {4}; atom 5 stays at -1 and is left out. The atom itself has distance 0 and
        // enters no shell.
        std::vector<std::vector<int>> shells(4);
        for (int j = 0; j < n; j++)
            if (distance[j] >= 1 && distance[j] <= 4)
                shells[distance[j] - 1].push_back(j);
        for (int k = 0; k < 4; k++)
            force.setCovalentMap(i, (AmoebaMultipoleForce::CovalentType) k, shells[k]);
    }

    // Polarization groups: each atom's own group (type 4, the atom included)
    // identifies it; groups are adjacent when a bond joins two of their atoms.
    std::map<std::vector<int>, int> groupIndex;
    std::vector<int> groupOf(n);
    std::vector<std::vector<int>> groupAtoms;
    for (int i = 0; i < n; i++) {
        std::vector<int> group;
        force.getCovalentMap(i, AmoebaMultipoleForce::PolarizationGroup11, group);
        // Adds the atom to its own group if it is missing, so an empty list becomes {i}. Without
        // this, unrelated atoms with empty lists would share the same key and be merged into one
        // group. Sorting again keeps the key comparable.
        if (std::find(group.begin(), group.end(), i) == group.end()) {
            group.push_back(i);
            std::sort(group.begin(), group.end());
        }
        // Atoms with identical lists get the same group number; a list not seen before gets the
        // next free one.
        auto found = groupIndex.find(group);
        if (found == groupIndex.end()) {
            found = groupIndex.emplace(group, (int) groupAtoms.size()).first;
            groupAtoms.push_back(group);
        }
        groupOf[i] = found->second;
    }
    const int numGroups = (int) groupAtoms.size();
    std::vector<std::set<int>> groupNeighbours(numGroups);
    for (const auto& bond : bonds) {
        int g1 = groupOf[bond.first], g2 = groupOf[bond.second];
        // Bonds inside a group create no adjacency. The sets absorb repeats when several bonds
        // join the same two groups.
        if (g1 != g2) {
            groupNeighbours[g1].insert(g2);
            groupNeighbours[g2].insert(g1);
        }
    }
    for (int i = 0; i < n; i++) {
        // Same search as above, but over groups and up to distance 3, starting from the atom's own
        // group.
        std::vector<int> distance(numGroups, -1);
        std::queue<int> pending;
        distance[groupOf[i]] = 0;
        pending.push(groupOf[i]);
        while (!pending.empty()) {
            int g = pending.front();
            pending.pop();
            if (distance[g] == 3)
                continue;
            for (int h : groupNeighbours[g])
                if (distance[h] < 0) {
                    distance[h] = distance[g] + 1;
                    pending.push(h);
                }
        }
        // Whole groups are added, not just the bonded atoms. With groups {0, 1}, {2, 3} and {4},
        // and bonds 1-2 and 3-4, atom 0 gets {2, 3}, {4} and an empty list.
        std::vector<std::vector<int>> shells(3);
        for (int g = 0; g < numGroups; g++)
            if (distance[g] >= 1 && distance[g] <= 3)
                shells[distance[g] - 1].insert(shells[distance[g] - 1].end(), groupAtoms[g].begin(), groupAtoms[g].end());
        // Adding k to PolarizationGroup12 requires the three enum values that follow one another
        // to be in order of group distance.
        for (int k = 0; k < 3; k++)
            force.setCovalentMap(i, (AmoebaMultipoleForce::CovalentType) (AmoebaMultipoleForce::PolarizationGroup12 + k), shells[k]);
    }
}

} // namespace RaduVO
