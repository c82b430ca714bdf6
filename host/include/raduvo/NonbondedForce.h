#ifndef RADUVO_NONBONDEDFORCE_H_
#define RADUVO_NONBONDEDFORCE_H_

#include "raduvo/Force.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class Context;

/**
 * Coulomb plus Lennard-Jones between all particle pairs.
 *
 * Each particle has a charge (e), sigma (nm) and epsilon (kJ/mol); pairs
 * combine them by Lorentz-Berthelot rules. Exceptions replace the
 * interaction of one pair with explicit (charge product, sigma, epsilon);
 * an exception with zero charge product and epsilon excludes the pair.
 * Parameter offsets add global parameter value x scale to a particle's or an
 * exception's parameters; each must name one of the force's global
 * parameters (checked when a Context is created).
 *
 * Bad indices throw "NonbondedForce: index out of range".
 */
class NonbondedForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2, Ewald = 3, PME = 4, LJPME = 5 };

    NonbondedForce();
    ~NonbondedForce() override;

    int getNumParticles() const;
    int getNumExceptions() const;
    int getNumGlobalParameters() const;
    int getNumParticleParameterOffsets() const;
    int getNumExceptionParameterOffsets() const;

    NonbondedMethod getNonbondedMethod() const;
    /** A value outside the enumeration throws. */
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff in nm (default 1.0); must be positive. */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    /** Default 78.3. */
    double getReactionFieldDielectric() const;
    void setReactionFieldDielectric(double dielectric);
    /** Lennard-Jones switching (default off); the distance must lie in [0, cutoff) when used. */
    bool getUseSwitchingFunction() const;
    void setUseSwitchingFunction(bool use);
    double getSwitchingDistance() const;
    void setSwitchingDistance(double distance);
    /** Long-range dispersion correction for periodic cutoff methods (default true). */
    bool getUseDispersionCorrection() const;
    void setUseDispersionCorrection(bool use);
    /** Relative error tolerance of Ewald, PME and LJ-PME (default 5e-4); must be positive. */
    double getEwaldErrorTolerance() const;
    void setEwaldErrorTolerance(double tol);
    /** Explicit PME parameters; alpha 0 or nx 0 means automatic (the default). */
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void setPMEParameters(double alpha, int nx, int ny, int nz);
    void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void setLJPMEParameters(double alpha, int nx, int ny, int nz);
    /** The parameters the context actually uses (from its kernel). */
    void getPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const;
    void getLJPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const;
    /** Force group of the reciprocal-space part; -1 (default) means the force's own group. */
    int getReciprocalSpaceForceGroup() const;
    void setReciprocalSpaceForceGroup(int group);
    /** Whether direct-space interactions are computed at all (default true). */
    bool getIncludeDirectSpace() const;
    void setIncludeDirectSpace(bool include);
    /** Whether exceptions use the minimum image with periodic methods (default false). */
    bool getExceptionsUsePeriodicBoundaryConditions() const;
    void setExceptionsUsePeriodicBoundaryConditions(bool periodic);

    int addParticle(double charge, double sigma, double epsilon);
    void getParticleParameters(int index, double& charge, double& sigma, double& epsilon) const;
    void setParticleParameters(int index, double charge, double sigma, double epsilon);

    /**
     * Adds an exception for the unordered pair (particle1, particle2). When the
     * pair already has one, replace = true overwrites it and returns its index;
     * otherwise it throws.
     */
    int addException(int particle1, int particle2, double chargeProd, double sigma, double epsilon, bool replace = false);
    void getExceptionParameters(int index, int& particle1, int& particle2, double& chargeProd, double& sigma,
                                double& epsilon) const;
    /** Throws when the new pair already belongs to another exception. */
    void setExceptionParameters(int index, int particle1, int particle2, double chargeProd, double sigma, double epsilon);

    int addGlobalParameter(const std::string& name, double defaultValue);
    const std::string& getGlobalParameterName(int index) const;
    void setGlobalParameterName(int index, const std::string& name);
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double defaultValue);

    int addParticleParameterOffset(const std::string& parameter, int particleIndex, double chargeScale,
                                   double sigmaScale, double epsilonScale);
    void getParticleParameterOffset(int index, std::string& parameter, int& particleIndex, double& chargeScale,
                                    double& sigmaScale, double& epsilonScale) const;
    void setParticleParameterOffset(int index, const std::string& parameter, int particleIndex, double chargeScale,
                                    double sigmaScale, double epsilonScale);
    int addExceptionParameterOffset(const std::string& parameter, int exceptionIndex, double chargeScale,
                                    double sigmaScale, double epsilonScale);
    void getExceptionParameterOffset(int index, std::string& parameter, int& exceptionIndex, double& chargeScale,
                                     double& sigmaScale, double& epsilonScale) const;
    void setExceptionParameterOffset(int index, const std::string& parameter, int exceptionIndex, double chargeScale,
                                     double sigmaScale, double epsilonScale);

    /** Copies particle and exception parameters into context. */
    void updateParametersInContext(Context& context);
    /** True for CutoffPeriodic, Ewald, PME and LJPME. */
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double charge, sigma, epsilon;
    };
    struct ExceptionInfo {
        int particle1, particle2;
        double chargeProd, sigma, epsilon;
    };
    struct GlobalParameterInfo {
        std::string name;
        double defaultValue;
    };
    struct OffsetInfo {
        std::string parameter;
        int index;
        double chargeScale, sigmaScale, epsilonScale;
    };
    static std::pair<int, int> pairKey(int particle1, int particle2);
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0, rfDielectric = 78.3, switchingDistance = -1.0, ewaldErrorTol = 5e-4;
    double alpha = 0, dispersionAlpha = 0;
    int nx = 0, ny = 0, nz = 0, dnx = 0, dny = 0, dnz = 0;
    bool useSwitching = false, useDispersionCorrection = true, includeDirectSpace = true, exceptionsUsePeriodic = false;
    int recipForceGroup = -1;
    std::vector<ParticleInfo> particles;
    std::vector<ExceptionInfo> exceptions;
    std::map<std::pair<int, int>, int> exceptionMap;   // unordered pair (smaller first) -> exception index
    std::vector<GlobalParameterInfo> globalParameters;
    std::vector<OffsetInfo> particleOffsets, exceptionOffsets;
};

} // namespace RaduVO

#endif
