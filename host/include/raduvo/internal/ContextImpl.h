#ifndef RADUVO_CONTEXTIMPL_H_
#define RADUVO_CONTEXTIMPL_H_

#include "raduvo/Kernel.h"
#include "raduvo/Vec3.h"
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class Force;
class ForceImpl;
class Integrator;
class Platform;
class System;

/**
 * The working side of a Context. Creation binds the integrator, validates
 * the System, resolves the properties, creates one ForceImpl per Force,
 * builds the parameter map, tells the platform, and creates and initialises
 * the kernels: "UpdateTime", "ApplyConstraints", "VirtualSites", the force
 * kernels in System order, "CalcForcesAndEnergyKernel", the integrator's
 * kernel. A failure undoes the steps done, in the destruction order:
 * integrator cleanup, impls in reverse System order, the context's own
 * kernels, then the platform's contextDestroyed.
 */
class ContextImpl {
public:
    /** originalContext: the outer context of a linked (inner) context, else null. */
    ContextImpl(Context& owner, const System& system, Integrator& integrator, Platform& platform,
                const std::map<std::string, std::string>& properties, ContextImpl* originalContext = nullptr);
    ~ContextImpl();
    ContextImpl(const ContextImpl&) = delete;
    ContextImpl& operator=(const ContextImpl&) = delete;

    Context& getOwner();
    const Context& getOwner() const;
    const System& getSystem() const;
    Integrator& getIntegrator();
    const Integrator& getIntegrator() const;
    Platform& getPlatform();
    const Platform& getPlatform() const;
    /** The platform's per-context data; null until contextCreated sets it. */
    void* getPlatformData();
    const void* getPlatformData() const;
    void setPlatformData(void* data);
    /** The impls in System order. */
    std::vector<ForceImpl*>& getForceImpls();
    const std::vector<ForceImpl*>& getForceImpls() const;
    /** The impl of that very Force object; else throws "Force is not part of this Context's System". */
    ForceImpl& getForceImpl(const Force& force);

    // State, forwarded to the "UpdateTime" kernel.
    double getTime() const;
    void setTime(double time);
    long long getStepCount() const;
    void setStepCount(long long count);
    void getPositions(std::vector<Vec3>& positions) const;
    /** One entry per particle, else "Context: wrong number of positions". Forces become invalid. */
    void setPositions(const std::vector<Vec3>& positions);
    void getVelocities(std::vector<Vec3>& velocities) const;
    /** One entry per particle, else "Context: wrong number of velocities". */
    void setVelocities(const std::vector<Vec3>& velocities);
    /** The forces of the latest evaluation. */
    void getForces(std::vector<Vec3>& forces) const;
    void getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const;
    /** Validated (reduced form) before the kernel sees them. Forces become invalid. */
    void setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c);
    /** The host checkpoint format described in Context. */
    void createCheckpoint(std::ostream& stream);
    void loadCheckpoint(std::istream& stream);

    // Parameters: one mutex guards the map, which the platform's worker thread may read.
    /** Unknown: throws "Unknown context parameter: " + name. */
    double getParameter(const std::string& name) const;
    /** Unknown: throws "Unknown context parameter: " + name. Forces become invalid. */
    void setParameter(const std::string& name, double value);
    /** A copy, in byte-wise key order. */
    std::map<std::string, double> getParameters() const;

    // Evaluation
    /**
     * Runs beginComputation, every impl in System order and finishComputation,
     * repeating the whole sequence while the forces-and-energy kernel reports
     * the result invalid. Re-entrant.
     */
    double calcForcesAndEnergy(bool includeForces, bool includeEnergy, int groups = -1);
    void getEnergyParameterDerivatives(std::map<std::string, double>& derivs);
    /** The group mask of the latest evaluation (-1 before the first). */
    int getLastForceGroups() const;
    void setLastForceGroups(int mask);
    /** Lets every impl update the state once per step; returns whether forces became invalid. */
    bool updateContextState();
    bool getForcesValid() const;
    void setForcesValid(bool valid);
    /** The integrator's computeKineticEnergy(). */
    double calcKineticEnergy();
    void applyConstraints(double tol);
    void applyVelocityConstraints(double tol);
    void computeVirtualSites();

    // Molecules
    /**
     * The molecules (connected by constraints, bonded terms and virtual sites),
     * computed on first use and kept.
     */
    const std::vector<std::vector<int>>& getMolecules();
    /**
     * The connected components of the graph whose adjacency lists are bonds
     * (one list per particle): atoms ascending within each component,
     * components ordered by their smallest atom. Bad indices throw.
     */
    static std::vector<std::vector<int>> findMolecules(int numParticles, std::vector<std::vector<int>>& bonds);

private:
    friend class Context;
    void validateSystem() const;
    void resolveProperties(const std::map<std::string, std::string>& properties);
    /** Undoes creation (or destroys): the destruction order; never throws. */
    void teardown() noexcept;

    Context& owner;
    const System& system;
    Integrator& integrator;
    Platform& platform;
    ContextImpl* originalContext;
    void* platformData = nullptr;
    std::map<std::string, std::string> resolvedProperties;
    std::vector<ForceImpl*> forceImpls;
    std::map<std::string, double> parameters;
    mutable std::mutex parameterMutex;
    Kernel updateStateDataKernel, applyConstraintsKernel, virtualSitesKernel, forcesKernel;
    bool integratorBound = false;
    bool platformNotified = false;
    int lastForceGroups = -1;
    bool forcesValid = false;
    bool hasMolecules = false;
    std::vector<std::vector<int>> molecules;
};

} // namespace RaduVO

#endif
