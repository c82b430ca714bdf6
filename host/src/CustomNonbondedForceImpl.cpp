/*
 * Validates a CustomNonbondedForce, passes its evaluation to a platform kernel, and computes the
 * energy that the cutoff leaves out. The kernel is created by initialize, so that call comes
 * before those that compute forces or copy parameters. The correction has two stages:
 * prepareLongRangeCorrection reduces particles to classes, pair counts and compiled expressions,
 * then calcLongRangeCorrection binds the current global parameters and integrates over each
 * counted class pair. Prepared data holds no global values and survives a change of them, but must
 * be rebuilt when per-particle parameters change.
 */
#include "raduvo/internal/CustomNonbondedForceImpl.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/Quadrature.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"
#include "raduvo/internal/ThreadPool.h"
#include "dirado/Parser.h"

#include <cmath>
#include <exception>
#include <memory>
#include <set>

namespace RaduVO {

namespace {

constexpr double PI = 3.14159265358979323846;

// Host evaluators of the force's tabulated functions, by name, for the parser.
class FunctionMap {
public:
    explicit FunctionMap(const CustomNonbondedForce& force) {
        for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
            owned.emplace_back(createReferenceTabulatedFunction(force.getTabulatedFunction(i)));
            functions[force.getTabulatedFunctionName(i)] = owned.back().get();
        }
    }
    const std::map<std::string, Dirado::CustomFunction*>& get() const {
        return functions;
    }
private:
    // Owns the evaluators that the map below points to. Growth of the vector moves only the
    // unique_ptrs, so the raw pointers stay valid for as long as this object lives.
    std::vector<std::unique_ptr<Dirado::CustomFunction>> owned;
    std::map<std::string, Dirado::CustomFunction*> functions;
};

// Binds the variables of one compiled expression to values by name; the
// distance "r" is written through a separate pointer at every evaluation.
struct BoundExpression {
    Dirado::CompiledExpression* expression;
    // Null when the expression does not mention r, as with a constant energy or a derivative that
    // has lost its distance dependence.
    double* r;
    // The values are written into the compiled expression itself, not kept here. Two bindings of
    // the same expression therefore overwrite each other, and each thread needs its own compiled
    // copy.
    BoundExpression(Dirado::CompiledExpression& e, const std::map<std::string, double>& values) : expression(&e), r(nullptr) {
        for (const std::string& name : e.getVariables()) {
            if (name == "r")
                r = &e.getVariableReference(name);
            else {
                auto found = values.find(name);
                if (found == values.end())
                    throw RaduVOException("CustomNonbondedForce: unknown variable in the energy expression: " + name);
                e.getVariableReference(name) = found->second;
            }
        }
    }
    double operator()(double distance) const {
        if (r != nullptr)
            *r = distance;
        return expression->evaluate();
    }
};

// The integral of r^2 f(r) over the region the cutoff removes: beyond rc
// (substituting r = rc/t) and, with switching, f (1 - S) r^2 over [rs, rc].
double removedIntegral(const BoundExpression& f, double rc, bool useSwitch, double rs) {
    // With r = rc/t, r^2 dr becomes rc^3/t^4 dt, which maps the infinite range onto t in (0, 1].
    // For f = r^-6 and rc = 2 the integrand is t^6/64 * 8/t^4 = t^2/8, whose integral 1/24 equals
    // that of r^-4 from 2 to infinity.
    auto tail = [&](double t) {
        // Keeps rc/t and 1/t^4 finite if the integrator samples the end point t = 0.
        t = std::max(t, 1e-10);
        const double r = rc / t;
        return f(r) * rc * rc * rc / (t * t * t * t);
    };
    double sum = integrateAdaptive(tail, 0.0, 1.0, 1e-10);
    if (useSwitch && rs < rc) {
        auto switched = [&](double r) {
            const double x = (r - rs) / (rc - rs);
            // The polynomial is 1 - S, the share of the energy that switching takes away: 0 at rs,
            // 1 at rc, and halfway 0.125 * (10 - 0.5 * 12) = 0.5. It meets the tail, which counts
            // the full energy, without a jump at rc.
            return f(r) * x * x * x * (10 - x * (15 - 6 * x)) * r * r;
        };
        sum += integrateAdaptive(switched, rs, rc, 1e-10);
    }
    return sum;
}

// Refuses an energy whose r^3 E(r) does not fall off: its integral to
// infinity diverges.
void checkConvergence(const BoundExpression& f, double rc) {
    // Samples near the cutoff give the reference size of r^3 E(r), so the test does not depend on
    // energy units. Several distances are used because the energy may happen to cross zero at one
    // of them.
    double scale = 0;
    for (double x : {1.0, 2.0, 5.0, 10.0})
        scale = std::max(scale, std::fabs(f(x * rc)) * std::pow(x * rc, 3));
    const double far = 1e8 * rc;
    const double tail = std::fabs(f(far)) * far * far * far;
    // An r^-3 energy keeps r^3 E constant, giving a ratio of 1, and is refused; r^-6 falls to
    // about 1e-24 of its value at rc and passes. An energy that is zero everywhere passes too,
    // since 0 > 0 is false.
    if (!std::isfinite(tail) || tail > 1e-4 * scale)
        throw RaduVOException("CustomNonbondedForce: the long-range correction does not converge");
}

// Slot 0 holds the energy and slot d + 1 the derivative d. The partial sums in
// calcLongRangeCorrection use the same layout, so the two must change together.
std::vector<Dirado::CompiledExpression> compileAll(const CustomNonbondedForceImpl::LongRangeCorrectionData& data) {
    std::vector<Dirado::CompiledExpression> result;
    result.push_back(data.energy.createCompiledExpression());
    for (const Dirado::ParsedExpression& d : data.derivatives)
        result.push_back(d.createCompiledExpression());
    return result;
}

} // namespace

CustomNonbondedForceImpl::CustomNonbondedForceImpl(const CustomNonbondedForce& owner) : owner(owner) {
}

CustomNonbondedForceImpl::~CustomNonbondedForceImpl() = default;

const CustomNonbondedForce& CustomNonbondedForceImpl::getOwner() const {
    return owner;
}

// All checks come before the kernel is created, so a force that fails one of them throws without
// reaching the platform.
void CustomNonbondedForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("CustomNonbondedForce must have exactly as many particles as the System it belongs to.");
    const int numParameters = owner.getNumPerParticleParameters();
    std::vector<double> parameters;
    for (int i = 0; i < numParticles; i++) {
        owner.getParticleParameters(i, parameters);
        if ((int) parameters.size() != numParameters)
            throw RaduVOException("CustomNonbondedForce: Wrong number of parameters for particle " + std::to_string(i));
    }
    // Holds each exclusion with the smaller index first, so (5, 2) and (2, 5) become the same
    // entry and count as a duplicate.
    std::set<std::pair<int, int>> excluded;
    for (int i = 0; i < owner.getNumExclusions(); i++) {
        int p1, p2;
        owner.getExclusionParticles(i, p1, p2);
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("CustomNonbondedForce: Illegal particle index for an exclusion: " +
                                  std::to_string(p1 < 0 || p1 >= numParticles ? p1 : p2));
        if (p1 == p2)
            throw RaduVOException("CustomNonbondedForce: exclusion " + std::to_string(i) + " joins a particle to itself");
        if (!excluded.insert(std::make_pair(std::min(p1, p2), std::max(p1, p2))).second)
            throw RaduVOException("CustomNonbondedForce: Multiple exclusions are specified for particles " +
                                  std::to_string(p1) + " and " + std::to_string(p2));
    }
    for (int g = 0; g < owner.getNumInteractionGroups(); g++) {
        std::set<int> set1, set2;
        owner.getInteractionGroupParameters(g, set1, set2);
        for (const std::set<int>* s : {&set1, &set2})
            for (int p : *s)
                if (p < 0 || p >= numParticles)
                    throw RaduVOException("CustomNonbondedForce: Interaction group " + std::to_string(g) +
                                          " contains an illegal particle index: " + std::to_string(p));
    }
    // A derivative can only be requested for a global parameter of this same force, so its names
    // are gathered first.
    std::set<std::string> globals;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        globals.insert(owner.getGlobalParameterName(i));
    for (int i = 0; i < owner.getNumEnergyParameterDerivatives(); i++)
        if (globals.count(owner.getEnergyParameterDerivativeName(i)) == 0)
            throw RaduVOException("CustomNonbondedForce: Unknown global parameter in energy parameter derivative: " +
                                  owner.getEnergyParameterDerivativeName(i));
    const CustomNonbondedForce::NonbondedMethod method = owner.getNonbondedMethod();
    if (method != CustomNonbondedForce::NoCutoff && owner.getUseSwitchingFunction()) {
        double rs = owner.getSwitchingDistance();
        // The condition is written as a negated range so that a NaN distance, for which both
        // comparisons are false, is rejected as well.
        if (!(rs >= 0 && rs < owner.getCutoffDistance()))
            throw RaduVOException("CustomNonbondedForce: Switching distance must satisfy 0 <= r_switch < r_cutoff");
    }
    if (method != CustomNonbondedForce::NoCutoff && !(owner.getCutoffDistance() > 0))
        throw RaduVOException("CustomNonbondedForce: the cutoff distance must be positive");
    if (method == CustomNonbondedForce::CutoffPeriodic) {
        Vec3 a, b, c;
        system.getDefaultPeriodicBoxVectors(a, b, c);
        double cutoff = owner.getCutoffDistance();
        // Compares with the diagonal elements of the box vectors, so that a particle interacts
        // with no more than one periodic image of another. With a diagonal element of 4 a cutoff
        // of 2 is accepted and 2.1 is not.
        if (cutoff > 0.5 * a.x || cutoff > 0.5 * b.y || cutoff > 0.5 * c.z)
            throw RaduVOException("CustomNonbondedForce: The cutoff distance cannot be greater than half the periodic box size.");
    }
    kernel = context.getPlatform().createKernel(CalcCustomNonbondedForceKernel::Name(), context);
    kernel.getAs<CalcCustomNonbondedForceKernel>().initialize(system, owner);
}

double CustomNonbondedForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // The argument groups is a bit mask: a force in group 3 runs only if bit 3 (value 8) is set,
    // and -1 selects every group. Unsigned arithmetic keeps the shift well defined for bit 31. An
    // unselected force contributes zero and its kernel is not run.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCustomNonbondedForceKernel>().execute(context, includeForces, includeEnergy);
}

std::map<std::string, double> CustomNonbondedForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters.emplace(owner.getGlobalParameterName(i), owner.getGlobalParameterDefaultValue(i));
    return parameters;
}

std::vector<std::string> CustomNonbondedForceImpl::getKernelNames() {
    return {CalcCustomNonbondedForceKernel::Name()};
}

void CustomNonbondedForceImpl::updateParametersInContext(ContextImpl& context) {
    // The kernel must already exist, so initialize has to come first. The new values are read from
    // the owner, and the forces are then marked invalid because they were computed with the old
    // ones.
    kernel.getAs<CalcCustomNonbondedForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& CustomNonbondedForceImpl::getKernel() {
    return kernel;
}

// Returns empty data when the correction does not apply; calcLongRangeCorrection tests the same
// condition and then yields zeros. No Context is needed, because global parameters stay symbolic
// in the expressions.
CustomNonbondedForceImpl::LongRangeCorrectionData CustomNonbondedForceImpl::prepareLongRangeCorrection(
        const CustomNonbondedForce& force, int numThreads) {
    LongRangeCorrectionData data;
    if (force.getNonbondedMethod() != CustomNonbondedForce::CutoffPeriodic || !force.getUseLongRangeCorrection())
        return data;
    try {
        // Classes of particles with identical parameters, by first appearance.
        std::map<std::vector<double>, int> classIndex;
        std::vector<int> classOf(force.getNumParticles());
        std::vector<double> parameters;
        for (int i = 0; i < force.getNumParticles(); i++) {
            force.getParticleParameters(i, parameters);
            // Classes are matched by exact equality of all parameters. Particles with (1, 2), (3,
            // 4), (1, 2) give classOf = 0, 1, 0 and two classes, so the later integrals scale with
            // pairs of classes instead of pairs of particles.
            auto found = classIndex.find(parameters);
            if (found == classIndex.end()) {
                classOf[i] = (int) data.classes.size();
                classIndex[parameters] = classOf[i];
                data.classes.push_back(parameters);
            }
            else
                classOf[i] = found->second;
        }
        const int numClasses = (int) data.classes.size();
        // Only entries with a <= b are used, since addCount sorts its indices. Counts are doubles
        // because they can exceed the int range: 100000 particles of one class already form about
        // 5e9 pairs.
        std::vector<std::vector<double>> counts(numClasses, std::vector<double>(numClasses, 0.0));
        auto addCount = [&](int a, int b, double n) {
            counts[std::min(a, b)][std::max(a, b)] += n;
        };
        if (force.getNumInteractionGroups() == 0) {
            std::vector<double> n(numClasses, 0.0);
            for (int c : classOf)
                n[c] += 1;
            for (int a = 0; a < numClasses; a++) {
                // Three particles of one class and two of another give 3 and 1 pairs within the
                // classes and 6 between them, together the 10 pairs of five particles.
                addCount(a, a, 0.5 * n[a] * (n[a] - 1));
                for (int b = a + 1; b < numClasses; b++)
                    addCount(a, b, n[a] * n[b]);
            }
        }
        else {
            // Distinct unordered pairs {i, j}, i in set 1, j in set 2, i != j, once per group:
            // ordered pairs by class, less self pairs and the second orientation of pairs of
            // two atoms in both sets.
            for (int g = 0; g < force.getNumInteractionGroups(); g++) {
                std::set<int> set1, set2;
                force.getInteractionGroupParameters(g, set1, set2);
                std::vector<double> n1(numClasses, 0.0), n2(numClasses, 0.0), nBoth(numClasses, 0.0);
                for (int p : set1) {
                    n1[classOf[p]] += 1;
                    if (set2.count(p) != 0)
                        nBoth[classOf[p]] += 1;
                }
                for (int p : set2)
                    n2[classOf[p]] += 1;
                for (int a = 0; a < numClasses; a++) {
                    // For a single class with set 1 = {0, 1, 2} and set 2 = {1, 2, 3}: 9 ordered
                    // pairs, less 2 self pairs, less 1 repeat of {1, 2}, leaves 6.
                    addCount(a, a, n1[a] * n2[a] - nBoth[a] - 0.5 * nBoth[a] * (nBoth[a] - 1));
                    // Self pairs cannot occur between different classes. A pair whose particles
                    // are both in both sets appears in each of the two products, so one copy is
                    // taken off.
                    for (int b = a + 1; b < numClasses; b++)
                        addCount(a, b, n1[a] * n2[b] + n1[b] * n2[a] - nBoth[a] * nBoth[b]);
                }
            }
        }
        // Dropping zero counts saves integrals for class pairs that do not occur, such as a class
        // of one particle with itself or classes that no group joins.
        for (int a = 0; a < numClasses; a++)
            for (int b = a; b < numClasses; b++)
                if (counts[a][b] != 0)
                    data.pairCounts.push_back(LongRangeCorrectionData::ClassPair{a, b, counts[a][b]});

        FunctionMap functions(force);
        data.energy = Dirado::Parser::parse(force.getEnergyFunction(), functions.get()).optimize();
        for (int i = 0; i < force.getNumEnergyParameterDerivatives(); i++)
            data.derivatives.push_back(data.energy.differentiate(force.getEnergyParameterDerivativeName(i)).optimize());
        // At least one copy is made even for a thread count of zero. Evaluation writes variables
        // into the compiled expression, so threads cannot share one.
        for (int t = 0; t < std::max(1, numThreads); t++)
            data.compiled.push_back(compileAll(data));
    }
    catch (const RaduVOException&) {
        throw;
    }
    catch (const std::exception& e) {
        // Errors from parsing or compiling are converted, so callers have a single exception type
        // to handle.
        throw RaduVOException(e.what());
    }
    return data;
}

// Although data is const, its compiled expressions are written during evaluation, so two calls
// must not use the same data at the same time.
void CustomNonbondedForceImpl::calcLongRangeCorrection(const CustomNonbondedForce& force, const LongRangeCorrectionData& data,
        const Context& context, double& coefficient, std::vector<double>& derivatives, ThreadPool& threads) {
    const int numDerivs = force.getNumEnergyParameterDerivatives();
    if (force.getNonbondedMethod() != CustomNonbondedForce::CutoffPeriodic || !force.getUseLongRangeCorrection()) {
        coefficient = 0;
        derivatives.assign(numDerivs, 0.0);
        return;
    }
    try {
        // Globals, then the computed values of every class (each may use the ones before it).
        std::map<std::string, double> globals;
        for (int i = 0; i < force.getNumGlobalParameters(); i++)
            globals[force.getGlobalParameterName(i)] = context.getParameter(force.getGlobalParameterName(i));
        FunctionMap functions(force);
        std::vector<std::pair<std::string, Dirado::ParsedExpression>> computed;
        for (int i = 0; i < force.getNumComputedValues(); i++) {
            std::string name, expression;
            force.getComputedValueParameters(i, name, expression);
            computed.emplace_back(name, Dirado::Parser::parse(expression, functions.get()).optimize());
        }
        const int numClasses = (int) data.classes.size();
        std::vector<std::map<std::string, double>> classValues(numClasses);
        for (int a = 0; a < numClasses; a++) {
            std::map<std::string, double> variables = globals;
            for (int p = 0; p < force.getNumPerParticleParameters(); p++)
                variables[force.getPerParticleParameterName(p)] = data.classes[a][p];
            // Each result is added to the variables at once, which lets later computed values
            // refer to it; the order in which the force defines them therefore matters.
            for (auto& value : computed) {
                double v = value.second.evaluate(variables);
                variables[value.first] = v;
                classValues[a][value.first] = v;
            }
            for (int p = 0; p < force.getNumPerParticleParameters(); p++)
                classValues[a][force.getPerParticleParameterName(p)] = data.classes[a][p];
        }

        // Class pairs are split over the threads; thread t uses compiled copy t
        // and sums into partial t, so the result does not depend on timing.
        std::vector<std::vector<Dirado::CompiledExpression>> local;
        // Data without compiled copies falls back to one compiled here, which limits the work to a
        // single thread.
        std::vector<std::vector<Dirado::CompiledExpression>>& compiled = (data.compiled.empty() ? local : data.compiled);
        if (compiled.empty())
            compiled.push_back(compileAll(data));
        // A worker needs both a pool thread and a compiled copy. With 4 copies and 8 threads,
        // threads 4 to 7 return immediately.
        const int numWorkers = std::min((int) compiled.size(), threads.getNumThreads());
        std::vector<std::vector<double>> partial(numWorkers, std::vector<double>(numDerivs + 1, 0.0));
        const double rc = force.getCutoffDistance();
        const bool useSwitch = force.getUseSwitchingFunction();
        const double rs = force.getSwitchingDistance();
        threads.execute([&](ThreadPool&, int thread) {
            if (thread >= numWorkers)
                return;
            try {
                // The fixed stride gives thread 1 of 3 the pairs 1, 4, 7 and so on, with no shared
                // counter or lock.
                for (size_t k = thread; k < data.pairCounts.size(); k += numWorkers) {
                    const LongRangeCorrectionData::ClassPair& pair = data.pairCounts[k];
                    std::map<std::string, double> values = globals;
                    // Per-particle names gain the suffix 1 or 2 while globals keep theirs, so
                    // sigma becomes sigma1 and sigma2. Each class pair is evaluated in this one
                    // orientation, which relies on the energy being unchanged when the two
                    // particles are swapped.
                    for (auto& v : classValues[pair.a])
                        values[v.first + "1"] = v.second;
                    for (auto& v : classValues[pair.b])
                        values[v.first + "2"] = v.second;
                    for (int e = 0; e <= numDerivs; e++) {
                        BoundExpression f(compiled[thread][e], values);
                        if (e == 0)
                            checkConvergence(f, rc);
                        partial[thread][e] += pair.count * removedIntegral(f, rc, useSwitch, rs);
                    }
                }
            }
            catch (const RaduVOException&) {
                throw;
            }
            catch (const std::exception& e) {
                throw RaduVOException(e.what());
            }
        });
        // The workers refer to local variables of this function and fill partial, so they must
        // finish before the sums are read or the function goes on.
        threads.waitForThreads();
        double sum = 0;
        std::vector<double> sums(numDerivs, 0.0);
        for (int t = 0; t < numWorkers; t++) {
            sum += partial[t][0];
            for (int d = 0; d < numDerivs; d++)
                sums[d] += partial[t][d + 1];
        }
        // The factor 4 pi is the angular part of the integral over space. The box volume is not
        // divided out, so the coefficient is an energy times a volume.
        coefficient = 4 * PI * sum;
        derivatives.resize(numDerivs);
        for (int d = 0; d < numDerivs; d++)
            derivatives[d] = 4 * PI * sums[d];
    }
    catch (const RaduVOException& e) {
        throw RaduVOException(e.what());
    }
    catch (const std::exception& e) {
        throw RaduVOException(e.what());
    }
}

} // namespace RaduVO
