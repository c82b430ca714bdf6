// Particle-mesh Ewald of the HIPPO kernel: the arrays, programs and moduli of
// the multipole grid and of the dispersion grid, and the reciprocal-space
// steps of an evaluation.

#include "AmoebaMultipolePmeModuli.h"
#include "CommonAmoebaKernelSources.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "CommonKernelSources.h"
#include "PeriodicBoxArgs.h"

#include <cmath>
#include <initializer_list>

namespace RaduVO {

namespace {

// The Coulomb constant in kJ/mol nm/e^2. It enters the multipole program as EPSILON_FACTOR; the
// dispersion program gets 1 instead, because c6 values stand where the charges would.
const double ElectricConstantFactor = 138.93545764438198;

// Narrows the moduli from double to T before the upload. T has to match the element size the array
// was initialized with, so the caller picks it by the same precision flag that set realSize.
template <class T>
void uploadModuli(ComputeArray& array, const std::vector<double>& moduli) {
    std::vector<T> values(moduli.begin(), moduli.end());
    array.upload(values);
}

/** Elements of a grid spread in z blocks of the spline order: x y 5 ceil(z/5). */
int blockedGridElements(int x, int y, int z) {
    // The division is done in double so that a partial block rounds up. With order 5 and z = 64,
    // ceil(12.8) gives 13 blocks and 65 elements per column; integer division would give 12 blocks
    // and 60 elements, too few for the column.
    return x*y*MultipolePmeOrder*(int) std::ceil(z/(double) MultipolePmeOrder);
}

} // namespace

// Builds everything that stays fixed between evaluations: grids, potentials, both programs, their
// array arguments and the moduli. Grid sizes, both Ewald coefficients, the extrapolation
// coefficients and the per-atom arrays bound here have to be set up beforehand. Arguments that
// depend on the box are only reserved; setPmeBoxArguments() fills them by position, so a change in
// an argument list here needs the matching index changed there.
void CommonCalcHippoNonbondedForceKernel::createPmeKernels() {
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? sizeof(double) : sizeof(float));
    const int N = numParticles, P = cc.getPaddedNumAtoms();
    const bool fixedPoint = useFixedPointChargeSpreading();

    // 1-3. Arrays; both grids share them, so they take the larger grid.
    const int gridElements = std::max(blockedGridElements(gridSizeX, gridSizeY, gridSizeZ),
            blockedGridElements(dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ));
    // The real grid and the complex grid are the two ends of computeFFT(), hence the doubled
    // element size of pmeGrid2. Both are reused by the multipole and dispersion passes, so neither
    // keeps its contents from one pass to the next.
    pmeGrid1.initialize(cc, gridElements, realSize, "pmeGrid1");
    pmeGrid2.initialize(cc, gridElements, 2*realSize, "pmeGrid2");
    if (fixedPoint) {
        pmeGridLong.initialize(cc, 2*gridElements, sizeof(long long), "pmeGridLong");
        // Only the grid that the multipole spreading accumulates into is cleared automatically.
        // computeReciprocalPermanent() relies on this and clears nothing itself, while the later
        // passes of the same evaluation have to clear their own target.
        cc.addAutoclearBuffer(pmeGridLong);
    }
    else
        cc.addAutoclearBuffer(pmeGrid1);
    pmeBsplineModuliX.initialize(cc, gridSizeX, realSize, "pmeBsplineModuliX");
    pmeBsplineModuliY.initialize(cc, gridSizeY, realSize, "pmeBsplineModuliY");
    pmeBsplineModuliZ.initialize(cc, gridSizeZ, realSize, "pmeBsplineModuliZ");
    dpmeBsplineModuliX.initialize(cc, dispersionGridSizeX, realSize, "dpmeBsplineModuliX");
    dpmeBsplineModuliY.initialize(cc, dispersionGridSizeY, realSize, "dpmeBsplineModuliY");
    dpmeBsplineModuliZ.initialize(cc, dispersionGridSizeZ, realSize, "dpmeBsplineModuliZ");
    // pmePhi holds the potential of the permanent multipoles and pmePhidp that of the induced
    // dipoles. They are separate because computeInducedDipoleForceAndEnergy reads both.
    pmePhi.initialize(cc, 20*N, realSize, "pmePhi");
    pmePhidp.initialize(cc, 20*N, realSize, "pmePhidp");
    pmeCphi.initialize(cc, 10*N, realSize, "pmeCphi");
    pmeAtomGridIndex.initialize<mm_int2>(cc, N, "pmeAtomGridIndex");

    // 4. Defines of the multipole PME program.
    std::map<std::string, std::string> defines;
    defines["HIPPO"] = "1";
    defines["EWALD_ALPHA"] = cc.doubleToString(pmeAlpha);
    defines["DISPERSION_EWALD_ALPHA"] = cc.doubleToString(dpmeAlpha);
    defines["PME_ORDER"] = cc.intToString(MultipolePmeOrder);
    defines["NUM_ATOMS"] = cc.intToString(N);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(P);
    defines["EPSILON_FACTOR"] = cc.doubleToString(ElectricConstantFactor);
    defines["GRID_SIZE_X"] = cc.intToString(gridSizeX);
    defines["GRID_SIZE_Y"] = cc.intToString(gridSizeY);
    defines["GRID_SIZE_Z"] = cc.intToString(gridSizeZ);
    defines["M_PI"] = cc.doubleToString(M_PI);
    defines["SQRT_PI"] = cc.doubleToString(std::sqrt(M_PI));
    defines["EXTRAPOLATION_COEFFICIENTS_SUM"] = coefficientSumText();
    defines["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(maxExtrapolationOrder);
    // The macro and the finishSpreadCharge kernel below depend on the same flag, as does the
    // choice of spreadGrid, so all three agree on where the spread charges are.
    if (fixedPoint)
        defines["USE_FIXED_POINT_CHARGE_SPREADING"] = "";

    // 5. The multipole PME kernels and their fixed arguments.
    ComputeArray& spreadGrid = (fixedPoint ? pmeGridLong : pmeGrid1);
    // Appends arguments in order, so a second call on the same kernel continues the numbering. The
    // empty ones reserve positions for values set later: eight arrays followed by three empty
    // arguments leave positions 8, 9 and 10 for the reciprocal box vectors.
    auto addArrays = [](ComputeKernel& kernel, std::initializer_list<ArrayInterface*> arrays, int empty) {
        for (ArrayInterface* a : arrays)
            kernel->addArrayArg(*a);
        for (int i = 0; i < empty; i++)
            kernel->addEmptyArg();
    };
    ArrayInterface& posq = cc.getPosq();
    ArrayInterface& forces = cc.getLongForceBuffer();
    ArrayInterface& energy = cc.getEnergyBuffer();
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipolePme, defines);
    transformMultipolesToFractionalCoordinatesKernel = program->createKernel("transformMultipolesToFractionalCoordinates");
    addArrays(transformMultipolesToFractionalCoordinatesKernel, {&dipole, &qXX, &qXY, &qXZ, &qYY, &qYZ, &fracDipoles,
              &fracQuadrupoles}, 3);
    transformPotentialToCartesianCoordinatesKernel = program->createKernel("transformPotentialToCartesianCoordinates");
    // Position 0 stays open because the potential to transform is chosen at run time; pmeCphi then
    // takes position 1 and the reciprocal vectors 2 to 4.
    transformPotentialToCartesianCoordinatesKernel->addEmptyArg();
    addArrays(transformPotentialToCartesianCoordinatesKernel, {&pmeCphi}, 3);
    gridSpreadFixedMultipolesKernel = program->createKernel("gridSpreadFixedMultipoles");
    addArrays(gridSpreadFixedMultipolesKernel, {&posq, &fracDipoles, &fracQuadrupoles, &spreadGrid, &coreCharge,
              &valenceCharge}, 6);
    gridSpreadInducedDipolesKernel = program->createKernel("gridSpreadInducedDipoles");
    addArrays(gridSpreadInducedDipolesKernel, {&posq, &inducedDipole, &spreadGrid}, 6);
    if (fixedPoint) {
        finishSpreadChargeKernel = program->createKernel("finishSpreadCharge");
        addArrays(finishSpreadChargeKernel, {&pmeGridLong, &pmeGrid1}, 0);
    }
    reciprocalConvolutionKernel = program->createKernel("reciprocalConvolution");
    addArrays(reciprocalConvolutionKernel, {&pmeGrid2, &pmeBsplineModuliX, &pmeBsplineModuliY, &pmeBsplineModuliZ}, 4);
    computeFixedPotentialFromGridKernel = program->createKernel("computeFixedPotentialFromGrid");
    addArrays(computeFixedPotentialFromGridKernel, {&pmeGrid1, &pmePhi, &field, &posq, &dipole}, 6);
    computeInducedPotentialFromGridKernel = program->createKernel("computeInducedPotentialFromGrid");
    // The single empty argument is position 2, the iterate number that computeReciprocalInduced()
    // sets on each call. The next call adds pmePhidp and posq as 3 and 4, which puts the box
    // vectors at 5 to 7 and the reciprocal ones at 8 to 10.
    addArrays(computeInducedPotentialFromGridKernel, {&pmeGrid1, &extrapolatedPhi}, 1);
    addArrays(computeInducedPotentialFromGridKernel, {&pmePhidp, &posq}, 6);
    computeFixedMultipoleForceAndEnergyKernel = program->createKernel("computeFixedMultipoleForceAndEnergy");
    addArrays(computeFixedMultipoleForceAndEnergyKernel, {&posq, &forces, &torque, &energy, &dipole, &coreCharge,
              &valenceCharge, &qXX, &qXY, &qXZ, &qYY, &qYZ, &fracDipoles, &fracQuadrupoles, &pmePhi, &pmeCphi}, 3);
    computeInducedDipoleForceAndEnergyKernel = program->createKernel("computeInducedDipoleForceAndEnergy");
    addArrays(computeInducedDipoleForceAndEnergyKernel, {&posq, &forces, &torque, &energy, &dipole, &coreCharge,
              &valenceCharge, &extrapolatedDipole, &extrapolatedPhi, &qXX, &qXY, &qXZ, &qYY, &qYZ, &fracDipoles,
              &fracQuadrupoles, &inducedDipole, &pmePhi, &pmePhidp, &pmeCphi}, 3);
    recordInducedFieldDipolesKernel = program->createKernel("recordInducedFieldDipoles");
    addArrays(recordInducedFieldDipolesKernel, {&pmePhidp, &inducedField, &inducedDipole}, 3);
    calculateSelfEnergyAndTorqueKernel = program->createKernel("calculateSelfEnergyAndTorque");
    addArrays(calculateSelfEnergyAndTorqueKernel, {&torque, &energy, &dipole, &coreCharge, &valenceCharge, &c6,
              &inducedDipole, &qXX, &qXY, &qXZ, &qYY, &qYZ}, 0);

    // 6-7. The dispersion program: the core library's PME text in its
    // dispersion form, with the c6 values in the place of the charges.
    defines["EWALD_ALPHA"] = cc.doubleToString(dpmeAlpha);
    // The map still holds the multipole entries. Overwriting them is harmless to the first
    // program, which is already compiled, and entries not replaced here, such as PME_ORDER and
    // NUM_ATOMS, carry over unchanged.
    defines["EPSILON_FACTOR"] = "1";
    defines["GRID_SIZE_X"] = cc.intToString(dispersionGridSizeX);
    defines["GRID_SIZE_Y"] = cc.intToString(dispersionGridSizeY);
    defines["GRID_SIZE_Z"] = cc.intToString(dispersionGridSizeZ);
    // The factor pi^2/alpha^2 of the Gaussian exponent in reciprocal space; for a coefficient of 3
    // it is about 1.097. The coefficient must not be zero.
    defines["RECIP_EXP_FACTOR"] = cc.doubleToString(M_PI*M_PI/(dpmeAlpha*dpmeAlpha));
    // This is source text pasted into the kernels, not a value: it makes them read the per-atom
    // array bound as their last argument, which is c6.
    defines["CHARGE"] = "charges[atom]";
    defines["USE_LJPME"] = "1";
    program = cc.compileProgram(CommonKernelSources::pme, defines);
    dispersionFinishSpreadChargeKernel = program->createKernel("finishSpreadCharge");
    // Here pmeGrid2 is the spreading target and pmeGrid1 receives the finished real grid. The
    // forward FFT then overwrites pmeGrid2 with the transform, so one array serves both roles in
    // turn.
    addArrays(dispersionFinishSpreadChargeKernel, {&pmeGrid2, &pmeGrid1}, 0);
    findAtomGridIndexKernel = program->createKernel("findAtomGridIndex");
    addArrays(findAtomGridIndexKernel, {&posq, &pmeAtomGridIndex}, 8);
    gridSpreadChargeKernel = program->createKernel("gridSpreadCharge");
    addArrays(gridSpreadChargeKernel, {&posq, &pmeGrid2}, 8);
    // These follow the eight reserved box arguments, so they land at positions 10 and 11.
    addArrays(gridSpreadChargeKernel, {&pmeAtomGridIndex, &c6}, 0);
    dispersionReciprocalConvolutionKernel = program->createKernel("reciprocalConvolution");
    addArrays(dispersionReciprocalConvolutionKernel, {&pmeGrid2, &dpmeBsplineModuliX, &dpmeBsplineModuliY,
              &dpmeBsplineModuliZ}, 3);
    gridEvaluateEnergyKernel = program->createKernel("gridEvaluateEnergy");
    addArrays(gridEvaluateEnergyKernel, {&pmeGrid2, &energy, &dpmeBsplineModuliX, &dpmeBsplineModuliY,
              &dpmeBsplineModuliZ}, 3);
    gridInterpolateForceKernel = program->createKernel("gridInterpolateForce");
    addArrays(gridInterpolateForceKernel, {&posq, &forces, &pmeGrid1}, 8);
    addArrays(gridInterpolateForceKernel, {&pmeAtomGridIndex, &c6}, 0);

    // 8. B-spline moduli of both grids.
    ComputeArray* moduliArrays[6] = {&pmeBsplineModuliX, &pmeBsplineModuliY, &pmeBsplineModuliZ,
                                     &dpmeBsplineModuliX, &dpmeBsplineModuliY, &dpmeBsplineModuliZ};
    // Runs parallel to moduliArrays: entries 0 to 2 belong to the multipole grid and 3 to 5 to the
    // dispersion grid. The loop relies on that split to choose the modulus function, since the two
    // grids use different ones.
    const int sizes[6] = {gridSizeX, gridSizeY, gridSizeZ, dispersionGridSizeX, dispersionGridSizeY,
                          dispersionGridSizeZ};
    for (int axis = 0; axis < 6; axis++) {
        const std::vector<double> moduli = (axis < 3 ? computeMultipoleBsplineModuli(sizes[axis])
                                                     : computeDispersionBsplineModuli(sizes[axis]));
        if (useDouble)
            uploadModuli<double>(*moduliArrays[axis], moduli);
        else
            uploadModuli<float>(*moduliArrays[axis], moduli);
    }
}

// Writes the current box into the positions createPmeKernels() reserved. It has to run after that
// method and before the reciprocal steps, and again whenever the box changes, or the kernels keep
// working with the old vectors.
void CommonCalcHippoNonbondedForceKernel::setPmeBoxArguments() {
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    // The inverse volume. The product of the diagonal is the volume only because the box is lower
    // triangular: a lies along x and b in the xy plane.
    const double s = 1/(a[0]*b[1]*c[2]);
    // The inverse of the matrix whose rows are a, b and c. For a = (4,0,0), b = (1,2,0), c =
    // (0,0,5), s is 1/40 and the rows become (0.25,0,0), (-0.125,0.5,0) and (0,0,0.2); multiplying
    // b by it gives (0,1,0), as a fractional coordinate should.
    const double recip[3][3] = {{b[1]*c[2]*s, 0, 0}, {-b[0]*c[2]*s, a[0]*c[2]*s, 0},
                                {(b[0]*c[1]-b[1]*c[0])*s, -a[0]*c[1]*s, a[0]*b[1]*s}};
    const double box[3][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}};
    const bool useDouble = cc.getUseDoublePrecision();
    // The vector type has to follow the precision of the compiled kernels, because the argument
    // size differs between the two. The fourth component is padding.
    auto setVector = [&](ComputeKernel& kernel, int index, const double* v) {
        if (useDouble)
            kernel->setPrimitiveArg(index, mm_double4(v[0], v[1], v[2], 0));
        else
            kernel->setPrimitiveArg(index, mm_float4((float) v[0], (float) v[1], (float) v[2], 0));
    };
    // Fills three consecutive positions starting at index.
    auto setVectors = [&](ComputeKernel& kernel, int index, const double (*v)[3]) {
        for (int k = 0; k < 3; k++)
            setVector(kernel, index+k, v[k]);
    };
    const double boxSize[3] = {a[0], b[1], c[2]};
    setVectors(transformMultipolesToFractionalCoordinatesKernel, 8, recip);
    setVectors(transformPotentialToCartesianCoordinatesKernel, 2, recip);
    setVectors(gridSpreadFixedMultipolesKernel, 6, box);
    setVectors(gridSpreadFixedMultipolesKernel, 9, recip);
    setVectors(gridSpreadInducedDipolesKernel, 3, box);
    setVectors(gridSpreadInducedDipolesKernel, 6, recip);
    setVector(reciprocalConvolutionKernel, 4, boxSize);
    setVectors(reciprocalConvolutionKernel, 5, recip);
    setVectors(computeFixedPotentialFromGridKernel, 5, box);
    setVectors(computeFixedPotentialFromGridKernel, 8, recip);
    setVectors(computeInducedPotentialFromGridKernel, 5, box);
    setVectors(computeInducedPotentialFromGridKernel, 8, recip);
    setVectors(computeFixedMultipoleForceAndEnergyKernel, 16, recip);
    setVectors(computeInducedDipoleForceAndEnergyKernel, 20, recip);
    setVectors(recordInducedFieldDipolesKernel, 3, recip);
    // The periodic box arguments occupy positions 2 to 6, which is why the reciprocal vectors
    // start at 7.
    setPeriodicBoxArgs(cc, findAtomGridIndexKernel, 2);
    setVectors(findAtomGridIndexKernel, 7, recip);
    setPeriodicBoxArgs(cc, gridSpreadChargeKernel, 2);
    setVectors(gridSpreadChargeKernel, 7, recip);
    setVectors(dispersionReciprocalConvolutionKernel, 4, recip);
    setVectors(gridEvaluateEnergyKernel, 5, recip);
    setPeriodicBoxArgs(cc, gridInterpolateForceKernel, 3);
    setVectors(gridInterpolateForceKernel, 8, recip);
}

// Takes the lab-frame moments to fractional coordinates, spreads them, convolves in reciprocal
// space and reads the potential back into pmePhi, then computes forces, torques and energy from
// it. The lab-frame moments must be current. It must also be the first pass to use the grids in an
// evaluation, since it depends on the automatic clearing.
void CommonCalcHippoNonbondedForceKernel::computeReciprocalPermanent() {
    const int numAtoms = cc.getNumAtoms();
    transformMultipolesToFractionalCoordinatesKernel->execute(numAtoms);
    gridSpreadFixedMultipolesKernel->execute(numAtoms);
    // Converts the fixed-point sums into pmeGrid1, the input of the forward FFT. It covers the
    // whole array, not just the grid points, so the block padding is included.
    if (useFixedPointChargeSpreading())
        finishSpreadChargeKernel->execute((int) pmeGrid1.getSize());
    computeFFT(true, false);
    reciprocalConvolutionKernel->execute(gridSizeX*gridSizeY*gridSizeZ, 256);
    computeFFT(false, false);
    computeFixedPotentialFromGridKernel->execute(numAtoms);
    // Fills the position left open at set-up. The transform has to come before the force kernel,
    // which takes its result from pmeCphi.
    transformPotentialToCartesianCoordinatesKernel->setArrayArg(0, pmePhi);
    transformPotentialToCartesianCoordinatesKernel->execute(numAtoms);
    computeFixedMultipoleForceAndEnergyKernel->execute(numAtoms);
}

void CommonCalcHippoNonbondedForceKernel::computeReciprocalDispersion(bool includeEnergy) {
    const int numAtoms = cc.getNumAtoms();
    const int gridPoints = dispersionGridSizeX*dispersionGridSizeY*dispersionGridSizeZ;
    findAtomGridIndexKernel->execute(numAtoms);
    // Both the spreading and the interpolation read this list, so it has to be sorted before
    // either runs.
    sortGridIndex();
    // pmeGrid2 is not cleared automatically and still holds the multipole transform; without this
    // the c6 values would be added on top of it.
    cc.clearBuffer(pmeGrid2);
    gridSpreadChargeKernel->execute(numAtoms, 128);
    dispersionFinishSpreadChargeKernel->execute(gridPoints, 256);
    computeFFT(true, true);
    // The energy needs the untouched transform of the c6 grid. The convolution works on the same
    // pmeGrid2, so swapping the two would give a wrong energy.
    if (includeEnergy)
        gridEvaluateEnergyKernel->execute(gridPoints);
    dispersionReciprocalConvolutionKernel->execute(gridPoints, 256);
    computeFFT(false, true);
    gridInterpolateForceKernel->execute(numAtoms, 128);
}

// Repeats the multipole grid pass for the current induced dipoles and the iterate number order.
// The resulting potential goes to pmePhidp, from which the last kernel works on the induced field.
void CommonCalcHippoNonbondedForceKernel::computeReciprocalInduced(int order) {
    const int numAtoms = cc.getNumAtoms();
    // The automatic clearing came before the permanent multipoles were spread, and each earlier
    // iterate has used the grid as well. Their charges would otherwise be counted again in this
    // potential.
    if (useFixedPointChargeSpreading())
        cc.clearBuffer(pmeGridLong);
    else
        cc.clearBuffer(pmeGrid1);
    gridSpreadInducedDipolesKernel->execute(numAtoms);
    if (useFixedPointChargeSpreading())
        finishSpreadChargeKernel->execute((int) pmeGrid1.getSize());
    computeFFT(true, false);
    reciprocalConvolutionKernel->execute(gridSizeX*gridSizeY*gridSizeZ, 256);
    computeFFT(false, false);
    // Must be set before the launch, as the kernel receives it together with extrapolatedPhi, the
    // array that serves all iterates.
    computeInducedPotentialFromGridKernel->setPrimitiveArg(2, order);
    computeInducedPotentialFromGridKernel->execute(numAtoms);
    recordInducedFieldDipolesKernel->execute(numAtoms);
}

} // namespace RaduVO
