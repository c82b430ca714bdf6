#ifndef RADUVO_CUSTOMCENTROIDBONDFORCEIMPL_H_
#define RADUVO_CUSTOMCENTROIDBONDFORCEIMPL_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class System;

/**
 * The per-context side of a CustomCentroidBondForce. Before the kernel is
 * created it checks every group's particles and weights (even of groups no
 * bond uses) and every bond's group count, groups and parameter count. The
 * particles of a bond's groups, chained in order, are bonded for molecule
 * identification.
 */
class CustomCentroidBondForceImpl : public CustomBondedForceImpl<CustomCentroidBondForce, CalcCustomCentroidBondForceKernel> {
public:
    explicit CustomCentroidBondForceImpl(const CustomCentroidBondForce& owner);
    ~CustomCentroidBondForceImpl() override;
    void initialize(ContextImpl& context) override;
    /**
     * One vector per group, in group order: the stored weights over their
     * sum, or with none stored the masses over their sum (equal weights when
     * the masses sum to 0). Stored weights that sum to 0 or whose count
     * differs from the particle count throw
     * "CustomCentroidBondForce: invalid weights for group <g>".
     */
    static void computeNormalizedWeights(const CustomCentroidBondForce& force, const System& system,
            std::vector<std::vector<double>>& weights);
    /** The energy over the centres' coordinates, geometric functions of g1 ... gM rewritten as point functions. */
    static Dirado::ParsedExpression prepareExpression(const CustomCentroidBondForce& force,
            const std::map<std::string, Dirado::CustomFunction*>& functions);
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    int getNumTermParameters(int index) const override;
    int getNumDeclaredParameters() const override;
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
