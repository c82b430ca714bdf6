#include "ComputeContext.h"
#include <cstdio>

using namespace RaduVO;
using namespace std;

const int ComputeContext::ThreadBlockSize = 64;
const int ComputeContext::TileSize = 32;

ComputeContext::ComputeContext(const System& system) : system(system), time(0.0), numAtoms(0), paddedNumAtoms(0),
        computeForceCount(0), stepsSinceReorder(99999), stepCount(0), forceNextReorder(false),
        atomsWereReordered(false), forcesValid(false), workThread(nullptr) {
    workThread = new WorkThread();
}

ComputeContext::~ComputeContext() {
    // The registered objects themselves are deleted by the device context's
    // destructor; deleting the thread drains its queue and joins it.
    delete workThread;
}

// The hook interfaces are defined here, so that their type information has
// one home in this library for every library that derives from them.
ComputeContext::ReorderListener::~ReorderListener() {
}

ComputeContext::ForcePreComputation::~ForcePreComputation() {
}

ComputeContext::ForcePostComputation::~ForcePostComputation() {
}

ComputeContext::WorkTask::~WorkTask() {
}

void ComputeContext::addForce(ComputeForceInfo* force) {
    forceInfos.push_back(force);
}

void ComputeContext::requestForceBuffers(int) {
}

void ComputeContext::setAsCurrent() {
}

void ComputeContext::pushAsCurrent() {
}

void ComputeContext::popAsCurrent() {
}

int ComputeContext::findLegalFFTDimension(int minimum) {
    if (minimum < 1)
        return 1;
    while (true) {
        // Divide out the factors 2, 3, 5 and 7; a remainder of 1 means a legal size.
        int unfactored = minimum;
        for (int factor = 2; factor < 8; factor++) {
            while (unfactored > 1 && unfactored%factor == 0)
                unfactored /= factor;
        }
        if (unfactored == 1)
            return minimum;
        minimum++;
    }
}

void ComputeContext::addReorderListener(ReorderListener* listener) {
    reorderListeners.push_back(listener);
}

void ComputeContext::addPreComputation(ForcePreComputation* computation) {
    preComputations.push_back(computation);
}

void ComputeContext::addPostComputation(ForcePostComputation* computation) {
    postComputations.push_back(computation);
}

static bool isSymbolChar(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

string ComputeContext::replaceStrings(const string& input, const map<string, string>& replacements) const {
    string result = input;
    for (auto& pair : replacements) {
        const string& key = pair.first;
        const string& value = pair.second;
        const bool multiLine = (value.find('\n') != string::npos);
        size_t searchFrom = 0;
        while (true) {
            size_t index = result.find(key, searchFrom);
            if (index == string::npos)
                break;
            // Only whole tokens are replaced.
            if (index > 0 && isSymbolChar(result[index-1])) {
                searchFrom = index+1;
                continue;
            }
            size_t end = index+key.size();
            if (end < result.size() && isSymbolChar(result[end])) {
                searchFrom = index+1;
                continue;
            }
            // A line break inside a single-line comment would turn the rest of
            // the value into code.
            if (multiLine && index > 1) {
                for (size_t i = index-1; i > 0; i--) {
                    if (result[i] == '\n')
                        break;
                    if (result[i] == '/' && result[i-1] == '/')
                        throw RaduVOException("Symbol "+key+" is contained in a single-line comment");
                }
            }
            result.replace(index, key.size(), value);
            searchFrom = index+value.size();
        }
    }
    return result;
}

string ComputeContext::doubleToString(double value) const {
    char buffer[64];
    if (getUseDoublePrecision())
        snprintf(buffer, sizeof(buffer), "%.16e", value);
    else
        snprintf(buffer, sizeof(buffer), "%.8ef", value);
    return string(buffer);
}

string ComputeContext::intToString(int value) const {
    return to_string(value);
}

// ---- Molecules and atom order ----
//
// Molecule identification and the spatial reordering build on the host's
// molecule finder and the nonbonded engine's cutoff. Until those are wired
// in, no molecule groups exist: the atoms stay in System order, which is
// always a valid order, and a parameter change never requires regrouping.

void ComputeContext::findMoleculeGroups() {
}

void ComputeContext::invalidateMolecules() {
    for (ComputeForceInfo* force : forceInfos)
        if (invalidateMolecules(force))
            return;
}

bool ComputeContext::invalidateMolecules(ComputeForceInfo*) {
    // With no molecule groups there is no identity that a change could break.
    return false;
}

void ComputeContext::reorderAtoms() {
    // No reordering takes place yet: only the per-step counter advances.
    atomsWereReordered = false;
    stepsSinceReorder++;
}

namespace {

/**
 * Move every per-atom entry from its sorted position back to its System
 * index. Real4 = position type, Mixed4 = velocity type of the precision mode.
 */
template <class Real4, class Mixed4>
void resetOrder(ComputeContext& cc, vector<int>& atomIndex, vector<mm_int4>& posCellOffsets, bool mixed) {
    const int numAtoms = cc.getNumAtoms();
    const int padded = cc.getPaddedNumAtoms();
    vector<Real4> oldPosq(padded), newPosq(padded, Real4());
    vector<Mixed4> oldVelm(padded), newVelm(padded, Mixed4());
    vector<mm_float4> oldCorrection, newCorrection;
    vector<mm_int4> newCellOffsets(padded, mm_int4());
    cc.getPosq().download(oldPosq);
    cc.getVelm().download(oldVelm);
    if (mixed) {
        cc.getPosqCorrection().download(oldCorrection);
        newCorrection.resize(oldCorrection.size());
    }
    for (int i = 0; i < numAtoms; i++) {
        int index = atomIndex[i];
        newPosq[index] = oldPosq[i];
        newVelm[index] = oldVelm[i];
        if (mixed)
            newCorrection[index] = oldCorrection[i];
        newCellOffsets[index] = posCellOffsets[i];
    }
    cc.getPosq().upload(newPosq);
    cc.getVelm().upload(newVelm);
    if (mixed)
        cc.getPosqCorrection().upload(newCorrection);
    for (int i = 0; i < numAtoms; i++) {
        atomIndex[i] = i;
        posCellOffsets[i] = newCellOffsets[i];
    }
    cc.getAtomIndexArray().upload(atomIndex);
}

/** Calls popAsCurrent on every exit of the scope. */
class CurrentContextGuard {
public:
    explicit CurrentContextGuard(ComputeContext& cc) : cc(cc) {
        cc.pushAsCurrent();
    }
    ~CurrentContextGuard() {
        cc.popAsCurrent();
    }
private:
    ComputeContext& cc;
};

} // namespace

void ComputeContext::resetAtomOrder() {
    {
        CurrentContextGuard guard(*this);
        if (getUseDoublePrecision())
            resetOrder<mm_double4, mm_double4>(*this, atomIndex, posCellOffsets, false);
        else if (getUseMixedPrecision())
            resetOrder<mm_float4, mm_double4>(*this, atomIndex, posCellOffsets, true);
        else
            resetOrder<mm_float4, mm_float4>(*this, atomIndex, posCellOffsets, false);
        for (ReorderListener* listener : reorderListeners)
            listener->execute();
    }
    forceNextReorder = true;
}

void ComputeContext::validateAtomOrder() {
    // Every sorted position of a template atom must hold an atom of the same
    // template position of some instance of the same group.
    vector<bool> inSet(paddedNumAtoms, false);
    for (const MoleculeGroup& group : moleculeGroups) {
        for (int atom : group.atoms) {
            for (int offset : group.offsets)
                inSet[offset+atom] = true;
            bool valid = true;
            for (int offset : group.offsets) {
                int index = atomIndex[offset+atom];
                if (index < 0 || index >= paddedNumAtoms || !inSet[index])
                    valid = false;
            }
            for (int offset : group.offsets)
                inSet[offset+atom] = false;
            if (!valid) {
                resetAtomOrder();
                reorderAtoms();
                return;
            }
        }
    }
}

void ComputeContext::forceReorder() {
    forceNextReorder = true;
}
