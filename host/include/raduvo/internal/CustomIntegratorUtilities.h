#ifndef RADUVO_CUSTOMINTEGRATORUTILITIES_H_
#define RADUVO_CUSTOMINTEGRATORUTILITIES_H_

#include "dirado/CustomFunction.h"
#include "dirado/ParsedExpression.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class ContextImpl;
class CustomIntegrator;

/**
 * The analysis of a CustomIntegrator's step list shared by the platforms:
 * parsed expressions, comparisons, block structure, force groups and the
 * per-step needs of forces and energy.
 */
class CustomIntegratorUtilities {
public:
    enum Comparison {
        EQUAL = 0, LESS_THAN = 1, GREATER_THAN = 2, NOT_EQUAL = 3, LESS_THAN_OR_EQUAL = 4, GREATER_THAN_OR_EQUAL = 5
    };
    /**
     * One entry per step in every output vector:
     * - expressions: the optimised expression of a global, per-DOF or sum
     *   step; the two sides of an if or while condition; none otherwise.
     * - comparisons: the condition's operator (EQUAL for other steps).
     * - blockEnd: the index of the matching BlockEnd of an if or while step, -1 elsewhere.
     * - invalidatesForces: the step changes positions or the context state.
     * - needsForces / needsEnergy: the expressions read f, fN / energy, energyN or call deriv().
     * - computeBoth: a later step of the same force group, reached without
     *   invalidating forces or crossing a block boundary, needs the other quantity.
     * - forceGroup: N when the step names fN or energyN, -1 otherwise.
     * functions maps tabulated-function names to host implementations.
     */
    static void analyzeComputations(const ContextImpl& context, const CustomIntegrator& integrator,
            std::vector<std::vector<Dirado::ParsedExpression>>& expressions, std::vector<Comparison>& comparisons,
            std::vector<int>& blockEnd, std::vector<bool>& invalidatesForces, std::vector<bool>& needsForces,
            std::vector<bool>& needsEnergy, std::vector<bool>& computeBoth, std::vector<int>& forceGroup,
            const std::map<std::string, Dirado::CustomFunction*>& functions);
};

} // namespace RaduVO

#endif
