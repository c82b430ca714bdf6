#ifndef RADUVO_CUSTOMHBONDFORCEIMPL_H_
#define RADUVO_CUSTOMHBONDFORCEIMPL_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomHbondForce. initialize checks the force:
 * donor and acceptor particles within the System (d1 and a1 required, the
 * others -1 or a particle), parameter counts, exclusions naming existing
 * donors and acceptors (each pair once), a positive cutoff, and for the
 * periodic cutoff at most half the box; then creates "CalcCustomHbondForce".
 */
class CustomHbondForceImpl : public ForceImpl {
public:
    explicit CustomHbondForceImpl(const CustomHbondForce& owner);
    ~CustomHbondForceImpl() override;
    const CustomHbondForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    void updateParametersInContext(ContextImpl& context);
    /**
     * The energy expression with every distance(), angle() and dihedral() call
     * replaced by a variable named after the call without blanks (for example
     * "distance(a1,d1)"; identical calls share one). Each call is entered in
     * the map of its kind with its atom slots in argument order (a1 = 0,
     * a2 = 1, a3 = 2, d1 = 3, d2 = 4, d3 = 5). `functions` are the tabulated
     * functions' placeholders. Not optimised. An argument that is not one of
     * the six point names throws "CustomHbondForce: invalid argument to " + function.
     */
    static Dirado::ParsedExpression prepareExpression(const CustomHbondForce& force,
            const std::map<std::string, Dirado::CustomFunction*>& functions,
            std::map<std::string, std::vector<int>>& distances, std::map<std::string, std::vector<int>>& angles,
            std::map<std::string, std::vector<int>>& dihedrals);
private:
    const CustomHbondForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
