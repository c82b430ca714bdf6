#ifndef RADUVO_DRUDEFORCE_H_
#define RADUVO_DRUDEFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Drude oscillators. Each Drude particle (charge q in e, polarizability alpha
 * in nm^3) is tied to its parent particle by a harmonic spring of constant
 * k = ONE_4PI_EPS0 q^2 / alpha, optionally anisotropic along the axes
 * particle1-particle2 (factor aniso12) and particle3-particle4 (factor
 * aniso34); an absent anisotropy particle is -1. Screened pairs couple two
 * Drude dipoles (Drude particle and parent each) by Thole-screened Coulomb
 * terms; their indices refer to the list of Drude particles.
 *
 * Particle indices are checked against the System when a Context is
 * created; a bad index of the lists throws "DrudeForce: index out of range".
 */
class DrudeForce : public Force {
public:
    DrudeForce();
    ~DrudeForce() override;
    int getNumParticles() const;
    int getNumScreenedPairs() const;
    /** particle is the Drude particle, particle1 its parent; particle2..4 are -1 when absent. */
    int addParticle(int particle, int particle1, int particle2, int particle3, int particle4,
                    double charge, double polarizability, double aniso12, double aniso34);
    void getParticleParameters(int index, int& particle, int& particle1, int& particle2, int& particle3, int& particle4,
                               double& charge, double& polarizability, double& aniso12, double& aniso34) const;
    void setParticleParameters(int index, int particle, int particle1, int particle2, int particle3, int particle4,
                               double charge, double polarizability, double aniso12, double aniso34);
    /** drude1 and drude2 index the Drude-particle list; thole is the screening factor. */
    int addScreenedPair(int drude1, int drude2, double thole);
    void getScreenedPairParameters(int index, int& drude1, int& drude2, double& thole) const;
    void setScreenedPairParameters(int index, int drude1, int drude2, double thole);
    /** Copies the current parameters into context (the numbers of particles and pairs must not change). */
    void updateParametersInContext(Context& context);
    /** Whether the force applies periodic boundary conditions (default false). */
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        int particle, particle1, particle2, particle3, particle4;
        double charge, polarizability, aniso12, aniso34;
    };
    struct PairInfo {
        int drude1, drude2;
        double thole;
    };
    std::vector<ParticleInfo> particles;
    std::vector<PairInfo> pairs;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
