#ifndef RADUVO_CUSTOMNONBONDEDFORCEIMPL_H_
#define RADUVO_CUSTOMNONBONDEDFORCEIMPL_H_

#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include "dirado/CompiledExpression.h"
#include "dirado/ParsedExpression.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class ThreadPool;

/**
 * The per-context side of a CustomNonbondedForce: checks the force against
 * the System, creates the kernel "CalcCustomNonbondedForce" and runs it when
 * the force's group is evaluated. It also computes the long-range correction
 * on the host (see calcLongRangeCorrection).
 */
class CustomNonbondedForceImpl : public ForceImpl {
public:
    class LongRangeCorrectionData;

    explicit CustomNonbondedForceImpl(const CustomNonbondedForce& owner);
    ~CustomNonbondedForceImpl() override;
    const CustomNonbondedForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    /** The global parameters with their default values. */
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();

    /**
     * The inputs of the long-range correction that do not change between
     * evaluations: the particle classes, their pair counts and the compiled
     * energy expression with its parameter derivatives, one copy per thread.
     */
    static LongRangeCorrectionData prepareLongRangeCorrection(const CustomNonbondedForce& force, int numThreads);
    /**
     * The correction E = coefficient/V, V = a.x b.y c.z: coefficient =
     * 4 pi sum over class pairs a <= b of P_ab I_ab, I_ab the integral of
     * r^2 E_ab(r) beyond the cutoff (plus E (1 - S) r^2 over the switching
     * region), and derivatives[k] the same sum over dE/dp_k for the force's
     * k-th energy-parameter derivative. Both are 0 unless the method is
     * CutoffPeriodic and the correction is switched on. Globals are read from
     * context. Every failure is rethrown as RaduVOException; an energy that
     * does not fall faster than r^-3 throws "CustomNonbondedForce: the
     * long-range correction does not converge".
     */
    static void calcLongRangeCorrection(const CustomNonbondedForce& force, const LongRangeCorrectionData& data,
            const Context& context, double& coefficient, std::vector<double>& derivatives, ThreadPool& threads);
private:
    const CustomNonbondedForce& owner;
    Kernel kernel;
};

/**
 * Precomputed data of the long-range correction. Default-constructible,
 * copyable and assignable; a copy compiles nothing again (each compiled
 * expression copy has storage of its own).
 *
 * classes: distinct per-particle parameter vectors by first appearance;
 * pairCounts: (a, b, P_ab) with a <= b and P_ab > 0; energy: the energy
 * expression; derivatives: its derivatives by the energy-parameter
 * derivative names; compiled: per thread, energy then the derivatives.
 */
class CustomNonbondedForceImpl::LongRangeCorrectionData {
public:
    struct ClassPair {
        int a, b;
        double count;
    };
    std::vector<std::vector<double>> classes;
    std::vector<ClassPair> pairCounts;
    Dirado::ParsedExpression energy;
    std::vector<Dirado::ParsedExpression> derivatives;
    mutable std::vector<std::vector<Dirado::CompiledExpression>> compiled;
};

} // namespace RaduVO

#endif
