// Generalized Kirkwood implicit solvent with the AMOEBA multipole force,
// against an independent double-precision reference written here: Born
// radii from a Gauss-Legendre quadrature of the descreening integral, the
// reaction potentials of charges, dipoles and quadrupoles with their Cartesian
// derivatives, the solvent-induced dipoles from a dense linear solve, and the
// cavity term; forces against central differences of the total energy; the
// refused configurations and their messages.

#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "GaussLegendre.h"
#include "MultipoleReference.h"
#include "VarnTestSupport.h"
#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaGeneralizedKirkwoodForceImpl.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>

using namespace RaduVO;
using namespace MultipoleTest;

namespace {

const double GkC = 2.455;
/** Dipoles (e nm) to Debye. */
const double Debye = 48.033324;
/** Error of a field component summed in 64-bit fixed point: up to 16 truncations of 2^-32. */
const double FieldError = 16/4294967296.0;
const double DielectricOffset = 0.009;

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "";
}

/** Integral of f over [a, b] by a 40-point Gauss-Legendre rule. */
double integrate(const std::function<double(double)>& f, double a, double b) {
    static const GaussLegendre rule(40);
    return rule.integrate(f, a, b);
}

/**
 * (3/4 pi) times the integral of |x|^-6 over the part of a sphere of radius sk
 * at distance r that lies outside radius R about the origin: on the shell of
 * radius s the fraction of area inside the sphere is (sk^2 - (r - s)^2)/(4 r s)
 * for |r - sk| < s < r + sk, 1 inside an engulfing sphere, 0 elsewhere.
 */
double descreeningIntegral(double R, double sk, double r) {
    double sum = 0;
    const double lo = std::max(R, std::fabs(r-sk)), hi = r+sk;
    if (hi > lo)
        sum += integrate([&](double s) { return 3/(s*s*s*s)*(sk*sk-(r-s)*(r-s))/(4*r*s); }, lo, hi);
    if (sk-r > R)
        sum += integrate([&](double s) { return 3/(s*s*s*s); }, R, sk-r);
    return sum;
}

/** Born radii (1/R^3 - sum of descreenings)^(-1/3) from the quadrature. */
std::vector<double> referenceBornRadii(const std::vector<Vec3>& pos, const std::vector<double>& radius,
                                       const std::vector<double>& scaledRadius) {
    const int n = (int) pos.size();
    std::vector<double> born(n);
    for (int i = 0; i < n; i++) {
        double sum = 1/(radius[i]*radius[i]*radius[i]);
        for (int j = 0; j < n; j++)
            if (j != i)
                sum -= descreeningIntegral(radius[i], scaledRadius[j], std::sqrt((pos[i]-pos[j]).dot(pos[i]-pos[j])));
        born[i] = (sum <= 0 ? 1000 : std::pow(sum, -1.0/3.0));
    }
    return born;
}

/** Moments of one site: charge, dipole, quadrupole (row-major, as the host stores it). */
struct Moments {
    double q = 0;
    Vec3 d;
    std::array<double, 9> Q{};
};

/**
 * The reaction potential of a source at separation rho (probe - source) with
 * Born radii product P, and the energy of a probe in it:
 * phi = fc q A0 - fd (d.rho) A1 + fq (rho Q rho) A2 with
 * A_n = (-1)^n (2n-1)!! h^-(n+1/2), h = rho^2 + P exp(-rho^2/(c P)); the m-th
 * radial derivatives A_{n,m} = 2^m d^m A_n/ds^m (s = rho^2) come from the
 * chain rule through h, written out to third order.
 */
class Kirkwood {
public:
    explicit Kirkwood(double solventDielectric) {
        const double e = solventDielectric;
        f[0] = (1-e)/e;
        f[1] = 2*(1-e)/(1+2*e);
        f[2] = 3*(1-e)/(2+3*e);
    }
    double f[3];

    /** A[n][m] times the Kirkwood factor of order n. */
    void radial(double s, double P, double A[3][3]) const {
        const double ex = std::exp(-s/(GkC*P));
        const double h = s+P*ex, h1 = 1-ex/GkC, h2 = ex/(GkC*GkC*P);
        const double coefficient[3] = {1, -1, 3};
        for (int n = 0; n < 3; n++) {
            const double k = n+0.5;
            // d^m/ds^m of h^-k.
            const double F1 = -k*std::pow(h, -k-1), F2 = k*(k+1)*std::pow(h, -k-2);
            A[n][0] = f[n]*coefficient[n]*std::pow(h, -k);
            A[n][1] = f[n]*coefficient[n]*2*F1*h1;
            A[n][2] = f[n]*coefficient[n]*4*(F2*h1*h1+F1*h2);
        }
    }

    /** Probe moments in the reaction potential of source moments, rho = probe - source. */
    double energy(const Moments& probe, const Moments& source, const Vec3& rho, double P) const {
        double A[3][3];
        radial(rho.dot(rho), P, A);
        auto delta = [](int a, int b) { return a == b ? 1.0 : 0.0; };
        const Vec3& d = source.d;
        const double dr = d.dot(rho);
        Vec3 Qr;
        for (int a = 0; a < 3; a++)
            Qr[a] = source.Q[3*a]*rho[0]+source.Q[3*a+1]*rho[1]+source.Q[3*a+2]*rho[2];
        const double rQr = rho.dot(Qr);
        double phi = A[0][0]*source.q-A[1][0]*dr+A[2][0]*rQr;
        Vec3 grad;
        double hess[3][3];
        for (int k = 0; k < 3; k++) {
            grad[k] = A[0][1]*source.q*rho[k]-(A[1][0]*d[k]+A[1][1]*dr*rho[k])+(2*A[2][0]*Qr[k]+A[2][1]*rQr*rho[k]);
            for (int l = 0; l < 3; l++)
                hess[k][l] = source.q*(A[0][1]*delta(k, l)+A[0][2]*rho[k]*rho[l])
                             -(A[1][1]*(d[k]*rho[l]+d[l]*rho[k]+dr*delta(k, l))+A[1][2]*dr*rho[k]*rho[l])
                             +(2*A[2][0]*source.Q[3*k+l]+2*A[2][1]*(Qr[k]*rho[l]+Qr[l]*rho[k])
                               +rQr*(A[2][1]*delta(k, l)+A[2][2]*rho[k]*rho[l]));
        }
        double w = probe.q*phi+probe.d.dot(grad);
        for (int k = 0; k < 3; k++)
            for (int l = 0; l < 3; l++)
                w += probe.Q[3*k+l]*hess[k][l];
        return w;
    }
};

/** A GK particle set for the reference model: radius and scale factor per atom. */
void gkParameters(int n, std::vector<double>& radius, std::vector<double>& scale) {
    radius.resize(n);
    scale.resize(n);
    for (int i = 0; i < n; i++) {
        radius[i] = 0.13+0.02*(i%4);
        scale[i] = 0.69+0.03*(i%3);
    }
}

struct GkSetup {
    Model model;
    System system;
    AmoebaMultipoleForce* multipoles;
    AmoebaGeneralizedKirkwoodForce* gk;
    std::unique_ptr<VerletIntegrator> integrator;
    std::unique_ptr<Context> context;
};

std::unique_ptr<GkSetup> makeSetup(const std::string& precision, AmoebaMultipoleForce::PolarizationType type, bool cavity,
                                   double epsilon) {
    std::unique_ptr<GkSetup> s(new GkSetup());
    s->model = buildModel(true);
    const int n = (int) s->model.positions.size();
    for (int i = 0; i < n; i++)
        s->system.addParticle(1.0);
    s->multipoles = createForce(s->model, type);
    s->multipoles->setMutualInducedTargetEpsilon(epsilon);
    s->multipoles->setMutualInducedMaxIterations(300);
    s->system.addForce(s->multipoles);
    s->gk = new AmoebaGeneralizedKirkwoodForce();
    std::vector<double> radius, scale;
    gkParameters(n, radius, scale);
    for (int i = 0; i < n; i++)
        s->gk->addParticle(s->model.sites[i].charge, radius[i], scale[i]);
    s->gk->setIncludeCavityTerm(cavity);
    s->system.addForce(s->gk);
    s->integrator.reset(new VerletIntegrator(0.001));
    s->context.reset(new Context(s->system, *s->integrator, VarnTest::platform(), {{"Precision", precision}}));
    s->context->setPositions(s->model.positions);
    return s;
}

/** The Born radii the device computed in the last evaluation, in System order. */
std::vector<double> deviceBornRadii(Context& context) {
    ContextImpl& impl = Platform::getContextImpl(context);
    for (ForceImpl* force : impl.getForceImpls()) {
        auto* gk = dynamic_cast<AmoebaGeneralizedKirkwoodForceImpl*>(force);
        if (gk == nullptr)
            continue;
        auto& kernel = dynamic_cast<CommonCalcAmoebaGeneralizedKirkwoodForceKernel&>(gk->getKernel().getImpl());
        std::vector<double> radii;
        if (kernel.getBornRadii().getElementSize() == sizeof(double))
            kernel.getBornRadii().download(radii);
        else {
            std::vector<float> values;
            kernel.getBornRadii().download(values);
            radii.assign(values.begin(), values.end());
        }
        const std::vector<int>& order = VarnTest::deviceContext(context).getAtomIndex();
        std::vector<double> result(context.getSystem().getNumParticles());
        for (size_t i = 0; i < result.size(); i++)
            result[order[i]] = radii[i];
        return result;
    }
    return {};
}

/**
 * The reference energy of multipoles, GK and cavity: the vacuum permanent
 * energy, 1/2 sum_ij W(M_i, M_j) of the reaction potentials (each atom with
 * itself included), and the polarization energy of the solvent-induced
 * dipoles, -1/4 (d.(Ep + Eg) + p.(Ed + Eg)). Eg is minus the derivative of
 * the reaction energy with respect to a dipole at the atom, averaged over the
 * dipole's roles as probe and as source; G the dipole-dipole reaction tensor.
 */
double referenceEnergy(const GkSetup& s, const std::vector<Vec3>& pos, AmoebaMultipoleForce::PolarizationType type,
                       bool cavity, double& fieldSum) {
    Reference ref(s.model, *s.multipoles, pos);
    const int n = ref.n;
    std::vector<double> radius, scale, scaled;
    gkParameters(n, radius, scale);
    // The device holds both radii as floats, the scaled one rounded from the double product.
    for (int i = 0; i < n; i++) {
        scaled.push_back(f32(radius[i]*scale[i]));
        radius[i] = f32(radius[i]);
    }
    const std::vector<double> born = referenceBornRadii(pos, radius, scaled);
    const Kirkwood kirkwood(s.gk->getSolventDielectric());
    std::vector<Moments> m(n);
    for (int i = 0; i < n; i++) {
        m[i].q = ref.charge[i];
        m[i].d = ref.labDipole[i];
        m[i].Q = ref.labQuadrupole[i];
    }
    double reaction = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            reaction += 0.5*kirkwood.energy(m[i], m[j], pos[i]-pos[j], born[i]*born[j]);
    std::vector<Vec3> Eg(n, Vec3(0, 0, 0));
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 3; c++) {
            Moments unit;
            unit.d[c] = 1;
            for (int j = 0; j < n; j++)
                Eg[i][c] -= 0.5*(kirkwood.energy(unit, m[j], pos[i]-pos[j], born[i]*born[j])+
                                 kirkwood.energy(m[j], unit, pos[j]-pos[i], born[i]*born[j]));
        }
    std::vector<Vec3> d(n), p(n);
    if (type == AmoebaMultipoleForce::Direct) {
        for (int i = 0; i < n; i++) {
            d[i] = (ref.fieldD[i]+Eg[i])*ref.polarity[i];
            p[i] = (ref.fieldP[i]+Eg[i])*ref.polarity[i];
        }
    }
    else {
        // (1/alpha - T - G) mu = E + Eg, T column by column from the vacuum induced field of unit dipoles.
        const int size = 3*n;
        std::vector<std::vector<double>> A(size, std::vector<double>(size+2, 0.0));
        for (int k = 0; k < n; k++)
            for (int b = 0; b < 3; b++) {
                std::vector<Vec3> unit(n, Vec3(0, 0, 0));
                unit[k][b] = 1;
                const std::vector<Vec3> field = ref.inducedField(unit);
                Moments dipole;
                dipole.d[b] = 1;
                for (int i = 0; i < n; i++)
                    for (int a = 0; a < 3; a++) {
                        Moments probe;
                        probe.d[a] = 1;
                        const double G = -kirkwood.energy(probe, dipole, pos[i]-pos[k], born[i]*born[k]);
                        A[3*i+a][3*k+b] = -field[i][a]-G;
                    }
            }
        for (int i = 0; i < n; i++)
            for (int a = 0; a < 3; a++) {
                A[3*i+a][3*i+a] += 1/ref.polarity[i];
                A[3*i+a][size] = ref.fieldD[i][a]+Eg[i][a];
                A[3*i+a][size+1] = ref.fieldP[i][a]+Eg[i][a];
            }
        for (int c = 0; c < size; c++) {
            int best = c;
            for (int r = c+1; r < size; r++)
                if (std::fabs(A[r][c]) > std::fabs(A[best][c]))
                    best = r;
            std::swap(A[c], A[best]);
            for (int r = 0; r < size; r++)
                if (r != c) {
                    const double factor = A[r][c]/A[c][c];
                    for (int j = c; j < size+2; j++)
                        A[r][j] -= factor*A[c][j];
                }
        }
        for (int i = 0; i < n; i++)
            for (int a = 0; a < 3; a++) {
                d[i][a] = A[3*i+a][size]/A[3*i+a][3*i+a];
                p[i][a] = A[3*i+a][size+1]/A[3*i+a][3*i+a];
            }
    }
    double polarization = 0;
    fieldSum = 0;
    for (int i = 0; i < n; i++) {
        const Vec3 fp = ref.fieldP[i]+Eg[i], fd = ref.fieldD[i]+Eg[i];
        polarization -= 0.25*(d[i].dot(fp)+p[i].dot(fd));
        fieldSum += std::sqrt(fp.dot(fp))+std::sqrt(fd.dot(fd));
    }
    double cavityEnergy = 0;
    if (cavity)
        for (int i = 0; i < n; i++) {
            const double rr = radius[i]+DielectricOffset+s.gk->getProbeRadius();
            cavityEnergy -= s.gk->getSurfaceAreaFactor()*rr*rr*std::pow((radius[i]+DielectricOffset)/born[i], 6)/6;
        }
    return (ref.permanentEnergy()+polarization)*EnergyScale+reaction*EnergyScale+cavityEnergy;
}

class AmoebaGeneralizedKirkwood : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(AmoebaGeneralizedKirkwood, OneIonHasTheBornEnergyOfItsRadius) {
    // A charge alone: Born radius = its radius, energy -1/2 k (1 - 1/eps) q^2/a.
    const double radius = 0.21, charge = -1.3, dielectric = 78.3;
    System system;
    system.addParticle(1.0);
    auto* multipoles = new AmoebaMultipoleForce();
    multipoles->addMultipole(charge, {0, 0, 0}, std::vector<double>(9, 0.0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0.39,
                             0.1, 0.001);
    system.addForce(multipoles);
    auto* gk = new AmoebaGeneralizedKirkwoodForce();
    gk->addParticle(charge, radius, 0.8);
    gk->setIncludeCavityTerm(false);
    system.addForce(gk);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0.3, -0.2, 0.1)});
    const double energy = context.getPotentialEnergy();
    const double expected = -0.5*EnergyScale*(1-1/dielectric)*charge*charge/f32(radius);
    EXPECT_NEAR(expected, energy, realEps()*20*std::fabs(expected));
    const std::vector<double> born = deviceBornRadii(context);
    ASSERT_EQ(1u, born.size());
    EXPECT_NEAR(f32(radius), born[0], realEps()*4*radius);
}

TEST_P(AmoebaGeneralizedKirkwood, BornRadiiEqualTheDescreeningIntegral) {
    // Five atoms: separated spheres, overlapping ones, and a small atom (3)
    // engulfed by the scaled sphere of its neighbour (2).
    const std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.35, 0.05, 0), Vec3(0.1, 0.4, 0.1), Vec3(0.13, 0.43, 0.12),
                                   Vec3(-0.6, 0.2, -0.3)};
    const std::vector<double> radius = {0.18, 0.15, 0.3, 0.04, 0.2}, scale = {0.7, 0.8, 1.0, 0.69, 0.75};
    System system;
    auto* multipoles = new AmoebaMultipoleForce();
    auto* gk = new AmoebaGeneralizedKirkwoodForce();
    for (size_t i = 0; i < pos.size(); i++) {
        system.addParticle(1.0);
        multipoles->addMultipole(0.1, {0, 0, 0}, std::vector<double>(9, 0.0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0.39,
                                 0.1, 0.0);
        gk->addParticle(0.1, radius[i], scale[i]);
    }
    system.addForce(multipoles);
    system.addForce(gk);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    context.getPotentialEnergy();
    const std::vector<Vec3> p = devicePositions(pos, precision());
    std::vector<double> R, sk;
    for (size_t i = 0; i < pos.size(); i++) {
        R.push_back(f32(radius[i]));
        sk.push_back(f32(radius[i]*scale[i]));
    }
    // Atom 3 must be engulfed for the test to check that case.
    ASSERT_LT(R[3]+std::sqrt((p[3]-p[2]).dot(p[3]-p[2])), sk[2]);
    const std::vector<double> expected = referenceBornRadii(p, R, sk);
    const std::vector<double> born = deviceBornRadii(context);
    ASSERT_EQ(pos.size(), born.size());
    for (size_t i = 0; i < pos.size(); i++) {
        // The inverse cube sums terms up to 1/R^3 ~ 1e4 nm^-3 that largely cancel: b^4/3 times that rounding.
        const double b = expected[i];
        EXPECT_NEAR(b, born[i], realEps()*100*std::pow(b/R[i], 4)*b+1e-12) << "atom " << i;
    }
}

TEST_P(AmoebaGeneralizedKirkwood, EnergyOfMultipolesEqualsTheReference) {
    const AmoebaMultipoleForce::PolarizationType types[] = {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual};
    for (AmoebaMultipoleForce::PolarizationType type : types) {
        const bool cavity = (type == AmoebaMultipoleForce::Mutual);
        auto s = makeSetup(precision(), type, cavity, precision() == "double" ? 1e-10 : 1e-6);
        const std::vector<Vec3> pos = devicePositions(s->model.positions, precision());
        double fieldSum;
        const double expected = referenceEnergy(*s, pos, type, cavity, fieldSum);
        const double energy = s->context->getPotentialEnergy();
        // About ten rounding units of real per pair term, on a sum of terms of about n |E|; the fields are
        // summed in 64-bit fixed point (up to 16 truncations of 2^-32 per component), which moves each
        // dipole by up to polarity x that, and the energy by about the field times it; the mutual dipoles
        // carry their iteration error, about 10 epsilon (Debye).
        Reference ref(s->model, *s->multipoles, pos);
        double maxPolarity = 0;
        for (int i = 0; i < ref.n; i++)
            maxPolarity = std::max(maxPolarity, ref.polarity[i]);
        // The solvent dipoles carry the truncations of the vacuum and the reaction fields.
        double dipoleError = 2*maxPolarity*FieldError*std::sqrt(3.0);
        if (type == AmoebaMultipoleForce::Mutual)
            dipoleError += 10*s->multipoles->getMutualInducedTargetEpsilon()/Debye;
        const double tolerance = realEps()*10*std::fabs(expected)*ref.n+0.5*EnergyScale*fieldSum*dipoleError;
        EXPECT_NEAR(expected, energy, tolerance) << "type " << type;
    }
}

TEST_P(AmoebaGeneralizedKirkwood, ForcesAreCentralDifferencesOfTheEnergy) {
    // Differences of the total energy in "double" precision; direct and mutual
    // dipoles, with and without the cavity term.
    const struct {
        AmoebaMultipoleForce::PolarizationType type;
        bool cavity;
    } cases[] = {{AmoebaMultipoleForce::Direct, true}, {AmoebaMultipoleForce::Mutual, false}, {AmoebaMultipoleForce::Mutual, true}};
    for (const auto& c : cases) {
        auto tested = makeSetup(precision(), c.type, c.cavity, precision() == "double" ? 1e-10 : 1e-6);
        auto exact = makeSetup("double", c.type, c.cavity, 1e-10);
        const std::vector<Vec3> pos = exact->model.positions;
        const std::vector<Vec3> forces = tested->context->getForces();
        // One atom of every axis type, frame atoms around them, and the ion.
        const int atoms[] = {0, 1, 30, 33, 35, 65, 66, 67, 68, 69, 70};
        const double h = 1e-4;
        for (int atom : atoms)
            for (int k = 0; k < 3; k++) {
                std::vector<Vec3> moved = pos;
                moved[atom][k] += h;
                exact->context->setPositions(moved);
                const double plus = exact->context->getPotentialEnergy();
                moved[atom][k] -= 2*h;
                exact->context->setPositions(moved);
                const double minus = exact->context->getPotentialEnergy();
                const double difference = -(plus-minus)/(2*h);
                // Truncation error h^2/6 E''' (below 1e-3 relative here), and the rounding of forces
                // whose pair terms are up to ten times the net force.
                const double tolerance = (1e-3+realEps()*2000)*std::max(1.0, std::fabs(difference));
                EXPECT_NEAR(difference, forces[atom][k], tolerance) << "type " << c.type << " cavity " << c.cavity << " atom "
                        << atom << " component " << k;
            }
    }
}

TEST(AmoebaGeneralizedKirkwoodSetup, RefusedConfigurationsAndUpdates) {
    // One ion; the forces in either order in the System.
    auto build = [](System& system, bool gkFirst, double gkCharge, AmoebaMultipoleForce::NonbondedMethod method,
                     AmoebaMultipoleForce::PolarizationType type) {
        system.addParticle(1.0);
        auto* multipoles = new AmoebaMultipoleForce();
        multipoles->addMultipole(1.0, {0, 0, 0}, std::vector<double>(9, 0.0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1, 0.39,
                                 0.1, 0.001);
        multipoles->setNonbondedMethod(method);
        multipoles->setPolarizationType(type);
        auto* gk = new AmoebaGeneralizedKirkwoodForce();
        gk->addParticle(gkCharge, 0.2, 0.8);
        if (gkFirst)
            system.addForce(gk);
        system.addForce(multipoles);
        if (!gkFirst)
            system.addForce(gk);
        return gk;
    };
    const struct {
        double charge;
        AmoebaMultipoleForce::NonbondedMethod method;
        AmoebaMultipoleForce::PolarizationType type;
        std::string message;
    } cases[] = {
        {0.5, AmoebaMultipoleForce::NoCutoff, AmoebaMultipoleForce::Mutual,
         "AmoebaGeneralizedKirkwoodForce and AmoebaMultipoleForce must specify the same charge for every atom"},
        {1.0, AmoebaMultipoleForce::PME, AmoebaMultipoleForce::Mutual,
         "AmoebaGeneralizedKirkwoodForce cannot be used with an AmoebaMultipoleForce that uses PME"},
        {1.0, AmoebaMultipoleForce::NoCutoff, AmoebaMultipoleForce::Extrapolated,
         "AmoebaGeneralizedKirkwoodForce does not support extrapolated polarization"}};
    for (const auto& c : cases)
        for (bool gkFirst : {true, false}) {
            System system;
            build(system, gkFirst, c.charge, c.method, c.type);
            VerletIntegrator integrator(0.001);
            EXPECT_EQ(c.message, messageOf([&] { Context context(system, integrator, VarnTest::platform()); }))
                    << "GK first " << gkFirst;
        }
    {
        System system;
        system.addParticle(1.0);
        auto* gk = new AmoebaGeneralizedKirkwoodForce();
        gk->addParticle(1.0, 0.2, 0.8);
        system.addForce(gk);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ("AmoebaGeneralizedKirkwoodForce requires the System to also contain an AmoebaMultipoleForce",
                  messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
        EXPECT_EQ("AmoebaGeneralizedKirkwoodForce does not support using multiple devices",
                  messageOf([&] { Context context(system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}}); }));
    }
    // A parameter update takes effect at once; a changed particle count is refused and changes nothing.
    System system;
    AmoebaGeneralizedKirkwoodForce* gk = build(system, false, 1.0, AmoebaMultipoleForce::NoCutoff, AmoebaMultipoleForce::Mutual);
    gk->setIncludeCavityTerm(false);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions({Vec3(0, 0, 0)});
    const double born = -0.5*EnergyScale*(1-1/gk->getSolventDielectric());
    EXPECT_NEAR(born/f32(0.2), context.getPotentialEnergy(), 1e-9);
    gk->setParticleParameters(0, 1.0, 0.25, 0.8);
    gk->updateParametersInContext(context);
    EXPECT_NEAR(born/f32(0.25), context.getPotentialEnergy(), 1e-9);
    gk->addParticle(1.0, 0.3, 0.8);
    EXPECT_EQ("updateParametersInContext: The number of particles has changed", messageOf([&] { gk->updateParametersInContext(context); }));
    EXPECT_NEAR(born/f32(0.25), context.getPotentialEnergy(), 1e-9);
}

VARN_INSTANTIATE_PRECISIONS(AmoebaGeneralizedKirkwood);
