#ifndef RADUVO_AMOEBAWCADISPERSIONFORCE_H_
#define RADUVO_AMOEBAWCADISPERSIONFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * The implicit-solvent dispersion energy of a solute in water, split in the
 * manner of Weeks, Chandler and Andersen: every solute atom (radius R nm,
 * well depth epsilon kJ/mol) interacts with a uniform solvent of water
 * oxygens (number density awater per nm^3, well depth epso, minimum radius
 * rmino) and hydrogens (density 2 awater, epsh, rminh) that fills space
 * outside the atom, less the solvent displaced by each other atom's sphere
 * of radius shctd x R. There is no cutoff and no periodic boundary.
 *
 * Bad indices throw "AmoebaWcaDispersionForce: index out of range".
 */
class AmoebaWcaDispersionForce : public Force {
public:
    AmoebaWcaDispersionForce();
    ~AmoebaWcaDispersionForce() override;

    int getNumParticles() const;
    int addParticle(double radius, double epsilon);
    void getParticleParameters(int index, double& radius, double& epsilon) const;
    void setParticleParameters(int index, double radius, double epsilon);
    /** Well depth of water oxygen (kJ/mol; default 0.46024). */
    double getEpso() const;
    void setEpso(double epso);
    /** Well depth of water hydrogen (kJ/mol; default 0.056484). */
    double getEpsh() const;
    void setEpsh(double epsh);
    /** Minimum-energy radius of water oxygen (nm; default 0.17025). */
    double getRmino() const;
    void setRmino(double rmino);
    /** Minimum-energy radius of water hydrogen (nm; default 0.13275). */
    double getRminh() const;
    void setRminh(double rminh);
    /** Number density of water (per nm^3; default 33.428). */
    double getAwater() const;
    void setAwater(double awater);
    /** The factor that scales an atom's radius into the sphere it displaces solvent from (default 0.81). */
    double getShctd() const;
    void setShctd(double shctd);

    /** Copies radii and well depths into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct ParticleInfo {
        double radius, epsilon;
    };
    std::vector<ParticleInfo> particles;
    double epso = 0.46024;
    double epsh = 0.056484;
    double rmino = 0.17025;
    double rminh = 0.13275;
    double awater = 33.428;
    double shctd = 0.81;
};

} // namespace RaduVO

#endif
