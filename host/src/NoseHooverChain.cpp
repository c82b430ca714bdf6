/*
 * Holds the settings of one thermostat chain and hands them back unchanged; the chain is not
 * propagated here. All but two values are fixed at construction. The number of degrees of freedom
 * and the atom list have setters, because for some chains they depend on the System and are filled
 * in when NoseHooverIntegrator is initialized.
 */
#include "raduvo/NoseHooverChain.h"

namespace RaduVO {

// Nothing is validated here; NoseHooverIntegrator checks temperatures, frequencies, chain length
// and multiple time steps before it constructs a chain.
NoseHooverChain::NoseHooverChain(double temperature, double relativeTemperature, double collisionFrequency,
                                 double relativeCollisionFrequency, int numDegreesOfFreedom, int chainLength,
                                 int numMultiTimeSteps, int numYoshidaSuzukiTimeSteps, int chainID,
                                 const std::vector<int>& thermostatedAtoms,
                                 const std::vector<std::pair<int, int>>& thermostatedPairs) :
        temperature(temperature), relativeTemperature(relativeTemperature), collisionFrequency(collisionFrequency),
        relativeCollisionFrequency(relativeCollisionFrequency), numDOFs(numDegreesOfFreedom), chainLength(chainLength),
        numMTS(numMultiTimeSteps), numYS(numYoshidaSuzukiTimeSteps), chainID(chainID), atoms(thermostatedAtoms),
        pairs(thermostatedPairs) {
}

double NoseHooverChain::getTemperature() const {
    return temperature;
}

double NoseHooverChain::getCollisionFrequency() const {
    return collisionFrequency;
}

double NoseHooverChain::getRelativeTemperature() const {
    return relativeTemperature;
}

double NoseHooverChain::getRelativeCollisionFrequency() const {
    return relativeCollisionFrequency;
}

int NoseHooverChain::getNumDegreesOfFreedom() const {
    return numDOFs;
}

// Stores the count as given. The caller must already have subtracted constraints and any removed
// centre-of-mass motion.
void NoseHooverChain::setNumDegreesOfFreedom(int numDOFs) {
    this->numDOFs = numDOFs;
}

int NoseHooverChain::getChainLength() const {
    return chainLength;
}

int NoseHooverChain::getNumMultiTimeSteps() const {
    return numMTS;
}

int NoseHooverChain::getNumYoshidaSuzukiTimeSteps() const {
    return numYS;
}

int NoseHooverChain::getChainID() const {
    return chainID;
}

// Returns a reference to the member, so a later setThermostatedAtoms changes what the caller sees
// and can invalidate its iterators.
const std::vector<int>& NoseHooverChain::getThermostatedAtoms() const {
    return atoms;
}

void NoseHooverChain::setThermostatedAtoms(const std::vector<int>& atoms) {
    this->atoms = atoms;
}

const std::vector<std::pair<int, int>>& NoseHooverChain::getThermostatedPairs() const {
    return pairs;
}

} // namespace RaduVO
