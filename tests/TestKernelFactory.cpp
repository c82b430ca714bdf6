// The kernel factory of "VUD" (every host kernel name has its row, names
// outside the table are refused) and the forces-and-energy kernel that
// brackets every evaluation.

#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnContext.h"
#include "VarnKernelFactory.h"
#include "VarnTestSupport.h"
#include "VarnUpdateStateDataKernel.h"
#include "forces/CommonCalcCustomGBForceKernel.h"
#include "forces/CommonCalcCustomHbondForceKernel.h"
#include "forces/CommonCalcCustomManyParticleForceKernel.h"
#include "forces/CommonCalcCustomNonbondedForceKernel.h"
#include "forces/CommonCalcGBSAOBCForceKernel.h"
#include "forces/CommonCalcGayBerneForceKernel.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/CoreKernels.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace RaduVO;

namespace {

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so a kernel of
// the wrong class shows up as false. A class derived from T passes as well, which lets the same
// check serve host interfaces and concrete kernel classes. Each instantiation has the signature
// bool(KernelImpl&), so the tables can hold it as a std::function.
template <class T>
bool is(KernelImpl& kernel) {
    return dynamic_cast<T*>(&kernel) != nullptr;
}

/** The host interface each name must yield, in the order of the factory's table. */
const std::vector<std::pair<std::string, std::function<bool(KernelImpl&)>>>& hostInterfaces() {
    // Built on the first call and shared afterwards by reference. The factory test pairs entry i
    // with name i of getKernelNames(), so a kernel added to the factory needs its row here at the
    // same position, not merely somewhere in the list.
    static const std::vector<std::pair<std::string, std::function<bool(KernelImpl&)>>> table = {
        {"CalcForcesAndEnergyKernel", is<CalcForcesAndEnergyKernel>},
        {"UpdateTime", is<UpdateStateDataKernel>},
        {"ApplyConstraints", is<ApplyConstraintsKernel>},
        {"VirtualSites", is<VirtualSitesKernel>},
        {"CalcHarmonicBondForce", is<CalcHarmonicBondForceKernel>},
        {"CalcCustomBondForce", is<CalcCustomBondForceKernel>},
        {"CalcHarmonicAngleForce", is<CalcHarmonicAngleForceKernel>},
        {"CalcCustomAngleForce", is<CalcCustomAngleForceKernel>},
        {"CalcPeriodicTorsionForce", is<CalcPeriodicTorsionForceKernel>},
        {"CalcRBTorsionForce", is<CalcRBTorsionForceKernel>},
        {"CalcCMAPTorsionForce", is<CalcCMAPTorsionForceKernel>},
        {"CalcCustomTorsionForce", is<CalcCustomTorsionForceKernel>},
        {"CalcNonbondedForce", is<CalcNonbondedForceKernel>},
        {"CalcCustomNonbondedForce", is<CalcCustomNonbondedForceKernel>},
        {"CalcGBSAOBCForce", is<CalcGBSAOBCForceKernel>},
        {"CalcCustomGBForce", is<CalcCustomGBForceKernel>},
        {"CalcCustomExternalForce", is<CalcCustomExternalForceKernel>},
        {"CalcCustomHbondForce", is<CalcCustomHbondForceKernel>},
        {"CalcCustomCentroidBondForce", is<CalcCustomCentroidBondForceKernel>},
        {"CalcCustomCompoundBondForce", is<CalcCustomCompoundBondForceKernel>},
        {"CalcCustomCVForce", is<CalcCustomCVForceKernel>},
        {"CalcRMSDForce", is<CalcRMSDForceKernel>},
        {"CalcCustomManyParticleForce", is<CalcCustomManyParticleForceKernel>},
        {"CalcGayBerneForce", is<CalcGayBerneForceKernel>},
        {"IntegrateVerletStep", is<IntegrateVerletStepKernel>},
        {"IntegrateNoseHooverStep", is<IntegrateNoseHooverStepKernel>},
        {"IntegrateLangevinStep", is<IntegrateLangevinStepKernel>},
        {"IntegrateLangevinMiddleStep", is<IntegrateLangevinMiddleStepKernel>},
        {"IntegrateBrownianStep", is<IntegrateBrownianStepKernel>},
        {"IntegrateVariableVerletStep", is<IntegrateVariableVerletStepKernel>},
        {"IntegrateVariableLangevinStep", is<IntegrateVariableLangevinStepKernel>},
        {"IntegrateCustomStep", is<IntegrateCustomStepKernel>},
        {"ApplyAndersenThermostat", is<ApplyAndersenThermostatKernel>},
        {"ApplyMonteCarloBarostat", is<ApplyMonteCarloBarostatKernel>},
        {"RemoveCMMotion", is<RemoveCMMotionKernel>},
    };
    return table;
}

// The smallest non-empty input for a context: one particle of mass 1 and a Verlet integrator with
// step 0.001. The tests declare it before their Context, so it is destroyed after the context that
// refers to its system and integrator.
struct Model {
    Model() : integrator(0.001) {
        system.addParticle(1.0);
    }
    System system;
    VerletIntegrator integrator;
};

/** Records what the hooks of one device context were asked. */
struct HookLog {
    int preCalls = 0;
    int postCalls = 0;
    // Both hooks write this field, so it holds the group mask passed to whichever of them ran
    // last.
    int groups = 0;
    // Overwritten at each post-computation call with the includeEnergy argument that call
    // received.
    bool postSawEnergyFlag = true;
    // Input rather than record: the test sets it before an evaluation, and the pre-computation
    // reads it to decide whether to declare the forces invalid.
    bool invalidate = false;
};

// Counts its calls and, on request, marks the running evaluation as invalid. It keeps references
// only, so the log and the device context must both outlive it.
class CountingPreComputation : public ComputeContext::ForcePreComputation {
public:
    CountingPreComputation(HookLog& log, ComputeContext& cc) : log(log), cc(cc) {
    }
    void computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override {
        (void) includeForces;
        (void) includeEnergy;
        log.preCalls++;
        log.groups = groups;
        // Clearing the flag from inside a hook is how the test provokes an invalid evaluation;
        // finishComputation is then expected to hand false back to its caller.
        if (log.invalidate)
            cc.setForcesValid(false);
    }
private:
    HookLog& log;
    ComputeContext& cc;
};

// Adds a known energy to the evaluation, so the test can tell that the kernel includes what a
// post-computation returns. Like the other hook it holds the log by reference and does not own it.
class FixedEnergyPostComputation : public ComputeContext::ForcePostComputation {
public:
    explicit FixedEnergyPostComputation(HookLog& log) : log(log) {
    }
    double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override {
        (void) includeForces;
        log.postCalls++;
        log.postSawEnergyFlag = includeEnergy;
        log.groups = groups;
        // Returned even when includeEnergy is false, which lets the test check the sum in both
        // cases. The value is exact in binary, so it can be compared with EXPECT_EQ.
        return 2.5;
    }
private:
    HookLog& log;
};

} // namespace

/**
 * The rows whose kernel class is not part of the library yet, with the host
 * class each one serves: they may still refuse, naming that class. Every other
 * row must create its kernel. A row leaves this list when its kernel lands.
 */
const std::map<std::string, std::string>& pendingRows() {
    // While the map is empty, the lookup in the test below gives end() for every name, so a
    // refusal by the factory counts as a failure whichever row it comes from.
    static const std::map<std::string, std::string> rows = {};
    return rows;
}

// Walks the factory's names and the interface table in step. Each name must either create a kernel
// that reports the right name, platform and interface, or, if listed as pending, refuse with the
// exact message.
TEST(KernelFactory, EveryNameOfTheTableHasItsRow) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnKernelFactory factory;
    const std::vector<std::string>& names = VarnKernelFactory::getKernelNames();
    const auto& table = hostInterfaces();
    // Fatal on purpose: the loop below indexes the interface table with positions from the name
    // list, so unequal lengths could read past its end.
    ASSERT_EQ(table.size(), names.size());
    for (auto& row : pendingRows())
        EXPECT_TRUE(std::find(names.begin(), names.end(), row.first) != names.end()) << row.first;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& name = names[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(table[i].first, name);
        // The iterator stays comparable with a later pendingRows().end() because each call returns
        // the same static map.
        const auto pending = pendingRows().find(name);
        std::unique_ptr<KernelImpl> kernel;
        try {
            // The factory hands over a raw pointer that the caller must delete. When it throws,
            // reset is not reached and the pointer stays null, hence the continue in the handler
            // before any dereference.
            kernel.reset(factory.createKernelImpl(name, VarnTest::platform(), impl));
        }
        catch (const RaduVOException& e) {
            if (pending == pendingRows().end())
                ADD_FAILURE() << "a built row refused: " << e.what();
            else
                EXPECT_EQ("Kernel "+name+" is not implemented yet by the VUD platform: "+pending->second+" is not supported",
                        std::string(e.what()));
            continue;
        }
        ASSERT_NE(nullptr, kernel);
        EXPECT_EQ(name, kernel->getName());
        EXPECT_EQ(&VarnTest::platform(), &kernel->getPlatform());
        EXPECT_TRUE(table[i].second(*kernel));
    }
}

// The previous test accepts any implementation of the host interface. This one pins the concrete
// class behind selected names, so it would notice a row wired to a different implementation of the
// same interface.
TEST(KernelFactory, PlatformRuntimeAndImplicitSolventRowsYieldTheirClasses) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnKernelFactory factory;
    struct Row {
        std::string name;
        std::function<bool(KernelImpl&)> isClass;
        bool placeholder;       // evaluation not part of the library yet
    };
    const Row rows[] = {
        {"CalcForcesAndEnergyKernel", is<VarnCalcForcesAndEnergyKernel>, false},
        {"UpdateTime", is<VarnUpdateStateDataKernel>, false},
        {"CalcCustomNonbondedForce", is<CommonCalcCustomNonbondedForceKernel>, false},
        {"CalcGBSAOBCForce", is<CommonCalcGBSAOBCForceKernel>, false},
        {"CalcCustomGBForce", is<CommonCalcCustomGBForceKernel>, false},
        {"CalcCustomHbondForce", is<CommonCalcCustomHbondForceKernel>, false},
        {"CalcCustomManyParticleForce", is<CommonCalcCustomManyParticleForceKernel>, false},
        {"CalcGayBerneForce", is<CommonCalcGayBerneForceKernel>, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Owned by the loop body, so each kernel is destroyed before the next is created and
        // before the context it was built on.
        std::unique_ptr<KernelImpl> kernel(factory.createKernelImpl(row.name, VarnTest::platform(), impl));
        EXPECT_TRUE(row.isClass(*kernel));
        if (!row.placeholder)
            continue;
        // Their force kernels share the shape (initialize, execute, copyParametersToContext);
        // execute stands for all three.
        try {
            if (auto* k = dynamic_cast<CalcCustomNonbondedForceKernel*>(kernel.get())) k->execute(impl, true, true);
            if (auto* k = dynamic_cast<CalcGBSAOBCForceKernel*>(kernel.get())) k->execute(impl, true, true);
            if (auto* k = dynamic_cast<CalcCustomGBForceKernel*>(kernel.get())) k->execute(impl, true, true);
            if (auto* k = dynamic_cast<CalcCustomHbondForceKernel*>(kernel.get())) k->execute(impl, true, true);
            if (auto* k = dynamic_cast<CalcCustomManyParticleForceKernel*>(kernel.get())) k->execute(impl, true, true);
            if (auto* k = dynamic_cast<CalcGayBerneForceKernel*>(kernel.get())) k->execute(impl, true, true);
            ADD_FAILURE() << "executed";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ("Kernel "+row.name+" is not implemented yet by the VUD platform", std::string(e.what()));
        }
    }
}

TEST(KernelFactory, NamesOutsideTheTableAreIllegal) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnKernelFactory factory;
    // Near misses of real names (first letter in lower case, a trailing space, all capitals), the
    // empty name and names absent from the table. Together they require an exact, case-sensitive
    // match.
    for (const std::string name : {"calcNonbondedForce", "CalcNonbondedForce ", "", "CALCFORCESANDENERGYKERNEL",
            "CalcPmeReciprocalForce", "IntegrateRPMDStep", "CalcAmoebaMultipoleForce"}) {
        try {
            // The delete matters only if a name is wrongly accepted: the kernel is then released
            // before the failure is recorded.
            delete factory.createKernelImpl(name, VarnTest::platform(), impl);
            ADD_FAILURE() << "created '" << name << "'";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ("Tried to create kernel with illegal kernel name '"+name+"'", std::string(e.what()));
        }
    }
}

// Zero particles is the edge case for array sizes and uploads. Energy and forces are requested
// before any positions are set, and empty vectors must then pass through the setters and getters
// in each precision.
TEST(KernelFactory, EmptySystemEvaluatesToZero) {
    for (const std::string precision : {"single", "mixed", "double"}) {
        SCOPED_TRACE(precision);
        System system;
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), {{"Precision", precision}});
        EXPECT_EQ(0.0, context.getPotentialEnergy());
        EXPECT_TRUE(context.getForces().empty());
        context.setPositions({});
        context.setVelocities({});
        EXPECT_TRUE(context.getPositions().empty());
        EXPECT_TRUE(context.getVelocities().empty());
        std::stringstream checkpoint;
        context.setTime(2.0);
        context.createCheckpoint(checkpoint);
        // Moves the time away from the saved 2.0, so reading 2.0 after the load shows that the
        // checkpoint restored it.
        context.setTime(3.0);
        context.loadCheckpoint(checkpoint);
        EXPECT_EQ(2.0, context.getTime());
    }
}

TEST(ForcesAndEnergyKernel, RunsTheHooksAndReportsValidity) {
    HookLog log;    // outlives the context, which deletes the hooks
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnContext& cc = VarnTest::deviceContext(context);
    // The context takes ownership of both hooks, so they are allocated with new and not deleted
    // here.
    cc.addPreComputation(new CountingPreComputation(log, cc));
    cc.addPostComputation(new FixedEnergyPostComputation(log));
    // Through the host: the post-computation's energy is the whole energy.
    EXPECT_EQ(2.5, context.getPotentialEnergy());
    EXPECT_EQ(1, log.preCalls);
    EXPECT_EQ(1, log.postCalls);

    // A second kernel on the same device context, driven directly: this gives the test control
    // over the groups and the validity flag that the host otherwise passes.
    VarnCalcForcesAndEnergyKernel kernel("CalcForcesAndEnergyKernel", VarnTest::platform(), cc);
    // An entry under a name that is no parameter of this context; the last check requires the
    // evaluations to leave its value alone.
    cc.getEnergyParamDerivWorkspace()["notAParameter"] = 3.0;
    // Taken after the evaluation made through the host, so the final check counts only the
    // kernel's own: four cases must raise it by four.
    const int count = cc.getComputeForceCount();
    struct Case {
        bool includeEnergy;
        bool invalidate;
        bool validIn;
        bool validOut;
    };
    const Case cases[] = {
        {false, false, true, true},
        {true, false, true, true},
        {false, false, false, false},   // a valid result leaves the caller's flag as it was
        {false, true, true, false},
    };
    int evaluations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(evaluations);
        // Must be set before beginComputation, since the pre-computation reads it during the
        // evaluation.
        log.invalidate = c.invalidate;
        kernel.beginComputation(impl, true, c.includeEnergy, 5);
        // In and out: finishComputation may turn it false but must not turn it true. In the third
        // case it enters false, nothing invalidates the forces, and it must still be false.
        bool valid = c.validIn;
        // The post-computation counts whether or not energy is wanted; the
        // energy buffer holds nothing.
        EXPECT_EQ(2.5, kernel.finishComputation(impl, true, c.includeEnergy, 5, valid));
        EXPECT_EQ(c.validOut, valid);
        EXPECT_EQ(c.includeEnergy, log.postSawEnergyFlag);
        EXPECT_EQ(5, log.groups);
        evaluations++;
    }
    // The leading 1 is the evaluation made through the host, so with four cases the total is 5.
    EXPECT_EQ(1+evaluations, log.preCalls);
    EXPECT_EQ(count+evaluations, cc.getComputeForceCount());
    EXPECT_EQ(3.0, cc.getEnergyParamDerivWorkspace()["notAParameter"]);
}
