#ifndef RADUVO_AMOEBAVDWFORCE_H_
#define RADUVO_AMOEBAVDWFORCE_H_

#include "raduvo/Force.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * The AMOEBA van der Waals force: a buffered 14-7 (or Lennard-Jones) pair
 * potential with parameters per pair of particle types. Each particle either
 * has its own (sigma, epsilon), from which the combining rules build the
 * pair parameters, or names a particle type; type pairs may override the
 * rules. A particle's interaction site lies on the line to its parent atom:
 * at f x position + (1 - f) x parent position for reduction factor f, and a
 * force found there is shared out as f and 1 - f.
 *
 * Units: sigma nm (for the 14-7 form the distance of the energy minimum),
 * epsilon kJ/mol, cutoff nm. With CutoffPeriodic the energy is tapered to
 * zero between 0.9 cutoff and the cutoff, and a long-range dispersion
 * correction may be added. Alchemical particles scale their epsilon by
 * lambda^softcorePower with a softcore term softcoreAlpha (1 - lambda)^2;
 * lambda is the context parameter Lambda().
 *
 * Bad indices throw "AmoebaVdwForce: index out of range".
 */
class AmoebaVdwForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffPeriodic = 1 };
    /** Decouple: pairs with exactly one alchemical particle are scaled; Annihilate: pairs with at least one. */
    enum AlchemicalMethod { None = 0, Decouple = 1, Annihilate = 2 };
    enum PotentialFunction { Buffered147 = 0, LennardJones = 1 };

    /** The name of the context parameter that holds lambda ("AmoebaVdwLambda"). */
    static const std::string& Lambda();

    AmoebaVdwForce();
    ~AmoebaVdwForce() override;

    int getNumParticles() const;
    int getNumParticleTypes() const;
    int getNumTypePairs() const;
    /** A particle with its own sigma and epsilon (its type index is -1). Returns its index. */
    int addParticle(int parentIndex, double sigma, double epsilon, double reductionFactor, bool isAlchemical = false);
    /** A particle of a particle type. Returns its index. */
    int addParticle(int parentIndex, int typeIndex, double reductionFactor, bool isAlchemical = false);
    void getParticleParameters(int index, int& parentIndex, double& sigma, double& epsilon, double& reductionFactor,
                               bool& isAlchemical, int& typeIndex) const;
    void setParticleParameters(int index, int parentIndex, double sigma, double epsilon, double reductionFactor,
                               bool isAlchemical = false, int typeIndex = -1);
    int addParticleType(double sigma, double epsilon);
    void getParticleTypeParameters(int typeIndex, double& sigma, double& epsilon) const;
    void setParticleTypeParameters(int typeIndex, double sigma, double epsilon);
    /** Parameters of the pair of types (in either order) that override the combining rules. */
    int addTypePair(int type1, int type2, double sigma, double epsilon);
    void getTypePairParameters(int pairIndex, int& type1, int& type2, double& sigma, double& epsilon) const;
    void setTypePairParameters(int pairIndex, int type1, int type2, double sigma, double epsilon);

    /** "ARITHMETIC", "GEOMETRIC" or "CUBIC-MEAN" (the default); another name throws. */
    const std::string& getSigmaCombiningRule() const;
    void setSigmaCombiningRule(const std::string& rule);
    /** "ARITHMETIC", "GEOMETRIC", "HARMONIC", "W-H" or "HHG" (the default); another name throws. */
    const std::string& getEpsilonCombiningRule() const;
    void setEpsilonCombiningRule(const std::string& rule);

    /** The particles whose pairs with particle `index` are left out. */
    void setParticleExclusions(int index, const std::vector<int>& exclusions);
    void getParticleExclusions(int index, std::vector<int>& exclusions) const;

    NonbondedMethod getNonbondedMethod() const;
    /** A value outside the enumeration throws. */
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    /** Whether the long-range dispersion correction is added (default true; CutoffPeriodic only). */
    bool getUseDispersionCorrection() const;
    void setUseDispersionCorrection(bool use);
    AlchemicalMethod getAlchemicalMethod() const;
    /** A value outside the enumeration throws. */
    void setAlchemicalMethod(AlchemicalMethod method);
    /** Power of lambda that scales epsilon (default 5). */
    int getSoftcorePower() const;
    void setSoftcorePower(int power);
    /** Softcore coefficient (default 0.7). */
    double getSoftcoreAlpha() const;
    void setSoftcoreAlpha(double alpha);
    PotentialFunction getPotentialFunction() const;
    /** A value outside the enumeration throws. */
    void setPotentialFunction(PotentialFunction function);

    /** Copies per-particle parameters and the type tables into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        int parent;
        double sigma, epsilon, reductionFactor;
        bool isAlchemical;
        int typeIndex;
        std::vector<int> exclusions;
    };
    struct TypeInfo {
        double sigma, epsilon;
    };
    struct TypePairInfo {
        int type1, type2;
        double sigma, epsilon;
    };
    std::vector<ParticleInfo> particles;
    std::vector<TypeInfo> types;
    std::vector<TypePairInfo> typePairs;
    std::string sigmaRule = "CUBIC-MEAN";
    std::string epsilonRule = "HHG";
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0;
    bool useDispersionCorrection = true;
    AlchemicalMethod alchemicalMethod = None;
    int softcorePower = 5;
    double softcoreAlpha = 0.7;
    PotentialFunction potentialFunction = Buffered147;
};

} // namespace RaduVO

#endif
