#ifndef RADUVO_CUSTOMTORSIONFORCEIMPL_H_
#define RADUVO_CUSTOMTORSIONFORCEIMPL_H_

#include "raduvo/CustomTorsionForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomTorsionForce: checks every torsion's particles and
 * parameter count, creates the kernel "CalcCustomTorsionForce" and runs it when the
 * force's group is evaluated.
 */
class CustomTorsionForceImpl : public CustomBondedForceImpl<CustomTorsionForce, CalcCustomTorsionForceKernel> {
public:
    explicit CustomTorsionForceImpl(const CustomTorsionForce& owner);
    ~CustomTorsionForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    int getNumTermParameters(int index) const override;
    int getNumDeclaredParameters() const override;
};

} // namespace RaduVO

#endif
