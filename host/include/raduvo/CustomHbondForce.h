#ifndef RADUVO_CUSTOMHBONDFORCE_H_
#define RADUVO_CUSTOMHBONDFORCE_H_

#include "raduvo/Force.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class TabulatedFunction;

/**
 * A user-defined energy summed over every pair of one donor and one
 * acceptor. A donor is a group of one to three particles (d1, d2, d3), an
 * acceptor likewise (a1, a2, a3); absent particles are -1. The energy may use
 * distance(), angle() and dihedral() of these six points, per-donor and
 * per-acceptor parameters, global parameters and tabulated functions. A
 * cutoff applies to the d1-a1 distance. Bad indices of the accessors throw
 * "CustomHbondForce: index out of range".
 */
class CustomHbondForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };

    explicit CustomHbondForce(const std::string& energy);
    CustomHbondForce(const CustomHbondForce& other);
    CustomHbondForce& operator=(const CustomHbondForce&) = delete;
    ~CustomHbondForce() override;

    const std::string& getEnergyFunction() const;
    void setEnergyFunction(const std::string& energy);
    NonbondedMethod getNonbondedMethod() const;
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff of the d1-a1 distance in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);

    int addPerDonorParameter(const std::string& name);
    int getNumPerDonorParameters() const;
    const std::string& getPerDonorParameterName(int index) const;
    int addPerAcceptorParameter(const std::string& name);
    int getNumPerAcceptorParameters() const;
    const std::string& getPerAcceptorParameterName(int index) const;
    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);

    int addDonor(int d1, int d2, int d3, const std::vector<double>& parameters = {});
    int getNumDonors() const;
    void getDonorParameters(int index, int& d1, int& d2, int& d3, std::vector<double>& parameters) const;
    void setDonorParameters(int index, int d1, int d2, int d3, const std::vector<double>& parameters);
    int addAcceptor(int a1, int a2, int a3, const std::vector<double>& parameters = {});
    int getNumAcceptors() const;
    void getAcceptorParameters(int index, int& a1, int& a2, int& a3, std::vector<double>& parameters) const;
    void setAcceptorParameters(int index, int a1, int a2, int a3, const std::vector<double>& parameters);
    /** The donor and the acceptor (indices into the donor and acceptor lists) do not interact. */
    int addExclusion(int donor, int acceptor);
    int getNumExclusions() const;
    void getExclusionParticles(int index, int& donor, int& acceptor) const;

    /** Adds a tabulated function, which the force then owns. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;

    /** Copies the per-donor and per-acceptor parameters and the tables into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct GroupInfo {
        int p1, p2, p3;
        std::vector<double> parameters;
    };
    std::string energy;
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0;
    std::vector<std::string> donorParameters, acceptorParameters, globalNames;
    std::vector<double> globalDefaults;
    std::vector<GroupInfo> donors, acceptors;
    std::vector<std::pair<int, int>> exclusions;
    std::vector<std::string> functionNames;
    std::vector<TabulatedFunction*> functions;
};

} // namespace RaduVO

#endif
