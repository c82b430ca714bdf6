#ifndef RADUVO_AMOEBAKERNELS_H_
#define RADUVO_AMOEBAKERNELS_H_

// The kernel interfaces of libraduvo_amoeba. Each derives from KernelImpl, is
// created by a platform's KernelFactory under the name its Name() returns,
// and has its virtual functions in the order written here.

#include "raduvo/KernelImpl.h"
#include "raduvo/Vec3.h"
#include <string>
#include <vector>

namespace RaduVO {

class AmoebaGeneralizedKirkwoodForce;
class AmoebaMultipoleForce;
class AmoebaTorsionTorsionForce;
class AmoebaVdwForce;
class AmoebaWcaDispersionForce;
class HippoNonbondedForce;
class ContextImpl;
class Platform;
class System;

/** AMOEBA permanent multipoles with induced dipoles. */
class CalcAmoebaMultipoleForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcAmoebaMultipoleForce";
    }
    CalcAmoebaMultipoleForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcAmoebaMultipoleForceKernel() override;
    virtual void initialize(const System& system, const AmoebaMultipoleForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) = 0;
    virtual void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) = 0;
    virtual void getTotalDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) = 0;
    virtual void getElectrostaticPotential(ContextImpl& context, const std::vector<Vec3>& inputGrid,
                                           std::vector<double>& potential) = 0;
    virtual void getSystemMultipoleMoments(ContextImpl& context, std::vector<double>& moments) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const AmoebaMultipoleForce& force) = 0;
    virtual void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
};

/** The AMOEBA torsion-torsion coupling; it has no parameter update. */
class CalcAmoebaTorsionTorsionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcAmoebaTorsionTorsionForce";
    }
    CalcAmoebaTorsionTorsionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcAmoebaTorsionTorsionForceKernel() override;
    virtual void initialize(const System& system, const AmoebaTorsionTorsionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
};

/**
 * Generalized Kirkwood implicit solvent. Its execute contributes nothing: the
 * multipole kernel of the same context drives the platform's implementation.
 */
class CalcAmoebaGeneralizedKirkwoodForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcAmoebaGeneralizedKirkwoodForce";
    }
    CalcAmoebaGeneralizedKirkwoodForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcAmoebaGeneralizedKirkwoodForceKernel() override;
    virtual void initialize(const System& system, const AmoebaGeneralizedKirkwoodForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const AmoebaGeneralizedKirkwoodForce& force) = 0;
};

/** The AMOEBA van der Waals force; execute returns the long-range dispersion correction. */
class CalcAmoebaVdwForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcAmoebaVdwForce";
    }
    CalcAmoebaVdwForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcAmoebaVdwForceKernel() override;
    virtual void initialize(const System& system, const AmoebaVdwForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const AmoebaVdwForce& force) = 0;
};

/** The WCA implicit-solvent dispersion force; execute returns the maximum dispersion energy. */
class CalcAmoebaWcaDispersionForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcAmoebaWcaDispersionForce";
    }
    CalcAmoebaWcaDispersionForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcAmoebaWcaDispersionForceKernel() override;
    virtual void initialize(const System& system, const AmoebaWcaDispersionForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const AmoebaWcaDispersionForce& force) = 0;
};

/**
 * The HIPPO nonbonded force. getPMEParameters and getDPMEParameters report the
 * electrostatic and the dispersion Ewald parameters and grids in use.
 */
class CalcHippoNonbondedForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcHippoNonbondedForce";
    }
    CalcHippoNonbondedForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcHippoNonbondedForceKernel() override;
    virtual void initialize(const System& system, const HippoNonbondedForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) = 0;
    virtual void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const HippoNonbondedForce& force) = 0;
    virtual void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
    virtual void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const = 0;
};

} // namespace RaduVO

#endif
