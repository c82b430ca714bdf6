/*
 * Moves all particles by a Verlet step and then relaxes the Drude particles with the L-BFGS
 * library. execute() runs the two Verlet kernels and calls minimize(), which copies the Drude
 * coordinates into minimizerPos and hands control to lbfgs(). The library calls back into
 * evaluate() for energy and gradient and into progress() for permission to continue, with a
 * MinimizerRecord carrying state between them. initialize() must come first, since it collects the
 * particles and allocates the coordinate array.
 */
#include "CommonIntegrateDrudeSCFStepKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "IntegrationUtilities.h"
#include "integrators/CommonIntegrateVerletStepKernel.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace RaduVO {

namespace {

/** Minus the fixed-point force scale: gradient = this x the 64-bit force. */
const double NEGATIVE_FORCE_SCALE = -2.3283064365386963e-10;

/**
 * What the minimiser's callbacks share: the host context, the device
 * context and the Drude particles, then the last point evaluated (so that
 * the step can tell whether the device holds the point the minimiser
 * returned), its gradient, and an exception raised inside a callback, which
 * stops the minimiser and is rethrown once it has returned.
 */
struct MinimizerRecord {
    ContextImpl* context;
    ComputeContext* cc;
    const std::vector<int>* drudeParticles;
    std::vector<double> lastX, lastGradient;
    // Stays false until one evaluation has completed. The flag is needed because comparing an
    // empty lastX with std::equal would report a match.
    bool evaluated;
    std::exception_ptr failure;
};

/** Writes the Drude coordinates x to the device, evaluates the forces and returns the energy. */
lbfgsfloatval_t evaluate(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, const int n, const lbfgsfloatval_t step) {
    (void) step;
    MinimizerRecord& record = *static_cast<MinimizerRecord*>(instance);
    if (record.failure) {
        // Stopping: a zero gradient ends the line search at once.
        for (int i = 0; i < n; i++)
            g[i] = 0;
        return 0;
    }
    try {
        ComputeContext& cc = *record.cc;
        const std::vector<int>& drude = *record.drudeParticles;
        const int numDrude = (int) drude.size();
        void* pinned = cc.getPinnedBuffer();
        // The whole array is fetched each time because the buffer is reused for the forces further
        // down. Starting from the device's values also preserves the other particles and the
        // fourth component of each entry when the array is written back.
        cc.getPosq().download(pinned, true);
        if (cc.getUseDoublePrecision()) {
            mm_double4* pos = (mm_double4*) pinned;
            for (int i = 0; i < numDrude; i++) {
                mm_double4& p = pos[drude[i]];
                p.x = x[3*i];
                p.y = x[3*i+1];
                p.z = x[3*i+2];
            }
        }
        else {
            // Outside double precision the positions are float, so the device evaluates a rounded
            // copy of x.
            mm_float4* pos = (mm_float4*) pinned;
            for (int i = 0; i < numDrude; i++) {
                mm_float4& p = pos[drude[i]];
                p.x = (float) x[3*i];
                p.y = (float) x[3*i+1];
                p.z = (float) x[3*i+2];
            }
        }
        cc.getPosq().upload(pinned, true);
        ContextImpl& context = *record.context;
        // Only the force groups the integrator uses take part, so the minimum found belongs to the
        // same forces that drive the step.
        const double energy = context.calcForcesAndEnergy(true, true, context.getIntegrator().getIntegrationForceGroups());
        cc.getLongForceBuffer().download(pinned, true);
        const long long* force = (const long long*) pinned;
        const int paddedNumAtoms = cc.getPaddedNumAtoms();
        // The forces are stored as all x, then all y, then all z, each block paddedNumAtoms long:
        // with a padded count of 96, atom 5 has its components at 5, 101 and 197. The negative
        // scale turns force into gradient, so a raw value of 2^32 becomes -1.
        for (int i = 0; i < numDrude; i++)
            for (int c = 0; c < 3; c++)
                g[3*i+c] = NEGATIVE_FORCE_SCALE*force[c*paddedNumAtoms+drude[i]];
        // These are stored only after everything above has succeeded, so lastX and lastGradient
        // always describe the same completed evaluation.
        record.lastX.assign(x, x+n);
        record.lastGradient.assign(g, g+n);
        record.evaluated = true;
        return energy;
    }
    catch (...) {
        // An exception must not travel through the C library's frames, so it is parked in the
        // record and minimize() rethrows it.
        record.failure = std::current_exception();
        for (int i = 0; i < n; i++)
            g[i] = 0;
        return 0;
    }
}

/** Cancels the minimisation once a callback has failed. */
int progress(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g, const lbfgsfloatval_t fx, const lbfgsfloatval_t xnorm,
        const lbfgsfloatval_t gnorm, const lbfgsfloatval_t step, int n, int k, int ls) {
    (void) x; (void) g; (void) fx; (void) xnorm; (void) gnorm; (void) step; (void) n; (void) k; (void) ls;
    // A non-zero return makes lbfgs() stop. minimize() looks at record.failure before the result
    // code, so the original exception is the one reported.
    return (static_cast<MinimizerRecord*>(instance)->failure ? 1 : 0);
}

double norm(const lbfgsfloatval_t* values, int n) {
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += values[i]*values[i];
    return std::sqrt(sum);
}

} // namespace

CommonIntegrateDrudeSCFStepKernel::CommonIntegrateDrudeSCFStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateDrudeSCFStepKernel(name, platform), cc(cc), prevStepSize(-1), hasInitializedKernels(false), minimizerPos(nullptr) {
    lbfgs_parameter_init(&minimizerParams);
}

CommonIntegrateDrudeSCFStepKernel::~CommonIntegrateDrudeSCFStepKernel() {
    // Memory from lbfgs_malloc() has to be released with lbfgs_free(), not with delete or free().
    if (minimizerPos != nullptr)
        lbfgs_free(minimizerPos);
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateDrudeSCFStepKernel::initialize(const System& system, const DrudeSCFIntegrator& integrator, const DrudeForce& force) {
    (void) system;
    (void) integrator;
    cc.initializeContexts();
    ContextGuard guard(cc);
    for (int i = 0; i < force.getNumParticles(); i++) {
        int p, p1, p2, p3, p4;
        double charge, polarizability, aniso12, aniso34;
        force.getParticleParameters(i, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        drudeParticles.push_back(p);
    }
    if (!drudeParticles.empty()) {
        minimizerPos = lbfgs_malloc(3*(int) drudeParticles.size());
        if (minimizerPos == nullptr)
            throw RaduVOException("DrudeSCFIntegrator: Failed to allocate memory");
    }
    // This resets every field to the library's defaults, so it has to precede the choice of line
    // search.
    lbfgs_parameter_init(&minimizerParams);
    minimizerParams.linesearch = LBFGS_LINESEARCH_BACKTRACKING_STRONG_WOLFE;
    ComputeProgram program = cc.compileProgram(CommonKernelSources::verlet);
    kernel1 = program->createKernel("integrateVerletPart1");
    kernel2 = program->createKernel("integrateVerletPart2");
    prevStepSize = -1.0;
}

void CommonIntegrateDrudeSCFStepKernel::execute(ContextImpl& context, const DrudeSCFIntegrator& integrator) {
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const double dt = integrator.getStepSize();
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        CommonIntegrateVerletStepKernel::bindStepKernels(cc, kernel1, kernel2);
    }
    if (dt != prevStepSize) {
        // The step size is passed on only when it changes; the -1 set by initialize() makes the
        // first step do so.
        integration.setNextStepSize(dt);
        prevStepSize = dt;
    }
    kernel1->execute(numAtoms);
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    // The relaxation comes after the move, the constraints and the virtual sites, so that the
    // Drude particles settle around the new positions of everything else.
    minimize(context, integrator.getMinimizationErrorTolerance());
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

double CommonIntegrateDrudeSCFStepKernel::computeKineticEnergy(ContextImpl& context, const DrudeSCFIntegrator& integrator) {
    (void) context;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

// Runs in four stages: load the starting point, derive the stopping threshold, minimise, then make
// the device agree with the result and judge a failure code.
void CommonIntegrateDrudeSCFStepKernel::minimize(ContextImpl& context, double tolerance) {
    const int numDrude = (int) drudeParticles.size();
    if (numDrude == 0)
        return;
    ContextGuard guard(cc);
    const int n = 3*numDrude;

    // The starting point: the Drude coordinates as the device holds them.
    void* pinned = cc.getPinnedBuffer();
    cc.getPosq().download(pinned, true);
    if (cc.getUseDoublePrecision()) {
        const mm_double4* pos = (const mm_double4*) pinned;
        for (int i = 0; i < numDrude; i++) {
            const mm_double4& p = pos[drudeParticles[i]];
            minimizerPos[3*i] = p.x;
            minimizerPos[3*i+1] = p.y;
            minimizerPos[3*i+2] = p.z;
        }
    }
    else {
        const mm_float4* pos = (const mm_float4*) pinned;
        for (int i = 0; i < numDrude; i++) {
            const mm_float4& p = pos[drudeParticles[i]];
            minimizerPos[3*i] = p.x;
            minimizerPos[3*i+1] = p.y;
            minimizerPos[3*i+2] = p.z;
        }
        // The evaluated positions carry only float precision, about 1.2e-7 relative, so the
        // tolerance is set to that order.
        minimizerParams.xtol = 1e-7;
    }
    double sumSquares = 0;
    for (int i = 0; i < n; i++)
        sumSquares += minimizerPos[i]*minimizerPos[i];
    // Take 4 Drude particles with a sum of squares of 400: the ratio is 100, the scale 10 and
    // epsilon tolerance/10. Since |x| = 20, the minimiser stops at |g| <= 2*tolerance, which is
    // tolerance*sqrt(4), a root-mean-square of tolerance per particle.
    const double ratio = sumSquares/numDrude;
    const double scale = (ratio >= 1 ? std::sqrt(ratio) : 1.0);
    minimizerParams.epsilon = tolerance/scale;

    MinimizerRecord record{&context, &cc, &drudeParticles, {}, {}, false, nullptr};
    lbfgsfloatval_t energy;
    const int code = lbfgs(n, minimizerPos, &energy, evaluate, progress, &record, &minimizerParams);
    // By now lbfgs() has returned normally, so throwing no longer crosses its frames.
    if (record.failure)
        std::rethrow_exception(record.failure);

    // On failure the minimiser returns its best point, which need not be the
    // last one evaluated: put it on the device and evaluate its forces.
    if (!record.evaluated || !std::equal(record.lastX.begin(), record.lastX.end(), minimizerPos)) {
        std::vector<lbfgsfloatval_t> gradient(n);
        // Besides updating the device, this call refreshes lastX and lastGradient, so the test
        // below uses the gradient at the returned point. It also catches its own exceptions, hence
        // the second check.
        evaluate(&record, minimizerPos, gradient.data(), n, 0);
        if (record.failure)
            std::rethrow_exception(record.failure);
    }
    // A negative code can also arise at a point that is already good enough, for instance when
    // rounding stops the line search, so the stopping test is repeated here. The negated
    // comparison also rejects a NaN gradient, for which <= is false.
    if (code < 0) {
        const double xnorm = std::max(1.0, norm(minimizerPos, n));
        const double gnorm = norm(record.lastGradient.data(), n);
        if (!(gnorm/xnorm <= minimizerParams.epsilon))
            throw RaduVOException("DrudeSCFIntegrator: the minimization of the Drude positions failed (L-BFGS result code "+
                    std::to_string(code)+")");
    }
}

} // namespace RaduVO
