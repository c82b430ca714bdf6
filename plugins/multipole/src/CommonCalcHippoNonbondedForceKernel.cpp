#include "AmoebaMultipolePmeModuli.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "ContextGuard.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

namespace {

/**
 * Explicit parameters are used when both alpha and nx are set; otherwise
 * alpha and the grid follow from the cutoff and the error tolerance, each
 * dimension at least the spline order and a size the FFT supports.
 */
void choosePmeParameters(ComputeContext& cc, const System& system, const HippoNonbondedForce& force, bool dispersion,
                         double& alpha, int& gridX, int& gridY, int& gridZ) {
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

std::vector<double> CommonCalcHippoNonbondedForceKernel::coefficientSums(const std::vector<double>& coefficients) {
    std::vector<double> sums(coefficients.size());
    double sum = 0;
    for (int i = (int) coefficients.size()-1; i >= 0; i--) {
        sum += coefficients[i];
        sums[i] = sum;
    }
    return sums;
}

bool CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(bool usePME, const double scales[6]) {
    if (usePME)
        return true;
    for (int k = 0; k < 6; k++)
        if (!(scales[k] == 0))
            return true;
    return false;
}

CommonCalcHippoNonbondedForceKernel::ParticleData CommonCalcHippoNonbondedForceKernel::collectParticleData(
        const HippoNonbondedForce& force, int padded) {
    ParticleData data;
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
        const double values[10] = {coreCharge, charge-coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ,
                                   pauliAlpha, polarizability};
        for (int k = 0; k < 10; k++)
            (*scalars[k])[i] = values[k];
        const int frame[4] = {atomX, atomY, atomZ, axisType};
        for (int k = 0; k < 4; k++)
            data.frames[4*i+k] = frame[k];
        for (int k = 0; k < 3; k++)
            data.dipoles[3*i+k] = dipole[k];
        const int components[5] = {0, 1, 2, 4, 5};
        for (int k = 0; k < 5; k++)
            data.quadrupoles[5*i+k] = quadrupole[components[k]];
    }
    return data;
}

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

std::string CommonCalcHippoNonbondedForceKernel::coefficientSumText() const {
    std::string text;
    for (double s : coefficientSums(extrapolationCoefficients))
        text += (text.empty() ? "" : ",")+cc.doubleToString(s);
    return text;
}

void CommonCalcHippoNonbondedForceKernel::initialize(const System& system, const HippoNonbondedForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("HippoNonbondedForce does not support using multiple devices");
    extrapolationCoefficients = force.getExtrapolationCoefficients();
    maxExtrapolationOrder = (int) extrapolationCoefficients.size();
    usePME = (force.getNonbondedMethod() == HippoNonbondedForce::PME);
    numParticles = force.getNumParticles();
    cutoff = force.getCutoffDistance();

    // Every exception excludes its pair from the engine's pair loop; the
    // recorded ones are evaluated separately with their scales.
    exclusions.assign(numParticles, std::vector<int>());
    for (int i = 0; i < numParticles; i++)
        exclusions[i].push_back(i);
    for (int e = 0; e < force.getNumExceptions(); e++) {
        int p1, p2;
        double scales[6];
        force.getExceptionParameters(e, p1, p2, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
        exclusions[p1].push_back(p2);
        exclusions[p2].push_back(p1);
    }
    recordedExceptions = recordedExceptionsOf(force, usePME);

    if (usePME) {
        choosePmeParameters(cc, system, force, false, pmeAlpha, gridSizeX, gridSizeY, gridSizeZ);
        choosePmeParameters(cc, system, force, true, dpmeAlpha, dispersionGridSizeX, dispersionGridSizeY,
                            dispersionGridSizeZ);
    }
}

double CommonCalcHippoNonbondedForceKernel::execute(ContextImpl&, bool, bool) {
    throw RaduVOException("Kernel CalcHippoNonbondedForce: the evaluation is not implemented yet by the VUD platform");
}

void CommonCalcHippoNonbondedForceKernel::getLabFramePermanentDipoles(ContextImpl&, std::vector<Vec3>&) {
    throw RaduVOException("Kernel CalcHippoNonbondedForce: the evaluation is not implemented yet by the VUD platform");
}

void CommonCalcHippoNonbondedForceKernel::getInducedDipoles(ContextImpl&, std::vector<Vec3>&) {
    throw RaduVOException("Kernel CalcHippoNonbondedForce: the evaluation is not implemented yet by the VUD platform");
}

void CommonCalcHippoNonbondedForceKernel::copyParametersToContext(ContextImpl&, const HippoNonbondedForce& force) {
    ContextGuard guard(cc);
    // Both counts are checked before anything is uploaded, so a refused
    // update changes nothing.
    if (cc.getNumAtoms() != force.getNumParticles())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    if (recordedExceptionsOf(force, usePME).size() != recordedExceptions.size())
        throw RaduVOException("updateParametersInContext: The number of exceptions has changed");
    throw RaduVOException("Kernel CalcHippoNonbondedForce: the evaluation is not implemented yet by the VUD platform");
}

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

} // namespace RaduVO
