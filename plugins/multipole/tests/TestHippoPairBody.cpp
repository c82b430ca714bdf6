// The HIPPO pair body, run through the exceptions program compiled as the
// kernel's set-up compiles it (token replacement of the pair body, the
// defines of the multipole programs), on arrays filled by hand with lab-frame
// moments. Checked against the double-precision lab-frame reference: the
// energy of each term for equal, nearly equal and very different exponents,
// the exception scales (also with Ewald), the forces against central
// differences of the reference energy, the torques against central
// differences under small rotations of one atom's moments, the correction
// for extrapolated dipoles against the gradient of the dipole-dipole
// interaction of the iterates (none with a single coefficient), the switch
// to zero at the cutoff, a pair beyond the cutoff, the nearest periodic image
// and separations along the lab axes; and, through a small probe kernel, the
// exact zeros of an excluded pair, also of an atom with itself.

#include "CommonAmoebaKernelSources.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "ComputeArray.h"
#include "ContextGuard.h"
#include "HippoReference.h"
#include "PeriodicBoxArgs.h"
#include "VarnTestSupport.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;
using HippoReference::Scales;
using HippoReference::Site;

namespace {

const double EnergyScale = HippoReference::EnergyScale;
const int NumAtoms = 4;
const int NumExceptions = 2;
const double Box = 3.0;

/** One exception: its two atoms and its six scales. */
struct Pair {
    int atom1, atom2;
    Scales scales;
};

/** How an exceptions program is compiled: without cutoff, or with PME, cutoff and switch. */
struct ProgramOptions {
    bool pme = false;
    double cutoff = 1.0, switchingDistance = 0.9, alpha = 0, dispersionAlpha = 0;
    std::vector<double> coefficients;
};

/** The inputs of one launch: four atoms in the lab frame, their induced dipoles and stored iterates. */
struct Inputs {
    std::vector<Site> sites = std::vector<Site>(NumAtoms);
    std::vector<Vec3> induced = std::vector<Vec3>(NumAtoms);
    /** iterates[order][atom]. */
    std::vector<std::vector<Vec3>> iterates;
    Pair pairs[NumExceptions] = {{0, 1, {}}, {2, 3, {}}};
};

struct Outputs {
    double energy = 0;
    std::vector<Vec3> force = std::vector<Vec3>(NumAtoms), torque = std::vector<Vec3>(NumAtoms);
};

std::unique_ptr<System> makeSystem() {
    auto system = std::make_unique<System>();
    for (int i = 0; i < NumAtoms; i++)
        system->addParticle(1.0);
    system->setDefaultPeriodicBoxVectors(Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
    system->addForce(new HarmonicBondForce());
    return system;
}

/**
 * The exceptions kernel with its own arrays, compiled like the set-up does:
 * the pair body after replacement of its tokens goes into the exceptions
 * text, which is compiled with the multipole defines and NUM_EXCEPTIONS.
 */
class ExceptionsProgram {
public:
    ExceptionsProgram(ComputeContext& cc, const ProgramOptions& options) : cc(cc), options(options) {
        ContextGuard guard(cc);
        const int padded = cc.getPaddedNumAtoms();
        const int order = (int) options.coefficients.size();
        std::string sums;
        for (double s : CommonCalcHippoNonbondedForceKernel::coefficientSums(options.coefficients))
            sums += (sums.empty() ? "" : ",")+cc.doubleToString(s);
        const double s = options.switchingDistance, c = options.cutoff;
        std::map<std::string, std::string> replacements;
        replacements["ENERGY_SCALE_FACTOR"] = cc.doubleToString(EnergyScale);
        replacements["SWITCH_CUTOFF"] = cc.doubleToString(s);
        replacements["SWITCH_C3"] = cc.doubleToString(10/std::pow(s-c, 3));
        replacements["SWITCH_C4"] = cc.doubleToString(15/std::pow(s-c, 4));
        replacements["SWITCH_C5"] = cc.doubleToString(6/std::pow(s-c, 5));
        replacements["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(order);
        replacements["EXTRAPOLATION_COEFFICIENTS_SUM"] = sums;
        replacements["USE_EWALD"] = (options.pme ? "1" : "0");
        replacements["PME_ALPHA"] = (options.pme ? cc.doubleToString(options.alpha) : "0");
        replacements["DPME_ALPHA"] = (options.pme ? cc.doubleToString(options.dispersionAlpha) : "0");
        replacements["SQRT_PI"] = cc.doubleToString(1.7724538509055159);
        const std::string interaction = cc.replaceStrings(CommonAmoebaKernelSources::hippoInteraction, replacements);
        replacements["COMPUTE_INTERACTION"] = interaction;
        const std::string text = cc.replaceStrings(CommonAmoebaKernelSources::hippoInteractionHeader+
                CommonAmoebaKernelSources::hippoNonbondedExceptions, replacements);
        std::map<std::string, std::string> defines;
        defines["HIPPO"] = "1";
        defines["NUM_ATOMS"] = cc.intToString(NumAtoms);
        defines["PADDED_NUM_ATOMS"] = cc.intToString(padded);
        defines["NUM_BLOCKS"] = cc.intToString(cc.getNumAtomBlocks());
        defines["ENERGY_SCALE_FACTOR"] = cc.doubleToString(EnergyScale);
        defines["MAX_EXTRAPOLATION_ORDER"] = cc.intToString(order);
        defines["EXTRAPOLATION_COEFFICIENTS_SUM"] = sums;
        if (options.pme) {
            defines["EWALD_ALPHA"] = cc.doubleToString(options.alpha);
            defines["SQRT_PI"] = cc.doubleToString(1.7724538509055159);
            defines["USE_EWALD"] = "";
            defines["USE_CUTOFF"] = "";
            defines["USE_PERIODIC"] = "";
            defines["CUTOFF_SQUARED"] = cc.doubleToString(c*c);
        }
        defines["NUM_EXCEPTIONS"] = cc.intToString(NumExceptions);
        kernel = cc.compileProgram(text, defines)->createKernel("computeNonbondedExceptions");

        const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
        const int mixedSize = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision() ? 8 : 4);
        forces.initialize(cc, 3*padded, 8, "forces");
        torques.initialize(cc, 3*padded, 8, "torques");
        energies.initialize(cc, 64, mixedSize, "energies");
        posq.initialize(cc, padded, 4*realSize, "posq");
        atoms.initialize<mm_int2>(cc, NumExceptions, "exceptionAtoms");
        for (auto* a : {&scales[0], &scales[1], &scales[2], &scales[3], &scales[4], &scales[5]})
            a->initialize(cc, NumExceptions, realSize, "scale");
        for (auto* a : {&coreCharge, &valenceCharge, &alpha, &epsilon, &damping, &c6, &pauliK, &pauliQ, &pauliAlpha,
                        &qXX, &qXY, &qXZ, &qYY, &qYZ})
            a->initialize(cc, padded, realSize, "parameter");
        dipole.initialize(cc, 3*padded, realSize, "dipole");
        inducedDipole.initialize(cc, 3*padded, realSize, "inducedDipole");
        extrapolatedDipole.initialize(cc, 3*NumAtoms*order, realSize, "extrapolatedDipole");
        for (auto* a : {&forces, &energies, &torques, &posq, &atoms, &scales[0], &scales[1], &scales[2], &scales[3],
                        &scales[4], &scales[5], &coreCharge, &valenceCharge, &alpha, &epsilon, &damping, &c6, &pauliK,
                        &pauliQ, &pauliAlpha, &dipole, &inducedDipole, &qXX, &qXY, &qXZ, &qYY, &qYZ, &extrapolatedDipole})
            kernel->addArrayArg(*a);
        if (options.pme) {
            const PeriodicBoxArgs box(Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
            for (int i = 0; i < 5; i++)
                kernel->addEmptyArg();
            box.bind(cc.getUseDoublePrecision(), 28, [&](int index, const void* value, int size) {
                kernel->setPrimitiveArg(index, value, size);
            });
        }
    }

    /** Runs the kernel once with `threads` work items (a grid-stride loop covers both exceptions). */
    Outputs run(const Inputs& in, int threads = 1) {
        ContextGuard guard(cc);
        const int padded = cc.getPaddedNumAtoms();
        std::vector<double> pos(4*padded, 0.0), dip(3*padded, 0.0), ind(3*padded, 0.0);
        std::vector<std::vector<double>> params(14, std::vector<double>(padded, 0.0));
        for (int i = 0; i < NumAtoms; i++) {
            const Site& s = in.sites[i];
            for (int k = 0; k < 3; k++) {
                pos[4*i+k] = s.pos[k];
                dip[3*i+k] = s.dipole[k];
                ind[3*i+k] = in.induced[i][k];
            }
            const double values[14] = {s.coreCharge, s.valenceCharge, s.alpha, s.epsilon, s.damping, s.c6, s.pauliK,
                                       s.pauliQ, s.pauliAlpha, s.quadrupole[0][0], s.quadrupole[0][1],
                                       s.quadrupole[0][2], s.quadrupole[1][1], s.quadrupole[1][2]};
            for (int p = 0; p < 14; p++)
                params[p][i] = values[p];
        }
        uploadReals(posq, pos);
        uploadReals(dipole, dip);
        uploadReals(inducedDipole, ind);
        ComputeArray* paramArrays[14] = {&coreCharge, &valenceCharge, &alpha, &epsilon, &damping, &c6, &pauliK,
                                         &pauliQ, &pauliAlpha, &qXX, &qXY, &qXZ, &qYY, &qYZ};
        for (int p = 0; p < 14; p++)
            uploadReals(*paramArrays[p], params[p]);
        const int order = (int) options.coefficients.size();
        std::vector<double> iterates(3*NumAtoms*order, 0.0);
        for (int o = 0; o < order && o < (int) in.iterates.size(); o++)
            for (int a = 0; a < NumAtoms; a++)
                for (int k = 0; k < 3; k++)
                    iterates[3*(o*NumAtoms+a)+k] = in.iterates[o][a][k];
        uploadReals(extrapolatedDipole, iterates);
        std::vector<mm_int2> pairAtoms;
        std::vector<std::vector<double>> scaleValues(6);
        for (const Pair& p : in.pairs) {
            pairAtoms.push_back(mm_int2(p.atom1, p.atom2));
            const double v[6] = {p.scales.multipole, p.scales.dipoleMultipole, p.scales.dipoleDipole,
                                 p.scales.dispersion, p.scales.repulsion, p.scales.chargeTransfer};
            for (int k = 0; k < 6; k++)
                scaleValues[k].push_back(v[k]);
        }
        atoms.upload(pairAtoms);
        for (int k = 0; k < 6; k++)
            uploadReals(scales[k], scaleValues[k]);
        cc.clearBuffer(forces);
        cc.clearBuffer(torques);
        cc.clearBuffer(energies);
        kernel->execute(threads, 1);

        Outputs out;
        std::vector<long long> f(3*padded), t(3*padded);
        forces.download(f.data());
        torques.download(t.data());
        for (int i = 0; i < NumAtoms; i++)
            for (int k = 0; k < 3; k++) {
                out.force[i][k] = f[i+k*padded]/4294967296.0;
                out.torque[i][k] = t[i+k*padded]/4294967296.0;
            }
        if (energies.getElementSize() == 8) {
            std::vector<double> e(64);
            energies.download(e.data());
            for (double x : e)
                out.energy += x;
        }
        else {
            std::vector<float> e(64);
            energies.download(e.data());
            for (float x : e)
                out.energy += x;
        }
        return out;
    }

private:
    /** Uploads values to an array of `real` (or of real4, four values per element). */
    void uploadReals(ComputeArray& array, const std::vector<double>& values) {
        if (values.empty())
            return;
        if (cc.getUseDoublePrecision())
            array.upload(values.data());
        else {
            std::vector<float> floats(values.begin(), values.end());
            array.upload(floats.data());
        }
    }

    ComputeContext& cc;
    ProgramOptions options;
    ComputeKernel kernel;
    ComputeArray forces, energies, torques, posq, atoms, scales[6], coreCharge, valenceCharge, alpha, epsilon, damping,
        c6, pauliK, pauliQ, pauliAlpha, dipole, inducedDipole, qXX, qXY, qXZ, qYY, qYZ, extrapolatedDipole;
};

/**
 * The reference energy whose derivatives the kernel's forces and torques
 * are (`parts` selects some of them): the four pair terms, the interaction -u.E of each atom's induced
 * dipole with the permanent field of the other atom (dipole-multipole scale),
 * and for every pair of stored iterates (orders j and m with j+m below the
 * highest order) s_(j+m+1) times their dipole-dipole interaction (mutual
 * damping, dipole-dipole scale). Positions are those of `in`; with
 * `periodic`, atom 2 of each pair is taken at the nearest image of atom 1.
 */
enum ReferenceParts { PairTermsPart = 1, PolarizationPart = 2, ExtrapolationPart = 4, AllParts = 7 };

double referenceEnergy(const Inputs& in, const ProgramOptions& options, bool periodic, int parts = AllParts) {
    const std::vector<double> sums = CommonCalcHippoNonbondedForceKernel::coefficientSums(options.coefficients);
    const int order = (int) options.coefficients.size();
    const double cutoff = (options.pme ? options.cutoff : 0);
    const double alpha = (options.pme ? options.alpha : 0), dispersionAlpha = (options.pme ? options.dispersionAlpha : 0);
    double energy = 0;
    for (const Pair& p : in.pairs) {
        const Site& a = in.sites[p.atom1];
        Site b = in.sites[p.atom2];
        if (periodic)
            b.pos = a.pos+VarnTest::nearestImageBySearch(b.pos-a.pos, Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
        const Vec3 d = b.pos-a.pos;
        if (cutoff > 0 && std::sqrt(d.dot(d)) >= cutoff)
            continue;
        if (parts & PairTermsPart)
            energy += HippoReference::pairEnergy(a, b, p.scales, cutoff, options.switchingDistance, alpha,
                                                 dispersionAlpha).total();
        const double dm = p.scales.dipoleMultipole, dd = p.scales.dipoleDipole;
        if (parts & PolarizationPart) {
            energy -= EnergyScale*in.induced[p.atom2].dot(HippoReference::permanentField(b, a, dm, alpha));
            energy -= EnergyScale*in.induced[p.atom1].dot(HippoReference::permanentField(a, b, dm, alpha));
        }
        if (!(parts & ExtrapolationPart))
            continue;
        for (int j = 0; j+1 < order; j++)
            for (int m = 0; j+m+1 < order; m++) {
                if (j >= (int) in.iterates.size() || m >= (int) in.iterates.size())
                    continue;
                const Vec3 field = HippoReference::dipoleField(a, b, in.iterates[m][p.atom2], dd, alpha);
                energy -= sums[j+m+1]*EnergyScale*in.iterates[j][p.atom1].dot(field);
            }
    }
    return energy;
}

/** Rotation by `angle` about the unit vector `axis` (Rodrigues). */
void rotationMatrix(const Vec3& axis, double angle, double R[3][3]) {
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[i][j] = (i == j ? c : 0)+(1-c)*axis[i]*axis[j];
    R[0][1] -= s*axis[2];
    R[0][2] += s*axis[1];
    R[1][0] += s*axis[2];
    R[1][2] -= s*axis[0];
    R[2][0] -= s*axis[1];
    R[2][1] += s*axis[0];
}

/** The site with its permanent dipole and quadrupole rotated rigidly (d -> R d, Q -> R Q R^T). */
Site rotated(const Site& site, const Vec3& axis, double angle) {
    double R[3][3];
    rotationMatrix(axis, angle, R);
    Site out = site;
    for (int i = 0; i < 3; i++) {
        out.dipole[i] = 0;
        for (int j = 0; j < 3; j++)
            out.dipole[i] += R[i][j]*site.dipole[j];
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0;
            for (int k = 0; k < 3; k++)
                for (int l = 0; l < 3; l++)
                    sum += R[i][k]*site.quadrupole[k][l]*R[j][l];
            out.quadrupole[i][j] = sum;
        }
    return out;
}

/** Central difference with one Richardson step: (4 D(h/2) - D(h))/3. */
double derivative(const std::function<double(double)>& f, double h) {
    auto central = [&](double step) {
        return (f(step)-f(-step))/(2*step);
    };
    return (4*central(h/2)-central(h))/3;
}

/** A site with random lab-frame moments of the given sizes (traceless symmetric quadrupole). */
Site randomMoments(Site s, std::mt19937& random, double dipoleSize, double quadrupoleSize) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    s.dipole = Vec3(u(random), u(random), u(random))*dipoleSize;
    double q[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = i; j < 3; j++)
            q[i][j] = q[j][i] = quadrupoleSize*u(random);
    const double trace = (q[0][0]+q[1][1]+q[2][2])/3;
    for (int i = 0; i < 3; i++)
        q[i][i] -= trace;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            s.quadrupole[i][j] = q[i][j];
    return s;
}

/** A site of typical HIPPO size: every parameter set, no moments. */
Site fullSite(const Vec3& pos, double alpha, double pauliAlpha) {
    Site s;
    s.pos = pos;
    s.coreCharge = 2.0;
    s.valenceCharge = -2.3;
    s.alpha = alpha;
    s.epsilon = 30.0;
    s.damping = 35.0;
    s.c6 = 0.04;
    s.pauliK = 1.8;
    s.pauliQ = 2.5;
    s.pauliAlpha = pauliAlpha;
    return s;
}

/**
 * The rounding amplification of the damping formulas for two exponents.
 * With unequal exponents the overlap factors subtract terms of size
 * A^2 e^(-a) P(a) and B^2 e^(-b) P(b), A = ak^2/(ak^2-ai^2), B = 1-A (P a
 * partial exponential series, here the longest one), which cancel to a value
 * of order 1, and A itself carries a relative rounding error of |A| units.
 * The Pauli overlap cancels terms of size tmp = 4 ai ak/(ai^2-ak^2) (halved
 * exponents) down to its value s, which enters squared. Returns 1 for equal
 * exponents.
 */
double cancellation(double alphaI, double alphaK, double pauliI, double pauliK, double r) {
    double kappa = 1;
    if (alphaI != alphaK) {
        const double A = alphaK*alphaK/(alphaK*alphaK-alphaI*alphaI), B = 1-A;
        auto series = [](double t) {
            return (1+t+t*t/2+t*t*t/6+5*std::pow(t, 4)/126+2*std::pow(t, 5)/315+std::pow(t, 6)/1890)*std::exp(-t);
        };
        kappa = std::max(kappa, 1+std::fabs(A)*(A*A*series(alphaI*r)+B*B*series(alphaK*r)));
    }
    if (pauliI != pauliK) {
        const double ai = pauliI/2, ak = pauliK/2;
        const double tmp = std::fabs(4*ai*ak/(ai*ai-ak*ak));
        const double ei = std::exp(-ai*r), ek = std::exp(-ak*r);
        const double s = std::fabs((ai*r-4*ai*ak/(ai*ai-ak*ak))*ek+(ak*r+4*ai*ak/(ai*ai-ak*ak))*ei);
        kappa = std::max(kappa, 2*tmp*(ei+ek)/s);
    }
    return kappa;
}

class HippoPairBody : public VarnTest::PrecisionTest {
protected:
    void SetUp() override {
        context = std::make_unique<Context>(*system, integrator, VarnTest::platform(), properties());
    }
    ComputeContext& cc() {
        return VarnTest::deviceContext(*context);
    }
    std::unique_ptr<System> system = makeSystem();
    VerletIntegrator integrator{0.001};
    std::unique_ptr<Context> context;
};

} // namespace

namespace {

const std::vector<double> Coefficients = {0.042, 0.635, 0.414};

/** Exponent pairs (charge penetration, Pauli) of the three regimes of the damping formulas. */
struct Exponents {
    const char* name;
    double alpha1, alpha2, pauli1, pauli2;
};
const Exponents ExponentCases[] = {
    {"equal", 40.0, 40.0, 45.0, 45.0},
    {"1 % apart", 40.0, 40.4, 45.0, 45.45},
    {"very different", 30.0, 55.0, 35.0, 60.0},
};

const Vec3 Position1(0.1, 0.2, 0.15);
const Vec3 Separation(0.18, -0.12, 0.16);

/** A pair with only the parameters of `term` set ("multipole", "repulsion", ...). */
void isolatedPair(const std::string& term, const Exponents& e, std::mt19937& random, Site& a, Site& b) {
    a = Site();
    b = Site();
    a.pos = Position1;
    b.pos = Position1+Separation;
    a.alpha = e.alpha1;
    b.alpha = e.alpha2;
    if (term == "multipole") {
        a.coreCharge = 2.0;
        a.valenceCharge = -2.3;
        b.coreCharge = 1.0;
        b.valenceCharge = -0.6;
        a = randomMoments(a, random, 0.01, 0.002);
        b = randomMoments(b, random, 0.01, 0.002);
    }
    else if (term == "repulsion" || term == "repulsion of moments") {
        a.pauliK = 1.8;
        b.pauliK = 2.2;
        a.pauliQ = 2.5;
        b.pauliQ = 1.5;
        a.pauliAlpha = e.pauli1;
        b.pauliAlpha = e.pauli2;
        if (term == "repulsion of moments") {
            // The moments also interact electrostatically; the reference sums both terms.
            a = randomMoments(a, random, 0.01, 0.002);
            b = randomMoments(b, random, 0.01, 0.002);
        }
    }
    else if (term == "dispersion") {
        a.c6 = 0.04;
        b.c6 = 0.03;
    }
    else if (term == "charge transfer") {
        a.epsilon = 30.0;
        b.epsilon = 20.0;
        a.damping = 0.8*e.alpha1;
        b.damping = 0.8*e.alpha2;
    }
}

/**
 * The size of the terms whose rounding the kernel's result carries: the sum
 * of the absolute reference terms plus the undamped Coulomb energy of the
 * largest charges (core and valence charges cancel in the result).
 */
double energyMagnitude(const Site& a, const Site& b, const HippoReference::PairTerms& terms) {
    const Vec3 d = b.pos-a.pos;
    const double r = std::sqrt(d.dot(d));
    const double charges = (std::fabs(a.coreCharge)+std::fabs(a.valenceCharge))*(std::fabs(b.coreCharge)+std::fabs(b.valenceCharge));
    return std::fabs(terms.multipole)+std::fabs(terms.repulsion)+std::fabs(terms.dispersion)+
           std::fabs(terms.chargeTransfer)+EnergyScale*charges/r;
}

} // namespace

// Each term isolated by its parameters, for the three regimes of the damping
// formulas, against the lab-frame reference. Tolerance: 100 rounding units of
// `real` (a chain of some 50 operations, and the positions rounded to `real`,
// to which exp(-alpha r)/r^n responds with a relative sensitivity of about
// alpha r + n ~ 20) times the cancellation of the unequal-exponent formulas,
// on the scale of the terms before they cancel.
TEST_P(HippoPairBody, EnergyOfEachTermAgainstReference) {
    ProgramOptions options;
    options.coefficients = Coefficients;
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(3);
    for (const char* term : {"multipole", "repulsion", "repulsion of moments", "dispersion", "charge transfer"})
        for (const Exponents& e : ExponentCases) {
            Inputs in;
            isolatedPair(term, e, random, in.sites[0], in.sites[1]);
            in.sites[2].pos = Vec3(1, 1, 1);
            in.sites[3].pos = Vec3(1.3, 1, 1);
            const Outputs out = program.run(in);
            const HippoReference::PairTerms terms = HippoReference::pairEnergy(in.sites[0], in.sites[1]);
            // Charge transfer and the pure repulsion do not depend on alpha: no overlap cancellation there.
            const bool usesAlpha = (std::string(term) != "charge transfer" && std::string(term) != "repulsion");
            const double kappa = cancellation(usesAlpha ? e.alpha1 : 0, usesAlpha ? e.alpha2 : 0, in.sites[0].pauliAlpha,
                                              in.sites[1].pauliAlpha, std::sqrt(Separation.dot(Separation)));
            const double magnitude = energyMagnitude(in.sites[0], in.sites[1], terms);
            EXPECT_NE(0.0, terms.total()) << term << ", " << e.name;
            EXPECT_NEAR(terms.total(), out.energy, realEps()*100*kappa*magnitude) << term << ", " << e.name;
        }
}

// The six exception scales act on their own terms (without Ewald the
// multipole scale multiplies the whole permanent electrostatics); all scales
// 0 leave nothing. Induced dipoles and iterates do not enter the energy.
TEST_P(HippoPairBody, ExceptionScales) {
    ProgramOptions options;
    options.coefficients = Coefficients;
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(5);
    const Scales cases[] = {
        {1, 1, 1, 1, 1, 1},
        {0.4, 0.7, 0.2, 0.5, 0.6, 0.3},
        {0, 1, 1, 1, 1, 1},
        {1, 1, 1, 0, 0, 1},
        {1, 1, 1, 1, 1, 0},
        {0, 0, 0, 0, 0, 0},
    };
    Inputs in;
    in.sites[0] = randomMoments(fullSite(Position1, 38, 42), random, 0.01, 0.002);
    in.sites[1] = randomMoments(fullSite(Position1+Separation, 44, 47), random, 0.01, 0.002);
    in.sites[2].pos = Vec3(1, 1, 1);
    in.sites[3].pos = Vec3(1.3, 1, 1);
    in.induced[0] = Vec3(0.003, -0.002, 0.001);
    in.induced[1] = Vec3(-0.001, 0.002, 0.004);
    in.iterates = {{Vec3(0.001, 0, 0), Vec3(0, 0.002, 0), Vec3(), Vec3()}, {Vec3(0, 0, 0.001), Vec3(0.001, 0, 0), Vec3(), Vec3()}};
    const double kappa = cancellation(38, 44, 42, 47, std::sqrt(Separation.dot(Separation)));
    for (const Scales& s : cases) {
        in.pairs[0].scales = s;
        const Outputs out = program.run(in);
        const HippoReference::PairTerms terms = HippoReference::pairEnergy(in.sites[0], in.sites[1], s);
        const double magnitude = energyMagnitude(in.sites[0], in.sites[1], terms);
        EXPECT_NEAR(terms.total(), out.energy, realEps()*100*kappa*magnitude)
            << s.multipole << " " << s.dispersion << " " << s.repulsion << " " << s.chargeTransfer;
    }
    in.pairs[0].scales = cases[5];
    EXPECT_EQ(0.0, program.run(in).energy);
}

namespace {

/**
 * Two pairs with every term: pair (0, 1) mostly along x with unit scales,
 * pair (2, 3) mostly along y (the other branch of the pair frame) with
 * exception scales; induced dipoles and iterates on every atom.
 */
Inputs fullInputs(std::mt19937& random) {
    Inputs in;
    in.sites[0] = randomMoments(fullSite(Vec3(0.1, 0.2, 0.15), 40, 45), random, 0.012, 0.003);
    in.sites[1] = randomMoments(fullSite(Vec3(0.34, 0.26, 0.09), 40, 45), random, 0.012, 0.003);
    in.sites[2] = randomMoments(fullSite(Vec3(1.0, 1.1, 0.9), 33, 39), random, 0.012, 0.003);
    in.sites[3] = randomMoments(fullSite(Vec3(1.07, 0.84, 0.97), 52, 57), random, 0.012, 0.003);
    in.sites[3].coreCharge = 1.0;
    in.sites[3].valenceCharge = -0.4;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < NumAtoms; i++)
        in.induced[i] = Vec3(u(random), u(random), u(random))*0.004;
    in.iterates.assign(3, std::vector<Vec3>(NumAtoms));
    for (auto& order : in.iterates)
        for (Vec3& v : order)
            v = Vec3(u(random), u(random), u(random))*0.003;
    in.pairs[1].scales = {0.4, 0.7, 0.2, 0.5, 0.6, 0.3};
    return in;
}

/** Forces on every atom as minus the central-difference gradient of the reference energy. */
std::vector<Vec3> referenceForces(const Inputs& in, const ProgramOptions& options, bool periodic, int parts = AllParts) {
    std::vector<Vec3> pos;
    for (const Site& s : in.sites)
        pos.push_back(s.pos);
    return VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
        Inputs moved = in;
        for (int i = 0; i < NumAtoms; i++)
            moved.sites[i].pos = p[i];
        return referenceEnergy(moved, options, periodic, parts);
    }, pos, 1e-4);
}

/** Torques on every atom: minus the derivative of the reference energy under rotations of its moments about x, y, z. */
std::vector<Vec3> referenceTorques(const Inputs& in, const ProgramOptions& options, bool periodic) {
    std::vector<Vec3> torques(NumAtoms);
    for (int i = 0; i < NumAtoms; i++)
        for (int k = 0; k < 3; k++) {
            Vec3 axis;
            axis[k] = 1;
            torques[i][k] = -derivative([&](double angle) {
                Inputs turned = in;
                turned.sites[i] = rotated(in.sites[i], axis, angle);
                return referenceEnergy(turned, options, periodic);
            }, 1e-4);
        }
    return torques;
}

/** The largest component of a set of vectors: the scale of the compared forces or torques. */
double largestComponent(const std::vector<Vec3>& v) {
    double scale = 0;
    for (const Vec3& x : v)
        for (int k = 0; k < 3; k++)
            scale = std::max(scale, std::fabs(x[k]));
    return scale;
}

/**
 * Compares vectors per atom within `tolerance` (the rounding of the kernel,
 * given by the caller) plus the truncation of the central differences, 1e-7
 * of the largest component: steps of 1e-4 nm and 1e-4 rad with one
 * Richardson step leave terms of order (h a)^4 with a up to 60 / nm, and the
 * double rounding of energies of size 1e4 divided by the step.
 */
void expectVectorsNear(const std::vector<Vec3>& expected, const std::vector<Vec3>& actual, double tolerance,
                       const std::string& what) {
    for (int i = 0; i < NumAtoms; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expected[i][k], actual[i][k], tolerance+1e-7*largestComponent(expected))
                << what << " of atom " << i << ", component " << k;
    { double m = 0; for (int i = 0; i < NumAtoms; i++) for (int k = 0; k < 3; k++) m = std::max(m, std::fabs(expected[i][k]-actual[i][k])/(tolerance+1e-7*std::fabs(expected[i][k]))); printf("RATIO %s %g\n", what.c_str(), m); }
}

/** The sum of the energy magnitudes of the inputs' pairs (positions as given). */
double pairsMagnitude(const Inputs& in) {
    double magnitude = 0;
    for (const Pair& p : in.pairs) {
        const Site& a = in.sites[p.atom1];
        const Site& b = in.sites[p.atom2];
        magnitude += energyMagnitude(a, b, HippoReference::pairEnergy(a, b));
    }
    return magnitude;
}

} // namespace

// Forces and torques of two pairs with every term against central
// differences of the reference energy (pair terms, induced dipoles in the
// permanent fields, iterates' dipole-dipole interactions). Budget: 300
// rounding units (the force sums more terms than the energy and each
// derivative raises the power of 1/r) times the cancellation of the exponents.
TEST_P(HippoPairBody, ForcesAndTorquesAgainstDifferences) {
    ProgramOptions options;
    options.coefficients = Coefficients;
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(11);
    const Inputs in = fullInputs(random);
    const Outputs out = program.run(in);
    const double kappa = std::max(cancellation(40, 40, 45, 45, 0.25), cancellation(33, 52, 39, 57, 0.28));
    const std::vector<Vec3> forces = referenceForces(in, options, false), torques = referenceTorques(in, options, false);
    expectVectorsNear(forces, out.force, realEps()*300*kappa*largestComponent(forces), "force");
    expectVectorsNear(torques, out.torque, realEps()*300*kappa*largestComponent(torques), "torque");
    EXPECT_NEAR(referenceEnergy(in, options, false, PairTermsPart), out.energy, realEps()*100*kappa*pairsMagnitude(in));
}

// The correction for extrapolated dipoles alone (only exponents, scales and
// iterates set): the force is the gradient of the sum over iterate orders j,
// m with j+m below the highest order of s_(j+m+1) times the dipole-dipole
// interaction of atom 1's iterate j with atom 2's iterate m, with mutual
// damping and the dipole-dipole scale, and nothing else: no energy, no
// torque. The highest iterate is never used (it is set large here). Budget:
// 100 rounding units of the force's own terms.
TEST_P(HippoPairBody, ExtrapolationCorrectionForce) {
    ProgramOptions options;
    options.coefficients = Coefficients;
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(17);
    Inputs in = fullInputs(random);
    for (Site& s : in.sites) {
        Site bare;
        bare.pos = s.pos;
        bare.alpha = s.alpha;
        s = bare;
    }
    in.induced.assign(NumAtoms, Vec3());
    for (Vec3& v : in.iterates[2])
        v = Vec3(1, -2, 3);
    const Outputs out = program.run(in, 2);
    const std::vector<Vec3> expected = referenceForces(in, options, false, ExtrapolationPart);
    double scale = 0;
    for (const Vec3& f : expected)
        scale = std::max(scale, std::sqrt(f.dot(f)));
    ASSERT_GT(scale, 1e-3);
    expectVectorsNear(expected, out.force, realEps()*100*scale, "extrapolation force");
    EXPECT_EQ(0.0, out.energy);
    for (const Vec3& t : out.torque)
        EXPECT_EQ(0.0, t.dot(t));
}

namespace {

/** The program with PME: cutoff, switch of repulsion and charge transfer, both Ewald coefficients, two iterates. */
ProgramOptions pmeOptions() {
    ProgramOptions options;
    options.pme = true;
    options.cutoff = 0.7;
    options.switchingDistance = 0.6;
    options.alpha = 3.6;
    options.dispersionAlpha = 3.1;
    options.coefficients = {0.3, 0.7};
    return options;
}

} // namespace

// With Ewald: the energies of a full pair with several scale sets against
// the reference's real-space Ewald forms; a multipole scale of 0 leaves the
// screened part, which for charges alone is q1 q2 (erfc(a r) - 1)/r; forces
// and torques of two pairs, one of them split across the periodic boundary,
// against central differences (erfc of the device library: a few units of
// rounding, inside the budgets of the tests without Ewald).
TEST_P(HippoPairBody, EwaldEnergiesForcesAndTorques) {
    const ProgramOptions options = pmeOptions();
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(23);
    Inputs in = fullInputs(random);
    const double kappa = std::max(cancellation(40, 40, 45, 45, 0.25), cancellation(33, 52, 39, 57, 0.28));

    // Energies of pair (0, 1) alone: the other pair's atoms carry nothing.
    Inputs single = in;
    single.sites[2] = Site();
    single.sites[2].pos = Vec3(1, 1, 1);
    single.sites[3] = Site();
    single.sites[3].pos = Vec3(1.3, 1, 1);
    const Scales cases[] = {{1, 1, 1, 1, 1, 1}, {0.4, 0.7, 0.2, 0.5, 0.6, 0.3}, {0, 0, 0, 0, 0, 0}};
    for (const Scales& s : cases) {
        single.pairs[0].scales = s;
        const Outputs out = program.run(single);
        const double expected = referenceEnergy(single, options, false, PairTermsPart);
        const HippoReference::PairTerms terms = HippoReference::pairEnergy(single.sites[0], single.sites[1]);
        EXPECT_NEAR(expected, out.energy, realEps()*100*kappa*energyMagnitude(single.sites[0], single.sites[1], terms))
            << "scales " << s.multipole << " " << s.dispersion;
    }

    // Charges alone with a multipole scale of 0: only the screened Coulomb part remains.
    Inputs charges = single;
    for (int i = 0; i < 2; i++) {
        Site bare;
        bare.pos = single.sites[i].pos;
        bare.alpha = single.sites[i].alpha;
        bare.coreCharge = single.sites[i].coreCharge;
        bare.valenceCharge = single.sites[i].valenceCharge;
        charges.sites[i] = bare;
    }
    charges.pairs[0].scales = {0, 1, 1, 1, 1, 1};
    const double r = std::sqrt((charges.sites[1].pos-charges.sites[0].pos).dot(charges.sites[1].pos-charges.sites[0].pos));
    const double q1 = charges.sites[0].coreCharge+charges.sites[0].valenceCharge;
    const double q2 = charges.sites[1].coreCharge+charges.sites[1].valenceCharge;
    const double screened = EnergyScale*q1*q2*(std::erfc(options.alpha*r)-1)/r;
    ASSERT_GT(std::fabs(screened), 1.0);
    EXPECT_NEAR(screened, program.run(charges).energy, realEps()*100*energyMagnitude(charges.sites[0], charges.sites[1], {}));

    // Forces and torques of both pairs, atom 3 moved by one box length so the pair crosses the boundary.
    const double magnitude = pairsMagnitude(in);
    in.sites[3].pos[0] -= Box;
    const Outputs out = program.run(in, 2);
    const std::vector<Vec3> forces = referenceForces(in, options, true), torques = referenceTorques(in, options, true);
    expectVectorsNear(forces, out.force, realEps()*300*kappa*largestComponent(forces), "force");
    expectVectorsNear(torques, out.torque, realEps()*300*kappa*largestComponent(torques), "torque");
    EXPECT_NEAR(referenceEnergy(in, options, true, PairTermsPart), out.energy, realEps()*100*kappa*magnitude);
}

// Repulsion and charge transfer are switched off between the switching
// distance and the cutoff: energy and radial force against the reference
// (with its quintic switch) and its central difference inside the switching
// range, both reaching zero at the cutoff; a full pair at or beyond the
// cutoff gives exact zeros.
TEST_P(HippoPairBody, SwitchAndCutoff) {
    const ProgramOptions options = pmeOptions();
    ExceptionsProgram program(cc(), options);
    Inputs in;
    in.sites[0].pos = Vec3(0.2, 0.3, 0.4);
    for (int i = 0; i < 2; i++) {
        Site& s = in.sites[i];
        s.alpha = 40;
        s.pauliK = 60;
        s.pauliQ = 3;
        s.pauliAlpha = 12+3*i;
        s.epsilon = 400;
        s.damping = 8-i;
    }
    in.sites[2].pos = Vec3(1.5, 1.5, 1.5);
    in.sites[3].pos = Vec3(1.8, 1.5, 1.5);
    const Vec3 direction = Vec3(0.6, -0.48, 0.64);
    Inputs unswitched = in;
    ProgramOptions noSwitch = options;
    noSwitch.switchingDistance = options.cutoff;
    for (double r : {0.55, 0.62, 0.66, 0.69}) {
        in.sites[1].pos = in.sites[0].pos+direction*r;
        unswitched.sites[1].pos = in.sites[1].pos;
        const Outputs out = program.run(in);
        const double expected = referenceEnergy(in, options, false);
        const double full = referenceEnergy(unswitched, noSwitch, false);
        ASSERT_GT(std::fabs(full), 1e-3);
        EXPECT_NEAR(expected, out.energy, realEps()*100*std::fabs(full)) << "r = " << r;
        // The switched force E' sw + E dsw: rounding of the unswitched force, and of dsw, a sum of terms
        // of up to (3*10+4*15+5*6)/(c-s) per nm.
        const std::vector<Vec3> forces = referenceForces(in, options, false);
        const double unswitchedForce = largestComponent(referenceForces(unswitched, noSwitch, false));
        const double dswTerms = 120/(options.cutoff-options.switchingDistance);
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(forces[i][k], out.force[i][k],
                            realEps()*100*(unswitchedForce+dswTerms*std::fabs(full))+1e-7*std::fabs(forces[i][k]))
                    << "r = " << r << ", atom " << i;
    }

    // Just inside the cutoff (1 - t = 1e-4 of the switching range) the switch has removed nearly
    // everything: sw ~ 1e-11 and dsw ~ 30 (1 - t)^2/(c - s) = 3e-6 per nm; the device's sw, a sum of
    // order-1 terms, keeps about 30 rounding units of the unswitched values.
    in.sites[1].pos = in.sites[0].pos+direction*(options.cutoff-1e-5);
    unswitched.sites[1].pos = in.sites[1].pos;
    const double full = std::fabs(referenceEnergy(unswitched, noSwitch, false));
    const Outputs edge = program.run(in);
    EXPECT_NEAR(0.0, edge.energy, realEps()*100*full+1e-9*full);
    for (int i = 0; i < 2; i++)
        EXPECT_NEAR(0.0, std::sqrt(edge.force[i].dot(edge.force[i])), realEps()*300*full/options.cutoff+1e-5*full);

    // A full pair beyond the cutoff (just beyond, where rounding of r2 cannot bring it inside, and well beyond).
    std::mt19937 random(29);
    in.sites[0] = randomMoments(fullSite(in.sites[0].pos, 40, 45), random, 0.012, 0.003);
    in.sites[1] = randomMoments(fullSite(in.sites[1].pos, 44, 47), random, 0.012, 0.003);
    in.induced[0] = Vec3(0.002, 0.001, -0.003);
    in.induced[1] = Vec3(0.001, -0.002, 0.002);
    in.iterates = {{Vec3(0.001, 0.002, 0.001), Vec3(0.002, -0.001, 0.001), Vec3(), Vec3()}};
    for (double r : {options.cutoff+1e-4, options.cutoff+0.05}) {
        in.sites[1].pos = in.sites[0].pos+Vec3(r, 0, 0);
        const Outputs out = program.run(in);
        EXPECT_EQ(0.0, out.energy) << "r = " << r;
        for (int i = 0; i < NumAtoms; i++) {
            EXPECT_EQ(0.0, out.force[i].dot(out.force[i])) << "r = " << r;
            EXPECT_EQ(0.0, out.torque[i].dot(out.torque[i])) << "r = " << r;
        }
    }
    in.sites[1].pos = in.sites[0].pos+Vec3(options.cutoff-0.05, 0, 0);
    EXPECT_NE(0.0, program.run(in).energy);
}

// Separations exactly along each lab axis and along a diagonal where the
// pair frame's choice of provisional axis ties (|z.x| = |z.y|): energies,
// forces and torques of a full pair as for a general direction. With a single
// extrapolation coefficient the correction has no terms: the stored iterate
// changes nothing.
TEST_P(HippoPairBody, AxisSeparationsAndSingleCoefficient) {
    ProgramOptions options;
    options.coefficients = {1.0};
    ExceptionsProgram program(cc(), options);
    std::mt19937 random(31);
    Inputs in = fullInputs(random);
    in.iterates.resize(1);
    in.pairs[1] = {2, 3, {0, 0, 0, 0, 0, 0}};
    const double kappa = cancellation(40, 40, 45, 45, 0.25);
    const Vec3 directions[] = {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(0, -1, 0), Vec3(std::sqrt(0.5), std::sqrt(0.5), 0)};
    for (const Vec3& direction : directions) {
        in.sites[1].pos = in.sites[0].pos+direction*0.26;
        const Outputs out = program.run(in);
        const std::vector<Vec3> forces = referenceForces(in, options, false);
        const std::vector<Vec3> torques = referenceTorques(in, options, false);
        EXPECT_NEAR(referenceEnergy(in, options, false, PairTermsPart), out.energy, realEps()*100*kappa*pairsMagnitude(in));
        expectVectorsNear(forces, out.force, realEps()*300*kappa*largestComponent(forces), "force");
        expectVectorsNear(torques, out.torque, realEps()*300*kappa*largestComponent(torques), "torque");
        Inputs withoutIterate = in;
        withoutIterate.iterates[0].assign(NumAtoms, Vec3());
        const Outputs plain = program.run(withoutIterate);
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(plain.force[i][k], out.force[i][k]) << "atom " << i;
    }
}

namespace {

/**
 * A probe kernel around the pair body as the tile kernel uses it (scales 1,
 * isExcluded from the caller): one pair with the parameters p[0 ... 5]
 * (delta, isExcluded, charge of both atoms as core charge, alpha, c6, pauli
 * strength) and outputs that start with values the body must replace.
 */
const char* ProbeSource = R"(
__kernel void probePairBody(__global const real* restrict p, __global real* restrict out,
        __global const real* restrict extrapolatedDipole) {
    const int atom1 = 0, atom2 = 1;
    const real3 delta = (real3) (p[0], p[1], p[2]);
    const real r2 = dot(delta, delta);
    const real rInv = RSQRT(r2);
    const real r = r2*rInv;
    const bool isExcluded = (p[3] != 0);
    const real coreCharge1 = p[4], coreCharge2 = p[4], valenceCharge1 = 0, valenceCharge2 = 0;
    const real alpha1 = p[5], alpha2 = p[5], epsilon1 = 10, epsilon2 = 10, damping1 = 30, damping2 = 30;
    const real c61 = p[6], c62 = p[6], pauliK1 = p[7], pauliK2 = p[7], pauliQ1 = 1, pauliQ2 = 1;
    const real pauliAlpha1 = 40, pauliAlpha2 = 40;
    const real3 dipole1 = (real3) (0.01, 0, 0), dipole2 = (real3) (0, 0.01, 0);
    const real3 inducedDipole1 = (real3) (0, 0, 0.002), inducedDipole2 = (real3) (0.002, 0, 0);
    const real qXX1 = 0.001, qXY1 = 0, qXZ1 = 0, qYY1 = 0, qYZ1 = 0;
    const real qXX2 = 0, qXY2 = 0.001, qXZ2 = 0, qYY2 = 0, qYZ2 = 0;
    real tempEnergy = 1000;
    real3 tempForce = (real3) 1000, tempTorque1 = (real3) 1000, tempTorque2 = (real3) 1000;
    COMPUTE_INTERACTION
    out[0] = tempEnergy;
    out[1] = tempForce.x;
    out[2] = tempForce.y;
    out[3] = tempForce.z;
    out[4] = tempTorque1.x+tempTorque1.y+tempTorque1.z;
    out[5] = tempTorque2.x+tempTorque2.y+tempTorque2.z;
}
)";

} // namespace

// The pair body as the tile kernel inlines it: its results replace whatever
// the outputs held (an included pair gives the reference energy), and an
// excluded pair gives exact zeros, also for an atom with itself (r = 0,
// where every factor is infinite or undefined).
TEST_P(HippoPairBody, ExcludedPairsGiveExactZeros) {
    ComputeContext& context = cc();
    ContextGuard guard(context);
    std::map<std::string, std::string> replacements = {{"ENERGY_SCALE_FACTOR", context.doubleToString(EnergyScale)},
        {"SWITCH_CUTOFF", "0"}, {"SWITCH_C3", "0"}, {"SWITCH_C4", "0"}, {"SWITCH_C5", "0"},
        {"MAX_EXTRAPOLATION_ORDER", "2"}, {"EXTRAPOLATION_COEFFICIENTS_SUM", "1,0.5"}, {"USE_EWALD", "0"},
        {"PME_ALPHA", "0"}, {"DPME_ALPHA", "0"}, {"SQRT_PI", context.doubleToString(1.7724538509055159)}};
    replacements["COMPUTE_INTERACTION"] = context.replaceStrings(CommonAmoebaKernelSources::hippoInteraction, replacements);
    ComputeKernel kernel = context.compileProgram(CommonAmoebaKernelSources::hippoInteractionHeader+
            context.replaceStrings(ProbeSource, replacements), {{"NUM_ATOMS", "2"}})->createKernel("probePairBody");
    const int realSize = (context.getUseDoublePrecision() ? 8 : 4);
    ComputeArray params, out, iterates;
    params.initialize(context, 8, realSize, "params");
    out.initialize(context, 6, realSize, "out");
    iterates.initialize(context, 12, realSize, "iterates");
    kernel->addArrayArg(params);
    kernel->addArrayArg(out);
    kernel->addArrayArg(iterates);
    auto run = [&](const std::vector<double>& p, const std::vector<double>& dipoles) {
        if (realSize == 8) {
            params.upload(p.data());
            iterates.upload(dipoles.data());
        }
        else {
            const std::vector<float> pf(p.begin(), p.end()), df(dipoles.begin(), dipoles.end());
            params.upload(pf.data());
            iterates.upload(df.data());
        }
        kernel->execute(1, 1);
        std::vector<double> result(6);
        if (realSize == 8)
            out.download(result.data());
        else {
            std::vector<float> rf(6);
            out.download(rf.data());
            result.assign(rf.begin(), rf.end());
        }
        return result;
    };
    const std::vector<double> dipoles(12, 0.003);
    for (const std::vector<double>& p : {std::vector<double>{0, 0, 0, 1, 1.5, 40, 0.04, 2},
                                         std::vector<double>{0.1, 0.2, -0.15, 1, 1.5, 40, 0.04, 2}})
        for (double value : run(p, dipoles))
            EXPECT_EQ(0.0, value) << "delta " << p[0] << " " << p[1] << " " << p[2];

    // The same pair included: charges, dipoles, quadrupoles, dispersion, repulsion and charge transfer.
    const std::vector<double> included = {0.1, 0.2, -0.15, 0, 1.5, 40, 0.04, 2};
    Site a, b;
    a.coreCharge = b.coreCharge = 1.5;
    a.alpha = b.alpha = 40;
    a.c6 = b.c6 = 0.04;
    a.pauliK = b.pauliK = 2;
    a.pauliQ = b.pauliQ = 1;
    a.pauliAlpha = b.pauliAlpha = 40;
    a.epsilon = b.epsilon = 10;
    a.damping = b.damping = 30;
    a.dipole = Vec3(0.01, 0, 0);
    b.dipole = Vec3(0, 0.01, 0);
    a.quadrupole[0][0] = 0.001;
    a.quadrupole[2][2] = -0.001;
    b.quadrupole[0][1] = b.quadrupole[1][0] = 0.001;
    b.pos = Vec3(0.1, 0.2, -0.15);
    const HippoReference::PairTerms terms = HippoReference::pairEnergy(a, b);
    EXPECT_NEAR(terms.total(), run(included, dipoles)[0], realEps()*100*energyMagnitude(a, b, terms));
}

VARN_INSTANTIATE_PRECISIONS(HippoPairBody);
