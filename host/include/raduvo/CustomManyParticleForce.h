#ifndef RADUVO_CUSTOMMANYPARTICLEFORCE_H_
#define RADUVO_CUSTOMMANYPARTICLEFORCE_H_

#include "raduvo/Force.h"
#include <set>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class TabulatedFunction;

/**
 * A user-defined energy summed over sets of N particles (N = particles per
 * set). The energy may use the coordinates x1 ... zN, distance(), angle()
 * and dihedral() of the points p1 ... pN, per-particle parameters with index
 * suffixes (q1, q2, ...), global parameters and tabulated functions.
 *
 * SinglePermutation counts each unordered set once; UniqueCentralParticle
 * counts each set once per choice of its first member p1 (the others
 * unordered). A type filter for position i restricts the types of the
 * particle that takes that position (an empty or unset filter accepts every
 * type). An exclusion removes every set holding both particles. With a
 * cutoff, every particle of a set must lie within the cutoff of p1 (central
 * mode) or of every other member (single-permutation mode). Bad indices of
 * the accessors throw "CustomManyParticleForce: index out of range".
 */
class CustomManyParticleForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };
    enum PermutationMode { SinglePermutation = 0, UniqueCentralParticle = 1 };

    CustomManyParticleForce(int numParticlesPerSet, const std::string& energy);
    CustomManyParticleForce(const CustomManyParticleForce& other);
    CustomManyParticleForce& operator=(const CustomManyParticleForce&) = delete;
    ~CustomManyParticleForce() override;

    int getNumParticlesPerSet() const;
    const std::string& getEnergyFunction() const;
    void setEnergyFunction(const std::string& energy);
    NonbondedMethod getNonbondedMethod() const;
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff distance in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    PermutationMode getPermutationMode() const;
    void setPermutationMode(PermutationMode mode);

    int addPerParticleParameter(const std::string& name);
    int getNumPerParticleParameters() const;
    const std::string& getPerParticleParameterName(int index) const;
    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);

    int addParticle(const std::vector<double>& parameters = {}, int type = 0);
    int getNumParticles() const;
    void getParticleParameters(int index, std::vector<double>& parameters, int& type) const;
    void setParticleParameters(int index, const std::vector<double>& parameters, int type);
    int addExclusion(int particle1, int particle2);
    int getNumExclusions() const;
    void getExclusionParticles(int index, int& particle1, int& particle2) const;
    /** The types accepted at expression position `index` (0 ... N-1); an empty set accepts all. */
    void setTypeFilter(int index, const std::set<int>& types);
    void getTypeFilter(int index, std::set<int>& types) const;

    /** Adds a tabulated function, which the force then owns. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;

    /** Copies the per-particle parameters and the changed tables into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        std::vector<double> parameters;
        int type;
    };
    int particlesPerSet;
    std::string energy;
    NonbondedMethod method = NoCutoff;
    PermutationMode mode = SinglePermutation;
    double cutoff = 1.0;
    std::vector<std::string> particleParameters, globalNames;
    std::vector<double> globalDefaults;
    std::vector<ParticleInfo> particles;
    std::vector<std::pair<int, int>> exclusions;
    std::vector<std::set<int>> filters;
    std::vector<std::string> functionNames;
    std::vector<TabulatedFunction*> functions;
};

} // namespace RaduVO

#endif
