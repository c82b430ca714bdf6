#ifndef RADUVO_CUSTOMCOMPOUNDBONDFORCEIMPL_H_
#define RADUVO_CUSTOMCOMPOUNDBONDFORCEIMPL_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomCompoundBondForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomBondedForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomCompoundBondForce: checks every bond's
 * particle count, particles and parameter count, creates the kernel
 * "CalcCustomCompoundBondForce" and runs it when the force's group is
 * evaluated. Consecutive particles of a bond are bonded for molecule
 * identification.
 */
class CustomCompoundBondForceImpl : public CustomBondedForceImpl<CustomCompoundBondForce, CalcCustomCompoundBondForceKernel> {
public:
    explicit CustomCompoundBondForceImpl(const CustomCompoundBondForce& owner);
    ~CustomCompoundBondForceImpl() override;
    /**
     * The energy over the coordinates x1, y1, z1, ... of the bond's
     * particles, with distance, angle and dihedral of particles p1 ... pN
     * rewritten as point functions (preparePointExpression); `functions`
     * are the tabulated-function placeholders, kept as they are.
     */
    static Dirado::ParsedExpression prepareExpression(const CustomCompoundBondForce& force,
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
