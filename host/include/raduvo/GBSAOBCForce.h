#ifndef RADUVO_GBSAOBCFORCE_H_
#define RADUVO_GBSAOBCFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Generalized-Born implicit solvent with Born radii from the Onufriev-
 * Bashford-Case rescaling of the pairwise descreening integral, plus a
 * non-polar surface-area term. Each particle has a charge (e), a radius (nm)
 * and a descreening scale factor. Dielectric constants default to 1 (solute)
 * and 78.5 (solvent), the surface-area energy to 2.25936 kJ/mol/nm^2.
 *
 * Bad particle indices throw "GBSAOBCForce: index out of range".
 */
class GBSAOBCForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, CutoffNonPeriodic = 1, CutoffPeriodic = 2 };

    GBSAOBCForce();
    ~GBSAOBCForce() override;

    int getNumParticles() const;
    int addParticle(double charge, double radius, double scalingFactor);
    void getParticleParameters(int index, double& charge, double& radius, double& scalingFactor) const;
    void setParticleParameters(int index, double charge, double radius, double scalingFactor);
    double getSoluteDielectric() const;
    void setSoluteDielectric(double dielectric);
    double getSolventDielectric() const;
    void setSolventDielectric(double dielectric);
    /** Energy per unit area of the surface-area term (kJ/mol/nm^2). */
    double getSurfaceAreaEnergy() const;
    void setSurfaceAreaEnergy(double energy);
    NonbondedMethod getNonbondedMethod() const;
    /** A value outside the enumeration throws. */
    void setNonbondedMethod(NonbondedMethod method);
    /** Cutoff in nm (default 1.0). */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);

    /** Copies charges, radii and scale factors into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double charge, radius, scalingFactor;
    };
    NonbondedMethod method = NoCutoff;
    double cutoff = 1.0;
    double soluteDielectric = 1.0;
    double solventDielectric = 78.5;
    double surfaceAreaEnergy = 2.25936;
    std::vector<ParticleInfo> particles;
};

} // namespace RaduVO

#endif
