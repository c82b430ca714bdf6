#ifndef RADUVO_CUSTOMNONBONDEDFORCE_H_
#define RADUVO_CUSTOMNONBONDEDFORCE_H_

#include "raduvo/Force.h"
#include "raduvo/TabulatedFunction.h"
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * A pair potential given as an algebraic expression of the distance r, of
 * per-particle parameters and computed values of both particles (written
 * name1 and name2), of global parameters and of tabulated functions. Pairs
 * may be excluded; with interaction groups only pairs with one particle in
 * set 1 and the other in set 2 of a group interact (once per group).
 *
 * Nonbonded methods: NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2.
 * With a cutoff an optional switching function 1 - 10t^3 + 15t^4 - 6t^5,
 * t = (r - switch)/(cutoff - switch), multiplies the energy; with
 * CutoffPeriodic an optional long-range correction C/V adds the energy the
 * cutoff removes (V = a.x b.y c.z).
 *
 * A plain copyable value: copies own copies of the tabulated functions.
 * Index arguments out of range throw "CustomNonbondedForce: index out of
 * range"; particle indices and parameter counts are checked when a Context
 * is created.
 */
class CustomNonbondedForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };

    explicit CustomNonbondedForce(const std::string& energy);
    CustomNonbondedForce(const CustomNonbondedForce& other);
    CustomNonbondedForce& operator=(const CustomNonbondedForce& other);
    ~CustomNonbondedForce() override;

    const std::string& getEnergyFunction() const;
    void setEnergyFunction(const std::string& energy);
    NonbondedMethod getNonbondedMethod() const;
    void setNonbondedMethod(NonbondedMethod method);
    /** Default 1 nm. */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    bool getUseSwitchingFunction() const;
    void setUseSwitchingFunction(bool use);
    double getSwitchingDistance() const;
    void setSwitchingDistance(double distance);
    /** Default false. */
    bool getUseLongRangeCorrection() const;
    void setUseLongRangeCorrection(bool use);

    int addPerParticleParameter(const std::string& name);
    int getNumPerParticleParameters() const;
    const std::string& getPerParticleParameterName(int index) const;
    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);
    /** The name must be one of the global parameters when a Context is created. */
    int addEnergyParameterDerivative(const std::string& name);
    int getNumEnergyParameterDerivatives() const;
    const std::string& getEnergyParameterDerivativeName(int index) const;
    /** Takes ownership of function. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;
    /** A per-particle value: an expression of that particle's parameters and the globals. */
    int addComputedValue(const std::string& name, const std::string& expression);
    int getNumComputedValues() const;
    void getComputedValueParameters(int index, std::string& name, std::string& expression) const;

    int addParticle(const std::vector<double>& parameters = std::vector<double>());
    int getNumParticles() const;
    void getParticleParameters(int index, std::vector<double>& parameters) const;
    void setParticleParameters(int index, const std::vector<double>& parameters);
    int addExclusion(int particle1, int particle2);
    int getNumExclusions() const;
    void getExclusionParticles(int index, int& particle1, int& particle2) const;
    int addInteractionGroup(const std::set<int>& set1, const std::set<int>& set2);
    int getNumInteractionGroups() const;
    void getInteractionGroupParameters(int index, std::set<int>& set1, std::set<int>& set2) const;

    /** Copies per-particle values, tabulated functions and the correction's inputs into context. */
    void updateParametersInContext(Context& context);
    /** True exactly for CutoffPeriodic. */
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct GlobalInfo {
        std::string name;
        double defaultValue;
    };
    struct FunctionInfo {
        std::string name;
        std::unique_ptr<TabulatedFunction> function;
    };
    struct ComputedValueInfo {
        std::string name, expression;
    };
    struct GroupInfo {
        std::set<int> set1, set2;
    };
    void checkIndex(int index, size_t size) const;
    std::string energy;
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0, switchingDistance = -1.0;
    bool useSwitch = false, useLongRange = false;
    std::vector<std::string> parameterNames;
    std::vector<GlobalInfo> globals;
    std::vector<std::string> derivativeNames;
    std::vector<FunctionInfo> functions;
    std::vector<ComputedValueInfo> computedValues;
    std::vector<std::vector<double>> particles;
    std::vector<std::pair<int, int>> exclusions;
    std::vector<GroupInfo> groups;
};

} // namespace RaduVO

#endif
