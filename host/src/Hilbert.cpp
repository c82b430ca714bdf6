#include "raduvo/internal/Hilbert.h"
#include "raduvo/RaduVOException.h"
#include <vector>

namespace RaduVO {

// Skilling's construction ("Programming the Hilbert curve", 2004): turn the
// axes into the transposed Hilbert index by undoing the excess work of the
// inverse transform and Gray encoding, then interleave the bits of the
// transposed form from the most significant.
bitmask_t hilbert_c2i(int nDims, int nBits, const bitmask_t coord[]) {
    if (nDims < 1 || nBits < 1 || nDims * nBits > 64)
        throw RaduVOException("hilbert_c2i: need nDims >= 1, nBits >= 1 and nDims * nBits <= 64");
    const bitmask_t limit = (nBits == 64 ? ~0ULL : (1ULL << nBits) - 1);
    std::vector<bitmask_t> x(coord, coord + nDims);
    for (bitmask_t value : x)
        if (value > limit)
            throw RaduVOException("hilbert_c2i: coordinate does not fit in the number of bits");
    const bitmask_t top = 1ULL << (nBits - 1);
    for (bitmask_t q = top; q > 1; q >>= 1) {
        bitmask_t p = q - 1;
        for (int i = 0; i < nDims; i++) {
            if (x[i] & q)
                x[0] ^= p;
            else {
                bitmask_t t = (x[0] ^ x[i]) & p;
                x[0] ^= t;
                x[i] ^= t;
            }
        }
    }
    for (int i = 1; i < nDims; i++)
        x[i] ^= x[i - 1];
    bitmask_t t = 0;
    for (bitmask_t q = top; q > 1; q >>= 1)
        if (x[nDims - 1] & q)
            t ^= q - 1;
    for (int i = 0; i < nDims; i++)
        x[i] ^= t;
    bitmask_t index = 0;
    for (int bit = nBits - 1; bit >= 0; bit--)
        for (int i = 0; i < nDims; i++)
            index = (index << 1) | ((x[i] >> bit) & 1);
    return index;
}

} // namespace RaduVO
