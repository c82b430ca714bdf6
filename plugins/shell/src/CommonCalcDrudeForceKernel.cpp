/*
 * Turns a DrudeForce into two parameter arrays and registers each, with a matching list of atoms,
 * as a bonded interaction. initialize() builds the records through particleRecords() and
 * pairRecords() and uploads them, after which the bonded utilities do the work of each step.
 * copyParametersToContext() runs the same two functions again without atom lists and overwrites
 * the arrays in place, which is why the counts set by initialize() must not change. Both act only
 * on the context with index 0.
 */
#include "CommonCalcDrudeForceKernel.h"
#include "BondedUtilities.h"
#include "CommonDrudeForceInfo.h"
#include "CommonDrudeKernelSources.h"
#include "ContextGuard.h"

#include <cmath>
#include <map>
#include <vector>

namespace RaduVO {

namespace {

/** kJ nm/(mol e^2) */
const double ONE_4PI_EPS0 = 138.93545764438198;

/** (k1, k2, k3, 0) of every Drude particle; with `atoms`, also its five-atom list. */
std::vector<mm_float4> particleRecords(const DrudeForce& force, std::vector<std::vector<int> >* atoms) {
    const int numParticles = force.getNumParticles();
    std::vector<mm_float4> records(numParticles);
    for (int i = 0; i < numParticles; i++) {
        int p, p1, p2, p3, p4;
        double charge, polarizability, aniso12, aniso34;
        force.getParticleParameters(i, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        // An index of -1 marks an absent anisotropy atom. The second axis needs both p3 and p4; if
        // either is missing, the whole axis is dropped.
        const bool axis12 = (p2 != -1);
        const bool axis34 = (p3 != -1 && p4 != -1);
        const double a12 = (axis12 ? aniso12 : 1.0);
        const double a34 = (axis34 ? aniso34 : 1.0);
        const double k = ONE_4PI_EPS0*charge*charge/polarizability;
        // With a12 = 0.8 and no second axis, k3 = k/1.2 = 0.833k, k1 = 1.25k - 0.833k = 0.417k and
        // k2 = 0. With neither axis, k3 = k/(3-1-1) = k, an isotropic spring. The sum a12+a34 must
        // stay below 3 for k3 to be finite and positive.
        const double k3 = k/(3.0-a12-a34);
        const double k1 = (axis12 ? k/a12-k3 : 0.0);
        const double k2 = (axis34 ? k/a34-k3 : 0.0);
        records[i] = mm_float4((float) k1, (float) k2, (float) k3, 0.0f);
        // The Drude particle itself fills the place of an absent axis atom, so that every list has
        // five valid entries; the zero constant of that axis goes with it.
        if (atoms != nullptr)
            atoms->push_back({p, p1, axis12 ? p2 : p, axis34 ? p3 : p, axis34 ? p4 : p});
    }
    return records;
}

/** (a, y) of every screened pair; with `atoms`, also its four-atom list. */
std::vector<mm_float2> pairRecords(const DrudeForce& force, std::vector<std::vector<int> >* atoms) {
    const int numPairs = force.getNumScreenedPairs();
    std::vector<mm_float2> records(numPairs);
    for (int i = 0; i < numPairs; i++) {
        int drude1, drude2;
        double thole;
        force.getScreenedPairParameters(i, drude1, drude2, thole);
        int p, p1, p2, p3, p4, q, q1;
        double charge1, polarizability1, charge2, polarizability2, aniso12, aniso34;
        force.getParticleParameters(drude1, p, p1, p2, p3, p4, charge1, polarizability1, aniso12, aniso34);
        // drude1 and drude2 number the force's Drude particles, not the System's particles, hence
        // the two lookups. This one overwrites p2 to p4 and the anisotropy factors, which a pair
        // does not use.
        force.getParticleParameters(drude2, q, q1, p2, p3, p4, charge2, polarizability2, aniso12, aniso34);
        // Two polarizabilities of 0.001 give (1e-6)^(1/6) = 0.1, so a Thole factor of 2.6 becomes
        // a screening of 26.
        const double screening = thole/std::pow(polarizability1*polarizability2, 1.0/6.0);
        records[i] = mm_float2((float) screening, (float) (ONE_4PI_EPS0*charge1*charge2));
        if (atoms != nullptr)
            atoms->push_back({p, p1, q, q1});
    }
    return records;
}

} // namespace

CommonCalcDrudeForceKernel::CommonCalcDrudeForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcDrudeForceKernel(name, platform), cc(cc), info(nullptr) {
}

CommonCalcDrudeForceKernel::~CommonCalcDrudeForceKernel() {
}

void CommonCalcDrudeForceKernel::initialize(const System& system, const DrudeForce& force) {
    (void) system;
    // On other context indices info stays null and the arrays stay uninitialised;
    // copyParametersToContext() returns early there too, so it never touches them.
    if (cc.getContextIndex() != 0)
        return;
    ContextGuard guard(cc);
    BondedUtilities& bonded = cc.getBondedUtilities();
    if (force.getNumParticles() > 0) {
        std::vector<std::vector<int> > atoms;
        std::vector<mm_float4> records = particleRecords(force, &atoms);
        particleParams.initialize(cc, records.size(), sizeof(mm_float4), "drudeParticleParams");
        particleParams.upload(records);
        std::map<std::string, std::string> replacements;
        // addArgument() returns the text that replaces PARAMS in the source, so it has to run
        // before the source is handed to addInteraction(). Entry i of atoms belongs to record i.
        replacements["PARAMS"] = bonded.addArgument(particleParams, "float4");
        replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
        bonded.addInteraction(atoms, cc.replaceStrings(CommonDrudeKernelSources::drudeParticleForce, replacements), force.getForceGroup());
    }
    if (force.getNumScreenedPairs() > 0) {
        std::vector<std::vector<int> > atoms;
        std::vector<mm_float2> records = pairRecords(force, &atoms);
        pairParams.initialize(cc, records.size(), sizeof(mm_float2), "drudePairParams");
        pairParams.upload(records);
        std::map<std::string, std::string> replacements;
        replacements["PARAMS"] = bonded.addArgument(pairParams, "float2");
        replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
        bonded.addInteraction(atoms, cc.replaceStrings(CommonDrudeKernelSources::drudePairForce, replacements), force.getForceGroup());
    }
    info = new CommonDrudeForceInfo(force);
    cc.addForce(info);
}

double CommonCalcDrudeForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    return 0.0;
}

void CommonCalcDrudeForceKernel::copyParametersToContext(ContextImpl& context, const DrudeForce& force) {
    (void) context;
    if (cc.getContextIndex() != 0)
        return;
    ContextGuard guard(cc);
    const int numParticles = force.getNumParticles();
    const int numPairs = force.getNumScreenedPairs();
    // An uninitialised array means that initialize() found no records of that kind, so it counts
    // as zero.
    const int oldParticles = (particleParams.isInitialized() ? (int) particleParams.getSize() : 0);
    const int oldPairs = (pairParams.isInitialized() ? (int) pairParams.getSize() : 0);
    if (numParticles != oldParticles)
        throw RaduVOException("updateParametersInContext: The number of Drude particles has changed");
    if (numPairs != oldPairs)
        throw RaduVOException("updateParametersInContext: The number of screened pairs has changed");
    // Passing nullptr builds no atom lists: the ones registered by initialize() remain in use, and
    // only the numeric parameters change.
    if (numParticles > 0)
        particleParams.upload(particleRecords(force, nullptr));
    if (numPairs > 0)
        pairParams.upload(pairRecords(force, nullptr));
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
