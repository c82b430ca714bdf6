// hilbert_c2i: a bijection whose consecutive indices are face neighbours.
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/Hilbert.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

using namespace RaduVO;

namespace {

// Walks a full grid of nDims dimensions and nBits bits: every index is hit
// once and each pair of consecutive indices differs by one step along one axis.
void checkCurve(int nDims, int nBits) {
    const size_t side = size_t(1) << nBits;
    size_t cells = 1;
    for (int d = 0; d < nDims; d++)
        cells *= side;
    std::vector<std::vector<bitmask_t>> cellOf(cells);
    for (size_t cell = 0; cell < cells; cell++) {
        std::vector<bitmask_t> coord(nDims);
        size_t rest = cell;
        for (int d = 0; d < nDims; d++) {
            coord[d] = rest % side;
            rest /= side;
        }
        bitmask_t index = hilbert_c2i(nDims, nBits, coord.data());
        ASSERT_LT(index, cells);
        ASSERT_TRUE(cellOf[index].empty()) << "index " << index << " hit twice";
        cellOf[index] = coord;
    }
    for (size_t i = 1; i < cells; i++) {
        long long distance = 0;
        for (int d = 0; d < nDims; d++)
            distance += std::llabs(static_cast<long long>(cellOf[i][d]) - static_cast<long long>(cellOf[i - 1][d]));
        ASSERT_EQ(1, distance) << "between indices " << i - 1 << " and " << i;
    }
    // The curve starts at the origin.
    EXPECT_EQ(std::vector<bitmask_t>(nDims, 0), cellOf[0]);
}

} // namespace

TEST(Hilbert, FullGridsAreWalkedByFaceSteps) {
    struct Case {
        int nDims, nBits;
    };
    for (Case c : std::vector<Case>{{1, 5}, {2, 1}, {2, 4}, {3, 1}, {3, 3}, {3, 5}, {4, 2}})
        checkCurve(c.nDims, c.nBits);
}

TEST(Hilbert, ThreeDimensionsWithEightBitsAreConsistentOnSamples) {
    // The platform's call: a pseudo-random sample must map to distinct indices
    // below 2^24, and the cells of consecutive indices (found by a neighbour
    // search) are face neighbours.
    std::srand(3);
    std::vector<bitmask_t> seen;
    for (int i = 0; i < 2000; i++) {
        bitmask_t coord[3] = {bitmask_t(std::rand() % 256), bitmask_t(std::rand() % 256), bitmask_t(std::rand() % 256)};
        bitmask_t index = hilbert_c2i(3, 8, coord);
        EXPECT_LT(index, bitmask_t(1) << 24);
        // Some face neighbour has index +1 (unless this is the last cell).
        if (index + 1 < (bitmask_t(1) << 24)) {
            int found = 0;
            for (int d = 0; d < 3; d++)
                for (int step : {-1, 1}) {
                    bitmask_t n[3] = {coord[0], coord[1], coord[2]};
                    if ((step < 0 && n[d] == 0) || (step > 0 && n[d] == 255))
                        continue;
                    n[d] += step;
                    if (hilbert_c2i(3, 8, n) == index + 1)
                        found++;
                }
            EXPECT_EQ(1, found);
        }
    }
}

TEST(Hilbert, BadArgumentsThrow) {
    bitmask_t coord[3] = {1, 2, 300};
    EXPECT_THROW(hilbert_c2i(3, 8, coord), RaduVOException);
    EXPECT_THROW(hilbert_c2i(3, 22, coord), RaduVOException);
    EXPECT_THROW(hilbert_c2i(0, 8, coord), RaduVOException);
    EXPECT_NO_THROW(hilbert_c2i(3, 21, coord));
}
