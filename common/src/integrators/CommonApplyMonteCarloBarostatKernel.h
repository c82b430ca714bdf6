#ifndef RADUVO_COMMONAPPLYMONTECARLOBAROSTATKERNEL_H_
#define RADUVO_COMMONAPPLYMONTECARLOBAROSTATKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeVectorTypes.h"
#include "raduvo/internal/CoreKernels.h"

#include <vector>

namespace RaduVO {

/**
 * "ApplyMonteCarloBarostat": the device half of a Monte Carlo barostat. The
 * host sets the new box, then scaleCoordinates saves positions, both force
 * buffers and the periodic cell offsets and scales every scaling unit's
 * centre (a whole molecule when rigid, else each atom) about the origin;
 * restoreCoordinates puts the saved state back exactly, without recomputing
 * forces. Only posq is scaled, saved and restored: in mixed precision the
 * position correction is never touched. The unit tables hold particle
 * indices and are built at the first scaling; atom reordering only exchanges
 * identical molecules, so they stay valid.
 */
class CommonApplyMonteCarloBarostatKernel : public ApplyMonteCarloBarostatKernel {
public:
    CommonApplyMonteCarloBarostatKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonApplyMonteCarloBarostatKernel() override;
    void initialize(const System& system, const Force& barostat, bool rigidMolecules) override;
    /** Save the state, then scale; the factors reach the device as floats. */
    void scaleCoordinates(ContextImpl& context, double scaleX, double scaleY, double scaleZ) override;
    void restoreCoordinates(ContextImpl& context) override;
private:
    ComputeContext& cc;
    bool hasInitializedKernels;
    bool rigidMolecules;
    int numMolecules;
    ComputeArray savedPositions;     // "savedPositions": real4 per padded atom, posq before the scaling
    ComputeArray savedForces;        // "savedForces": real4 per padded atom, the floating-point force buffer
    ComputeArray savedLongForces;    // "savedLongForces": 3 x padded atoms of int64, the fixed-point force buffer
    ComputeArray moleculeAtoms;      // "moleculeAtoms": the atoms of every unit, unit after unit
    ComputeArray moleculeStartIndex; // "moleculeStartIndex": numMolecules + 1 starts in moleculeAtoms
    ComputeKernel kernel;
    std::vector<mm_int4> lastPosCellOffsets;   // the cell offsets at the latest scaling
};

} // namespace RaduVO

#endif
