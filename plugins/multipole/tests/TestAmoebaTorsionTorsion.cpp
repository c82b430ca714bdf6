// The AMOEBA torsion-torsion force on a host Context, in each precision:
// energies against a bicubic Hermite interpolation written here in double
// precision (the grid's corner data rounded to float, as the device holds
// them), forces against central differences of that energy, near 0 and +-180
// degrees too; the chirality sign, a transposed grid, the upper end of the
// grid, periodic wrapping, the empty force and the one-device rule; the
// host's grid reordering.

#include "VarnTestSupport.h"
#include "raduvo/AmoebaTorsionTorsionForce.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaTorsionTorsionForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <map>
#include <memory>

using namespace RaduVO;

namespace {

const double DEG = M_PI/180;

/** The smooth periodic test surface (kJ/mol) of two angles in degrees, and its derivatives per degree. */
struct Surface {
    double scale;   // multiplies the whole surface, so two grids differ
    double e(double a, double b) const {
        const double x = a*DEG, y = b*DEG;
        return scale*(3*std::cos(x) + 2*std::sin(2*y) + 1.5*std::cos(x-y) + 0.7*std::sin(x+2*y));
    }
    double da(double a, double b) const {
        const double x = a*DEG, y = b*DEG;
        return scale*DEG*(-3*std::sin(x) - 1.5*std::sin(x-y) + 0.7*std::cos(x+2*y));
    }
    double db(double a, double b) const {
        const double x = a*DEG, y = b*DEG;
        return scale*DEG*(4*std::cos(2*y) + 1.5*std::sin(x-y) + 1.4*std::cos(x+2*y));
    }
    double dab(double a, double b) const {
        const double x = a*DEG, y = b*DEG;
        return scale*DEG*DEG*(1.5*std::cos(x-y) - 1.4*std::sin(x+2*y));
    }
};

const int ROWS = 25;            // -180 ... 180 in steps of 15 degrees
const double START = -180, SPACING = 15;

/** The grid of a surface: row i has angle 1 = START + i*SPACING, column j angle 2 likewise. */
AmoebaTorsionTorsionForce::Grid makeGrid(const Surface& s) {
    AmoebaTorsionTorsionForce::Grid grid(ROWS, std::vector<std::vector<double>>(ROWS));
    for (int i = 0; i < ROWS; i++)
        for (int j = 0; j < ROWS; j++) {
            const double a = START+i*SPACING, b = START+j*SPACING;
            grid[i][j] = {a, b, s.e(a, b), s.da(a, b), s.db(a, b), s.dab(a, b)};
        }
    return grid;
}

/**
 * The reference energy of the terms of a force at positions `pos`: both
 * dihedrals in degrees (the IUPAC sign), times -1 when a chirality atom lies
 * on the negative side of the plane of atoms 2, 3, 4; the cell that holds
 * them (its index kept within 0 ... rows-2); the Hermite patch of the float
 * corner data. `scale` gets the sum over terms of |E| + (|dE/da1| + |dE/da2|)
 * x one radian, the error scale of the energy.
 */
double referenceEnergy(const AmoebaTorsionTorsionForce& force, const std::vector<Vec3>& pos, double* scale = nullptr) {
    auto h0 = [](double s) { return (2*s-3)*s*s+1; };
    auto h1 = [](double s) { return (3-2*s)*s*s; };
    auto g0 = [](double s) { return ((s-2)*s+1)*s; };
    auto g1 = [](double s) { return (s-1)*s*s; };
    auto dh0 = [](double s) { return 6*s*s-6*s; };
    auto dh1 = [](double s) { return 6*s-6*s*s; };
    auto dg0 = [](double s) { return (3*s-4)*s+1; };
    auto dg1 = [](double s) { return (3*s-2)*s; };
    double total = 0;
    if (scale != nullptr)
        *scale = 0;
    for (int n = 0; n < force.getNumTorsionTorsions(); n++) {
        int p[5], chiral, gridIndex;
        force.getTorsionTorsionParameters(n, p[0], p[1], p[2], p[3], p[4], chiral, gridIndex);
        AmoebaTorsionTorsionForce::Grid grid = force.getTorsionTorsionGrid(gridIndex);
        if (grid[0][0][0] != grid[0][1][0])
            grid = AmoebaTorsionTorsionForceImpl::reorderGrid(grid);
        double a1 = VarnTest::dihedralAngle(pos[p[0]], pos[p[1]], pos[p[2]], pos[p[3]])/DEG;
        double a2 = VarnTest::dihedralAngle(pos[p[1]], pos[p[2]], pos[p[3]], pos[p[4]])/DEG;
        if (chiral >= 0) {
            const Vec3 ac = pos[chiral]-pos[p[2]], bc = pos[p[1]]-pos[p[2]], dc = pos[p[3]]-pos[p[2]];
            if (ac.dot(bc.cross(dc)) <= 0) {
                a1 = -a1;
                a2 = -a2;
            }
        }
        const int rows = (int) grid.size();
        const double start = grid[0][0][1], width = (grid[0].back()[1]-start)/(rows-1);
        const int i = std::min(std::max((int) std::floor((a1-start)/width), 0), rows-2);
        const int j = std::min(std::max((int) std::floor((a2-start)/width), 0), rows-2);
        const double t = (a1-(start+i*width))/width, u = (a2-(start+j*width))/width;
        double e = 0, d1 = 0, d2 = 0;
        for (int ci = 0; ci < 2; ci++)
            for (int cj = 0; cj < 2; cj++) {
                const std::vector<double>& q = grid[i+ci][j+cj];
                const double y = VarnTest::toFloat(q[2]), y1 = VarnTest::toFloat(q[3])*width;
                const double y2 = VarnTest::toFloat(q[4])*width, y12 = VarnTest::toFloat(q[5])*width*width;
                const double ht = (ci == 0 ? h0(t) : h1(t)), gt = (ci == 0 ? g0(t) : g1(t));
                const double hu = (cj == 0 ? h0(u) : h1(u)), gu = (cj == 0 ? g0(u) : g1(u));
                const double dht = (ci == 0 ? dh0(t) : dh1(t)), dgt = (ci == 0 ? dg0(t) : dg1(t));
                const double dhu = (cj == 0 ? dh0(u) : dh1(u)), dgu = (cj == 0 ? dg0(u) : dg1(u));
                e += ht*hu*y + gt*hu*y1 + ht*gu*y2 + gt*gu*y12;
                d1 += (dht*hu*y + dgt*hu*y1 + dht*gu*y2 + dgt*gu*y12)/width;
                d2 += (ht*dhu*y + gt*dhu*y1 + ht*dgu*y2 + gt*dgu*y12)/width;
            }
        total += e;
        if (scale != nullptr)
            *scale += std::fabs(e)+(std::fabs(d1)+std::fabs(d2))/DEG;
    }
    return total;
}

/**
 * Appends a five-atom chain (bonds 0.15 nm, bond angles 112 degrees) whose
 * two dihedrals are phi1 and phi2 degrees, starting at `origin`; returns
 * the index of its first atom.
 */
int addChain(std::vector<Vec3>& pos, const Vec3& origin, double phi1, double phi2) {
    const double bond = 0.15, angle = 112*DEG;
    const int first = (int) pos.size();
    pos.push_back(origin);
    pos.push_back(origin+Vec3(bond, 0, 0));
    pos.push_back(pos[first+1]+Vec3(-bond*std::cos(angle), bond*std::sin(angle), 0));
    // The next atom from the last three: bond, bond angle and dihedral.
    auto place = [&](double phi) {
        const Vec3 a = pos[pos.size()-3], b = pos[pos.size()-2], c = pos[pos.size()-1];
        Vec3 bc = c-b;
        bc = bc*(1/VarnTest::norm(bc));
        Vec3 n = (b-a).cross(bc);
        n = n*(1/VarnTest::norm(n));
        const Vec3 m = n.cross(bc);
        const Vec3 d(-bond*std::cos(angle), bond*std::sin(angle)*std::cos(phi*DEG), bond*std::sin(angle)*std::sin(phi*DEG));
        pos.push_back(c+bc*d[0]+m*d[1]+n*d[2]);
    };
    place(phi1);
    place(phi2);
    return first;
}

/** The pairs of dihedrals of the test chains: generic cells, near 0 and +-180, both sides of the arc-sine switch. */
const double ANGLES[][2] = {
    {-150.3, 61.7}, {33.1, -118.4}, {0.3, 179.6}, {-179.7, -0.4}, {179.4, -179.2},
    {8.05, -171.8}, {-8.2, 172.0}, {97.0, 4.3}
};
const int NUM_CHAINS = sizeof(ANGLES)/sizeof(ANGLES[0]);

/**
 * The test system: one chain per entry of ANGLES, 1 nm apart, on grid 0
 * (grid 1, of another surface, follows it in memory); the last two chains
 * have a chirality atom, one on each side of the plane of atoms 2-4.
 */
struct Model {
    System system;
    AmoebaTorsionTorsionForce* force;
    std::vector<Vec3> positions;
    explicit Model(bool transposed = false) {
        force = new AmoebaTorsionTorsionForce();
        AmoebaTorsionTorsionForce::Grid grid = makeGrid(Surface{1.0});
        if (transposed)
            grid = AmoebaTorsionTorsionForceImpl::reorderGrid(grid);
        force->setTorsionTorsionGrid(0, grid);
        force->setTorsionTorsionGrid(1, makeGrid(Surface{-2.5}));
        for (int c = 0; c < NUM_CHAINS; c++) {
            const int first = addChain(positions, Vec3(0.4*(c%4)-0.6, 0.5*(c/4)-0.3, 0.1*c-0.4), ANGLES[c][0], ANGLES[c][1]);
            int chiral = -1;
            if (c >= NUM_CHAINS-2) {
                // Above or below the plane of atoms 2-4, beside atom 3.
                const Vec3 b = positions[first+1], cc = positions[first+2], d = positions[first+3];
                Vec3 normal = (b-cc).cross(d-cc);
                normal = normal*(0.1/VarnTest::norm(normal));
                chiral = (int) positions.size();
                positions.push_back(cc+normal*(c == NUM_CHAINS-1 ? -1.0 : 1.0));
            }
            force->addTorsionTorsion(first, first+1, first+2, first+3, first+4, chiral, 0);
        }
        for (size_t i = 0; i < positions.size(); i++)
            system.addParticle(12.0);
        system.addForce(force);
    }
};

class AmoebaTorsionTorsion : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        Model model;
        VerletIntegrator integrator{0.001};
        std::unique_ptr<Context> context;
    };
    static std::map<std::string, std::unique_ptr<Shared>> shared;
    Shared& get() {
        std::unique_ptr<Shared>& s = shared[precision()];
        if (!s) {
            s.reset(new Shared());
            s->context.reset(new Context(s->model.system, s->integrator, VarnTest::platform(), properties()));
        }
        return *s;
    }
    /**
     * Energy within eps x 200 x the reference's error scale (angles from float
     * positions and float arc cosines, the patch summed in `real`); forces
     * within eps x 1000 x (largest force + error scale over 0.15 nm, a bond)
     * plus 1e-7 of that for the differences (step 1e-5 nm: no stencil crosses
     * a cell edge, so their error is of order h^4).
     */
    void check(const AmoebaTorsionTorsionForce& force, Context& context, const std::vector<Vec3>& pos) {
        context.setPositions(pos);
        const double energy = context.getPotentialEnergy();
        const std::vector<Vec3> forces = context.getForces();
        double scale;
        const double expectedEnergy = referenceEnergy(force, pos, &scale);
        EXPECT_NEAR(expectedEnergy, energy, realEps()*200*scale);
        const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
            return referenceEnergy(force, p);
        }, pos, 1e-5);
        double maxForce = 0;
        for (const Vec3& f : expected)
            maxForce = std::max(maxForce, VarnTest::norm(f));
        const double forceScale = maxForce+scale/0.15;
        for (size_t i = 0; i < pos.size(); i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(expected[i][j], forces[i][j], (realEps()*1000+1e-7)*forceScale) << "atom " << i << ", component " << j;
    }
};

std::map<std::string, std::unique_ptr<AmoebaTorsionTorsion::Shared>> AmoebaTorsionTorsion::shared;

TEST_P(AmoebaTorsionTorsion, TheChainsHaveTheirDihedrals) {
    // The geometry the other cases rely on, and the chirality signs.
    const Model& model = get().model;
    for (int c = 0; c < NUM_CHAINS; c++) {
        int p[5], chiral, grid;
        model.force->getTorsionTorsionParameters(c, p[0], p[1], p[2], p[3], p[4], chiral, grid);
        const std::vector<Vec3>& x = model.positions;
        EXPECT_NEAR(ANGLES[c][0], VarnTest::dihedralAngle(x[p[0]], x[p[1]], x[p[2]], x[p[3]])/DEG, 1e-9) << c;
        EXPECT_NEAR(ANGLES[c][1], VarnTest::dihedralAngle(x[p[1]], x[p[2]], x[p[3]], x[p[4]])/DEG, 1e-9) << c;
    }
    // The last chain's chirality atom flips both angles, the one before does not.
    std::vector<Vec3> lastOnly = model.positions;
    AmoebaTorsionTorsionForce single;
    single.setTorsionTorsionGrid(0, model.force->getTorsionTorsionGrid(0));
    int p[5], chiral, grid;
    model.force->getTorsionTorsionParameters(NUM_CHAINS-1, p[0], p[1], p[2], p[3], p[4], chiral, grid);
    single.addTorsionTorsion(p[0], p[1], p[2], p[3], p[4], chiral, 0);
    const double withChirality = referenceEnergy(single, model.positions);
    single.setTorsionTorsionParameters(0, p[0], p[1], p[2], p[3], p[4], -1, 0);
    const double without = referenceEnergy(single, model.positions);
    const Surface s{1.0};
    EXPECT_NEAR(s.e(-ANGLES[NUM_CHAINS-1][0], -ANGLES[NUM_CHAINS-1][1]), withChirality, 1e-3);
    EXPECT_NEAR(s.e(ANGLES[NUM_CHAINS-1][0], ANGLES[NUM_CHAINS-1][1]), without, 1e-3);
    EXPECT_GT(std::fabs(withChirality-without), 1.0);
}

TEST_P(AmoebaTorsionTorsion, EnergyAndForcesMatchTheBicubicReference) {
    Shared& s = get();
    check(*s.model.force, *s.context, s.model.positions);
}

TEST_P(AmoebaTorsionTorsion, AMirrorImageKeepsTheEnergyOfTheChiralTerm) {
    // Mirrored positions flip every dihedral and every chirality volume: the
    // chiral terms keep their energy, the others change.
    Shared& s = get();
    std::vector<Vec3> mirrored = s.model.positions;
    for (Vec3& x : mirrored)
        x[0] = -x[0];
    check(*s.model.force, *s.context, mirrored);
    AmoebaTorsionTorsionForce lastTerm;
    lastTerm.setTorsionTorsionGrid(0, s.model.force->getTorsionTorsionGrid(0));
    int p[5], chiral, grid;
    s.model.force->getTorsionTorsionParameters(NUM_CHAINS-1, p[0], p[1], p[2], p[3], p[4], chiral, grid);
    lastTerm.addTorsionTorsion(p[0], p[1], p[2], p[3], p[4], chiral, 0);
    EXPECT_NEAR(referenceEnergy(lastTerm, s.model.positions), referenceEnergy(lastTerm, mirrored), 1e-12);
}

TEST_P(AmoebaTorsionTorsion, ATransposedGridGivesTheSameEnergies) {
    Shared& s = get();
    Model transposed(true);
    VerletIntegrator integrator(0.001);
    Context context(transposed.system, integrator, VarnTest::platform(), properties());
    context.setPositions(transposed.positions);
    s.context->setPositions(s.model.positions);
    EXPECT_EQ(s.context->getPotentialEnergy(), context.getPotentialEnergy());
}

TEST_P(AmoebaTorsionTorsion, AnglesAtTheUpperEndOfTheGridUseTheLastCell) {
    // A planar all-trans chain: both dihedrals exactly 180 degrees, the grid's
    // last row and column. The lookup stays inside grid 0 and gives its corner
    // value. Grid 1, used by no term, follows grid 0 in memory and holds NaN:
    // a cell past grid 0's last row reads it (with zero weights at the cell's
    // lower edge, but NaN times zero is NaN).
    System system;
    std::vector<Vec3> pos;
    const double bond = 0.15, half = 56*DEG;
    for (int i = 0; i < 5; i++) {
        pos.push_back(Vec3(i*bond*std::sin(half), (i%2)*bond*std::cos(half), 0));
        system.addParticle(12.0);
    }
    AmoebaTorsionTorsionForce* force = new AmoebaTorsionTorsionForce();
    force->setTorsionTorsionGrid(0, makeGrid(Surface{1.0}));
    AmoebaTorsionTorsionForce::Grid poison = makeGrid(Surface{1.0});
    for (auto& row : poison)
        for (auto& point : row)
            for (int k = 2; k < 6; k++)
                point[k] = std::nan("");
    force->setTorsionTorsionGrid(1, poison);
    force->addTorsionTorsion(0, 1, 2, 3, 4, -1, 0);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double expected = VarnTest::toFloat(Surface{1.0}.e(180, 180));
    EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*200*(std::fabs(expected)+10));
    EXPECT_NEAR(expected, referenceEnergy(*force, pos), 1e-12);
    for (const Vec3& f : context.getForces())
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(std::isfinite(f[k]));
}

TEST_P(AmoebaTorsionTorsion, APeriodicTermAcrossTheBoxEdgeKeepsItsEnergy) {
    Model model;
    model.force->setUsesPeriodicBoundaryConditions(true);
    const double box = 3.0;
    model.system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), properties());
    // Every other atom moved by a box vector.
    std::vector<Vec3> wrapped = model.positions;
    for (size_t i = 0; i < wrapped.size(); i += 2)
        wrapped[i] = wrapped[i]+Vec3(box, (i%4 == 0 ? -box : 0.0), 0);
    context.setPositions(wrapped);
    double scale;
    const double expected = referenceEnergy(*model.force, model.positions, &scale);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*200*scale);
}

TEST_P(AmoebaTorsionTorsion, AForceWithoutTermsHasNoEnergy) {
    System system;
    for (int i = 0; i < 5; i++)
        system.addParticle(12.0);
    AmoebaTorsionTorsionForce* force = new AmoebaTorsionTorsionForce();
    force->setTorsionTorsionGrid(0, makeGrid(Surface{1.0}));
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> pos;
    addChain(pos, Vec3(0, 0, 0), 30, 40);
    context.setPositions(pos);
    EXPECT_EQ(0.0, context.getPotentialEnergy());
}

TEST(AmoebaTorsionTorsionRules, OneDeviceContextOnly) {
    Model model;
    VerletIntegrator integrator(0.001);
    EXPECT_EQ("AmoebaTorsionTorsionForce does not support using multiple devices", VarnTest::messageOf([&] {
        Context context(model.system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    }));
}

TEST(AmoebaTorsionTorsionRules, BadTermsAndGridsAreRefused) {
    struct Case {
        int atom5, chiral, grid, gridRows;
        const char* message;
    };
    const Case cases[] = {
        {5, -1, 0, ROWS, "AmoebaTorsionTorsionForce: torsion-torsion 0 has a particle index out of range"},
        {4, 7, 0, ROWS, "AmoebaTorsionTorsionForce: torsion-torsion 0 has a particle index out of range"},
        {4, -1, 2, ROWS, "AmoebaTorsionTorsionForce: torsion-torsion 0 uses a grid index out of range"},
        {4, -1, 0, ROWS-1, "AmoebaTorsionTorsionForce: grid 1 must be square"},
    };
    for (const Case& c : cases) {
        System system;
        for (int i = 0; i < 5; i++)
            system.addParticle(12.0);
        AmoebaTorsionTorsionForce* force = new AmoebaTorsionTorsionForce();
        force->setTorsionTorsionGrid(0, makeGrid(Surface{1.0}));
        AmoebaTorsionTorsionForce::Grid second = makeGrid(Surface{2.0});
        second.resize(c.gridRows);
        force->setTorsionTorsionGrid(1, second);
        force->addTorsionTorsion(0, 1, 2, 3, c.atom5, c.chiral, c.grid);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
    }
}

TEST(AmoebaTorsionTorsionRules, ReorderingTransposesAndTwiceRestores) {
    const AmoebaTorsionTorsionForce::Grid grid = makeGrid(Surface{1.0});
    const AmoebaTorsionTorsionForce::Grid once = AmoebaTorsionTorsionForceImpl::reorderGrid(grid);
    for (int i = 0; i < ROWS; i++)
        for (int j = 0; j < ROWS; j++)
            EXPECT_EQ(grid[i][j], once[j][i]);
    EXPECT_EQ(grid, AmoebaTorsionTorsionForceImpl::reorderGrid(once));
    AmoebaTorsionTorsionForce::Grid ragged = grid;
    ragged[3].pop_back();
    EXPECT_EQ("AmoebaTorsionTorsionForceImpl::reorderGrid: the grid must be square",
              VarnTest::messageOf([&] { AmoebaTorsionTorsionForceImpl::reorderGrid(ragged); }));
}

VARN_INSTANTIATE_PRECISIONS(AmoebaTorsionTorsion);

} // namespace
