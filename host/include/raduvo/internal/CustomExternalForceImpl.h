#ifndef RADUVO_CUSTOMEXTERNALFORCEIMPL_H_
#define RADUVO_CUSTOMEXTERNALFORCEIMPL_H_

#include "raduvo/CustomExternalForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomExternalForce: checks every particle's particles and
 * parameter count, creates the kernel "CalcCustomExternalForce" and runs it when the
 * force's group is evaluated.
 */
class CustomExternalForceImpl : public CustomBondedForceImpl<CustomExternalForce, CalcCustomExternalForceKernel> {
public:
    explicit CustomExternalForceImpl(const CustomExternalForce& owner);
    ~CustomExternalForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    int getNumTermParameters(int index) const override;
    int getNumDeclaredParameters() const override;
};

} // namespace RaduVO

#endif
