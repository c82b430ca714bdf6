// The AMOEBA covalent maps built from a bond list, and the multipole force's
// value-class behaviour the platform relies on.

#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <gtest/gtest.h>

using namespace RaduVO;

namespace {

// Checks the neighbour lists derived from a bond list by reading them back through mapOf as plain
// type numbers. The helper here adds n identical multipoles without bonds or groups. A test then
// stores each atom's own polarization group and passes the bonds to buildCovalentMaps, which needs
// those groups first to fill the later group maps. The last test feeds out-of-range atoms and
// types and a short vector, and expects exceptions.
AmoebaMultipoleForce chain(int n) {
    AmoebaMultipoleForce force;
    for (int i = 0; i < n; i++)
        force.addMultipole(0.0, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0.39, 0.3, 0.001);
    return force;
}

std::vector<int> mapOf(const AmoebaMultipoleForce& force, int atom, int type) {
    std::vector<int> atoms;
    force.getCovalentMap(atom, (AmoebaMultipoleForce::CovalentType) type, atoms);
    return atoms;
}

} // namespace

TEST(AmoebaCovalentMaps, SixAtomChainWithThreeGroups) {
    AmoebaMultipoleForce force = chain(6);
    const std::vector<std::vector<int>> groups = {{0, 1}, {2, 3}, {4, 5}};
    for (const auto& group : groups)
        for (int atom : group)
            force.setCovalentMap(atom, AmoebaMultipoleForce::PolarizationGroup11, group);
    AmoebaMultipoleForceImpl::buildCovalentMaps(force, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    // Expected maps of atom 0 and of the middle atom 2, type by type.
    const std::vector<std::vector<int>> atom0 = {{1}, {2}, {3}, {4}, {0, 1}, {2, 3}, {4, 5}, {}};
    // Group {2, 3} touches {0, 1} through bond 1-2 and {4, 5} through bond 3-4, so both land in
    // type 5 and type 6 stays empty.
    const std::vector<std::vector<int>> atom2 = {{1, 3}, {0, 4}, {5}, {}, {2, 3}, {0, 1, 4, 5}, {}, {}};
    for (int type = 0; type < 8; type++) {
        EXPECT_EQ(atom0[type], mapOf(force, 0, type)) << "atom 0, type " << type;
        EXPECT_EQ(atom2[type], mapOf(force, 2, type)) << "atom 2, type " << type;
    }
}

TEST(AmoebaCovalentMaps, RingTakesTheShortestPath) {
    // A five-ring: every other atom is at distance 1 or 2.
    AmoebaMultipoleForce force = chain(5);
    for (int i = 0; i < 5; i++)
        force.setCovalentMap(i, AmoebaMultipoleForce::PolarizationGroup11, {0, 1, 2, 3, 4});
    AmoebaMultipoleForceImpl::buildCovalentMaps(force, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}});
    EXPECT_EQ((std::vector<int>{1, 4}), mapOf(force, 0, 0));
    EXPECT_EQ((std::vector<int>{2, 3}), mapOf(force, 0, 1));
    // Atom 2 is also three bonds away through 4 and 3, but an atom is listed only at its shortest
    // distance, so this map stays empty.
    EXPECT_TRUE(mapOf(force, 0, 2).empty());
    // One group holds the whole ring, so no bond leads to another group.
    EXPECT_TRUE(mapOf(force, 0, 5).empty());
}

TEST(AmoebaCovalentMaps, BadInputIsRefused) {
    AmoebaMultipoleForce force = chain(2);
    std::vector<int> scratch;
    EXPECT_THROW(AmoebaMultipoleForceImpl::buildCovalentMaps(force, {{0, 2}}), RaduVOException);
    EXPECT_THROW(force.setCovalentMap(2, AmoebaMultipoleForce::Covalent12, {0}), RaduVOException);
    // Types 0 to 7 are valid, so 8 is the first value past the end.
    EXPECT_THROW(force.getCovalentMap(0, (AmoebaMultipoleForce::CovalentType) 8, scratch), RaduVOException);
    EXPECT_THROW(force.addMultipole(0, {0, 0}, std::vector<double>(9, 0.0), 0, 1, 1, -1, 0, 0, 0), RaduVOException);
    // setCovalentMap stores ascending order.
    force.setCovalentMap(0, AmoebaMultipoleForce::Covalent15, {1, 0});
    EXPECT_EQ((std::vector<int>{0, 1}), mapOf(force, 0, 3));
}
