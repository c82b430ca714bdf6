// The host side of the custom many-particle force: the expression over
// coordinates that prepareExpression makes, and the filter tables of
// buildFilterArrays against a direct search written here.
#include "dirado/ExpressionTreeNode.h"
#include "dirado/Operation.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CustomManyParticleForceImpl.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <numeric>
#include <sstream>

using namespace RaduVO;

namespace {

// Goes through the stream operator, so the substring checks that use this depend on the printed
// form: arguments separated by commas, with no spaces.
std::string text(const Dirado::ParsedExpression& expression) {
    std::stringstream out;
    out << expression;
    return out.str();
}

/** The names of a node's children, which must all be variables. */
std::vector<std::string> childNames(const Dirado::ExpressionTreeNode& node) {
    std::vector<std::string> names;
    for (const auto& child : node.getChildren()) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one. A child that is not a variable is recorded as a
        // failure and the loop goes on.
        EXPECT_EQ(Dirado::Operation::VARIABLE, child.getOperation().getId());
        names.push_back(child.getOperation().getName());
    }
    return names;
}

} // namespace

// Each energy in the table is a single bare call, so the root of the prepared tree must be the
// point function itself. Its arguments follow the order written in the call, not the particle
// numbers: distance(p3,p1) has to give x3, y3, z3 before x1, y1, z1.
TEST(CustomManyParticleForceImpl, GeometryBecomesPointFunctionsOfCoordinates) {
    struct Case {
        const char* energy;
        const char* function;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"distance(p3,p1)", "pointdistance", {"x3", "y3", "z3", "x1", "y1", "z1"}},
        {"angle(p1,p2,p3)", "pointangle", {"x1", "y1", "z1", "x2", "y2", "z2", "x3", "y3", "z3"}},
        {"dihedral(p4,p2,p3,p1)", "pointdihedral",
         {"x4", "y4", "z4", "x2", "y2", "z2", "x3", "y3", "z3", "x1", "y1", "z1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.energy);
        // Sets of four serve all the cases, since the dihedral needs p4 to be a valid point; the
        // shorter calls simply leave some points unused.
        CustomManyParticleForce force(4, c.energy);
        Dirado::ParsedExpression e = CustomManyParticleForceImpl::prepareExpression(force, {});
        const Dirado::ExpressionTreeNode& root = e.getRootNode();
        ASSERT_EQ(Dirado::Operation::CUSTOM, root.getOperation().getId());
        EXPECT_EQ(c.function, root.getOperation().getName());
        EXPECT_EQ(c.arguments, childNames(root));
    }
    // Calls nested in other operations are replaced too; coordinates, parameters
    // and globals written directly stay variables; nothing is optimised.
    CustomManyParticleForce force(3, "k*(angle(p1,p2,p3)-t0)^2 + x1*q2 + 0*distance(p2,p3)");
    Dirado::ParsedExpression e = CustomManyParticleForceImpl::prepareExpression(force, {});
    const std::string written = text(e);
    EXPECT_NE(std::string::npos, written.find("pointangle(x1,y1,z1,x2,y2,z2,x3,y3,z3)")) << written;
    // This call stands in the term multiplied by 0. Optimising would fold that term to 0 and lose
    // the call, so finding it shows that the tree was left as written.
    EXPECT_NE(std::string::npos, written.find("pointdistance(x2,y2,z2,x3,y3,z3)")) << written;
    // The replaced name pointangle also contains "angle(", but is followed by x1. A match with "p"
    // after the bracket can therefore only be a call that was not replaced.
    EXPECT_EQ(std::string::npos, written.find("angle(p")) << written;
    EXPECT_NE(std::string::npos, written.find("q2")) << written;
}

TEST(CustomManyParticleForceImpl, PointsOutsideTheSetAreRefused) {
    // With three particles per set only p1, p2 and p3 name points. The list covers a number above
    // the range (p4), one below it (p0), names that are not points (q and the coordinate x2), a
    // plain number (2), and p01, which must not be read as p1.
    for (const char* energy : {"distance(p1,p4)", "angle(p1,p2,q)", "distance(p0,p1)", "dihedral(p1,p2,p3,2)",
                               "distance(p1,x2)", "angle(p1,p2,p01)"}) {
        SCOPED_TRACE(energy);
        // Constructed outside the try block: the constructor has to accept these energies, and the
        // refusal must come from prepareExpression.
        CustomManyParticleForce force(3, energy);
        // The text before the first bracket is the function the message must name, for example
        // "angle" for "angle(p1,p2,q)".
        const std::string function = std::string(energy).substr(0, std::string(energy).find('('));
        try {
            CustomManyParticleForceImpl::prepareExpression(force, {});
            ADD_FAILURE() << "accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ("CustomManyParticleForce: invalid argument to "+function, std::string(e.what()));
        }
    }
}

namespace {

/** Direct search: the first permutation (lexicographic) that fits the filters, or none. */
std::vector<int> firstFit(const std::vector<int>& types, const std::vector<std::set<int>>& filters, bool central) {
    std::vector<int> order(types.size());
    // The identity is the lexicographically smallest order. next_permutation visits all
    // permutations only when it starts from there, and because it goes upwards the first fit found
    // is also the smallest.
    std::iota(order.begin(), order.end(), 0);
    do {
        // In a do-while loop, continue jumps to the condition, so next_permutation still advances.
        // In central mode particle 0 must keep slot 0 and only the others may move.
        if (central && order[0] != 0)
            continue;
        bool fits = true;
        // Slot i receives particle order[i], and an empty filter accepts any type. For filters
        // {0}, {1}, {1} and types (1, 0, 1), orders (0, 1, 2) and (0, 2, 1) fail at slot 0, where
        // particle 0 has type 1; (1, 0, 2) is the first that fits.
        for (size_t i = 0; i < order.size(); i++)
            fits = fits && (filters[i].empty() || filters[i].count(types[order[i]]));
        if (fits)
            return order;
    } while (std::next_permutation(order.begin(), order.end()));
    // A fitting order has one entry per particle, so for a non-empty set the empty vector can only
    // mean that nothing fits.
    return {};
}

} // namespace

TEST(CustomManyParticleForceImpl, FilterTablesGiveTheFirstFittingOrder) {
    // The documented case: filters {0}, {1}, {1}; types (1, 0, 1) take order
    // (1, 0, 2); types (1, 1, 1) fit no order.
    {
        CustomManyParticleForce force(3, "0");
        for (int type : {1, 0, 1})
            force.addParticle({}, type);
        force.setTypeFilter(0, {0});
        force.setTypeFilter(1, {1});
        force.setTypeFilter(2, {1});
        int numTypes;
        std::vector<int> types, orderIndex;
        std::vector<std::vector<int>> orders;
        CustomManyParticleForceImpl::buildFilterArrays(force, numTypes, types, orderIndex, orders);
        EXPECT_EQ(2, numTypes);
        EXPECT_EQ(std::vector<int>({1, 0, 1}), types);
        ASSERT_EQ(8u, orderIndex.size());
        // A combination's index is a number in base numTypes with the first particle as the lowest
        // digit. With two types, (1, 0, 1) gives 1+0+4 = 5 and (1, 1, 1) gives 7, the last of the
        // 8 entries.
        const int c101 = 1+2*0+4*1, c111 = 1+2+4;
        // Has to stop the test on failure, because the next line uses the value as a subscript and
        // -1 marks a combination without an order.
        ASSERT_GE(orderIndex[c101], 0);
        EXPECT_EQ(std::vector<int>({1, 0, 2}), orders[orderIndex[c101]]);
        EXPECT_EQ(-1, orderIndex[c111]);
    }
    // Every combination of a table of filter sets, both modes, against the direct search.
    struct Case {
        int n, numTypes;
        std::vector<std::set<int>> filters;
    };
    // The last case fits only when the type 1 particle takes slot 0. Types (0, 1) therefore give
    // order (1, 0) in SinglePermutation mode but no order in UniqueCentralParticle mode, where
    // particle 0 cannot leave slot 0.
    const Case cases[] = {
        {3, 3, {{0}, {1, 2}, {}}},
        {3, 2, {{}, {}, {}}},
        {4, 3, {{2}, {0}, {0, 1}, {1}}},
        {2, 2, {{1}, {0}}},
    };
    for (const Case& c : cases)
        for (auto mode : {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::UniqueCentralParticle}) {
            CustomManyParticleForce force(c.n, "0");
            force.setPermutationMode(mode);
            // Seven particles are more than the largest numTypes in the table, so the remainder
            // reaches each type from 0 to numTypes-1 and the type count checked below is known.
            for (int i = 0; i < 7; i++)
                force.addParticle({}, i%c.numTypes);
            for (int i = 0; i < c.n; i++)
                force.setTypeFilter(i, c.filters[i]);
            int numTypes;
            std::vector<int> types, orderIndex;
            std::vector<std::vector<int>> orders;
            CustomManyParticleForceImpl::buildFilterArrays(force, numTypes, types, orderIndex, orders);
            ASSERT_EQ(c.numTypes, numTypes);
            // numTypes to the power n, the number of type combinations: 81 for the case with four
            // particles and three types.
            int combinations = 1;
            for (int i = 0; i < c.n; i++)
                combinations *= numTypes;
            ASSERT_EQ((size_t) combinations, orderIndex.size());
            bool unfiltered = true;
            for (const auto& f : c.filters)
                unfiltered = unfiltered && f.empty();
            // Without filters the identity fits all combinations in both modes, so the table
            // entries must share one stored order instead of holding a copy each.
            if (unfiltered) {
                EXPECT_EQ(1u, orders.size());
            }
            for (int index = 0; index < combinations; index++) {
                std::vector<int> setTypes;
                // Splits the index back into types, lowest digit first, to match the encoding
                // above: with three types, index 5 becomes (2, 1, 0) for a set of three.
                for (int j = 0, rest = index; j < c.n; j++, rest /= numTypes)
                    setTypes.push_back(rest%numTypes);
                std::vector<int> expected = firstFit(setTypes, c.filters, mode == CustomManyParticleForce::UniqueCentralParticle);
                if (expected.empty())
                    EXPECT_EQ(-1, orderIndex[index]) << index;
                else {
                    ASSERT_GE(orderIndex[index], 0) << index;
                    EXPECT_EQ(expected, orders[orderIndex[index]]) << index;
                }
            }
        }
}
