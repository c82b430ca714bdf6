/*
 * Samples the volume at constant pressure with Monte Carlo moves. updateContextState() counts its
 * calls and, when a trial is due, takes the energy, scales box and coordinates by a random volume
 * change, takes the energy again, then keeps the new state or restores the old one. The acceptance
 * counters tune volumeStep, and this state carries over between calls, so initialize() must set it
 * up first.
 */
#include "raduvo/internal/MonteCarloBarostatImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/Units.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <cmath>

namespace RaduVO {

MonteCarloBarostatImpl::MonteCarloBarostatImpl(const MonteCarloBarostat& owner) : owner(owner) {
}

MonteCarloBarostatImpl::~MonteCarloBarostatImpl() = default;

const MonteCarloBarostat& MonteCarloBarostatImpl::getOwner() const {
    return owner;
}

void MonteCarloBarostatImpl::initialize(ContextImpl& context) {
    kernel = context.getPlatform().createKernel(ApplyMonteCarloBarostatKernel::Name(), context);
    kernel.getAs<ApplyMonteCarloBarostatKernel>().initialize(context.getSystem(), owner, true);
    const int seed = owner.getRandomNumberSeed();
    random.seed(static_cast<std::mt19937_64::result_type>(seed == 0 ? osrngseed() : seed));
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    // Starts the largest trial change at 1% of the box volume; the product of the diagonal
    // components is the volume when the box vectors are in triangular form.
    volumeStep = 0.01*a.x*b.y*c.z;
    numAttempted = 0;
    numAccepted = 0;
    callsSinceTrial = 0;
}

double MonteCarloBarostatImpl::calcForcesAndEnergy(ContextImpl&, bool, bool, int) {
    return 0.0;
}

// Dropping 11 of 64 bits leaves an integer below 2^53, which a double holds exactly, so the result
// cannot round up to 1.
double MonteCarloBarostatImpl::uniform() {
    // 53 random bits scaled into [0, 1).
    return static_cast<double>(random() >> 11)*(1.0/9007199254740992.0);
}

void MonteCarloBarostatImpl::updateContextState(ContextImpl& context, bool& forcesInvalid) {
    const int frequency = owner.getFrequency();
    // With frequency 25, calls 1 to 24 return here and the 25th runs a trial; frequency 0 returns
    // before the counter moves.
    if (frequency <= 0 || ++callsSinceTrial < frequency)
        return;
    callsSinceTrial = 0;
    // The context's current values may differ from the checked defaults, hence the range tests
    // below.
    const double temperature = context.getParameter(MonteCarloBarostat::Temperature());
    const double pressure = context.getParameter(MonteCarloBarostat::Pressure())*BAR_TO_KJ_PER_MOL_NM3;
    if (!(temperature >= 0) || !std::isfinite(temperature))
        throw RaduVOException("MonteCarloBarostat: the temperature must not be negative");
    if (!std::isfinite(pressure))
        throw RaduVOException("MonteCarloBarostat: the pressure must be a finite number");
    ApplyMonteCarloBarostatKernel& barostat = kernel.getAs<ApplyMonteCarloBarostatKernel>();

    // Group mask -1 selects all force groups, as acceptance needs the full potential energy.
    const double energy0 = context.calcForcesAndEnergy(true, true, -1);
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    const double volume = a.x*b.y*c.z;
    const double deltaVolume = volumeStep*(2*uniform()-1);
    const double newVolume = volume+deltaVolume;
    bool accepted = false;
    if (newVolume > 0) {
        // A volume of 100 growing by 1 gives a factor of cbrt(1.01), about 1.0033, per axis.
        const double scale = std::cbrt(newVolume/volume);
        // The box first: it keeps the host-visible positions of wrapped atoms;
        // the kernel then scales the stored positions without wrapping.
        context.setPeriodicBoxVectors(a*scale, b*scale, c*scale);
        bool scaled = false;
        try {
            barostat.scaleCoordinates(context, scale, scale, scale);
            scaled = true;
            const double energy1 = context.calcForcesAndEnergy(true, true, -1);
            const double kT = BOLTZ*temperature;
            const double numMolecules = static_cast<double>(context.getMolecules().size());
            // w is the energy change plus the pressure work minus the entropy term, with molecules
            // counted, not atoms. At temperature 0 a positive w makes the exponential 0, so the
            // move is refused.
            const double w = energy1-energy0+pressure*deltaVolume-numMolecules*kT*std::log(newVolume/volume);
            // Metropolis: a move that lowers w is always accepted; a NaN w is rejected.
            accepted = (w <= 0 || uniform() < std::exp(-w/kT));
        }
        catch (...) {
            // A failed trial leaves the state as it was before the trial.
            if (scaled)
                barostat.restoreCoordinates(context);
            context.setPeriodicBoxVectors(a, b, c);
            forcesInvalid = true;
            throw;
        }
        if (!accepted) {
            // The cell offsets the kernel restores were recorded under the new box.
            barostat.restoreCoordinates(context);
            context.setPeriodicBoxVectors(a, b, c);
        }
    }
    numAttempted++;
    if (accepted)
        numAccepted++;
    // Retunes after ten attempts: 8 accepted gives 0.8 and widens the step by 1.1, capped at 30%
    // of the present volume; 2 accepted narrows it. Trials with a nonpositive volume count as
    // rejections.
    if (numAttempted >= 10) {
        const double fraction = numAccepted/static_cast<double>(numAttempted);
        if (fraction < 0.25)
            volumeStep /= 1.1;
        else if (fraction > 0.75)
            volumeStep = std::min(volumeStep*1.1, 0.3*(accepted ? newVolume : volume));
        numAttempted = 0;
        numAccepted = 0;
    }
    // Set after rejected trials too, since the last force evaluation may have used the trial
    // state.
    forcesInvalid = true;
}

std::map<std::string, double> MonteCarloBarostatImpl::getDefaultParameters() {
    return {{MonteCarloBarostat::Pressure(), owner.getDefaultPressure()},
            {MonteCarloBarostat::Temperature(), owner.getDefaultTemperature()}};
}

std::vector<std::string> MonteCarloBarostatImpl::getKernelNames() {
    return {ApplyMonteCarloBarostatKernel::Name()};
}

Kernel& MonteCarloBarostatImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
