#ifndef RADUVO_MULTIPOLEQUERYUTILITIES_H_
#define RADUVO_MULTIPOLEQUERYUTILITIES_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/Vec3.h"

#include <vector>

namespace RaduVO {

class ContextImpl;

/**
 * What the AMOEBA and HIPPO kernels share to answer queries about the device
 * state of their last evaluation, and the context's questions about which
 * particles are interchangeable.
 */
namespace MultipoleQueries {

/**
 * Whether x, y and z of every atom in the context's posq are exactly those
 * recorded in `lastPositions` (same layout as posq); a NaN is never equal.
 */
bool positionsUnchanged(ComputeContext& cc, ComputeArray& lastPositions);

/**
 * Runs an evaluation without forces or energy for the groups the
 * integrator evaluates plus `forceGroup`, so that the force's kernel runs
 * whatever groups the integrator integrates.
 */
void evaluateWithGroup(ContextImpl& context, int forceGroup);

/**
 * The per-atom vectors (three reals per atom) of a real array, plus those
 * of `add` when given (summed in the array precision), in System order.
 */
void downloadAtomVectors(ComputeContext& cc, ComputeArray& array, std::vector<Vec3>& out, ComputeArray* add = nullptr);

/**
 * Whether two parameter lists (a particle's dipole or quadrupole) have the
 * same length and exactly equal entries; a NaN is never equal.
 */
bool identicalValues(const std::vector<double>& a, const std::vector<double>& b);

} // namespace MultipoleQueries

} // namespace RaduVO

#endif
