#ifndef RADUVO_NOSEHOOVERCHAIN_H_
#define RADUVO_NOSEHOOVERCHAIN_H_

#include <utility>
#include <vector>

namespace RaduVO {

/**
 * One Nose-Hoover chain thermostat of a NoseHooverIntegrator: a chain of
 * chainLength beads coupled to the kinetic energy of its atoms and of the
 * centre-of-mass motion of its pairs (at temperature, with
 * numDegreesOfFreedom), and a second chain of the same shape coupled to the
 * relative motion of its pairs (at relativeTemperature, 3 degrees of freedom
 * per pair). Each step is integrated with numMultiTimeSteps sub-steps of
 * a Yoshida-Suzuki factorisation of numYoshidaSuzukiTimeSteps weights.
 * Temperatures in K, collision frequencies in 1/ps.
 *
 * A plain value class; the integrator builds its chains and resolves the
 * atoms and degrees of freedom of a whole-system chain when it is bound.
 */
class NoseHooverChain {
public:
    NoseHooverChain(double temperature, double relativeTemperature, double collisionFrequency,
                    double relativeCollisionFrequency, int numDegreesOfFreedom, int chainLength, int numMultiTimeSteps,
                    int numYoshidaSuzukiTimeSteps, int chainID, const std::vector<int>& thermostatedAtoms,
                    const std::vector<std::pair<int, int>>& thermostatedPairs);
    double getTemperature() const;
    double getCollisionFrequency() const;
    double getRelativeTemperature() const;
    double getRelativeCollisionFrequency() const;
    int getNumDegreesOfFreedom() const;
    void setNumDegreesOfFreedom(int numDOFs);
    int getChainLength() const;
    int getNumMultiTimeSteps() const;
    /** Stored as given; the platform accepts 1, 3, 5 or 7. */
    int getNumYoshidaSuzukiTimeSteps() const;
    /** The chain's index in its integrator. */
    int getChainID() const;
    const std::vector<int>& getThermostatedAtoms() const;
    void setThermostatedAtoms(const std::vector<int>& atoms);
    /** (particle 1, particle 2) of every thermostated pair. */
    const std::vector<std::pair<int, int>>& getThermostatedPairs() const;
private:
    double temperature, relativeTemperature, collisionFrequency, relativeCollisionFrequency;
    int numDOFs, chainLength, numMTS, numYS, chainID;
    std::vector<int> atoms;
    std::vector<std::pair<int, int>> pairs;
};

} // namespace RaduVO

#endif
