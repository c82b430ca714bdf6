// The AMOEBA multipole force with particle-mesh Ewald: charges against the
// core NonbondedForce with PME, permanent multipoles against a direct Ewald
// sum written here (rectangular and triclinic boxes), forces against central
// differences of the energy for the three polarization types, a neutral
// cluster in growing boxes against the force without cutoff, periodic images,
// grids whose axes differ and grids below the spline order.

#include "AmoebaMultipolePmeModuli.h"
#include "MultipoleReference.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <memory>

using namespace RaduVO;
using namespace MultipoleTest;

namespace {

/** A rectangular box of distinct edges and a reduced triclinic one. */
struct Box {
    const char* name;
    Vec3 a, b, c;
};
const Box RectangularBox = {"rectangular", Vec3(1.5, 0, 0), Vec3(0, 1.6, 0), Vec3(0, 0, 1.7)};
const Box TriclinicBox = {"triclinic", Vec3(1.6, 0, 0), Vec3(0.3, 1.55, 0), Vec3(-0.25, 0.35, 1.65)};
const double Cutoff = 0.7;

/** The model without polarization (all polarizabilities 0). */
Model unpolarizedModel() {
    Model model = buildModel(true);
    for (Site& s : model.sites)
        s.polarity = 0;
    return model;
}

struct PmeSetup {
    Model model;
    System system;
    AmoebaMultipoleForce* force;
    std::unique_ptr<VerletIntegrator> integrator;
    std::unique_ptr<Context> context;
};

/**
 * A context of the model in a periodic box with PME (or, with usePme false,
 * without cutoff); alpha 0 lets the error tolerance choose the parameters.
 */
std::unique_ptr<PmeSetup> makePmeSetup(const Model& model, const std::string& precision, AmoebaMultipoleForce::PolarizationType type,
                                       const Box& box, double tolerance = 1e-5, double alpha = 0, int nx = 0, int ny = 0,
                                       int nz = 0, bool usePme = true, double epsilon = 1e-6) {
    std::unique_ptr<PmeSetup> s(new PmeSetup());
    s->model = model;
    for (size_t i = 0; i < model.positions.size(); i++)
        s->system.addParticle(i%3 == 0 ? 16.0 : 1.0);
    s->system.setDefaultPeriodicBoxVectors(box.a, box.b, box.c);
    s->force = createForce(model, type);
    s->force->setMutualInducedTargetEpsilon(epsilon);
    s->force->setMutualInducedMaxIterations(500);
    if (usePme) {
        s->force->setNonbondedMethod(AmoebaMultipoleForce::PME);
        s->force->setCutoffDistance(Cutoff);
        s->force->setEwaldErrorTolerance(tolerance);
        s->force->setPMEParameters(alpha, nx, ny, nz);
    }
    s->system.addForce(s->force);
    s->integrator.reset(new VerletIntegrator(0.001));
    s->context.reset(new Context(s->system, *s->integrator, VarnTest::platform(), {{"Precision", precision}}));
    s->context->setPositions(model.positions);
    return s;
}

/**
 * The direct Ewald sum of the permanent multipoles of a reference (charges,
 * lab-frame dipoles and quadrupoles, Q the traceless moment with the
 * potential Q:grad grad 1/r) in a periodic cell: real space over all images
 * to erfc(alpha r) < 1e-15, reciprocal space over all lattice vectors to
 * exp(-pi^2 h^2/alpha^2) < 1e-16, the self terms, and minus (1 - m) times
 * the Coulomb energy of each scaled pair at its nearest image. kJ/mol.
 */
class EwaldReference {
public:
    EwaldReference(const Reference& ref, const Box& box, double alpha) : ref(ref), box(box), alpha(alpha) {
    }

    double energy() const {
        return EnergyScale*(realSpace()+reciprocalSpace()+selfEnergy()-scaledPairCorrection());
    }

    /** The sum of |pair energy| over the pairs within the cutoff: the scale of the energy's rounding. */
    double magnitude() const {
        double sum = 0;
        for (int i = 0; i < ref.n; i++)
            for (int k = i+1; k < ref.n; k++) {
                const Vec3 R = nearestImage(ref.pos[i]-ref.pos[k]);
                if (std::sqrt(R.dot(R)) < Cutoff) {
                    double B[5];
                    coulombB(std::sqrt(R.dot(R)), B);
                    sum += std::fabs(interaction(i, k, R, B));
                }
            }
        return EnergyScale*sum;
    }

private:
    const Reference& ref;
    Box box;
    double alpha;

    Vec3 nearestImage(Vec3 d) const {
        return VarnTest::nearestImageBySearch(d, box.a, box.b, box.c);
    }

    /** B_n(r) of erfc(alpha r)/r: B_n = ((2n-1) B_(n-1) + (2 alpha^2)^n exp(-alpha^2 r^2)/(alpha sqrt(pi)))/r^2. */
    void ewaldB(double r, double B[5]) const {
        const double r2 = r*r, e = std::exp(-alpha*alpha*r2)/(alpha*std::sqrt(M_PI));
        B[0] = std::erfc(alpha*r)/r;
        double f = 1;
        for (int n = 1; n < 5; n++) {
            f *= 2*alpha*alpha;
            B[n] = ((2*n-1)*B[n-1]+f*e)/r2;
        }
    }

    static void coulombB(double r, double B[5]) {
        B[0] = 1/r;
        for (int n = 1; n < 5; n++)
            B[n] = (2*n-1)*B[n-1]/(r*r);
    }

    /** L_i L_k f(|R|) for R = x_i - x_k, the derivative tensors of f built from its B_n. */
    double interaction(int i, int k, const Vec3& R, const double B[5]) const {
        auto d = [](int a, int b) { return a == b ? 1.0 : 0.0; };
        auto T1 = [&](int a) { return -R[a]*B[1]; };
        auto T2 = [&](int a, int b) { return R[a]*R[b]*B[2]-d(a, b)*B[1]; };
        auto T3 = [&](int a, int b, int c) {
            return -R[a]*R[b]*R[c]*B[3]+(R[a]*d(b, c)+R[b]*d(a, c)+R[c]*d(a, b))*B[2];
        };
        auto T4 = [&](int a, int b, int c, int e) {
            return R[a]*R[b]*R[c]*R[e]*B[4]
                   -(R[a]*R[b]*d(c, e)+R[a]*R[c]*d(b, e)+R[a]*R[e]*d(b, c)+R[b]*R[c]*d(a, e)+R[b]*R[e]*d(a, c)
                     +R[c]*R[e]*d(a, b))*B[3]
                   +(d(a, b)*d(c, e)+d(a, c)*d(b, e)+d(a, e)*d(b, c))*B[2];
        };
        const Vec3& dk = ref.labDipole[k];
        const auto& Qk = ref.labQuadrupole[k];
        double phi = ref.charge[k]*B[0];
        for (int b = 0; b < 3; b++) {
            phi -= dk[b]*T1(b);
            for (int c = 0; c < 3; c++)
                phi += Qk[3*b+c]*T2(b, c);
        }
        double e = ref.charge[i]*phi;
        for (int a = 0; a < 3; a++) {
            double g = ref.charge[k]*T1(a);
            for (int b = 0; b < 3; b++) {
                g -= dk[b]*T2(a, b);
                for (int c = 0; c < 3; c++)
                    g += Qk[3*b+c]*T3(a, b, c);
            }
            e += ref.labDipole[i][a]*g;
        }
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++) {
                double h = ref.charge[k]*T2(a, b);
                for (int c = 0; c < 3; c++) {
                    h -= dk[c]*T3(a, b, c);
                    for (int f = 0; f < 3; f++)
                        h += Qk[3*c+f]*T4(a, b, c, f);
                }
                e += ref.labQuadrupole[i][3*a+b]*h;
            }
        return e;
    }

    double realSpace() const {
        const double rMax = 5.8/alpha;
        const int images = 3;
        double sum = 0;
        for (int i = 0; i < ref.n; i++)
            for (int k = i; k < ref.n; k++)
                for (int u = -images; u <= images; u++)
                    for (int v = -images; v <= images; v++)
                        for (int w = -images; w <= images; w++) {
                            if (i == k && u == 0 && v == 0 && w == 0)
                                continue;
                            const Vec3 R = ref.pos[i]-ref.pos[k]+box.a*u+box.b*v+box.c*w;
                            const double r = std::sqrt(R.dot(R));
                            if (r > rMax)
                                continue;
                            double B[5];
                            ewaldB(r, B);
                            // A self image counts once for the pair (i, i) of images n and -n.
                            sum += (i == k ? 0.5 : 1.0)*interaction(i, k, R, B);
                        }
        return sum;
    }

    double reciprocalSpace() const {
        const Vec3 &a = box.a, &b = box.b, &c = box.c;
        const double volume = a[0]*b[1]*c[2];
        // Reciprocal vectors: rows of the inverse of the box matrix.
        const Vec3 ra = b.cross(c)/volume, rb = c.cross(a)/volume, rc = a.cross(b)/volume;
        const double hMax = std::sqrt(37.0)*alpha/M_PI;
        const int mMax = (int) std::ceil(hMax*std::max(a[0], std::max(b[1], c[2])))+1;
        double sum = 0;
        for (int mx = -mMax; mx <= mMax; mx++)
            for (int my = -mMax; my <= mMax; my++)
                for (int mz = -mMax; mz <= mMax; mz++) {
                    if (mx == 0 && my == 0 && mz == 0)
                        continue;
                    const Vec3 h = ra*mx+rb*my+rc*mz;
                    const double h2 = h.dot(h);
                    if (h2 > hMax*hMax)
                        continue;
                    std::complex<double> S = 0;
                    for (int k = 0; k < ref.n; k++) {
                        double hQh = 0;
                        for (int p = 0; p < 3; p++)
                            for (int q = 0; q < 3; q++)
                                hQh += h[p]*ref.labQuadrupole[k][3*p+q]*h[q];
                        const std::complex<double> moment(ref.charge[k]-4*M_PI*M_PI*hQh, 2*M_PI*h.dot(ref.labDipole[k]));
                        S += moment*std::polar(1.0, 2*M_PI*h.dot(ref.pos[k]));
                    }
                    sum += std::exp(-M_PI*M_PI*h2/(alpha*alpha))/h2*std::norm(S);
                }
        return sum/(2*M_PI*volume);
    }

    double selfEnergy() const {
        double sum = 0;
        for (int i = 0; i < ref.n; i++) {
            double QQ = 0;
            for (int p = 0; p < 9; p++)
                QQ += ref.labQuadrupole[i][p]*ref.labQuadrupole[i][p];
            const Vec3& mu = ref.labDipole[i];
            sum += ref.charge[i]*ref.charge[i]+(2.0/3.0)*alpha*alpha*mu.dot(mu)+(8.0/5.0)*std::pow(alpha, 4)*QQ;
        }
        return -alpha/std::sqrt(M_PI)*sum;
    }

    double scaledPairCorrection() const {
        double sum = 0;
        for (int i = 0; i < ref.n; i++)
            for (int k = i+1; k < ref.n; k++)
                if (ref.mScale[i][k] != 1) {
                    const Vec3 R = nearestImage(ref.pos[i]-ref.pos[k]);
                    double B[5];
                    coulombB(std::sqrt(R.dot(R)), B);
                    sum += (1-ref.mScale[i][k])*interaction(i, k, R, B);
                }
        return sum;
    }
};

class AmoebaMultipolePme : public VarnTest::PrecisionTest {};

} // namespace

TEST(AmoebaMultipolePmeModuli, SmallestGridAndInteriorZeros) {
    // Below the spline order the weights do not fit.
    EXPECT_EQ("A multipole PME grid dimension must be at least 5, not 4",
              VarnTest::messageOf([] { computeMultipoleBsplineModuli(4); }));
    // For an even size the modulus at n/2 is zero before the fix-up; it becomes
    // 0.9 times the sum of its neighbours, before the exponential-spline factor.
    for (int n : {5, 8, 20}) {
        const std::vector<double> moduli = computeMultipoleBsplineModuli(n);
        ASSERT_EQ(n, (int) moduli.size());
        EXPECT_NEAR(1.0, moduli[0], 1e-15) << n;
        for (int m = 0; m < n; m++) {
            EXPECT_GT(moduli[m], 0) << n << " " << m;
            EXPECT_NEAR(moduli[m], moduli[(n-m)%n], 1e-14) << n << " " << m;
        }
    }
}

TEST_P(AmoebaMultipolePme, ChargesOnlyMatchTheNonbondedForce) {
    // Charges without dipoles, quadrupoles or polarizabilities.
    Model model = unpolarizedModel();
    for (Site& s : model.sites) {
        s.dipole = {0, 0, 0};
        s.quadrupole = traceless(0, 0, 0, 0, 0);
    }
    auto s = makePmeSetup(model, precision(), AmoebaMultipoleForce::Direct, RectangularBox);
    double alpha;
    int nx, ny, nz;
    s->force->getPMEParametersInContext(*s->context, alpha, nx, ny, nz);
    // The same charges, alpha and grid in the core force; covalent pairs are
    // exceptions with the charge product scaled by the multipole force's m.
    System system;
    for (size_t i = 0; i < model.positions.size(); i++)
        system.addParticle(1.0);
    system.setDefaultPeriodicBoxVectors(RectangularBox.a, RectangularBox.b, RectangularBox.c);
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::PME);
    nonbonded->setCutoffDistance(Cutoff);
    nonbonded->setPMEParameters(alpha, nx, ny, nz);
    for (const Site& site : model.sites)
        nonbonded->addParticle(site.charge, 1, 0);
    const double scales[4] = {0.0, 0.0, 0.4, 0.8};
    for (int i = 0; i < (int) model.sites.size(); i++)
        for (int type = 0; type < 4; type++) {
            std::vector<int> atoms;
            s->force->getCovalentMap(i, (AmoebaMultipoleForce::CovalentType) type, atoms);
            for (int j : atoms)
                if (j > i)
                    nonbonded->addException(i, j, scales[type]*model.sites[i].charge*model.sites[j].charge, 1, 0);
        }
    system.addForce(nonbonded);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", precision()}});
    context.setPositions(model.positions);
    const double expected = context.getPotentialEnergy(), energy = s->context->getPotentialEnergy();
    const std::vector<Vec3> expectedForces = context.getForces(), forces = s->context->getForces();
    // The two grids differ only in the moduli (this force multiplies them by
    // the exponential-spline factor): a difference of the order of the PME
    // error, below the tolerance 1e-5 of the relative force error; the
    // energy agrees to that fraction of the sum of the pair magnitudes
    // (about 1e4 kJ/mol here), and rounding adds its share in float.
    const double energyTolerance = 1e-5*1e4+VarnTest::realEpsilon(precision())*2e4;
    EXPECT_NEAR(expected, energy, energyTolerance);
    RecordProperty("energyDifference", std::to_string(energy-expected));
    double rms = 0;
    for (const Vec3& f : expectedForces)
        rms += f.dot(f);
    rms = std::sqrt(rms/expectedForces.size());
    for (size_t i = 0; i < forces.size(); i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(expectedForces[i][c], forces[i][c], (1e-4+realEps()*100)*rms) << i << " " << c;
}

TEST_P(AmoebaMultipolePme, PermanentMultipolesMatchTheDirectEwaldSum) {
    const Model model = unpolarizedModel();
    struct Case {
        Box box;
        double alpha;
        int nx, ny, nz;
    };
    // Explicit parameters with three different grid sizes, and parameters
    // chosen from the error tolerance in the triclinic box.
    const Case cases[] = {{RectangularBox, 4.2, 36, 40, 45}, {TriclinicBox, 0, 0, 0, 0}};
    for (const Case& test : cases) {
        auto s = makePmeSetup(model, precision(), AmoebaMultipoleForce::Direct, test.box, 1e-6, test.alpha, test.nx, test.ny,
                              test.nz);
        double alpha;
        int nx, ny, nz;
        s->force->getPMEParametersInContext(*s->context, alpha, nx, ny, nz);
        if (test.alpha != 0) {
            EXPECT_EQ(test.alpha, alpha);
            EXPECT_EQ(test.nx, nx);
            EXPECT_EQ(test.ny, ny);
            EXPECT_EQ(test.nz, nz);
        }
        const Reference ref(model, *s->force, devicePositions(model.positions, precision()));
        const EwaldReference ewald(ref, test.box, alpha);
        const double expected = ewald.energy();
        const double energy = s->context->getPotentialEnergy();
        // The real-space cutoff and the grid each promise a relative error
        // of about 1e-6 (erfc(alpha rc) and the spline interpolation) on
        // the sum of the pair magnitudes; float rounding adds about ten
        // rounding units of the same sum.
        const double scale = ewald.magnitude();
        const double tolerance = (2e-6+10*realEps())*scale;
        RecordProperty(std::string(test.box.name)+"EnergyError", std::to_string(energy-expected)+" of "+std::to_string(expected)+
                       ", tolerance "+std::to_string(tolerance));
        EXPECT_NEAR(expected, energy, tolerance) << test.box.name << " alpha " << alpha << " grid " << nx << " " << ny << " "
                                                 << nz << " scale " << scale;
    }
}

TEST_P(AmoebaMultipolePme, ForcesAreCentralDifferencesOfTheEnergy) {
    // Differences of the "double" energy; the forces of the mode under test.
    const Model model = buildModel(true);
    const AmoebaMultipoleForce::PolarizationType types[] = {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual,
                                                            AmoebaMultipoleForce::Extrapolated};
    for (AmoebaMultipoleForce::PolarizationType type : types) {
        auto tested = makePmeSetup(model, precision(), type, TriclinicBox, 1e-5, 0, 0, 0, 0, true,
                                   precision() == "double" ? 1e-7 : 1e-5);
        auto exact = makePmeSetup(model, "double", type, TriclinicBox, 1e-5, 0, 0, 0, 0, true, 1e-7);
        const std::vector<Vec3> pos = model.positions;
        const std::vector<Vec3> forces = tested->context->getForces();
        const int atoms[] = {0, 33, 35, 67, 68, 70};
        // The energy carries a noise of about 2e-6 kJ/mol from the 2^-32
        // rounding of the fixed-point grid and fields (and, for mutual
        // polarization, from where the iteration stops); the step keeps its
        // share of the difference, 2 x noise/h, near 1e-2.
        const double h = 3e-4, energyNoise = 2e-6;
        for (int atom : atoms)
            for (int c = 0; c < 3; c++) {
                std::vector<Vec3> moved = pos;
                moved[atom][c] += h;
                exact->context->setPositions(moved);
                const double plus = exact->context->getPotentialEnergy();
                moved[atom][c] -= 2*h;
                exact->context->setPositions(moved);
                const double minus = exact->context->getPotentialEnergy();
                const double difference = -(plus-minus)/(2*h);
                // Truncation h^2/6 E''' (below 1e-3 relative), the rounding
                // of pair terms up to ten times the net force, and the noise.
                const double tolerance = (1e-3+realEps()*2000)*std::max(1.0, std::fabs(difference))+2*energyNoise/h;
                EXPECT_NEAR(difference, forces[atom][c], tolerance) << "type " << type << " atom " << atom << " component " << c;
            }
    }
}

TEST_P(AmoebaMultipolePme, NeutralClusterApproachesTheEnergyWithoutCutoff) {
    // The waters, the chain and the four-atom molecule (the ion left out: the
    // cluster is neutral), mutual polarization.
    const Model full = buildModel(true);
    Model model;
    const int n = 70;
    model.positions.assign(full.positions.begin(), full.positions.begin()+n);
    model.sites.assign(full.sites.begin(), full.sites.begin()+n);
    model.bonds = full.bonds;
    for (const auto& g : full.groups)
        if (g[0] < n)
            model.groups.push_back(g);
    double total = 0;
    for (const Site& s : model.sites)
        total += s.charge;
    ASSERT_NEAR(0.0, total, 1e-12);
    auto free = makePmeSetup(model, "double", AmoebaMultipoleForce::Mutual, RectangularBox, 1e-5, 0, 0, 0, 0, false, 1e-9);
    const double freeEnergy = free->context->getPotentialEnergy();
    std::vector<Vec3> freeDipoles;
    free->force->getInducedDipoles(*free->context, freeDipoles);
    // The difference from the isolated cluster is the interaction with its
    // periodic images, led by the dipole-lattice term 2 pi M^2/(3V): it falls
    // as 1/L^3. The edges, the falls and the final bounds follow from the
    // cluster's dipole moment (about 1 D here).
    const double edges[] = {2.4, 3.6, 5.4};
    double previousEnergyError = 1e300, previousDipoleError = 1e300;
    for (double L : edges) {
        const Box box = {"cubic", Vec3(L, 0, 0), Vec3(0, L, 0), Vec3(0, 0, L)};
        auto s = makePmeSetup(model, precision(), AmoebaMultipoleForce::Mutual, box, 1e-5, 0, 0, 0, 0, true,
                              precision() == "double" ? 1e-7 : 1e-5);
        const double energyError = std::fabs(s->context->getPotentialEnergy()-freeEnergy);
        std::vector<Vec3> dipoles;
        s->force->getInducedDipoles(*s->context, dipoles);
        double dipoleError = 0;
        for (int i = 0; i < n; i++)
            dipoleError = std::max(dipoleError, std::sqrt((dipoles[i]-freeDipoles[i]).dot(dipoles[i]-freeDipoles[i])));
        // Each step of 1.5 in L should divide the image term by about 3.4;
        // demand at least a halving while it is above the rounding floor.
        const double floor = 1e-3+realEps()*1e5;
        if (previousEnergyError > floor) {
            EXPECT_LT(energyError, 0.5*previousEnergyError+floor) << L;
        }
        if (previousDipoleError > 1e-6) {
            EXPECT_LT(dipoleError, 0.5*previousDipoleError+1e-6) << L;
        }
        RecordProperty("energyError"+std::to_string((int) (10*L)), std::to_string(energyError));
        RecordProperty("dipoleErrorDebye"+std::to_string((int) (10*L)), std::to_string(dipoleError*48.033324));
        previousEnergyError = energyError;
        previousDipoleError = dipoleError;
    }
    EXPECT_LT(previousEnergyError, 0.05+realEps()*1e5);
    EXPECT_LT(previousDipoleError*48.033324, 1e-3+realEps()*1e3);
}

TEST_P(AmoebaMultipolePme, ImagesAndSmallGrids) {
    const Model model = buildModel(true);
    auto s = makePmeSetup(model, precision(), AmoebaMultipoleForce::Mutual, TriclinicBox, 1e-5, 0, 0, 0, 0, true,
                          precision() == "double" ? 1e-7 : 1e-5);
    const double energy = s->context->getPotentialEnergy();
    // An atom (the ion) and a molecule (the first water) several box lengths
    // away: the same energy as their images. (Frames are built from the
    // positions of a molecule's atoms as given, so a molecule moves whole.)
    std::vector<Vec3> moved = model.positions;
    moved[70] += TriclinicBox.a*3-TriclinicBox.b*2+TriclinicBox.c*4;
    for (int i = 0; i < 3; i++)
        moved[i] -= TriclinicBox.a*2+TriclinicBox.b*3-TriclinicBox.c*5;
    s->context->setPositions(moved);
    // The far atoms' coordinates carry about 10 times the rounding of the near ones'.
    EXPECT_NEAR(energy, s->context->getPotentialEnergy(), 1e-6*std::fabs(energy)+realEps()*1e4*std::fabs(energy));
    // A requested grid of 3 points per axis works, and the query reports 5.
    auto small = makePmeSetup(model, precision(), AmoebaMultipoleForce::Direct, RectangularBox, 1e-5, 3.0, 3, 3, 3);
    auto five = makePmeSetup(model, precision(), AmoebaMultipoleForce::Direct, RectangularBox, 1e-5, 3.0, 5, 5, 5);
    double alpha;
    int nx, ny, nz;
    small->force->getPMEParametersInContext(*small->context, alpha, nx, ny, nz);
    EXPECT_EQ(3.0, alpha);
    EXPECT_EQ(5, nx);
    EXPECT_EQ(5, ny);
    EXPECT_EQ(5, nz);
    const double smallEnergy = small->context->getPotentialEnergy();
    EXPECT_TRUE(std::isfinite(smallEnergy));
    EXPECT_EQ(five->context->getPotentialEnergy(), smallEnergy);
    const std::vector<Vec3> smallForces = small->context->getForces(), fiveForces = five->context->getForces();
    for (size_t i = 0; i < smallForces.size(); i++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(fiveForces[i][c], smallForces[i][c]);
}

VARN_INSTANTIATE_PRECISIONS(AmoebaMultipolePme);
