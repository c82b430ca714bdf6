// The Gay-Berne force against a double-precision reference written here from
// the model's formulas with plain 3x3 matrix algebra, and its forces (on the
// ellipsoid centres and on the axis particles, through the torques) against
// central differences of that reference energy.
#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/GayBerneForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

typedef std::array<std::array<double, 3>, 3> Mat;

Vec3 mul(const Mat& m, const Vec3& v) {
    return Vec3(m[0][0]*v[0]+m[0][1]*v[1]+m[0][2]*v[2], m[1][0]*v[0]+m[1][1]*v[1]+m[1][2]*v[2],
                m[2][0]*v[0]+m[2][1]*v[1]+m[2][2]*v[2]);
}

double det(const Mat& m) {
    return m[0][0]*(m[1][1]*m[2][2]-m[1][2]*m[2][1])-m[0][1]*(m[1][0]*m[2][2]-m[1][2]*m[2][0])
          +m[0][2]*(m[1][0]*m[2][1]-m[1][1]*m[2][0]);
}

Mat inverse(const Mat& m) {
    // Gauss-Jordan elimination with partial pivoting: independent of the
    // adjugate the device uses.
    double a[3][6];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 6; j++)
            a[i][j] = (j < 3 ? m[i][j] : (j-3 == i ? 1.0 : 0.0));
    for (int c = 0; c < 3; c++) {
        int pivot = c;
        for (int r = c+1; r < 3; r++)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        for (int j = 0; j < 6; j++)
            std::swap(a[c][j], a[pivot][j]);
        double p = a[c][c];
        for (int j = 0; j < 6; j++)
            a[c][j] /= p;
        for (int r = 0; r < 3; r++)
            if (r != c) {
                double f = a[r][c];
                for (int j = 0; j < 6; j++)
                    a[r][j] -= f*a[c][j];
            }
    }
    Mat inv;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            inv[i][j] = a[i][j+3];
    return inv;
}

/** One particle of the force, with its parameters rounded as the device stores them (float). */
struct Particle {
    double sigma, epsilon;
    int xparticle, yparticle;
    double sx, sy, sz, ex, ey, ez;
};

struct Exception {
    int p1, p2;
    double sigma, epsilon;
};

/** The model: every input of the reference. */
struct Model {
    std::vector<Particle> particles;
    std::vector<Exception> exceptions;
    GayBerneForce::NonbondedMethod method = GayBerneForce::NoCutoff;
    double cutoff = 1.0, switching = -1;
    bool useSwitch = false;
    Vec3 box = Vec3(10, 10, 10);   // rectangular box of the periodic cutoff
};

/**
 * Reference energy. Sizes and depths go through float as the device stores
 * them, so that double precision can be compared tightly.
 */
double referenceEnergy(const Model& model, const std::vector<Vec3>& pos) {
    const int n = (int) model.particles.size();
    std::vector<Mat> A(n), B(n), G(n);
    std::vector<bool> real(n, false);
    for (int i = 0; i < n; i++) {
        const Particle& p = model.particles[i];
        real[i] = (p.epsilon != 0);
        Vec3 x, y;
        if (p.xparticle == -1) {
            x = Vec3(1, 0, 0);
            y = Vec3(0, 1, 0);
        }
        else {
            x = pos[i]-pos[p.xparticle];
            x = x/std::sqrt(x.dot(x));
            if (p.yparticle == -1)
                y = (std::fabs(x[1]) < 0.5 ? Vec3(0, 1, 0) : Vec3(1, 0, 0));
            else
                y = pos[i]-pos[p.yparticle];
            y = y-x*x.dot(y);
            y = y/std::sqrt(y.dot(y));
        }
        Vec3 z = x.cross(y);
        const double r[3] = {(float) (0.25*p.sx*p.sx), (float) (0.25*p.sy*p.sy), (float) (0.25*p.sz*p.sz)};
        const double e[3] = {(float) (1/std::sqrt(p.ex)), (float) (1/std::sqrt(p.ey)), (float) (1/std::sqrt(p.ez))};
        const Vec3 axes[3] = {x, y, z};
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++) {
                A[i][a][b] = axes[a][b];
                B[i][a][b] = G[i][a][b] = 0;
                for (int k = 0; k < 3; k++) {
                    B[i][a][b] += axes[k][a]*e[k]*axes[k][b];
                    G[i][a][b] += axes[k][a]*r[k]*axes[k][b];
                }
            }
    }
    auto epsY = [&](int i) {
        const Particle& p = model.particles[i];
        return (double) (float) (std::sqrt(p.sx*p.sy)*(p.sz*p.sz+p.sx*p.sy)*0.125);
    };
    auto pair = [&](int i, int j, double sigma, double epsilon, Vec3 dr) {
        double r2 = dr.dot(dr), r = std::sqrt(r2);
        if (model.method != GayBerneForce::NoCutoff && r2 >= model.cutoff*model.cutoff)
            return 0.0;
        Vec3 u = dr/r;
        Mat b12, g12;
        for (int a = 0; a < 3; a++)
            for (int c = 0; c < 3; c++) {
                b12[a][c] = B[i][a][c]+B[j][a][c];
                g12[a][c] = G[i][a][c]+G[j][a][c];
            }
        double sigma12 = 1/std::sqrt(0.5*u.dot(mul(inverse(g12), u)));
        double rho = sigma/(r-sigma12+sigma);
        double u12 = 4*epsilon*(std::pow(rho, 12)-std::pow(rho, 6));
        double eta = std::sqrt(2*epsY(i)*epsY(j)/det(g12));
        double chi = std::pow(2*u.dot(mul(inverse(b12), u)), 2);
        double s = 1;
        if (model.useSwitch && r > model.switching) {
            // Smoothstep of degree 5 from 1 at the switching distance to 0 at the cutoff.
            double t = (r-model.switching)/(model.cutoff-model.switching);
            s = 1-t*t*t*(10-15*t+6*t*t);
        }
        return s*u12*eta*chi;
    };
    // Excluded pairs: every exception between two particles real at that point.
    std::vector<std::vector<bool>> excluded(n, std::vector<bool>(n, false));
    for (const Exception& e : model.exceptions) {
        if (e.epsilon != 0)
            real[e.p1] = real[e.p2] = true;
        if (real[e.p1] && real[e.p2])
            excluded[e.p1][e.p2] = excluded[e.p2][e.p1] = true;
    }
    double energy = 0;
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++) {
            if (!real[i] || !real[j] || excluded[i][j])
                continue;
            Vec3 dr = pos[i]-pos[j];
            if (model.method == GayBerneForce::CutoffPeriodic)
                for (int k = 0; k < 3; k++)
                    dr[k] -= model.box[k]*std::floor(dr[k]/model.box[k]+0.5);
            double sigma = (double) (float) (0.5*model.particles[i].sigma)+(double) (float) (0.5*model.particles[j].sigma);
            double epsilon = (double) (float) std::sqrt(model.particles[i].epsilon)*(double) (float) std::sqrt(model.particles[j].epsilon);
            energy += pair(i, j, sigma, epsilon, dr);
        }
    for (const Exception& e : model.exceptions)
        if (e.epsilon != 0)
            energy += pair(e.p1, e.p2, (float) e.sigma, (float) e.epsilon, pos[e.p1]-pos[e.p2]);
    return energy;
}

/** Forces as central differences of the reference energy (step 1e-5 nm). */
std::vector<Vec3> referenceForces(const Model& model, std::vector<Vec3> pos) {
    const double h = 1e-5;
    std::vector<Vec3> forces(pos.size());
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++) {
            double x = pos[i][k];
            pos[i][k] = x+h;
            double ep = referenceEnergy(model, pos);
            pos[i][k] = x-h;
            double em = referenceEnergy(model, pos);
            pos[i][k] = x;
            forces[i][k] = -(ep-em)/(2*h);
        }
    return forces;
}

System makeSystem(const Model& model, GayBerneForce*& force) {
    System system;
    force = new GayBerneForce();
    for (const Particle& p : model.particles) {
        system.addParticle(p.epsilon == 0 ? 1.0 : 10.0);
        force->addParticle(p.sigma, p.epsilon, p.xparticle, p.yparticle, p.sx, p.sy, p.sz, p.ex, p.ey, p.ez);
    }
    for (const Exception& e : model.exceptions)
        force->addException(e.p1, e.p2, e.sigma, e.epsilon);
    force->setNonbondedMethod(model.method);
    force->setCutoffDistance(model.cutoff);
    force->setUseSwitchingFunction(model.useSwitch);
    force->setSwitchingDistance(model.switching);
    system.setDefaultPeriodicBoxVectors(Vec3(model.box[0], 0, 0), Vec3(0, model.box[1], 0), Vec3(0, 0, model.box[2]));
    system.addForce(force);
    return system;
}

/** A random unit vector and one perpendicular to it. */
void randomFrame(std::mt19937& rng, Vec3& x, Vec3& y) {
    std::normal_distribution<double> normal;
    x = Vec3(normal(rng), normal(rng), normal(rng));
    x = x/std::sqrt(x.dot(x));
    y = Vec3(normal(rng), normal(rng), normal(rng));
    y = y-x*x.dot(y);
    y = y/std::sqrt(y.dot(y));
}

/**
 * A cluster of ellipsoids of the three frame kinds: full frames (an x and a
 * y particle, the y particle perpendicular to the x axis, where the torque
 * transfer is exact), an x particle only (uniaxial about x, so rotation about
 * the axis does not matter), and the laboratory frame. The axis particles
 * have epsilon 0 and take no part. Positions on a jittered lattice with
 * spacing `spacing`; `perSide`^3 ellipsoids.
 */
void makeCluster(Model& model, std::vector<Vec3>& pos, int perSide, double spacing, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    const Particle kinds[] = {
        {0.40, 1.2, 0, 0, 0.50, 0.35, 0.25, 1.0, 0.6, 1.6},
        {0.35, 0.9, 0, -1, 0.55, 0.30, 0.30, 1.3, 0.8, 0.8},
        {0.30, 0.7, -1, -1, 0.40, 0.32, 0.28, 0.7, 1.1, 1.4},
    };
    int count = 0;
    for (int i = 0; i < perSide; i++)
        for (int j = 0; j < perSide; j++)
            for (int k = 0; k < perSide; k++) {
                Vec3 centre = Vec3((i+0.5)*spacing, (j+0.5)*spacing, (k+0.5)*spacing)+
                              Vec3(uniform(rng), uniform(rng), uniform(rng))*(0.05*spacing);
                Particle p = kinds[count++%3];
                Vec3 x, y;
                randomFrame(rng, x, y);
                int self = (int) pos.size();
                pos.push_back(centre);
                model.particles.push_back(p);
                if (p.xparticle == 0) {
                    model.particles[self].xparticle = (int) pos.size();
                    pos.push_back(centre-x*0.1);
                    model.particles.push_back({0.3, 0.0, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1});
                }
                if (p.yparticle == 0) {
                    model.particles[self].yparticle = (int) pos.size();
                    pos.push_back(centre-y*0.12);
                    model.particles.push_back({0.3, 0.0, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1});
                }
            }
}

/** Relative error the device's native square roots and reciprocals may add (see expectMatches). */
const double nativeError = 1e-6;

class GayBerne : public VarnTest::PrecisionTest {
protected:
    /** Energy and forces of a context. */
    void evaluate(Context& context, double& energy, std::vector<Vec3>& forces) {
        energy = context.getPotentialEnergy();
        forces = context.getForces();
    }
    /**
     * Compares energy and forces with the reference. Energies: the
     * arithmetic of `real` over a few hundred pair terms of size up to |E|
     * (budget 2000 rounding units of the largest term), plus 1e-6 relative in
     * every mode: the platform's SQRT, RSQRT and RECIP are the device's
     * native functions wherever those are accurate to 1e-6, double precision
     * included. Forces: the same relative to the largest reference force,
     * plus the central-difference error (1e-6 of it).
     */
    void expectMatches(const Model& model, const std::vector<Vec3>& pos, Context& context) {
        double energy;
        std::vector<Vec3> forces;
        evaluate(context, energy, forces);
        double expected = referenceEnergy(model, pos);
        EXPECT_NEAR(expected, energy, tolerance(2000, std::fabs(expected))+nativeError*std::fabs(expected));
        std::vector<Vec3> expectedForces = referenceForces(model, pos);
        double largest = 0;
        for (const Vec3& f : expectedForces)
            largest = std::max(largest, std::sqrt(f.dot(f)));
        const double forceTolerance = tolerance(5000, largest)+1e-6*largest;
        for (size_t i = 0; i < pos.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expectedForces[i][k], forces[i][k], forceTolerance) << "particle " << i << " component " << k;
    }
};

TEST_P(GayBerne, TwoSpheresAreLennardJones) {
    // sx = sy = sz = sigma and unit energy scales: the energy is 4 eps((sigma/r)^12 - (sigma/r)^6).
    const double sigma = 0.375, epsilon = 1.5;
    Model model;
    model.particles.push_back({sigma, epsilon, -1, -1, sigma, sigma, sigma, 1, 1, 1});
    model.particles.push_back({sigma, epsilon, -1, -1, sigma, sigma, sigma, 1, 1, 1});
    GayBerneForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    for (double r : {0.36, 0.40, 0.42, 0.5, 0.8, 1.7}) {
        SCOPED_TRACE(r);
        Vec3 d = Vec3(0.3, -0.5, 0.81);
        d = d*(r/std::sqrt(d.dot(d)));
        context.setPositions({Vec3(1, 1, 1), Vec3(1, 1, 1)+d});
        double sr6 = std::pow(sigma/r, 6);
        double expected = 4*epsilon*(sr6*sr6-sr6);
        double dEdr = 4*epsilon*(-12*sr6*sr6+6*sr6)/r;
        // sqrt(epsilon) is stored as float: a relative 1e-7 in every mode.
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(200, std::fabs(expected))+2e-7*std::fabs(expected));
        std::vector<Vec3> forces = context.getForces();
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(dEdr*d[k]/r, forces[0][k], tolerance(500, std::fabs(dEdr))+2e-7*std::fabs(dEdr));
            EXPECT_NEAR(-dEdr*d[k]/r, forces[1][k], tolerance(500, std::fabs(dEdr))+2e-7*std::fabs(dEdr));
        }
    }
}

/** The cluster with exceptions of every kind, under each nonbonded method. */
Model clusterWithExceptions(GayBerneForce::NonbondedMethod method, std::vector<Vec3>& pos) {
    Model model;
    makeCluster(model, pos, 3, 0.6, 11);
    // An exception with its own sigma and epsilon between two centres; an
    // epsilon-0 exception between two real centres, which removes the pair;
    // and two axis particles (epsilon 0) made real by a nonzero exception.
    model.exceptions.push_back({0, 3, 0.45, 2.0});
    model.exceptions.push_back({5, 6, 0.0, 0.0});
    model.exceptions.push_back({13, 20, 0.3, 0.8});
    model.method = method;
    model.cutoff = 1.1;
    if (method != GayBerneForce::NoCutoff) {
        model.useSwitch = true;
        model.switching = 0.9;
    }
    model.box = Vec3(2.4, 2.3, 2.5);
    return model;
}

TEST_P(GayBerne, ClusterMatchesReferenceForEachMethod) {
    for (GayBerneForce::NonbondedMethod method : {GayBerneForce::NoCutoff, GayBerneForce::CutoffNonPeriodic,
                                                 GayBerneForce::CutoffPeriodic}) {
        SCOPED_TRACE(method);
        std::vector<Vec3> pos;
        Model model = clusterWithExceptions(method, pos);
        if (method == GayBerneForce::CutoffPeriodic) {
            // Some molecules across the boundary, one several boxes away.
            pos[0] = pos[0]+Vec3(2*model.box[0], -model.box[1], 0);
            pos[1] = pos[1]+Vec3(2*model.box[0], -model.box[1], 0);
            pos[2] = pos[2]+Vec3(2*model.box[0], -model.box[1], 0);
        }
        GayBerneForce* force;
        System system = makeSystem(model, force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        expectMatches(model, pos, context);
    }
}

TEST_P(GayBerne, OverflowingNeighbourListGivesTheSameResult) {
    // 216 dense ellipsoids within one cutoff of each other: far more neighbour
    // blocks than the initial two per particle.
    Model model;
    std::vector<Vec3> pos;
    makeCluster(model, pos, 6, 0.5, 5);
    model.method = GayBerneForce::CutoffNonPeriodic;
    model.cutoff = 3.0;
    GayBerneForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    double expected = referenceEnergy(model, pos);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(20000, std::fabs(expected))+nativeError*std::fabs(expected));
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(20000, std::fabs(expected))+nativeError*std::fabs(expected));
}

TEST_P(GayBerne, ReorderingIdenticalMoleculesChangesNothing) {
    // A periodic box of identical molecules (centre bonded to its x and y
    // particles), with an exclusion inside each molecule: the energy and
    // forces in System order are the same after the context reordered atoms.
    Model model;
    std::vector<Vec3> pos;
    std::mt19937 rng(3);
    const int perSide = 4;
    const double spacing = 0.7;
    for (int i = 0; i < perSide; i++)
        for (int j = 0; j < perSide; j++)
            for (int k = 0; k < perSide; k++) {
                Vec3 x, y;
                randomFrame(rng, x, y);
                int c = (int) pos.size();
                Vec3 centre((i+0.5)*spacing, (j+0.5)*spacing, (k+0.5)*spacing);
                pos.push_back(centre);
                pos.push_back(centre-x*0.1);
                pos.push_back(centre-y*0.1);
                model.particles.push_back({0.4, 1.0, c+1, c+2, 0.5, 0.35, 0.25, 1.0, 0.6, 1.6});
                model.particles.push_back({0.2, 0.3, -1, -1, 0.2, 0.2, 0.2, 1, 1, 1});
                model.particles.push_back({0.2, 0.3, -1, -1, 0.2, 0.2, 0.2, 1, 1, 1});
                model.exceptions.push_back({c, c+1, 0, 0});
                model.exceptions.push_back({c, c+2, 0, 0});
                model.exceptions.push_back({c+1, c+2, 0, 0});
            }
    model.method = GayBerneForce::CutoffPeriodic;
    model.cutoff = 1.2;
    model.box = Vec3(perSide*spacing, perSide*spacing, perSide*spacing);
    GayBerneForce* force;
    System system = makeSystem(model, force);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    for (int m = 0; m < perSide*perSide*perSide; m++) {
        bonds->addBond(3*m, 3*m+1, 0.1, 1000);
        bonds->addBond(3*m, 3*m+2, 0.1, 1000);
    }
    system.addForce(bonds);
    // Atoms are reordered only when the nonbonded engine has a cutoff.
    NonbondedForce* nonbonded = new NonbondedForce();
    for (size_t i = 0; i < pos.size(); i++)
        nonbonded->addParticle(0, 0.3, 0);
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(1.2);
    nonbonded->setUseDispersionCorrection(false);
    system.addForce(nonbonded);
    VerletIntegrator integrator(1e-9);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    double energy0 = context.getPotentialEnergy();
    std::vector<Vec3> forces0 = context.getForces();
    integrator.step(1);   // the first step reorders the atoms
    const std::vector<int>& order = VarnTest::deviceContext(context).getAtomIndex();
    bool moved = false;
    for (int i = 0; i < (int) pos.size(); i++)
        moved = moved || (order[i] != i);
    ASSERT_TRUE(moved) << "the atoms were not reordered";
    context.setPositions(pos);
    EXPECT_NEAR(energy0, context.getPotentialEnergy(), tolerance(2000, std::fabs(energy0)));
    std::vector<Vec3> forces1 = context.getForces();
    double largest = 0;
    for (const Vec3& f : forces0)
        largest = std::max(largest, std::sqrt(f.dot(f)));
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(forces0[i][k], forces1[i][k], tolerance(2000, largest));
    // And both agree with the reference, bonds aside.
    Model gayBerneOnly = model;
    double expected = referenceEnergy(gayBerneOnly, pos);
    double bondEnergy = 0;
    for (int m = 0; m < perSide*perSide*perSide; m++)
        for (int a : {1, 2}) {
            Vec3 d = pos[3*m]-pos[3*m+a];
            double r = std::sqrt(d.dot(d));
            bondEnergy += 0.5*1000*(r-0.1)*(r-0.1);
        }
    EXPECT_NEAR(expected+bondEnergy, energy0, tolerance(5000, std::fabs(expected))+nativeError*std::fabs(expected));
}

TEST_P(GayBerne, UpdatesChangeParametersAndRefuseChangedSets) {
    std::vector<Vec3> pos;
    Model model = clusterWithExceptions(GayBerneForce::CutoffNonPeriodic, pos);
    GayBerneForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    context.getPotentialEnergy();

    // New sigma and epsilon of a particle, and a nonzero exception set to 0.
    Particle& p = model.particles[0];
    p.sigma = 0.42;
    p.epsilon = 1.5;
    force->setParticleParameters(0, p.sigma, p.epsilon, p.xparticle, p.yparticle, p.sx, p.sy, p.sz, p.ex, p.ey, p.ez);
    model.exceptions[0].epsilon = 0;
    force->setExceptionParameters(0, 0, 3, 0.45, 0.0);
    force->updateParametersInContext(context);
    double expected = referenceEnergy(model, pos);
    double energy = context.getPotentialEnergy();
    EXPECT_NEAR(expected, energy, tolerance(2000, std::fabs(expected))+nativeError*std::fabs(expected));

    // Refused changes leave the energy as it was.
    struct Case {
        const char* message;
        std::function<void(GayBerneForce&)> change;
    };
    const Case cases[] = {
        {"updateParametersInContext: The set of non-excluded exceptions has changed",
         [](GayBerneForce& f) { f.setExceptionParameters(1, 5, 6, 0.3, 0.5); }},
        {"updateParametersInContext: The set of non-excluded exceptions has changed",
         [](GayBerneForce& f) { f.setExceptionParameters(2, 13, 21, 0.3, 0.8); }},
        {"updateParametersInContext: The set of ignored particles (ones with epsilon=0) has changed",
         [](GayBerneForce& f) { f.setParticleParameters(1, 0.3, 0.5, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1); }},
        {"updateParametersInContext: The number of particles has changed",
         [](GayBerneForce& f) { f.addParticle(0.3, 0.5, -1, -1, 0.3, 0.3, 0.3, 1, 1, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        GayBerneForce saved = *force;
        c.change(*force);
        try {
            force->updateParametersInContext(context);
            ADD_FAILURE() << "the update was accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
        *force = saved;
        EXPECT_EQ(energy, context.getPotentialEnergy());
    }
}

TEST_P(GayBerne, ForceWithoutParticipantsContributesNothing) {
    Model model;
    model.particles.push_back({0.4, 0.0, -1, -1, 0.5, 0.3, 0.3, 1, 1, 1});
    model.particles.push_back({0.4, 0.0, 0, -1, 0.5, 0.3, 0.3, 1, 1, 1});
    model.exceptions.push_back({0, 1, 0.4, 0.0});
    model.method = GayBerneForce::CutoffPeriodic;
    GayBerneForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0, 0, 0), Vec3(0.3, 0, 0)});
    EXPECT_EQ(0.0, context.getPotentialEnergy());
    for (const Vec3& f : context.getForces())
        EXPECT_EQ(0.0, f.dot(f));
    force->updateParametersInContext(context);
    EXPECT_EQ(0.0, context.getPotentialEnergy());
}

VARN_INSTANTIATE_PRECISIONS(GayBerne);

} // namespace
