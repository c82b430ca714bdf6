#ifndef RADUVO_GAYBERNEFORCE_H_
#define RADUVO_GAYBERNEFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * The Gay-Berne interaction between ellipsoidal particles: an anisotropic
 * Lennard-Jones-like pair energy.
 *
 * Each particle has a size sigma (nm), a well depth epsilon (kJ/mol), the
 * semi-axis lengths sx, sy, sz (nm) and the energy scales ex, ey, ez of its
 * three axes, and up to two axis particles (-1 = none) whose positions give
 * its orientation: the x axis points from the x particle to this one, the y
 * axis towards the y particle (orthogonalised). Pairs combine sigma
 * arithmetically and epsilon geometrically; an exception replaces the
 * parameters of one pair (epsilon 0 removes the pair). A particle with
 * epsilon 0 that is in no exception with nonzero epsilon takes no part.
 *
 * Bad indices of the accessors throw "GayBerneForce: index out of range".
 */
class GayBerneForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };

    GayBerneForce();
    ~GayBerneForce() override;

    int getNumParticles() const;
    int getNumExceptions() const;
    NonbondedMethod getNonbondedMethod() const;
    /** A value outside the enumeration throws. */
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    /** Switching (default off) from the switching distance to the cutoff. */
    bool getUseSwitchingFunction() const;
    void setUseSwitchingFunction(bool use);
    double getSwitchingDistance() const;
    void setSwitchingDistance(double distance);

    int addParticle(double sigma, double epsilon, int xparticle, int yparticle, double sx, double sy, double sz,
                    double ex, double ey, double ez);
    void getParticleParameters(int index, double& sigma, double& epsilon, int& xparticle, int& yparticle, double& sx,
                               double& sy, double& sz, double& ex, double& ey, double& ez) const;
    void setParticleParameters(int index, double sigma, double epsilon, int xparticle, int yparticle, double sx,
                               double sy, double sz, double ex, double ey, double ez);
    int addException(int particle1, int particle2, double sigma, double epsilon);
    void getExceptionParameters(int index, int& particle1, int& particle2, double& sigma, double& epsilon) const;
    void setExceptionParameters(int index, int particle1, int particle2, double sigma, double epsilon);

    /** Copies the particle and exception parameters into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double sigma, epsilon;
        int xparticle, yparticle;
        double sx, sy, sz, ex, ey, ez;
    };
    struct ExceptionInfo {
        int particle1, particle2;
        double sigma, epsilon;
    };
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0;
    bool useSwitching = false;
    double switchingDistance = -1.0;
    std::vector<ParticleInfo> particles;
    std::vector<ExceptionInfo> exceptions;
};

} // namespace RaduVO

#endif
