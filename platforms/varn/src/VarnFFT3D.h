#ifndef RADUVO_VARNFFT3D_H_
#define RADUVO_VARNFFT3D_H_

#include "VarnArray.h"
#include <map>
#include <memory>
#include <string>

namespace RaduVO {

class VarnContext;

/**
 * Three-dimensional FFT of device grids through VkFFT's OpenCL back end.
 *
 * Grids are stored with z varying fastest: element (x, y, z) is at index
 * (x*ysize + y)*zsize + z. Elements are `real` (float, or double when the
 * context uses "double" precision) and complex values are interleaved
 * (re, im) pairs of them.
 *   complex-to-complex: both grids hold xsize*ysize*zsize complex values;
 *   real-to-complex: the real grid holds xsize*ysize*zsize reals, the
 *   spectrum the kz = 0 ... zsize/2 half only, complex value (kx, ky, kz) at
 *   (kx*ysize + ky)*(zsize/2 + 1) + kz.
 * The forward transform multiplies by exp(-2 pi i k.n/N) along each axis,
 * the backward transform by exp(+2 pi i k.n/N); neither is normalised, so a
 * round trip scales the grid by xsize*ysize*zsize.
 *
 * One plan, fixed at construction, serves both directions. Its device
 * programs (one per axis and direction) are compiled by the constructor.
 *
 * On CPU devices, for sizes of at most 512 whose prime factors are all
 * legal (see findLegalDimension), the plan is the platform's own CPU form
 * instead of VkFFT (fft3D_cpu.cl): whole lines per work item in the lanes of
 * 512-bit vectors, twiddles computed on the host in double precision, and
 * two launches per transform. Layout, sign, scaling and the buffer contract
 * are the same. Its x passes can be fused with an operation on the spectrum
 * (execFusedLinesX), as the PME convolution does.
 */
class VarnFFT3D {
public:
    /**
     * Throws RaduVOException "Error initializing VkFFT: " + VkFFT's code when
     * VkFFT refuses the grid (any size below 1, on every device).
     */
    VarnFFT3D(VarnContext& context, int xsize, int ysize, int zsize, bool realToComplex);
    ~VarnFFT3D();
    VarnFFT3D(const VarnFFT3D&) = delete;
    VarnFFT3D& operator=(const VarnFFT3D&) = delete;
    /**
     * Enqueue the transform of `in` into `out` on the context's current
     * queue, without waiting. A forward transform leaves `in` intact; a
     * backward transform uses `in` as work space and overwrites it. A forward
     * transform from grid A to grid B is undone (up to the scale) by a
     * backward transform from B to A. Throws RaduVOException
     * "Error executing VkFFT: " + VkFFT's code (the CPU form: "Error
     * executing FFT: " + OpenCL's error and code).
     */
    void execFFT(VarnArray& in, VarnArray& out, bool forward);
    /**
     * Whether execFusedLinesX can run: the CPU form of a real-to-complex
     * plan.
     */
    bool hasFusedLinesX() const;
    /**
     * For hasFusedLinesX plans: adds to `defines` what a program that fuses
     * the x passes needs (the plan's defines and FFT_LINES_ONLY); the
     * program's text is then fft3D_cpu.cl followed by the fused kernel.
     */
    void addFusedLinesXDefines(std::map<std::string, std::string>& defines) const;
    /**
     * For hasFusedLinesX plans: a forward transform of `grid` into
     * `spectrum`, an operation on the spectrum and the backward transform
     * back into `grid`, in three launches: the z and y passes of the forward
     * transform, `linesKernel`, the y and z passes of the backward
     * transform. `linesKernel` (of a program with addFusedLinesXDefines)
     * does the forward x pass, its operation and the backward x pass in
     * place in the spectrum, over YSIZE*ceil(ZOUT/LANES) work items (at
     * most maxWorkItems, e.g. the size of a per-item output; each item loops
     * from its global id in steps of the global size); its arguments 0-2
     * (spectrum, twiddles, load order) are set here, the rest by the caller.
     * With planesForwardDone the first launch is left out: a kernel of the
     * caller's (with setPlanesForwardArgs) has already run the z and y
     * passes of `grid` into `spectrum`. Errors as execFFT.
     */
    void execFusedLinesX(VarnArray& grid, VarnArray& spectrum, cl::Kernel& linesKernel, int maxWorkItems, bool planesForwardDone = false);
    /**
     * For hasFusedLinesX plans: sets arguments index, index+1 and index+2 of
     * `kernel` (of a program with addFusedLinesXDefines) to `spectrum`, the
     * plan's twiddles and its load order, for a kernel that calls
     * planeForward(x, grid, spectrum, twiddles, perms) for every x plane
     * itself (the forward z and y passes of execFusedLinesX).
     */
    void setPlanesForwardArgs(cl::Kernel& kernel, int index, VarnArray& spectrum);
    /**
     * The smallest size >= minimum whose prime factors are all among 2, 3, 5,
     * 7, 11 and 13 (1 for minimum < 1): the grid sizes VkFFT handles without
     * Bluestein's algorithm.
     */
    static int findLegalDimension(int minimum);
private:
    struct Plan;
    int xsize, ysize, zsize;
    VarnContext& context;
    std::unique_ptr<Plan> plan;
};

} // namespace RaduVO

#endif
