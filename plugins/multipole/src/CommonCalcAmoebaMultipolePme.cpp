// Particle-mesh Ewald of the AMOEBA multipole kernel: grid parameters, the
// B-spline moduli, the device kernels of the multipole PME program and the
// reciprocal-space steps of an evaluation.

#include "AmoebaMultipolePmeModuli.h"
#include "CommonAmoebaKernelSources.h"
#include "CommonCalcAmoebaMultipoleForceKernel.h"

#include <cmath>

namespace RaduVO {

namespace {

// Reaches the device as the EPSILON_FACTOR define of the PME program; no host arithmetic here uses
// it, so a new value takes effect only when that program is compiled again.
const double ElectricConstantFactor = 138.93545764438198;

// Narrows or keeps the double moduli as T before the upload. T must match the element size the
// array was created with, so the caller picks it from the same precision flag that set realSize.
template <class T>
void uploadModuli(ComputeArray& array, const std::vector<double>& moduli) {
    std::vector<T> values(moduli.begin(), moduli.end());
    array.upload(values);
}

} // namespace

// Reads the force's own alpha and grid sizes into the members, then hands them to the chooser
// together with the error tolerance and cutoff. Must run before createPmeKernels, which sizes the
// arrays and compiles the program from these four members.
void CommonCalcAmoebaMultipoleForceKernel::initializePme(const AmoebaMultipoleForce& force) {
    force.getPMEParameters(pmeAlpha, gridSizeX, gridSizeY, gridSizeZ);
    chooseMultipolePmeParameters(cc, system, force.getEwaldErrorTolerance(), force.getCutoffDistance(), false,
                                 pmeAlpha, gridSizeX, gridSizeY, gridSizeZ);
}

// Builds everything PME needs on the device once: arrays, program, kernels with their fixed
// arguments, and moduli. Alpha and the grid sizes become compile-time constants, so changing them
// later needs a new program and new arrays. Arguments that depend on the box stay as placeholders
// until setPmeBoxArguments fills them.
void CommonCalcAmoebaMultipoleForceKernel::createPmeKernels() {
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? sizeof(double) : sizeof(float));
    const int N = numMultipoles, P = cc.getPaddedNumAtoms();
    const int gridPoints = gridSizeX*gridSizeY*gridSizeZ;
    // This answer decides which grid is spread into, which one is cleared and whether the
    // finishing kernel exists. The reciprocal steps ask again on each call, so it must not change
    // after this point.
    const bool fixedPoint = useFixedPointChargeSpreading();

    // 1. Arrays.
    pmeGrid1.initialize(cc, gridPoints, 2*realSize, "pmeGrid1");
    pmeGrid2.initialize(cc, gridPoints, 2*realSize, "pmeGrid2");
    // The permanent pass spreads without clearing first and relies on the context having zeroed
    // this buffer. In fixed point pmeGrid1 needs no clearing of its own, since the finishing
    // kernel fills it from pmeGridLong.
    if (fixedPoint) {
        // Two integers per grid point, one for each half of the complex value: a 32x32x32 grid has
        // 32768 points and so takes 65536 entries.
        pmeGridLong.initialize(cc, 2*gridPoints, sizeof(long long), "pmeGridLong");
        cc.addAutoclearBuffer(pmeGridLong);
    }
    else
        cc.addAutoclearBuffer(pmeGrid1);
    pmeBsplineModuliX.initialize(cc, gridSizeX, realSize, "pmeBsplineModuliX");
    pmeBsplineModuliY.initialize(cc, gridSizeY, realSize, "pmeBsplineModuliY");
    pmeBsplineModuliZ.initialize(cc, gridSizeZ, realSize, "pmeBsplineModuliZ");
    pmePhi.initialize(cc, 20*N, realSize, "pmePhi");
    pmePhid.initialize(cc, 10*N, realSize, "pmePhid");
    pmePhip.initialize(cc, 10*N, realSize, "pmePhip");
    pmePhidp.initialize(cc, 20*N, realSize, "pmePhidp");
    pmeCphi.initialize(cc, 10*N, realSize, "pmeCphi");
    // The fractional moments are sized by the padded atom count, unlike the potential arrays
    // above, which use the plain multipole count.
    fracDipoles.initialize(cc, 3*P, realSize, "fracDipoles");
    fracQuadrupoles.initialize(cc, 6*P, realSize, "fracQuadrupoles");

    // 2. Defines of the PME program.
    std::map<std::string, std::string> defines;
    defines["EWALD_ALPHA"] = cc.doubleToString(pmeAlpha);
    defines["PME_ORDER"] = cc.intToString(MultipolePmeOrder);
    // The multipole count serves as the atom count here, while the reciprocal steps launch over
    // cc.getNumAtoms(). The potential arrays hold entries for N atoms only, so the two counts must
    // be equal.
    defines["NUM_ATOMS"] = cc.intToString(N);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(P);
    defines["EPSILON_FACTOR"] = cc.doubleToString(ElectricConstantFactor);
    defines["GRID_SIZE_X"] = cc.intToString(gridSizeX);
    defines["GRID_SIZE_Y"] = cc.intToString(gridSizeY);
    defines["GRID_SIZE_Z"] = cc.intToString(gridSizeZ);
    defines["M_PI"] = cc.doubleToString(M_PI);
    defines["SQRT_PI"] = cc.doubleToString(std::sqrt(M_PI));
    if (polarizationType == AmoebaMultipoleForce::Mutual)
        defines["MUTUAL_POLARIZATION"] = "";
    else if (polarizationType == AmoebaMultipoleForce::Direct)
        defines["DIRECT_POLARIZATION"] = "";
    else
        defines["EXTRAPOLATED_POLARIZATION"] = "";
    if (fixedPoint)
        defines["USE_FIXED_POINT_CHARGE_SPREADING"] = "";

    // 3. Kernels and their fixed arguments.
    ComputeArray& spreadGrid = (fixedPoint ? pmeGridLong : pmeGrid1);
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::multipolePme, defines);
    pmeTransformMultipolesKernel = program->createKernel("transformMultipolesToFractionalCoordinates");
    pmeTransformMultipolesKernel->addArrayArg(labDipoles);
    pmeTransformMultipolesKernel->addArrayArg(labQuadrupoles);
    pmeTransformMultipolesKernel->addArrayArg(fracDipoles);
    pmeTransformMultipolesKernel->addArrayArg(fracQuadrupoles);
    // Reserves slots 4 to 6 for the reciprocal box vectors. Arguments are addressed by position,
    // so adding or removing an array before such placeholders means changing the matching index in
    // setPmeBoxArguments.
    for (int i = 0; i < 3; i++)
        pmeTransformMultipolesKernel->addEmptyArg();
    pmeTransformPotentialKernel = program->createKernel("transformPotentialToCartesianCoordinates");
    // The source potential is left open and must be bound before a launch; the result goes to
    // pmeCphi, which each run overwrites for the force kernel that follows.
    pmeTransformPotentialKernel->addEmptyArg();
    pmeTransformPotentialKernel->addArrayArg(pmeCphi);
    for (int i = 0; i < 3; i++)
        pmeTransformPotentialKernel->addEmptyArg();
    pmeSpreadFixedMultipolesKernel = program->createKernel("gridSpreadFixedMultipoles");
    pmeSpreadFixedMultipolesKernel->addArrayArg(cc.getPosq());
    pmeSpreadFixedMultipolesKernel->addArrayArg(fracDipoles);
    pmeSpreadFixedMultipolesKernel->addArrayArg(fracQuadrupoles);
    pmeSpreadFixedMultipolesKernel->addArrayArg(spreadGrid);
    // Six slots take the three box vectors first and the three reciprocal vectors after them; the
    // other six-slot kernels below use the same order.
    for (int i = 0; i < 6; i++)
        pmeSpreadFixedMultipolesKernel->addEmptyArg();
    pmeSpreadInducedDipolesKernel = program->createKernel("gridSpreadInducedDipoles");
    pmeSpreadInducedDipolesKernel->addArrayArg(cc.getPosq());
    pmeSpreadInducedDipolesKernel->addArrayArg(inducedDipole);
    pmeSpreadInducedDipolesKernel->addArrayArg(inducedDipolePolar);
    pmeSpreadInducedDipolesKernel->addArrayArg(spreadGrid);
    for (int i = 0; i < 6; i++)
        pmeSpreadInducedDipolesKernel->addEmptyArg();
    if (fixedPoint) {
        pmeFinishSpreadChargeKernel = program->createKernel("finishSpreadCharge");
        pmeFinishSpreadChargeKernel->addArrayArg(pmeGridLong);
        pmeFinishSpreadChargeKernel->addArrayArg(pmeGrid1);
    }
    pmeConvolutionKernel = program->createKernel("reciprocalConvolution");
    pmeConvolutionKernel->addArrayArg(pmeGrid2);
    pmeConvolutionKernel->addArrayArg(pmeBsplineModuliX);
    pmeConvolutionKernel->addArrayArg(pmeBsplineModuliY);
    pmeConvolutionKernel->addArrayArg(pmeBsplineModuliZ);
    // One slot for the box diagonal, then three for the reciprocal vectors.
    for (int i = 0; i < 4; i++)
        pmeConvolutionKernel->addEmptyArg();
    pmeFixedPotentialKernel = program->createKernel("computeFixedPotentialFromGrid");
    pmeFixedPotentialKernel->addArrayArg(pmeGrid1);
    pmeFixedPotentialKernel->addArrayArg(pmePhi);
    pmeFixedPotentialKernel->addArrayArg(field);
    pmeFixedPotentialKernel->addArrayArg(fieldPolar);
    pmeFixedPotentialKernel->addArrayArg(cc.getPosq());
    pmeFixedPotentialKernel->addArrayArg(labDipoles);
    for (int i = 0; i < 6; i++)
        pmeFixedPotentialKernel->addEmptyArg();
    pmeInducedPotentialKernel = program->createKernel("computeInducedPotentialFromGrid");
    pmeInducedPotentialKernel->addArrayArg(pmeGrid1);
    pmeInducedPotentialKernel->addArrayArg(pmePhid);
    pmeInducedPotentialKernel->addArrayArg(pmePhip);
    pmeInducedPotentialKernel->addArrayArg(pmePhidp);
    pmeInducedPotentialKernel->addArrayArg(cc.getPosq());
    for (int i = 0; i < 6; i++)
        pmeInducedPotentialKernel->addEmptyArg();
    pmeFixedForceKernel = program->createKernel("computeFixedMultipoleForceAndEnergy");
    pmeFixedForceKernel->addArrayArg(cc.getPosq());
    pmeFixedForceKernel->addArrayArg(cc.getLongForceBuffer());
    pmeFixedForceKernel->addArrayArg(torque);
    pmeFixedForceKernel->addArrayArg(cc.getEnergyBuffer());
    pmeFixedForceKernel->addArrayArg(labDipoles);
    pmeFixedForceKernel->addArrayArg(labQuadrupoles);
    pmeFixedForceKernel->addArrayArg(fracDipoles);
    pmeFixedForceKernel->addArrayArg(fracQuadrupoles);
    pmeFixedForceKernel->addArrayArg(pmePhi);
    pmeFixedForceKernel->addArrayArg(pmeCphi);
    for (int i = 0; i < 3; i++)
        pmeFixedForceKernel->addEmptyArg();
    pmeInducedForceKernel = program->createKernel("computeInducedDipoleForceAndEnergy");
    pmeInducedForceKernel->addArrayArg(cc.getPosq());
    pmeInducedForceKernel->addArrayArg(cc.getLongForceBuffer());
    pmeInducedForceKernel->addArrayArg(torque);
    pmeInducedForceKernel->addArrayArg(cc.getEnergyBuffer());
    pmeInducedForceKernel->addArrayArg(labDipoles);
    pmeInducedForceKernel->addArrayArg(labQuadrupoles);
    pmeInducedForceKernel->addArrayArg(fracDipoles);
    pmeInducedForceKernel->addArrayArg(fracQuadrupoles);
    pmeInducedForceKernel->addArrayArg(inducedDipole);
    pmeInducedForceKernel->addArrayArg(inducedDipolePolar);
    pmeInducedForceKernel->addArrayArg(pmePhi);
    pmeInducedForceKernel->addArrayArg(pmePhid);
    pmeInducedForceKernel->addArrayArg(pmePhip);
    pmeInducedForceKernel->addArrayArg(pmePhidp);
    pmeInducedForceKernel->addArrayArg(pmeCphi);
    for (int i = 0; i < 3; i++)
        pmeInducedForceKernel->addEmptyArg();
    // With direct polarization the induced dipoles do not act on each other, so no induced field
    // is recorded and this kernel handle stays empty. Code that touches it must test the
    // polarization type first, as setPmeBoxArguments does.
    if (polarizationType != AmoebaMultipoleForce::Direct) {
        pmeRecordInducedFieldDipolesKernel = program->createKernel("recordInducedFieldDipoles");
        pmeRecordInducedFieldDipolesKernel->addArrayArg(pmePhid);
        pmeRecordInducedFieldDipolesKernel->addArrayArg(pmePhip);
        pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedField);
        pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedFieldPolar);
        pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedDipole);
        pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedDipolePolar);
        for (int i = 0; i < 3; i++)
            pmeRecordInducedFieldDipolesKernel->addEmptyArg();
        // The gradient arrays come after the box placeholders, which keeps the reciprocal vectors
        // at slots 6 to 8 for both mutual and extrapolated polarization.
        if (polarizationType == AmoebaMultipoleForce::Extrapolated) {
            pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedDipoleFieldGradient);
            pmeRecordInducedFieldDipolesKernel->addArrayArg(inducedDipoleFieldGradientPolar);
        }
    }

    // 4. B-spline moduli.
    ComputeArray* moduliArrays[3] = {&pmeBsplineModuliX, &pmeBsplineModuliY, &pmeBsplineModuliZ};
    const int sizes[3] = {gridSizeX, gridSizeY, gridSizeZ};
    for (int axis = 0; axis < 3; axis++) {
        const std::vector<double> moduli = computeMultipoleBsplineModuli(sizes[axis]);
        if (useDouble)
            uploadModuli<double>(*moduliArrays[axis], moduli);
        else
            uploadModuli<float>(*moduliArrays[axis], moduli);
    }
}

// Fills the box placeholders of the PME kernels from the current periodic box. It needs the
// kernels from createPmeKernels and must run before the reciprocal steps, and again whenever the
// box changes, or they work with stale vectors.
void CommonCalcAmoebaMultipoleForceKernel::setPmeBoxArguments() {
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    // Inverts the box matrix whose rows are a, b and c, assuming the reduced form in which a lies
    // along x and b in the xy plane; a[1], a[2] and b[2] are not read. With a=(2,0,0), b=(1,4,0),
    // c=(0,0,5), s is 1/40 and the first two rows become (0.5,0,0) and (-0.125,0.25,0), so b maps
    // to (0,1,0) in fractional coordinates.
    const double s = 1/(a[0]*b[1]*c[2]);
    const double recip[3][3] = {{b[1]*c[2]*s, 0, 0}, {-b[0]*c[2]*s, a[0]*c[2]*s, 0},
                                {(b[0]*c[1]-b[1]*c[0])*s, -a[0]*c[1]*s, a[0]*b[1]*s}};
    const Vec3 box[3] = {a, b, c};
    // Writes three rows to consecutive slots starting at index, padding each to four components.
    // The vector type must have the width the kernel was compiled for, hence the branch on
    // precision.
    auto setVectors = [&](ComputeKernel& kernel, int index, const double (*v)[3]) {
        for (int k = 0; k < 3; k++) {
            if (cc.getUseDoublePrecision())
                kernel->setPrimitiveArg(index+k, mm_double4(v[k][0], v[k][1], v[k][2], 0));
            else
                kernel->setPrimitiveArg(index+k, mm_float4((float) v[k][0], (float) v[k][1], (float) v[k][2], 0));
        }
    };
    double boxVectors[3][3];
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 3; j++)
            boxVectors[k][j] = box[k][j];
    // The convolution gets only the diagonal of the box; for a reduced box the product of these
    // three numbers is the cell volume.
    if (cc.getUseDoublePrecision())
        pmeConvolutionKernel->setPrimitiveArg(4, mm_double4(a[0], b[1], c[2], 0));
    else
        pmeConvolutionKernel->setPrimitiveArg(4, mm_float4((float) a[0], (float) b[1], (float) c[2], 0));
    setVectors(pmeTransformMultipolesKernel, 4, recip);
    setVectors(pmeTransformPotentialKernel, 2, recip);
    setVectors(pmeSpreadFixedMultipolesKernel, 4, boxVectors);
    setVectors(pmeSpreadFixedMultipolesKernel, 7, recip);
    setVectors(pmeSpreadInducedDipolesKernel, 4, boxVectors);
    setVectors(pmeSpreadInducedDipolesKernel, 7, recip);
    setVectors(pmeConvolutionKernel, 5, recip);
    setVectors(pmeFixedPotentialKernel, 6, boxVectors);
    setVectors(pmeFixedPotentialKernel, 9, recip);
    setVectors(pmeInducedPotentialKernel, 5, boxVectors);
    setVectors(pmeInducedPotentialKernel, 8, recip);
    setVectors(pmeFixedForceKernel, 10, recip);
    setVectors(pmeInducedForceKernel, 15, recip);
    if (polarizationType != AmoebaMultipoleForce::Direct)
        setVectors(pmeRecordInducedFieldDipolesKernel, 6, recip);
}

// Runs the permanent multipoles through reciprocal space, each step reading what the one before
// wrote: fractional moments, grid, transform, convolution, inverse transform, potential, forces.
// The spreading grid must be zero on entry.
void CommonCalcAmoebaMultipoleForceKernel::computeReciprocalPermanent() {
    const int numAtoms = cc.getNumAtoms();
    pmeTransformMultipolesKernel->execute(numAtoms);
    pmeSpreadFixedMultipolesKernel->execute(numAtoms);
    // Launched over twice the number of grid points because real and imaginary parts are converted
    // as separate integers. It has to come before the FFT, which works on pmeGrid1 and not on the
    // integer grid.
    if (useFixedPointChargeSpreading())
        pmeFinishSpreadChargeKernel->execute(2*gridSizeX*gridSizeY*gridSizeZ);
    computeFFT(true);
    // Works on pmeGrid2, where the forward transform leaves its result; the inverse transform
    // brings the product back to pmeGrid1 for the potential kernel.
    pmeConvolutionKernel->execute(gridSizeX*gridSizeY*gridSizeZ, 256);
    computeFFT(false);
    // Besides pmePhi this kernel is given field and fieldPolar, so it must run before the induced
    // dipoles are derived from those fields.
    pmeFixedPotentialKernel->execute(numAtoms);
    pmeTransformPotentialKernel->setArrayArg(0, pmePhi);
    pmeTransformPotentialKernel->execute(numAtoms);
    // Needs pmeCphi from the transform just above. Its torques go to the shared torque array, so
    // mapping torques to forces has to wait until after this step.
    pmeFixedForceKernel->execute(numAtoms);
}

// Takes the current induced dipoles to potentials in pmePhid, pmePhip and pmePhidp. It leaves
// pmePhi alone, since the induced force kernel also reads the permanent potential. Recording the
// field and computing forces are separate kernels that this method does not launch, so it can be
// repeated as the dipoles change.
void CommonCalcAmoebaMultipoleForceKernel::computeReciprocalInduced() {
    const int numAtoms = cc.getNumAtoms();
    // The grid still holds the density of an earlier pass in the same evaluation, and automatic
    // clearing does not happen between passes. Without this the new dipoles would be added on top
    // of it.
    if (useFixedPointChargeSpreading())
        cc.clearBuffer(pmeGridLong);
    else
        cc.clearBuffer(pmeGrid1);
    pmeSpreadInducedDipolesKernel->execute(numAtoms);
    if (useFixedPointChargeSpreading())
        pmeFinishSpreadChargeKernel->execute(2*gridSizeX*gridSizeY*gridSizeZ);
    computeFFT(true);
    pmeConvolutionKernel->execute(gridSizeX*gridSizeY*gridSizeZ, 256);
    computeFFT(false);
    pmeInducedPotentialKernel->execute(numAtoms);
}

} // namespace RaduVO
