#ifndef RADUVO_CUSTOMBONDFORCEIMPL_H_
#define RADUVO_CUSTOMBONDFORCEIMPL_H_

#include "raduvo/CustomBondForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomBondForce: checks every bond's particles and
 * parameter count, creates the kernel "CalcCustomBondForce" and runs it when the
 * force's group is evaluated.
 */
class CustomBondForceImpl : public CustomBondedForceImpl<CustomBondForce, CalcCustomBondForceKernel> {
public:
    explicit CustomBondForceImpl(const CustomBondForce& owner);
    ~CustomBondForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    int getNumTermParameters(int index) const override;
    int getNumDeclaredParameters() const override;
};

} // namespace RaduVO

#endif
