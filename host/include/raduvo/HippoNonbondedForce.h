#ifndef RADUVO_HIPPONONBONDEDFORCE_H_
#define RADUVO_HIPPONONBONDEDFORCE_H_

#include "raduvo/Force.h"
#include "raduvo/Vec3.h"
#include <map>
#include <utility>
#include <vector>

namespace RaduVO {

class Context;

/**
 * The HIPPO nonbonded force: permanent multipoles whose charge is split into
 * a core part and a damped valence part (charge penetration), dipole and
 * quadrupole in a local frame, polarization by extrapolated induced dipoles,
 * dispersion, Pauli repulsion and charge transfer. Units: charge e, dipole
 * e nm, quadrupole e nm^2, polarizability nm^3, damping exponents nm^-1,
 * c6 sqrt(kJ/mol) nm^3, pauliK and pauliQ in their combined form.
 *
 * An exception scales each of the six interaction kinds of one pair; pairs
 * without an exception interact fully. Bad indices throw
 * "HippoNonbondedForce: index out of range".
 */
class HippoNonbondedForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, PME = 1 };
    enum MultipoleAxisTypes { ZThenX = 0, Bisector = 1, ZBisect = 2, ThreeFold = 3, ZOnly = 4, NoAxisType = 5 };

    HippoNonbondedForce();
    ~HippoNonbondedForce() override;

    int getNumParticles() const;
    /** dipole: 3 values; quadrupole: 9 values, a row-major 3 x 3 matrix. */
    int addParticle(double charge, const std::vector<double>& dipole, const std::vector<double>& quadrupole,
                    double coreCharge, double alpha, double epsilon, double damping, double c6, double pauliK,
                    double pauliQ, double pauliAlpha, double polarizability, int axisType, int multipoleAtomZ,
                    int multipoleAtomX, int multipoleAtomY);
    void getParticleParameters(int index, double& charge, std::vector<double>& dipole, std::vector<double>& quadrupole,
                               double& coreCharge, double& alpha, double& epsilon, double& damping, double& c6,
                               double& pauliK, double& pauliQ, double& pauliAlpha, double& polarizability,
                               int& axisType, int& multipoleAtomZ, int& multipoleAtomX, int& multipoleAtomY) const;
    void setParticleParameters(int index, double charge, const std::vector<double>& dipole,
                               const std::vector<double>& quadrupole, double coreCharge, double alpha, double epsilon,
                               double damping, double c6, double pauliK, double pauliQ, double pauliAlpha,
                               double polarizability, int axisType, int multipoleAtomZ, int multipoleAtomX,
                               int multipoleAtomY);

    int getNumExceptions() const;
    /**
     * One exception per unordered pair: a second one for the same pair throws
     * unless replace is true, which overwrites the first and returns its index.
     */
    int addException(int particle1, int particle2, double multipoleMultipoleScale, double dipoleMultipoleScale,
                     double dipoleDipoleScale, double dispersionScale, double repulsionScale,
                     double chargeTransferScale, bool replace = false);
    void getExceptionParameters(int index, int& particle1, int& particle2, double& multipoleMultipoleScale,
                                double& dipoleMultipoleScale, double& dipoleDipoleScale, double& dispersionScale,
                                double& repulsionScale, double& chargeTransferScale) const;
    void setExceptionParameters(int index, int particle1, int particle2, double multipoleMultipoleScale,
                                double dipoleMultipoleScale, double dipoleDipoleScale, double dispersionScale,
                                double repulsionScale, double chargeTransferScale);

    NonbondedMethod getNonbondedMethod() const;
    void setNonbondedMethod(NonbondedMethod method);
    /** Default 1.0 nm; must be positive. */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    /**
     * Repulsion and charge transfer are switched off smoothly between this
     * distance and the cutoff when a cutoff is used. Default 0.9 nm; must not
     * be negative, and must be below the cutoff when the context is created.
     */
    double getSwitchingDistance() const;
    void setSwitchingDistance(double distance);
    /** Default 1e-4; must be positive. */
    double getEwaldErrorTolerance() const;
    void setEwaldErrorTolerance(double tol);
    /** Coefficients of the extrapolated induced dipoles; default {0.042, 0.635, 0.414}; must not be empty. */
    const std::vector<double>& getExtrapolationCoefficients() const;
    void setExtrapolationCoefficients(const std::vector<double>& coefficients);
    /** Explicit electrostatic PME parameters; alpha 0 or nx 0 means automatic (the default). */
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void setPMEParameters(double alpha, int nx, int ny, int nz);
    /** Explicit dispersion PME parameters; alpha 0 or nx 0 means automatic (the default). */
    void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void setDPMEParameters(double alpha, int nx, int ny, int nz);

    // Queries of a live context, forwarded to its kernel; per-atom results in System order.
    void getLabFramePermanentDipoles(Context& context, std::vector<Vec3>& dipoles);
    void getInducedDipoles(Context& context, std::vector<Vec3>& dipoles);
    /** The Ewald parameters and grids the context uses. */
    void getPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const;
    void getDPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const;
    /**
     * Copies the particle and exception parameters into the context; the
     * method, distances, Ewald settings and coefficients keep the values the
     * context was created with.
     */
    void updateParametersInContext(Context& context);

    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
        int axisType, atomZ, atomX, atomY;
        std::vector<double> dipole, quadrupole;
    };
    struct ExceptionInfo {
        int particle1, particle2;
        double multipoleMultipoleScale, dipoleMultipoleScale, dipoleDipoleScale, dispersionScale, repulsionScale,
            chargeTransferScale;
    };
    static std::pair<int, int> pairKey(int particle1, int particle2);
    std::vector<ParticleInfo> particles;
    std::vector<ExceptionInfo> exceptions;
    std::map<std::pair<int, int>, int> exceptionMap;   // unordered pair -> exception index
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0, switchingDistance = 0.9, ewaldTolerance = 1e-4;
    double alpha = 0, dalpha = 0;
    int nx = 0, ny = 0, nz = 0, dnx = 0, dny = 0, dnz = 0;
    std::vector<double> extrapolationCoefficients = {0.042, 0.635, 0.414};
};

} // namespace RaduVO

#endif
