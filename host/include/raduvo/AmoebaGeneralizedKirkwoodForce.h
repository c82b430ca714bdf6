#ifndef RADUVO_AMOEBAGENERALIZEDKIRKWOODFORCE_H_
#define RADUVO_AMOEBAGENERALIZEDKIRKWOODFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Generalized Kirkwood implicit solvent for an AmoebaMultipoleForce without
 * cutoff: Born radii from pairwise descreening by scaled atomic spheres, the
 * reaction-field energy of the permanent multipoles and induced dipoles in a
 * continuum of the solvent dielectric, and an optional cavity term
 * proportional to a surface-area estimate. Each particle has the charge of
 * the multipole force (they must agree), a radius (nm) and a descreening
 * scale factor for its radius. The System must also hold an
 * AmoebaMultipoleForce; the force itself adds nothing to the energy except
 * through that force's evaluation.
 *
 * Bad indices throw "AmoebaGeneralizedKirkwoodForce: index out of range".
 */
class AmoebaGeneralizedKirkwoodForce : public Force {
public:
    AmoebaGeneralizedKirkwoodForce();
    ~AmoebaGeneralizedKirkwoodForce() override;

    int getNumParticles() const;
    /** Returns the index of the new particle. */
    int addParticle(double charge, double radius, double scalingFactor);
    void getParticleParameters(int index, double& charge, double& radius, double& scalingFactor) const;
    void setParticleParameters(int index, double charge, double radius, double scalingFactor);
    /** Dielectric constants of the solvent (default 78.3) and of the solute interior (default 1). */
    double getSolventDielectric() const;
    void setSolventDielectric(double dielectric);
    double getSoluteDielectric() const;
    void setSoluteDielectric(double dielectric);
    /** The cavity term (default on), its probe radius (nm) and surface-area factor (kJ/mol/nm^2). */
    bool getIncludeCavityTerm() const;
    void setIncludeCavityTerm(bool include);
    double getProbeRadius() const;
    void setProbeRadius(double radius);
    double getSurfaceAreaFactor() const;
    void setSurfaceAreaFactor(double factor);
    /** Copies the per-particle parameters to a Context; the other settings keep the values it was created with. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double charge, radius, scalingFactor;
    };
    const ParticleInfo& info(int index) const;
    std::vector<ParticleInfo> particles;
    double solventDielectric = 78.3, soluteDielectric = 1.0;
    bool includeCavityTerm = true;
    double probeRadius = 0.14;
    // -6 x pi x 0.0216 kcal/mol/A^2 in kJ/mol/nm^2.
    double surfaceAreaFactor = -6.0*3.1415926535*0.0216*1000.0*0.4184;
};

} // namespace RaduVO

#endif
