#ifndef RADUVO_CUSTOMBONDEDFORCEIMPL_H_
#define RADUVO_CUSTOMBONDEDFORCEIMPL_H_

#include "raduvo/internal/BondedForceImpl.h"
#include <map>
#include <string>

namespace RaduVO {

/**
 * The per-context side shared by the custom bonded forces whose terms join
 * lists of particles: the checks of BondedForceImpl, plus every term's
 * parameter count against the force's per-term parameters and (for the
 * kinds that have them) every energy-parameter derivative against the
 * force's global parameters. The global parameters with their default
 * values are the impl's default context parameters.
 */
template <class F, class K>
class CustomBondedForceImpl : public BondedForceImpl<F, K> {
public:
    CustomBondedForceImpl(const F& owner, const char* forceName, const char* termName, bool hasDerivatives)
        : BondedForceImpl<F, K>(owner, forceName, termName), forceName(forceName), hasDerivatives(hasDerivatives) {
    }
    void initialize(ContextImpl& context) override {
        checkDerivatives();
        BondedForceImpl<F, K>::initialize(context);
    }
    std::map<std::string, double> getDefaultParameters() override {
        std::map<std::string, double> parameters;
        for (int i = 0; i < this->owner.getNumGlobalParameters(); i++)
            parameters[this->owner.getGlobalParameterName(i)] = this->owner.getGlobalParameterDefaultValue(i);
        return parameters;
    }
protected:
    /** The number of parameters term `index` holds. */
    virtual int getNumTermParameters(int index) const = 0;
    /** The number of per-term parameters the force declares. */
    virtual int getNumDeclaredParameters() const = 0;
    void checkTerm(int index) const override {
        if (getNumTermParameters(index) != getNumDeclaredParameters())
            throw RaduVOException(this->termError(index, "has the wrong number of parameters"));
    }
private:
    void checkDerivatives() const {
        if (!hasDerivatives)
            return;
        for (int i = 0; i < derivativeCount(this->owner); i++) {
            const std::string& name = derivativeName(this->owner, i);
            bool found = false;
            for (int j = 0; j < this->owner.getNumGlobalParameters() && !found; j++)
                found = (this->owner.getGlobalParameterName(j) == name);
            if (!found)
                throw RaduVOException(std::string(forceName)+": Unknown global parameter in energy parameter derivative: "+name);
        }
    }
    // The derivative accessors exist only on the kinds that have derivatives.
    template <class G>
    static auto derivativeCount(const G& force) -> decltype(force.getNumEnergyParameterDerivatives()) {
        return force.getNumEnergyParameterDerivatives();
    }
    static int derivativeCount(...) {
        return 0;
    }
    template <class G>
    static auto derivativeName(const G& force, int i) -> decltype(force.getEnergyParameterDerivativeName(i)) {
        return force.getEnergyParameterDerivativeName(i);
    }
    static const std::string& derivativeName(...) {
        static const std::string none;
        return none;
    }
    const char* forceName;
    bool hasDerivatives;
};

} // namespace RaduVO

#endif
