#ifndef RADUVO_CONTEXT_H_
#define RADUVO_CONTEXT_H_

#include "raduvo/Vec3.h"
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class ContextImpl;
class CustomCVForceImpl;
class Force;
class Integrator;
class Platform;
class System;

/**
 * A simulation: a System, an Integrator bound to it and a Platform computing
 * on it. The System, integrator and platform must outlive the Context. All
 * work is done by its ContextImpl.
 */
class Context {
public:
    /** properties: platform property names or synonyms; others throw "Illegal property name: " + name. */
    Context(const System& system, Integrator& integrator, Platform& platform,
            const std::map<std::string, std::string>& properties = {});
    /** Deletes the ContextImpl (kernels first, then the platform's contextDestroyed). */
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const System& getSystem() const;
    Integrator& getIntegrator();
    const Integrator& getIntegrator() const;
    Platform& getPlatform();
    const Platform& getPlatform() const;

    double getTime() const;
    void setTime(double time);
    long long getStepCount() const;
    void setStepCount(long long count);
    std::vector<Vec3> getPositions() const;
    /** One entry per particle, else "Context: wrong number of positions". */
    void setPositions(const std::vector<Vec3>& positions);
    std::vector<Vec3> getVelocities() const;
    /** One entry per particle, else "Context: wrong number of velocities". */
    void setVelocities(const std::vector<Vec3>& velocities);
    void getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const;
    /** Reduced form required, else "Periodic box vectors are not in reduced form". */
    void setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c);

    /** Unknown names throw "Unknown context parameter: " + name. */
    double getParameter(const std::string& name) const;
    void setParameter(const std::string& name, double value);
    std::map<std::string, double> getParameters() const;

    /** The potential energy of the force groups in groups (kJ/mol). */
    double getPotentialEnergy(int groups = -1);
    /** The forces of the force groups in groups, one per particle. */
    std::vector<Vec3> getForces(int groups = -1);
    /** Derivatives of the energy of groups by the context parameters that forces differentiate. */
    std::map<std::string, double> getEnergyParameterDerivatives(int groups = -1);
    /** The integrator's kinetic energy (kJ/mol). */
    double getKineticEnergy();
    void applyConstraints(double tolerance);
    void applyVelocityConstraints(double tolerance);
    void computeVirtualSites();

    /**
     * Binary checkpoint: int32 format 1 | int32 particle count | int32 length +
     * platform name | the platform's state section | int32 parameter count,
     * then (int32 length, name, double value) in key order | the integrator's
     * section.
     */
    void createCheckpoint(std::ostream& stream);
    void loadCheckpoint(std::istream& stream);
    /**
     * Destroys the ContextImpl and builds it again with the same System,
     * integrator, platform and properties; with preserveState the state is
     * carried over through a checkpoint.
     */
    void reinitialize(bool preserveState = false);

private:
    friend class ContextImpl;
    friend class CustomCVForceImpl;
    friend class Force;
    friend class Integrator;
    friend class Platform;
    /** An inner context linked to linked (same platform, linkedContextCreated). */
    Context(const System& system, Integrator& integrator, ContextImpl& linked);
    /** Throws "Context is not initialized" when a reinitialize failed. */
    ContextImpl& getImpl();
    const ContextImpl& getImpl() const;

    const System& system;
    Integrator& integrator;
    Platform& platform;
    ContextImpl* impl = nullptr;
};

} // namespace RaduVO

#endif
