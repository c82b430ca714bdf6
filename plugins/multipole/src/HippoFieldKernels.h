#ifndef RADUVO_HIPPOFIELDKERNELS_H_
#define RADUVO_HIPPOFIELDKERNELS_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeKernel.h"

#include <string>
#include <vector>

namespace RaduVO {

/**
 * Generates, compiles and binds one field program of the HIPPO force: the
 * tile kernel "computeField" and, when exceptions exist, "computeFieldExceptions",
 * both built from the shared template (hippoComputeField) with `fieldSource`
 * (hippoFixedField or hippoMutualField) as the pair body.
 *
 * `params` are the per-atom arrays the body reads, each under its own array
 * name: an array of 3 x padded-atom-count elements is a per-atom vector
 * (real3 from three consecutive reals), any other a per-atom scalar (real).
 * `fieldArray` is the 64-bit fixed-point accumulator (x, y, z blocks of the
 * padded atom count) the kernels add to. `exceptionAtoms` (int2 per recorded
 * exception) and `exceptionScale` (one real per exception) may be null or
 * uninitialised: then no exception kernel is made and `exceptionKernel` is
 * reset.
 *
 * With `usePME` the program uses the cutoff, periodic boundaries and the
 * real-space Ewald terms with coefficient `pmeAlpha`; otherwise every pair
 * interacts. `fieldThreadBlockSize` is the work-group size of computeField (a
 * multiple of 32); `maxTiles` is its tile capacity: with PME the neighbour
 * list's capacity, otherwise the number of block pairs B(B+1)/2.
 *
 * Argument order of computeField: 0 posq, 1 exclusions, 2 exclusion tiles,
 * 3 fieldArray; with PME 4 interacting tiles, 5 interaction count, 6-10 the
 * periodic box (left empty, set at each launch), 11 the tile capacity (update
 * it to the current list size before each launch), 12 block centres, 13 block
 * bounding boxes, 14 interacting atoms; without PME 4 the number of tiles;
 * then the params in order. Launch it with (F T, T), F the engine's number of
 * force work groups, T = fieldThreadBlockSize.
 *
 * Argument order of computeFieldExceptions: 0 posq, 1 fieldArray, 2 exception
 * atoms, 3 exception scale; with PME 4-8 the periodic box (left empty); then
 * the params. Launch it over the number of exceptions.
 *
 * The program's defines are those of the first call; the kernels are not
 * rebuilt when the exclusion tiles or exceptions change later.
 */
void createHippoFieldKernel(ComputeContext& cc, const std::string& fieldSource, const std::vector<ComputeArray*>& params,
        ComputeArray& fieldArray, ComputeArray* exceptionAtoms, ComputeArray* exceptionScale, bool usePME, double pmeAlpha,
        double cutoff, int fieldThreadBlockSize, int maxTiles, ComputeKernel& kernel, ComputeKernel& exceptionKernel);

} // namespace RaduVO

#endif
