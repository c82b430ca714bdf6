#ifndef RADUVO_BONDEDFORCEIMPL_H_
#define RADUVO_BONDEDFORCEIMPL_H_

#include "raduvo/Kernel.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ForceImpl.h"
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side shared by the bonded forces, whose terms each join a
 * fixed list of particles: one kernel K (created by name in initialize), run
 * when the force's group bit is set, parameters copied on request.
 *
 * A subclass says which particles each term joins, as chains of consecutive
 * atoms (a bond is one chain of 2, a torsion one of 4, a CMAP term two of 4):
 * every particle is checked against the System, and consecutive atoms of a
 * chain are bonded for molecule identification.
 */
template <class F, class K>
class BondedForceImpl : public ForceImpl {
public:
    /** forceName and termName only word the error messages ("HarmonicBondForce", "bond"). */
    BondedForceImpl(const F& owner, const char* forceName, const char* termName)
        : owner(owner), forceName(forceName), termName(termName) {
    }
    const F& getOwner() const override {
        return owner;
    }
    /** Checks every term against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override {
        const System& system = context.getSystem();
        const int numParticles = system.getNumParticles();
        for (int i = 0; i < getNumTerms(); i++) {
            for (const std::vector<int>& chain : getTermChains(i))
                for (int particle : chain)
                    if (particle < 0 || particle >= numParticles)
                        throw RaduVOException(termError(i, "has a particle index out of range"));
            checkTerm(i);
        }
        kernel = context.getPlatform().createKernel(K::Name(), context);
        kernel.template getAs<K>().initialize(system, owner);
    }
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override {
        if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
            return 0.0;
        return kernel.template getAs<K>().execute(context, includeForces, includeEnergy);
    }
    std::vector<std::string> getKernelNames() override {
        return {K::Name()};
    }
    std::vector<std::pair<int, int>> getBondedParticles() const override {
        std::vector<std::pair<int, int>> bonds;
        for (int i = 0; i < getNumTerms(); i++)
            for (const std::vector<int>& chain : getTermChains(i))
                for (size_t j = 1; j < chain.size(); j++)
                    bonds.emplace_back(chain[j - 1], chain[j]);
        return bonds;
    }
    /** Re-checks what the device relies on, copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context) {
        for (int i = 0; i < getNumTerms(); i++)
            checkTerm(i);
        kernel.template getAs<K>().copyParametersToContext(context, owner);
        context.setForcesValid(false);
    }
    Kernel& getKernel() {
        return kernel;
    }
protected:
    virtual int getNumTerms() const = 0;
    /** The chains of consecutive particles that term `index` joins. */
    virtual std::vector<std::vector<int>> getTermChains(int index) const = 0;
    /** Further checks of one term, beyond its particle indices. Base: none. */
    virtual void checkTerm(int index) const {
        (void) index;
    }
    std::string termError(int index, const std::string& what) const {
        return std::string(forceName) + ": " + termName + " " + std::to_string(index) + " " + what;
    }
    /** Refuses a parameter of term `index` that is negative or not finite, naming it and its value. */
    void checkParameter(int index, const char* name, double value) const {
        if (!std::isfinite(value) || value < 0) {
            std::ostringstream text;
            text.precision(17);
            text << "has " << name << " " << value << "; it must be finite and not negative";
            throw RaduVOException(termError(index, text.str()));
        }
    }
    const F& owner;
private:
    const char* forceName;
    const char* termName;
    Kernel kernel;
};

} // namespace RaduVO

#endif
