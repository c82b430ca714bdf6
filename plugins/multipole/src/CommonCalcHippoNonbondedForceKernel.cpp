/*
 * Computes the HIPPO nonbonded force from several device kernels that share per-atom arrays and
 * one torque buffer. An evaluation turns local moments into lab-frame ones, gathers the permanent
 * field, derives induced dipoles from it by extrapolation, and then evaluates energies, exceptions
 * and, under PME, reciprocal terms. Ordinary pair terms are handed to the shared nonbonded engine
 * at set-up, and torques become forces in a post computation, after all contributions are in.
 * Stored positions and a validity flag let dipole queries reuse the last evaluation. The Varn
 * subclass supplies the FFT and the sorting.
 */
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "AmoebaMultipolePmeModuli.h"
#include "CommonAmoebaKernelSources.h"
#include "ComputeParameterInfo.h"
#include "ContextGuard.h"
#include "HippoFieldKernels.h"
#include "MultipoleQueryUtilities.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace RaduVO {

namespace {

// Goes into both the defines map and the text replacements, so the separately compiled programs
// and the engine's pair body scale energies alike.
const double ElectricConstantFactor = 138.93545764438198;
const double SqrtPi = 1.7724538509055159;

/**
 * Explicit parameters are used when both alpha and nx are set; otherwise
 * alpha and the grid follow from the cutoff and the error tolerance, each
 * dimension at least the spline order and a size the FFT supports.
 */
void choosePmeParameters(ComputeContext& cc, const System& system, const HippoNonbondedForce& force, bool dispersion,
                         double& alpha, int& gridX, int& gridY, int& gridZ) {
    // The output parameters are first filled with the force's own settings, because the shared
    // chooser reads them as its input and overwrites them where they are not set explicitly.
    if (dispersion)
        force.getDPMEParameters(alpha, gridX, gridY, gridZ);
    else
        force.getPMEParameters(alpha, gridX, gridY, gridZ);
    chooseMultipolePmeParameters(cc, system, force.getEwaldErrorTolerance(), force.getCutoffDistance(), dispersion,
                                 alpha, gridX, gridY, gridZ);
}

} // namespace

CommonCalcHippoNonbondedForceKernel::CommonCalcHippoNonbondedForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CalcHippoNonbondedForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcHippoNonbondedForceKernel::~CommonCalcHippoNonbondedForceKernel() {
}

// Returns suffix sums: entry i is the sum of coefficients i to the end. If a result is the sum
// over k of c[k] times the partial sum of terms 0 to k, then term i gets exactly this weight. For
// {1, 2, 3} the loop runs backwards through 3, 5 and 6 and returns {6, 5, 3}. An empty list gives
// an empty result.
std::vector<double> CommonCalcHippoNonbondedForceKernel::coefficientSums(const std::vector<double>& coefficients) {
    std::vector<double> sums(coefficients.size());
    double sum = 0;
    for (int i = (int) coefficients.size()-1; i >= 0; i--) {
        sum += coefficients[i];
        sums[i] = sum;
    }
    return sums;
}

// Decides whether an excluded pair needs its own evaluation. Under PME the reciprocal sum includes
// all pairs, excluded ones too, so even an exception with six zero scales has to be recorded to be
// corrected for. Without PME such a pair contributes nothing and is dropped.
bool CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(bool usePME, const double scales[6]) {
    if (usePME)
        return true;
    // Written as a negated equality so that a NaN scale counts as nonzero and the exception is
    // kept.
    for (int k = 0; k < 6; k++)
        if (!(scales[k] == 0))
            return true;
    return false;
}

// Flattens the particles into host lists of padded length, used both at set-up and for parameter
// updates so that the two cannot drift apart. Entries past the last particle remain zero.
CommonCalcHippoNonbondedForceKernel::ParticleData CommonCalcHippoNonbondedForceKernel::collectParticleData(
        const HippoNonbondedForce& force, int padded) {
    ParticleData data;
    // This list and the values array in the loop are matched by index, so a parameter added to one
    // needs the same position in the other.
    std::vector<double>* scalars[10] = {&data.coreCharge, &data.valenceCharge, &data.alpha, &data.epsilon,
                                        &data.damping, &data.c6, &data.pauliK, &data.pauliQ, &data.pauliAlpha,
                                        &data.polarizability};
    for (std::vector<double>* list : scalars)
        list->assign(padded, 0.0);
    data.frames.assign(4*padded, 0);
    data.dipoles.assign(3*padded, 0.0);
    data.quadrupoles.assign(5*padded, 0.0);
    for (int i = 0; i < force.getNumParticles(); i++) {
        double charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
        std::vector<double> dipole, quadrupole;
        int axisType, atomZ, atomX, atomY;
        force.getParticleParameters(i, charge, dipole, quadrupole, coreCharge, alpha, epsilon, damping, c6, pauliK,
                                    pauliQ, pauliAlpha, polarizability, axisType, atomZ, atomX, atomY);
        // The valence charge is not a parameter of its own but what remains of the total: a charge
        // of -0.4 with a core charge of 6 gives -6.4.
        const double values[10] = {coreCharge, charge-coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ,
                                   pauliAlpha, polarizability};
        for (int k = 0; k < 10; k++)
            (*scalars[k])[i] = values[k];
        // The force reports the frame atoms as z, x, y, but they are stored as x, y, z, axis type.
        // Particle 2 therefore fills entries 8 to 11, with its z atom at entry 10.
        const int frame[4] = {atomX, atomY, atomZ, axisType};
        for (int k = 0; k < 4; k++)
            data.frames[4*i+k] = frame[k];
        for (int k = 0; k < 3; k++)
            data.dipoles[3*i+k] = dipole[k];
        // Picks xx, xy, xz, yy and yz from a nine-element row-major matrix. The lower triangle
        // repeats these by symmetry, and zz of a traceless tensor is -(xx+yy), so five numbers are
        // enough.
        const int components[5] = {0, 1, 2, 4, 5};
        for (int k = 0; k < 5; k++)
            data.quadrupoles[5*i+k] = quadrupole[components[k]];
    }
    return data;
}

// Returns the indices of the exceptions that need separate evaluation, in the force's order. It
// applies the same test as initialize, which lets copyParametersToContext compare the new count
// with the recorded one.
std::vector<int> CommonCalcHippoNonbondedForceKernel::recordedExceptionsOf(const HippoNonbondedForce& force,
                                                                           bool usePME) {
    std::vector<int> recorded;
    for (int e = 0; e < force.getNumExceptions(); e++) {
        int p1, p2;
        double scales[6];
        force.getExceptionParameters(e, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
        if (isExceptionRecorded(usePME, scales))
            recorded.push_back(e);
    }
    return recorded;
}

// Joins the suffix sums with commas and no trailing one, so the text can stand as the element list
// of an array in kernel source.
std::string CommonCalcHippoNonbondedForceKernel::coefficientSumText() const {
    std::string text;
    for (double s : coefficientSums(extrapolationCoefficients))
        text += (text.empty() ? "" : ",")+cc.doubleToString(s);
    return text;
}

// Writes one complete set of per-atom parameters to the device. The arrays must already be
// initialized, with lengths matching the padded lists of collectParticleData.
void CommonCalcHippoNonbondedForceKernel::uploadParticleData(const ParticleData& data) {
    ComputeArray* scalars[10] = {&coreCharge, &valenceCharge, &alpha, &epsilon, &damping, &c6, &pauliK, &pauliQ,
                                 &pauliAlpha, &polarizability};
    // Paired by index with the device arrays above; swapping two entries in only one of the lists
    // would load a parameter into the wrong array.
    const std::vector<double>* values[10] = {&data.coreCharge, &data.valenceCharge, &data.alpha, &data.epsilon,
                                             &data.damping, &data.c6, &data.pauliK, &data.pauliQ, &data.pauliAlpha,
                                             &data.polarizability};
    for (int k = 0; k < 10; k++)
        scalars[k]->upload(*values[k], true);
    // Four consecutive integers make one element, so the element count is a quarter of the list
    // length: 128 integers for 32 padded atoms give 32 elements.
    std::vector<mm_int4> frames(data.frames.size()/4);
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = mm_int4(data.frames[4*i], data.frames[4*i+1], data.frames[4*i+2], data.frames[4*i+3]);
    multipoleParticles.upload(frames);
    localDipoles.upload(data.dipoles, true);
    localQuadrupoles.upload(data.quadrupoles, true);
}

// Builds everything that does not depend on the engine's tile list; the field kernels wait for the
// first execute. The numbered steps rely on their order: settings come before array sizes, Ewald
// parameters before the first compile, and the pair body before the exception program that embeds
// it.
void CommonCalcHippoNonbondedForceKernel::initialize(const System& system, const HippoNonbondedForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("HippoNonbondedForce does not support using multiple devices");
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? sizeof(double) : sizeof(float));
    const int P = cc.getPaddedNumAtoms();

    // 1. Settings of the force.
    extrapolationCoefficients = force.getExtrapolationCoefficients();
    // The number of coefficients is also the number of dipole orders stored per atom.
    maxExtrapolationOrder = (int) extrapolationCoefficients.size();
    usePME = (force.getNonbondedMethod() == HippoNonbondedForce::PME);
    numParticles = force.getNumParticles();
    forceGroup = force.getForceGroup();
    const int N = numParticles, K = maxExtrapolationOrder;

    // 2-5. Per-atom parameters and the arrays of an evaluation.
    exclusions.assign(N, std::vector<int>());
    // Each particle is excluded from itself, and the exception loop below adds its partners
    // symmetrically.
    for (int i = 0; i < N; i++)
        exclusions[i].push_back(i);
    const ParticleData data = collectParticleData(force, P);
    const std::pair<ComputeArray*, const char*> scalarArrays[10] = {
        {&coreCharge, "coreCharge"}, {&valenceCharge, "valenceCharge"}, {&alpha, "alpha"}, {&epsilon, "epsilon"},
        {&damping, "damping"}, {&c6, "c6"}, {&pauliK, "pauliK"}, {&pauliQ, "pauliQ"}, {&pauliAlpha, "pauliAlpha"},
        {&polarizability, "polarizability"}};
    for (const auto& entry : scalarArrays)
        entry.first->initialize(cc, P, realSize, entry.second);
    multipoleParticles.initialize<mm_int4>(cc, P, "multipoleParticles");
    localDipoles.initialize(cc, 3*P, realSize, "localDipoles");
    localQuadrupoles.initialize(cc, 5*P, realSize, "localQuadrupoles");
    // Takes count and element size from posq so that execute can copy the positions across
    // directly, whatever precision posq uses.
    lastPositions.initialize(cc, cc.getPosq().getSize(), cc.getPosq().getElementSize(), "lastPositions");
    uploadParticleData(data);
    dipole.initialize(cc, 3*P, realSize, "dipole");
    const std::pair<ComputeArray*, const char*> quadrupoleArrays[5] = {
        {&qXX, "qXX"}, {&qXY, "qXY"}, {&qXZ, "qXZ"}, {&qYY, "qYY"}, {&qYZ, "qYZ"}};
    for (const auto& entry : quadrupoleArrays)
        entry.first->initialize(cc, P, realSize, entry.second);
    fracDipoles.initialize(cc, 3*P, realSize, "fracDipoles");
    fracQuadrupoles.initialize(cc, 6*P, realSize, "fracQuadrupoles");
    // Accumulators are 64-bit integers, not reals: many threads add to them, and integer sums do
    // not depend on the order of the additions.
    field.initialize(cc, 3*P, sizeof(long long), "field");
    inducedField.initialize(cc, 3*P, sizeof(long long), "inducedField");
    torque.initialize(cc, 3*P, sizeof(long long), "torque");
    inducedDipole.initialize(cc, 3*P, realSize, "inducedDipole");
    // Sized by the real atom count and the number of orders, not by the padded count: 1000 atoms
    // and 4 orders give 12000 dipole components.
    extrapolatedDipole.initialize(cc, 3*N*K, realSize, "extrapolatedDipole");
    extrapolatedPhi.initialize(cc, 10*N*K, realSize, "extrapolatedPhi");
    // Both buffers receive contributions from several kernels during an evaluation and must start
    // from zero. The induced field is left out because it is recomputed several times per
    // evaluation, and computeInducedField clears it itself.
    cc.addAutoclearBuffer(field);
    cc.addAutoclearBuffer(torque);

    // 6. Exceptions: every one excludes its pair from the engine's pair loop;
    // the recorded ones are evaluated separately with their scales.
    std::vector<mm_int2> exceptionPairs;
    std::vector<double> scaleLists[6];
    for (int e = 0; e < force.getNumExceptions(); e++) {
        int p1, p2;
        double scales[6];
        force.getExceptionParameters(e, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
        // The exclusion is entered for both partners and also for exceptions that are not
        // recorded, since a pair with all scales zero must still stay out of the pair loop.
        exclusions[p1].push_back(p2);
        exclusions[p2].push_back(p1);
        // Holds the pairs of all exceptions, recorded or not, so that a later update can verify
        // that none has moved to other particles.
        exceptionParticles.push_back(mm_int2(p1, p2));
        if (isExceptionRecorded(usePME, scales)) {
            recordedExceptions.push_back(e);
            exceptionPairs.push_back(mm_int2(p1, p2));
            for (int k = 0; k < 6; k++)
                scaleLists[k].push_back(scales[k]);
        }
    }
    const int numExceptions = (int) exceptionPairs.size();
    // With no recorded exception the arrays stay uninitialized, and isInitialized() on
    // exceptionAtoms is what the later steps test before touching the exception kernels.
    if (numExceptions > 0) {
        exceptionAtoms.initialize<mm_int2>(cc, numExceptions, "exceptionAtoms");
        exceptionAtoms.upload(exceptionPairs);
        for (int k = 0; k < 6; k++) {
            exceptionScales[k].initialize(cc, numExceptions, realSize, "exceptionScales");
            exceptionScales[k].upload(scaleLists[k], true);
        }
    }

    // 7-9. Defines of the multipole programs.
    const std::string sums = coefficientSumText();
    // One map serves the programs compiled in this method and grows on the way, so an entry has to
    // be added before the compile that needs it.
    std::map<std::string, std::string> defines;
    defines["HIPPO"] = "1";
    defines["NUM_ATOMS"] = cc.intToString(N);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(P);
    defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
    defines["ENERGY_SCALE_FACTOR"] = cc.doubleToString(ElectricConstantFactor);
    defines["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(K);
    defines["EXTRAPOLATION_COEFFICIENTS_SUM"] = sums;
    cutoff = force.getCutoffDistance();

    // 10. Ewald parameters of both grids.
    if (usePME) {
        // The multipole grid and the dispersion grid get separate splitting parameters and sizes;
        // the flag selects which settings are read.
        choosePmeParameters(cc, system, force, false, pmeAlpha, gridSizeX, gridSizeY, gridSizeZ);
        choosePmeParameters(cc, system, force, true, dpmeAlpha, dispersionGridSizeX, dispersionGridSizeY,
                            dispersionGridSizeZ);
        // These entries exist only under PME, so kernel source can test whether they are defined.
        defines["EWALD_ALPHA"] = cc.doubleToString(pmeAlpha);
        defines["SQRT_PI"] = cc.doubleToString(SqrtPi);
        defines["USE_EWALD"] = "";
        defines["USE_CUTOFF"] = "";
        defines["USE_PERIODIC"] = "";
        defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoff*cutoff);
    }

    // 11. Lab-frame moments, direct dipoles and the torque mapping.
    ComputeProgram program = cc.compileProgram(CommonAmoebaKernelSources::hippoMultipoles+CommonAmoebaKernelSources::multipoleTorques, defines);
    computeLabFrameMomentsKernel = program->createKernel("computeLabFrameMoments");
    // Arguments bind by position, so this order has to match the parameter list of
    // computeLabFrameMoments. The same holds for the other kernels set up below.
    for (ArrayInterface* a : std::initializer_list<ArrayInterface*>{&cc.getPosq(), &multipoleParticles, &localDipoles,
            &localQuadrupoles, &dipole, &qXX, &qXY, &qXZ, &qYY, &qYZ})
        computeLabFrameMomentsKernel->addArrayArg(*a);
    recordInducedDipolesKernel = program->createKernel("recordInducedDipoles");
    recordInducedDipolesKernel->addArrayArg(field);
    recordInducedDipolesKernel->addArrayArg(inducedDipole);
    recordInducedDipolesKernel->addArrayArg(polarizability);
    mapTorqueToForceKernel = program->createKernel("mapTorqueToForce");
    mapTorqueToForceKernel->addArrayArg(cc.getLongForceBuffer());
    mapTorqueToForceKernel->addArrayArg(torque);
    mapTorqueToForceKernel->addArrayArg(cc.getPosq());
    mapTorqueToForceKernel->addArrayArg(multipoleParticles);

    // 12. The extrapolation kernels and the polarization energy.
    program = cc.compileProgram(CommonAmoebaKernelSources::multipoleInducedField, defines);
    initExtrapolatedDipolesKernel = program->createKernel("initExtrapolatedDipoles");
    initExtrapolatedDipolesKernel->addArrayArg(inducedDipole);
    initExtrapolatedDipolesKernel->addArrayArg(extrapolatedDipole);
    iterateExtrapolatedDipolesKernel = program->createKernel("iterateExtrapolatedDipoles");
    // Slot 0 is the order being computed, filled in on each pass of the loop in
    // computeExtrapolatedDipoles.
    iterateExtrapolatedDipolesKernel->addEmptyArg();
    iterateExtrapolatedDipolesKernel->addArrayArg(inducedDipole);
    iterateExtrapolatedDipolesKernel->addArrayArg(extrapolatedDipole);
    iterateExtrapolatedDipolesKernel->addArrayArg(inducedField);
    iterateExtrapolatedDipolesKernel->addArrayArg(polarizability);
    computeExtrapolatedDipolesKernel = program->createKernel("computeExtrapolatedDipoles");
    computeExtrapolatedDipolesKernel->addArrayArg(inducedDipole);
    computeExtrapolatedDipolesKernel->addArrayArg(extrapolatedDipole);
    computePolarizationEnergyKernel = program->createKernel("computePolarizationEnergy");
    computePolarizationEnergyKernel->addArrayArg(cc.getEnergyBuffer());
    computePolarizationEnergyKernel->addArrayArg(inducedDipole);
    computePolarizationEnergyKernel->addArrayArg(extrapolatedDipole);
    computePolarizationEnergyKernel->addArrayArg(polarizability);

    // 13. Particle-mesh Ewald of the multipoles and of the dispersion.
    if (usePME)
        createPmeKernels();

    // 14. The pair terms, in the nonbonded engine with this force's template.
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    // Replaces the engine's kernel source with one made for this force. The header is put in front
    // here and again for the exception program, so both compile the pair body with the same helper
    // code.
    nb.setKernelSource(CommonAmoebaKernelSources::hippoInteractionHeader+CommonAmoebaKernelSources::hippoNonbonded);
    // The pair kernel adds torques as well as forces, so the torque buffer is handed to the
    // engine, and the torques are complete only once the engine has run.
    nb.addArgument(ComputeParameterInfo(torque, "torqueBuffers", "mm_ulong", 1, false));
    nb.addArgument(ComputeParameterInfo(extrapolatedDipole, "extrapolatedDipole", "real", 1, true));
    const std::pair<ComputeArray*, int> parameters[] = {
        {&coreCharge, 1}, {&valenceCharge, 1}, {&alpha, 1}, {&epsilon, 1}, {&damping, 1}, {&c6, 1}, {&pauliK, 1},
        {&pauliQ, 1}, {&pauliAlpha, 1}, {&dipole, 3}, {&inducedDipole, 3}, {&qXX, 1}, {&qXY, 1}, {&qXZ, 1},
        {&qYY, 1}, {&qYZ, 1}};
    // The third parameter component count is 3 for the dipoles and 1 for the scalars, which has to
    // agree with the 3*P and P lengths chosen above.
    for (const auto& parameter : parameters)
        nb.addParameter(ComputeParameterInfo(*parameter.first, parameter.first->getName(), "real", parameter.second,
                                             true));
    const double s = force.getSwitchingDistance();
    // The engine compiles the pair body itself, so these values are pasted in as text instead of
    // being passed through the defines map.
    std::map<std::string, std::string> replacements;
    replacements["ENERGY_SCALE_FACTOR"] = cc.doubleToString(ElectricConstantFactor);
    replacements["SWITCH_CUTOFF"] = cc.doubleToString(s);
    // Coefficients of the quintic switch 1+x^3*(C3+x*(C4+x*C5)) with x = r-s. The difference
    // s-cutoff is negative, so the odd powers turn C3 and C5 negative. For s = 0.9 and cutoff = 1
    // they are -10000, 150000 and -600000, and at x = 0.1 the sum is 1-10+15-6 = 0.
    replacements["SWITCH_C3"] = cc.doubleToString(10/std::pow(s-cutoff, 3.0));
    replacements["SWITCH_C4"] = cc.doubleToString(15/std::pow(s-cutoff, 4.0));
    replacements["SWITCH_C5"] = cc.doubleToString(6/std::pow(s-cutoff, 5.0));
    replacements["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(K);
    replacements["EXTRAPOLATION_COEFFICIENTS_SUM"] = sums;
    // Here the symbol is substituted as 1 or 0 in both cases, whereas the defines map contains it
    // only under PME.
    replacements["USE_EWALD"] = (usePME ? "1" : "0");
    replacements["PME_ALPHA"] = (usePME ? cc.doubleToString(pmeAlpha) : "0");
    replacements["DPME_ALPHA"] = (usePME ? cc.doubleToString(dpmeAlpha) : "0");
    replacements["SQRT_PI"] = cc.doubleToString(SqrtPi);
    const std::string interaction = cc.replaceStrings(CommonAmoebaKernelSources::hippoInteraction, replacements);
    // The cutoff and periodic flags follow PME, so without it the engine runs over all pairs.
    // Exclusions are on in both cases.
    nb.addInteraction(usePME, usePME, true, cutoff, exclusions, interaction, forceGroup);
    nb.setUsePadding(false);

    // 15. The recorded exceptions, with the same pair body and their scales.
    if (exceptionAtoms.isInitialized()) {
        // The body is already substituted when it is inserted, so ordinary pairs and exceptions
        // evaluate the same expression and differ only in the wrapper that supplies the scales.
        replacements["COMPUTE_INTERACTION"] = interaction;
        const std::string text = cc.replaceStrings(CommonAmoebaKernelSources::hippoInteractionHeader+
                                                   CommonAmoebaKernelSources::hippoNonbondedExceptions, replacements);
        // Added this late because only the exception program needs it; the earlier programs are
        // already compiled.
        defines["NUM_EXCEPTIONS"] = cc.intToString(numExceptions);
        program = cc.compileProgram(text, defines);
        computeNonbondedExceptionsKernel = program->createKernel("computeNonbondedExceptions");
        std::vector<ArrayInterface*> arguments = {&cc.getLongForceBuffer(), &cc.getEnergyBuffer(), &torque,
                                                  &cc.getPosq(), &exceptionAtoms};
        for (ComputeArray& scale : exceptionScales)
            arguments.push_back(&scale);
        for (ArrayInterface* a : std::initializer_list<ArrayInterface*>{&coreCharge, &valenceCharge, &alpha,
                &epsilon, &damping, &c6, &pauliK, &pauliQ, &pauliAlpha, &dipole, &inducedDipole, &qXX, &qXY, &qXZ,
                &qYY, &qYZ, &extrapolatedDipole})
            arguments.push_back(a);
        for (ArrayInterface* a : arguments)
            computeNonbondedExceptionsKernel->addArrayArg(*a);
        // The five box arguments follow 5 leading arrays, 6 scale arrays and 17 atom arrays, so
        // they take slots 28 to 32. That is why execute passes 28 to setPeriodicBoxArgs; another
        // array in the list would move that number.
        if (nb.getUseCutoff())
            for (int i = 0; i < 5; i++)
                computeNonbondedExceptionsKernel->addEmptyArg();
    }

    // 16-17. Registration with the context; the field kernels' group size.
    cc.addForce(new ForceInfo(force));
    // Torques cannot be mapped at the end of execute, because the engine's pair kernel also writes
    // them. The post computation runs the mapping once they are complete.
    cc.addPostComputation(new TorquePostComputation(*this));
    fieldThreadBlockSize = std::max(32, nb.getForceThreadBlockSize());
}

void CommonCalcHippoNonbondedForceKernel::createFieldKernel(const std::string& fieldSource,
        const std::vector<ComputeArray*>& params, ComputeArray& fieldArray, ComputeKernel& kernel,
        ComputeKernel& exceptionKernel, ComputeArray& exceptionScale) {
    // The Ewald parameter, cutoff, group size and maxTiles must be set before this call. Both
    // kernels come back through the reference parameters, and the one for exceptions is needed
    // only if exceptionAtoms is initialized.
    createHippoFieldKernel(cc, fieldSource, params, fieldArray, &exceptionAtoms, &exceptionScale, usePME, pmeAlpha,
                           cutoff, fieldThreadBlockSize, maxTiles, kernel, exceptionKernel);
}

// Runs this force's own kernels; pair terms and the torque mapping are left to the engine and the
// post computation. The launches form a chain: moments feed the permanent field, which feeds the
// induced dipoles, which feed the energies and exceptions. Moving one ahead of its source would
// make it read data from the previous evaluation.
double CommonCalcHippoNonbondedForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    ContextGuard guard(cc);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const bool useCutoff = nb.getUseCutoff();
    if (!hasInitializedKernels) {
        // Set before the build, so a build that throws is not attempted again; the null check
        // below then rejects later evaluations.
        hasInitializedKernels = true;
        const int B = cc.getNumAtomBlocks();
        // With a cutoff the limit is the capacity of the engine's tile list. Otherwise it is the
        // number of block pairs including the diagonal: 4 blocks give 4*5/2 = 10 tiles.
        maxTiles = (useCutoff ? (int) nb.getInteractingTiles().getSize() : B*(B+1)/2);
        // Permanent and induced fields use different exception scales, index 1 here and index 2
        // for the mutual field below, in the order in which getExceptionParameters returns them.
        createFieldKernel(CommonAmoebaKernelSources::hippoFixedField, {&coreCharge, &valenceCharge, &alpha, &dipole,
                          &qXX, &qXY, &qXZ, &qYY, &qYZ}, field, fixedFieldKernel, fixedFieldExceptionsKernel,
                          exceptionScales[1]);
        createFieldKernel(CommonAmoebaKernelSources::hippoMutualField, {&alpha, &inducedDipole}, inducedField,
                          mutualFieldKernel, mutualFieldExceptionsKernel, exceptionScales[2]);
    }
    // Field kernels that failed to build on the first evaluation are not
    // launched half made: the evaluation refuses.
    if (fixedFieldKernel == nullptr || mutualFieldKernel == nullptr ||
        (exceptionAtoms.isInitialized() && (fixedFieldExceptionsKernel == nullptr || mutualFieldExceptionsKernel == nullptr)))
        throw RaduVOException("HippoNonbondedForce: the field kernels could not be created");
    const int numAtoms = cc.getNumAtoms();
    computeLabFrameMomentsKernel->execute(numAtoms);
    if (usePME) {
        // The box may have changed since the last step, so its arguments are refreshed before the
        // reciprocal kernels run.
        setPmeBoxArguments();
        computeReciprocalPermanent();
        computeReciprocalDispersion(includeEnergy);
    }
    if (useCutoff) {
        // Box arguments occupy slots 6 to 10 and the list capacity slot 11. Both are passed again
        // on each evaluation because box and tile list can change between calls.
        setPeriodicBoxArgs(cc, fixedFieldKernel, 6);
        fixedFieldKernel->setPrimitiveArg(11, (int) nb.getInteractingTiles().getSize());
    }
    fixedFieldKernel->execute(nb.getNumForceThreadBlocks()*fieldThreadBlockSize, fieldThreadBlockSize);
    const int numExceptions = (exceptionAtoms.isInitialized() ? (int) exceptionAtoms.getSize() : 0);
    if (numExceptions > 0) {
        if (useCutoff)
            setPeriodicBoxArgs(cc, fixedFieldExceptionsKernel, 4);
        fixedFieldExceptionsKernel->execute(numExceptions);
    }
    // Needs the complete permanent field, including exceptions and the reciprocal part, since the
    // first dipoles are taken directly from it.
    computeExtrapolatedDipoles();
    if (includeEnergy)
        computePolarizationEnergyKernel->execute(numAtoms);
    // These kernels work with the final induced dipoles and the potential belonging to them, so
    // they have to follow computeExtrapolatedDipoles.
    if (usePME) {
        transformPotentialToCartesianCoordinatesKernel->setArrayArg(0, pmePhidp);
        transformPotentialToCartesianCoordinatesKernel->execute(numAtoms);
        computeInducedDipoleForceAndEnergyKernel->execute(numAtoms);
        calculateSelfEnergyAndTorqueKernel->execute(numAtoms);
    }
    if (numExceptions > 0) {
        if (useCutoff)
            setPeriodicBoxArgs(cc, computeNonbondedExceptionsKernel, 28);
        computeNonbondedExceptionsKernel->execute(numExceptions);
    }
    // The snapshot belongs to the dipoles just computed; ensureMultipolesValid compares later
    // positions with it.
    cc.getPosq().copyTo(lastPositions);
    multipolesAreValid = true;
    // Energies are accumulated in the context's energy buffer on the device, so there is nothing
    // to add from the host.
    return 0.0;
}

// Builds the induced dipoles order by order without iterating to convergence: each order responds
// to the field of the one before, and the stored orders are then combined. With 3 coefficients the
// calls are field 0, order 1, field 1, order 2, combination, field 2, so the field is computed as
// often as there are coefficients.
void CommonCalcHippoNonbondedForceKernel::computeExtrapolatedDipoles() {
    const int n = (int) extrapolatedDipole.getSize();
    recordInducedDipolesKernel->execute(cc.getNumAtoms());
    initExtrapolatedDipolesKernel->execute(n);
    for (int order = 1; order < maxExtrapolationOrder; order++) {
        computeInducedField(order-1);
        iterateExtrapolatedDipolesKernel->setPrimitiveArg(0, order);
        iterateExtrapolatedDipolesKernel->execute(n);
    }
    computeExtrapolatedDipolesKernel->execute(n);
    // The field is computed once more because the combination has changed the induced dipoles;
    // without this pass the field would still belong to a single order.
    computeInducedField(maxExtrapolationOrder-1);
}

// Computes the field of the current induced dipoles. The order is used only under PME, where it is
// passed on to the reciprocal part.
void CommonCalcHippoNonbondedForceKernel::computeInducedField(int order) {
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const bool useCutoff = nb.getUseCutoff();
    // Several calls happen within one evaluation, so without this clear each order would also
    // contain the fields of the previous ones.
    cc.clearBuffer(inducedField);
    if (useCutoff) {
        setPeriodicBoxArgs(cc, mutualFieldKernel, 6);
        mutualFieldKernel->setPrimitiveArg(11, (int) nb.getInteractingTiles().getSize());
    }
    mutualFieldKernel->execute(nb.getNumForceThreadBlocks()*fieldThreadBlockSize, fieldThreadBlockSize);
    if (exceptionAtoms.isInitialized()) {
        if (useCutoff)
            setPeriodicBoxArgs(cc, mutualFieldExceptionsKernel, 4);
        mutualFieldExceptionsKernel->execute((int) exceptionAtoms.getSize());
    }
    if (usePME)
        computeReciprocalInduced(order);
}

// Must run once per evaluation, after the last torque contribution: a second run would count the
// same torques again.
void CommonCalcHippoNonbondedForceKernel::addTorquesToForces() {
    mapTorqueToForceKernel->execute(cc.getNumAtoms());
}

double CommonCalcHippoNonbondedForceKernel::TorquePostComputation::computeForceAndEnergy(bool includeForces,
        bool includeEnergy, int groups) {
    (void) includeForces;
    (void) includeEnergy;
    (void) groups;
    // The group mask is not consulted, and 0 is returned because mapping torques changes forces
    // but adds no energy.
    owner.addTorquesToForces();
    return 0.0;
}

// Makes the stored dipoles match the current positions, with a new evaluation only if needed. The
// positions are compared only while the flag is set, so changed parameters force an evaluation
// even if no atom has moved.
void CommonCalcHippoNonbondedForceKernel::ensureMultipolesValid(ContextImpl& context) {
    if (multipolesAreValid)
        multipolesAreValid = MultipoleQueries::positionsUnchanged(cc, lastPositions);
    // The evaluation always includes this force's own group, whatever
    // groups the integrator evaluates.
    if (!multipolesAreValid)
        MultipoleQueries::evaluateWithGroup(context, forceGroup);
}

void CommonCalcHippoNonbondedForceKernel::getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    MultipoleQueries::downloadAtomVectors(cc, dipole, dipoles);
}

void CommonCalcHippoNonbondedForceKernel::getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) {
    ContextGuard guard(cc);
    ensureMultipolesValid(context);
    MultipoleQueries::downloadAtomVectors(cc, inducedDipole, dipoles);
}

// Replaces parameters and scales in place without recompiling. Array lengths and exclusions are
// fixed at set-up, which is why the checks insist on the same particles, exception pairs and
// number of recorded exceptions.
void CommonCalcHippoNonbondedForceKernel::copyParametersToContext(ContextImpl& context, const HippoNonbondedForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Everything is checked before anything is uploaded, so a refused update
    // changes nothing. Every exception's pair is excluded from the engine's
    // pair loop since set-up: an exception added, removed or moved to other
    // particles would count its pair twice or not at all.
    if (cc.getNumAtoms() != force.getNumParticles())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    const std::vector<int> recorded = recordedExceptionsOf(force, usePME);
    // Without PME a changed scale can alter how many exceptions are recorded, for example when the
    // only nonzero scale becomes 0. The device arrays have a fixed length, so that is refused even
    // if the total count is the same.
    if (recorded.size() != recordedExceptions.size() || force.getNumExceptions() != (int) exceptionParticles.size())
        throw RaduVOException("updateParametersInContext: The number of exceptions has changed");
    for (int e = 0; e < force.getNumExceptions(); e++) {
        int p1, p2;
        double scales[6];
        force.getExceptionParameters(e, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
        const mm_int2& old = exceptionParticles[e];
        // The two particles may be listed in either order: an exception stored as (3, 7) still
        // matches (7, 3).
        if (!((p1 == old.x && p2 == old.y) || (p1 == old.y && p2 == old.x)))
            throw RaduVOException("updateParametersInContext: The particles of exception "+std::to_string(e)+
                                  " have changed");
    }
    uploadParticleData(collectParticleData(force, cc.getPaddedNumAtoms()));
    if (!recorded.empty()) {
        std::vector<mm_int2> pairs;
        std::vector<double> scaleLists[6];
        // The pairs are uploaded along with the scales because the recorded set may change while
        // its size stays the same: if exception 0 gains a nonzero scale and exception 1 loses its
        // last one, the single slot moves from pair 1 to pair 0.
        for (int e : recorded) {
            int p1, p2;
            double scales[6];
            force.getExceptionParameters(e, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
            pairs.push_back(mm_int2(p1, p2));
            for (int k = 0; k < 6; k++)
                scaleLists[k].push_back(scales[k]);
        }
        exceptionAtoms.upload(pairs);
        for (int k = 0; k < 6; k++)
            exceptionScales[k].upload(scaleLists[k], true);
    }
    recordedExceptions = recorded;
    cc.invalidateMolecules();
    // The positions may be unchanged, so the comparison in ensureMultipolesValid alone would not
    // notice that the dipoles are outdated.
    multipolesAreValid = false;
}

// Reports the values chosen in initialize, which may differ from those requested in the force.
// They are assigned only when PME is in use.
void CommonCalcHippoNonbondedForceKernel::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    alpha = pmeAlpha;
    nx = gridSizeX;
    ny = gridSizeY;
    nz = gridSizeZ;
}

void CommonCalcHippoNonbondedForceKernel::getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    alpha = dpmeAlpha;
    nx = dispersionGridSizeX;
    ny = dispersionGridSizeY;
    nz = dispersionGridSizeZ;
}

// Compares ten scalars, the axis type and the local moments. The frame atoms are read but left
// out, since they are particle indices and differ even between two copies of the same molecule.
bool CommonCalcHippoNonbondedForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    double values1[10], values2[10];
    std::vector<double> dipole1, quadrupole1, dipole2, quadrupole2;
    int axis1, z1, x1, y1, axis2, z2, x2, y2;
    force.getParticleParameters(particle1, values1[0], dipole1, quadrupole1, values1[1], values1[2], values1[3],
                                values1[4], values1[5], values1[6], values1[7], values1[8], values1[9], axis1, z1, x1, y1);
    force.getParticleParameters(particle2, values2[0], dipole2, quadrupole2, values2[1], values2[2], values2[3],
                                values2[4], values2[5], values2[6], values2[7], values2[8], values2[9], axis2, z2, x2, y2);
    // Exact comparisons, so that a NaN on either side makes the particles different.
    for (int k = 0; k < 10; k++)
        if (!(values1[k] == values2[k]))
            return false;
    return axis1 == axis2 && MultipoleQueries::identicalValues(dipole1, dipole2) &&
            MultipoleQueries::identicalValues(quadrupole1, quadrupole2);
}

// Each exception forms a two-particle group, recorded or not, so the context learns which
// particles are tied together.
int CommonCalcHippoNonbondedForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumExceptions();
}

void CommonCalcHippoNonbondedForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int p1, p2;
    double scales[6];
    force.getExceptionParameters(index, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
    particles.resize(2);
    particles[0] = p1;
    particles[1] = p2;
}

// Only the six scales are compared; the particle indices are overwritten by the second call and
// play no part.
bool CommonCalcHippoNonbondedForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2;
    double scales1[6], scales2[6];
    force.getExceptionParameters(group1, p1, p2, scales1[0], scales1[1], scales1[2], scales1[3], scales1[4], scales1[5]);
    force.getExceptionParameters(group2, p1, p2, scales2[0], scales2[1], scales2[2], scales2[3], scales2[4], scales2[5]);
    for (int k = 0; k < 6; k++)
        if (!(scales1[k] == scales2[k]))
            return false;
    return true;
}

VarnCalcHippoNonbondedForceKernel::VarnCalcHippoNonbondedForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CommonCalcHippoNonbondedForceKernel(name, platform, cc, system) {
}

VarnCalcHippoNonbondedForceKernel::~VarnCalcHippoNonbondedForceKernel() {
}

// The base class must run first, since it sets usePME and the grid sizes read here. Without PME
// neither the sort nor the transforms are created, so the methods below that use them require PME.
void VarnCalcHippoNonbondedForceKernel::initialize(const System& system, const HippoNonbondedForce& force) {
    CommonCalcHippoNonbondedForceKernel::initialize(system, force);
    if (usePME) {
        ContextGuard guard(cc);
        VarnContext& varn = dynamic_cast<VarnContext&>(cc);
        sort.reset(new VarnSort(varn, new SortTrait(), cc.getNumAtoms(), true));
        fft.reset(new VarnFFT3D(varn, gridSizeX, gridSizeY, gridSizeZ, true));
        // The dispersion grid has its own dimensions and so needs its own transform object.
        dispersionFft.reset(new VarnFFT3D(varn, dispersionGridSizeX, dispersionGridSizeY, dispersionGridSizeZ, true));
        hasInitializedFFT = true;
    }
}

// Both transforms work on the same two grids, forward from pmeGrid1 to pmeGrid2 and backward in
// the other direction. One reciprocal calculation must therefore be done with the grids before the
// other starts.
void VarnCalcHippoNonbondedForceKernel::computeFFT(bool forward, bool dispersion) {
    VarnContext& varn = dynamic_cast<VarnContext&>(cc);
    VarnFFT3D& transform = (dispersion ? *dispersionFft : *fft);
    if (forward)
        transform.execFFT(varn.unwrap(pmeGrid1), varn.unwrap(pmeGrid2), true);
    else
        transform.execFFT(varn.unwrap(pmeGrid2), varn.unwrap(pmeGrid1), false);
}

bool VarnCalcHippoNonbondedForceKernel::useFixedPointChargeSpreading() const {
    return true;
}

void VarnCalcHippoNonbondedForceKernel::sortGridIndex() {
    // The sorter was created for the real atom count, so pmeAtomGridIndex has to hold one entry
    // per atom. The cast throws if the context is not a VarnContext.
    sort->sort(dynamic_cast<VarnContext&>(cc).unwrap(pmeAtomGridIndex));
}

} // namespace RaduVO
