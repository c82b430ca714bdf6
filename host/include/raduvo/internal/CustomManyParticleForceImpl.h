#ifndef RADUVO_CUSTOMMANYPARTICLEFORCEIMPL_H_
#define RADUVO_CUSTOMMANYPARTICLEFORCEIMPL_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomManyParticleForce. initialize checks the
 * force: one entry per System particle, parameter counts, exclusions naming
 * two different existing particles (each pair once), a positive cutoff, and
 * for the periodic cutoff at most half the box; then creates
 * "CalcCustomManyParticleForce".
 */
class CustomManyParticleForceImpl : public ForceImpl {
public:
    explicit CustomManyParticleForceImpl(const CustomManyParticleForce& owner);
    ~CustomManyParticleForceImpl() override;
    const CustomManyParticleForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    void updateParametersInContext(ContextImpl& context);
    /**
     * The energy expression over coordinates: every distance(pi, pj),
     * angle(...) and dihedral(...) call becomes "pointdistance" (6 arguments),
     * "pointangle" (9) or "pointdihedral" (12) on the variables xk, yk, zk of
     * its points in argument order. `functions` are the tabulated functions'
     * placeholders. An argument that is not a point p1 ... pN throws
     * "CustomManyParticleForce: invalid argument to " + function. Not optimised.
     * The point-function nodes are for the device's expression compiler,
     * which expands them by name; evaluating them on the host throws.
     */
    static Dirado::ParsedExpression prepareExpression(const CustomManyParticleForce& force,
            const std::map<std::string, Dirado::CustomFunction*>& functions);
    /**
     * The type filters as tables. numTypes T = 1 + the largest type;
     * particleTypes[i] the type of particle i; for a set whose members (in
     * set order) have types t1 ... tN, orderIndex[t1 + T*t2 + T^2*t3 ...] is
     * the index in particleOrder of the first permutation (lexicographic)
     * that puts on every expression position i a member whose type filter i
     * accepts (in UniqueCentralParticle mode the first member stays first),
     * or -1 when none does. particleOrder[k][i] is the set member taking
     * expression position i. Without filters it holds only the identity.
     */
    static void buildFilterArrays(const CustomManyParticleForce& force, int& numTypes, std::vector<int>& particleTypes,
                                  std::vector<int>& orderIndex, std::vector<std::vector<int>>& particleOrder);
private:
    const CustomManyParticleForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
