/*
 * Applies Andersen collisions to the velocities, with a probability derived from collision
 * frequency and step size. initialize seeds the shared random number generator, assigns each atom
 * a collision group and binds the fixed arguments. Each execute reads the current context
 * parameters, turns the frequency into a threshold through collisionThreshold and inverseErf,
 * reserves random numbers and runs the kernel.
 */
#include "CommonApplyAndersenThermostatKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "IntegrationUtilities.h"
#include "raduvo/AndersenThermostat.h"
#include "raduvo/Integrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/internal/AndersenThermostatImpl.h"
#include "raduvo/internal/ContextImpl.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace RaduVO {

CommonApplyAndersenThermostatKernel::CommonApplyAndersenThermostatKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        ApplyAndersenThermostatKernel(name, platform), cc(cc), randomSeed(0) {
}

CommonApplyAndersenThermostatKernel::~CommonApplyAndersenThermostatKernel() {
    kernel.reset();
}

double CommonApplyAndersenThermostatKernel::inverseErf(double y) {
    // The NaN test is explicit because a NaN would pass both range comparisons.
    if (std::isnan(y) || y < -1 || y > 1)
        return std::numeric_limits<double>::quiet_NaN();
    if (y == 0)
        return y;
    // The ends are handled apart, since the logarithm below would be infinite at a = 1.
    if (y == 1 || y == -1)
        return y*std::numeric_limits<double>::infinity();
    const double a = std::fabs(y);
    // Starting value (Winitzki's closed form, relative error below 2e-3),
    // then Halley steps on erf(x) = a for a <= 1/2 and on erfc(x) = 1 - a
    // above, where 1 - a is exact and erfc keeps the residual accurate.
    const double k = 0.147;
    // log1p keeps precision for small a, where 1-a*a would round to 1. Only the magnitude is
    // solved for; the sign is restored on return.
    const double l = std::log1p(-a*a);
    const double c = 2/(M_PI*k)+0.5*l;
    double x = std::sqrt(std::sqrt(c*c-l/k)-c);
    const double q = 1-a;
    for (int iteration = 0; iteration < 4; iteration++) {
        const double slope = 2/std::sqrt(M_PI)*std::exp(-x*x);
        if (slope == 0)
            break;
        const double residual = (a <= 0.5 ? std::erf(x)-a : q-std::erfc(x));
        const double ratio = residual/slope;
        // Halley: f''/f' = -2x for f = erf.
        x -= ratio/(1+x*ratio);
    }
    return (y < 0 ? -x : x);
}

// Returns the bound that a standard normal number stays within, in absolute value, with the
// collision probability p = 1-exp(-frequency*step). For a product of 0.6931, p is 0.5, inverseErf
// gives about 0.4769 and the threshold is about 0.6745.
double CommonApplyAndersenThermostatKernel::collisionThreshold(double collisionFrequency, double stepSize) {
    // expm1 avoids the cancellation that 1-exp(...) would suffer when the product is tiny, the
    // usual case for short steps.
    const double p = -std::expm1(-collisionFrequency*stepSize);
    if (!(p > 0))
        return 0.0;
    const double threshold = std::sqrt(2.0)*inverseErf(p);
    // For a large product p rounds to 1 and the threshold is infinite; the cap keeps it finite
    // when execute converts it to float.
    return (threshold < FLT_MAX ? threshold : FLT_MAX);
}

void CommonApplyAndersenThermostatKernel::initialize(const System& system, const AndersenThermostat& thermostat) {
    ContextGuard guard(cc);
    randomSeed = thermostat.getRandomNumberSeed();
    ComputeProgram program = cc.compileProgram(CommonKernelSources::andersenThermostat);
    kernel = program->createKernel("applyAndersenThermostat");
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) randomSeed);
    const std::vector<std::vector<int>> groups = AndersenThermostatImpl::calcParticleGroups(system);
    const int numAtoms = cc.getNumAtoms();
    // At least one element is allocated, so a system without atoms still gets a valid array.
    atomGroups.initialize<int>(cc, std::max(1, numAtoms), "atomGroups");
    // Sized from the array so that the upload fits. Atoms that appear in no group keep group 0.
    std::vector<int> groupOfAtom(atomGroups.getSize(), 0);
    for (int g = 0; g < (int) groups.size(); g++)
        for (int p : groups[g])
            groupOfAtom[p] = g;
    atomGroups.upload(groupOfAtom);
    kernel->addPrimitiveArg(system.getNumParticles());
    // Arguments 1 and 2 (threshold and thermal energy) and 5 (random number index) are left empty
    // because execute sets them on each call.
    kernel->addEmptyArg();
    kernel->addEmptyArg();
    kernel->addArrayArg(cc.getVelm());
    kernel->addArrayArg(cc.getIntegrationUtilities().getRandom());
    kernel->addEmptyArg();
    kernel->addArrayArg(atomGroups);
}

void CommonApplyAndersenThermostatKernel::execute(ContextImpl& context) {
    ContextGuard guard(cc);
    const double frequency = context.getParameter(AndersenThermostat::CollisionFrequency());
    const double temperature = context.getParameter(AndersenThermostat::Temperature());
    // Writing the comparison negated also rejects NaN, and isfinite rejects infinity. Zero is
    // accepted and leads to a threshold of 0.
    if (!(frequency >= 0) || !std::isfinite(frequency))
        throw RaduVOException("AndersenThermostat: the collision frequency must not be negative");
    if (!(temperature >= 0) || !std::isfinite(temperature))
        throw RaduVOException("AndersenThermostat: the temperature must not be negative");
    const double stepSize = context.getIntegrator().getStepSize();
    // Recomputed on every call, since both the context parameters and the integrator's step size
    // may change between steps.
    kernel->setPrimitiveArg(1, (float) collisionThreshold(frequency, stepSize));
    kernel->setPrimitiveArg(2, (float) (BOLTZ*temperature));
    kernel->setPrimitiveArg(5, (unsigned int) cc.getIntegrationUtilities().prepareRandomNumbers(cc.getPaddedNumAtoms()));
    if (cc.getNumAtoms() > 0)
        kernel->execute(cc.getNumAtoms());
}

} // namespace RaduVO
