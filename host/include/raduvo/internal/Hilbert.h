#ifndef RADUVO_HILBERT_H_
#define RADUVO_HILBERT_H_

namespace RaduVO {

typedef unsigned long long bitmask_t;

/**
 * The index along a Hilbert curve of the cell coord[0..nDims-1], each
 * coordinate having nBits bits (nDims * nBits <= 64). Consecutive indices
 * are face neighbours. Bad arguments (sizes, coordinates that do not fit in
 * nBits bits) throw RaduVOException.
 */
bitmask_t hilbert_c2i(int nDims, int nBits, const bitmask_t coord[]);

} // namespace RaduVO

#endif
