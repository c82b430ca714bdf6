#ifndef RADUVO_SYSTEM_H_
#define RADUVO_SYSTEM_H_

#include "raduvo/Force.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"
#include <memory>
#include <vector>

namespace RaduVO {

/**
 * The model: particles with masses (amu), distance constraints (nm), virtual
 * sites, forces and the default periodic box. It owns its forces and sites,
 * so it is movable but not copyable. Indices are checked: a bad one throws
 * "System: index out of range".
 */
class System {
public:
    System();
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    System(System&&) noexcept;
    System& operator=(System&&) noexcept;

    /** mass >= 0 (0: a massless particle, required for virtual sites); returns the index. */
    int addParticle(double mass);
    int getNumParticles() const;
    double getParticleMass(int index) const;
    void setParticleMass(int index, double mass);
    /** Makes particle index a virtual site; takes ownership and replaces an earlier site. */
    void setVirtualSite(int index, VirtualSite* site);
    bool isVirtualSite(int index) const;
    /** The site of particle index; throws when it is not a virtual site. */
    const VirtualSite& getVirtualSite(int index) const;

    /** Particle indices are checked when a Context is created. */
    int addConstraint(int particle1, int particle2, double distance);
    int getNumConstraints() const;
    void getConstraintParameters(int index, int& particle1, int& particle2, double& distance) const;
    void setConstraintParameters(int index, int particle1, int particle2, double distance);

    /** Takes ownership; returns the index. */
    int addForce(Force* force);
    int getNumForces() const;
    const Force& getForce(int index) const;
    Force& getForce(int index);

    /** Default (2,0,0), (0,2,0), (0,0,2). */
    void getDefaultPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const;
    /** The vectors must be in reduced form, else "Periodic box vectors are not in reduced form". */
    void setDefaultPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c);
    /** Whether any force uses periodic boundary conditions. */
    bool usesPeriodicBoundaryConditions() const;

private:
    struct ConstraintInfo {
        int particle1, particle2;
        double distance;
    };
    void checkIndex(int index) const;
    std::vector<double> masses;
    std::vector<std::unique_ptr<VirtualSite>> virtualSites;   // one entry per particle, null when none
    std::vector<ConstraintInfo> constraints;
    std::vector<std::unique_ptr<Force>> forces;
    Vec3 boxVectors[3];
};

} // namespace RaduVO

#endif
