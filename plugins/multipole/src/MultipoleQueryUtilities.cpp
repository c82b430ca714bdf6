/*
 * Reads device arrays back to the host to tell whether atoms have moved and to return per-atom
 * vectors, and also runs evaluations for a chosen group and compares parameter lists. The
 * context's precision selects the template instance, because the host element type must match that
 * of the device array.
 */
#include "MultipoleQueryUtilities.h"
#include "ComputeVectorTypes.h"
#include "raduvo/Integrator.h"
#include "raduvo/internal/ContextImpl.h"

namespace RaduVO {

namespace {

// Compares by device index and ignores w and the padding atoms, so a reordering that puts a
// different position at an index also counts as a change.
template <class T4>
bool samePositions(ArrayInterface& posq, ComputeArray& last, int n) {
    std::vector<T4> pos1, pos2;
    posq.download(pos1);
    last.download(pos2);
    for (int i = 0; i < n; i++)
        if (!(pos1[i].x == pos2[i].x && pos1[i].y == pos2[i].y && pos1[i].z == pos2[i].z))
            return false;
    return true;
}

template <class T>
void downloadInOrder(ComputeArray& array, ComputeArray* add, const std::vector<int>& order, int n, std::vector<Vec3>& out) {
    std::vector<T> v, w;
    array.download(v);
    if (add != nullptr) {
        add->download(w);
        // The second array needs at least as many elements as the first.
        for (size_t i = 0; i < v.size(); i++)
            v[i] += w[i];
    }
    out.resize(n);
    // Entry i of order is the System index of device atom i: if order[0] is 5, reals 0 to 2 go to
    // out[5].
    for (int i = 0; i < n; i++)
        out[order[i]] = Vec3(v[3*i], v[3*i+1], v[3*i+2]);
}

} // namespace

bool MultipoleQueries::positionsUnchanged(ComputeContext& cc, ComputeArray& lastPositions) {
    const int n = cc.getNumAtoms();
    return (cc.getUseDoublePrecision() ? samePositions<mm_double4>(cc.getPosq(), lastPositions, n)
                                       : samePositions<mm_float4>(cc.getPosq(), lastPositions, n));
}

void MultipoleQueries::evaluateWithGroup(ContextImpl& context, int forceGroup) {
    // Group 3 adds bit 8; a group already in the mask changes nothing.
    context.calcForcesAndEnergy(false, false, context.getIntegrator().getIntegrationForceGroups() | (1 << forceGroup));
}

void MultipoleQueries::downloadAtomVectors(ComputeContext& cc, ComputeArray& array, std::vector<Vec3>& out,
                                           ComputeArray* add) {
    if (cc.getUseDoublePrecision())
        downloadInOrder<double>(array, add, cc.getAtomIndex(), cc.getNumAtoms(), out);
    else
        downloadInOrder<float>(array, add, cc.getAtomIndex(), cc.getNumAtoms(), out);
}

bool MultipoleQueries::identicalValues(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

} // namespace RaduVO
