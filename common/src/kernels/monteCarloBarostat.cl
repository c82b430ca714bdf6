/**
 * Monte Carlo barostat coordinate scaling. Each scaling unit (a molecule, or
 * one atom when molecules are not kept rigid) moves as a whole: its centre,
 * the plain average of its stored positions (no periodic wrapping), is scaled
 * about the origin by (scaleX, scaleY, scaleZ), and every atom of the unit
 * makes the same displacement, so distances within a unit are kept. Charges
 * in w are kept. The box arguments are part of the signature for the host's
 * common box setter; the scaling does not need them.
 */
KERNEL void scalePositions(float scaleX, float scaleY, float scaleZ, int numMolecules, real4 periodicBoxSize,
        real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, GLOBAL real4* RESTRICT posq,
        GLOBAL const int* RESTRICT moleculeAtoms, GLOBAL const int* RESTRICT moleculeStartIndex) {
    for (int index = GLOBAL_ID; index < numMolecules; index += GLOBAL_SIZE) {
        const int first = moleculeStartIndex[index];
        const int last = moleculeStartIndex[index+1];
        const int numAtoms = last-first;
        real3 center = (real3) 0;
        for (int atom = first; atom < last; atom++) {
            const real4 pos = posq[moleculeAtoms[atom]];
            center.x += pos.x;
            center.y += pos.y;
            center.z += pos.z;
        }
        center /= (real) numAtoms;
        const real3 delta = (real3) (center.x*(scaleX-1), center.y*(scaleY-1), center.z*(scaleZ-1));
        for (int atom = first; atom < last; atom++) {
            real4 pos = posq[moleculeAtoms[atom]];
            pos.x += delta.x;
            pos.y += delta.y;
            pos.z += delta.z;
            posq[moleculeAtoms[atom]] = pos;
        }
    }
}
