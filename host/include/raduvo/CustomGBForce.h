#ifndef RADUVO_CUSTOMGBFORCE_H_
#define RADUVO_CUSTOMGBFORCE_H_

#include "raduvo/Force.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class TabulatedFunction;

/**
 * A generalized-Born style force defined by expressions. Computed values are
 * per-particle quantities: the first a sum over particle pairs (with or
 * without the excluded pairs), every later one a function of a single
 * particle that may use the earlier values. Energy terms are sums over
 * single particles or over pairs and may use every computed value. The
 * expressions use the per-particle parameters, global parameters and
 * tabulated functions, which the force owns.
 *
 * Bad indices throw "CustomGBForce: index out of range".
 */
class CustomGBForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };
    enum ComputationType { SingleParticle = 0, ParticlePair = 1, ParticlePairNoExclusions = 2 };

    CustomGBForce();
    CustomGBForce(const CustomGBForce& other);
    CustomGBForce& operator=(const CustomGBForce&) = delete;
    ~CustomGBForce() override;

    NonbondedMethod getNonbondedMethod() const;
    /** A value outside the enumeration throws. */
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);

    int addPerParticleParameter(const std::string& name);
    int getNumPerParticleParameters() const;
    const std::string& getPerParticleParameterName(int index) const;
    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);
    /** Requests the derivative of the energy by a global parameter (which must be one of this force's). */
    int addEnergyParameterDerivative(const std::string& name);
    int getNumEnergyParameterDerivatives() const;
    const std::string& getEnergyParameterDerivativeName(int index) const;
    /** Adds a tabulated function, which the force then owns. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;

    int getNumParticles() const;
    int addParticle(const std::vector<double>& parameters = {});
    void getParticleParameters(int index, std::vector<double>& parameters) const;
    void setParticleParameters(int index, const std::vector<double>& parameters);
    int getNumComputedValues() const;
    int addComputedValue(const std::string& name, const std::string& expression, ComputationType type);
    void getComputedValueParameters(int index, std::string& name, std::string& expression, ComputationType& type) const;
    void setComputedValueParameters(int index, const std::string& name, const std::string& expression, ComputationType type);
    int getNumEnergyTerms() const;
    int addEnergyTerm(const std::string& expression, ComputationType type);
    void getEnergyTermParameters(int index, std::string& expression, ComputationType& type) const;
    void setEnergyTermParameters(int index, const std::string& expression, ComputationType type);
    int getNumExclusions() const;
    int addExclusion(int particle1, int particle2);
    void getExclusionParticles(int index, int& particle1, int& particle2) const;
    void setExclusionParticles(int index, int particle1, int particle2);

    /** Copies the per-particle parameters and the tabulated functions into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct Term {
        std::string name, expression;
        ComputationType type;
    };
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0;
    std::vector<std::string> parameterNames;
    std::vector<std::string> globalNames;
    std::vector<double> globalDefaults;
    std::vector<std::string> derivativeNames;
    std::vector<std::string> functionNames;
    std::vector<TabulatedFunction*> functions;
    std::vector<std::vector<double>> particles;
    std::vector<Term> values;
    std::vector<Term> energyTerms;
    std::vector<std::pair<int, int>> exclusions;
};

} // namespace RaduVO

#endif
