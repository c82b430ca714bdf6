#ifndef RADUVO_CUSTOMANGLEFORCEIMPL_H_
#define RADUVO_CUSTOMANGLEFORCEIMPL_H_

#include "raduvo/CustomAngleForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomAngleForce: checks every angle's particles and
 * parameter count, creates the kernel "CalcCustomAngleForce" and runs it when the
 * force's group is evaluated.
 */
class CustomAngleForceImpl : public CustomBondedForceImpl<CustomAngleForce, CalcCustomAngleForceKernel> {
public:
    explicit CustomAngleForceImpl(const CustomAngleForce& owner);
    ~CustomAngleForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    int getNumTermParameters(int index) const override;
    int getNumDeclaredParameters() const override;
};

} // namespace RaduVO

#endif
