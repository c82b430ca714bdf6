/*
 * Builds a fixed test system and computes its electrostatics straight from the defining formulas,
 * with plain loops over atom pairs and no cutoff. buildModel() assembles the molecules through
 * addMolecule(), createForce() turns them into a force object, and devicePositions() gives
 * coordinates at the precision to compare against. The Reference constructor then works in a fixed
 * order: lab-frame moments, pair scale factors, and finally the permanent fields, which need both.
 * Its const methods read those stored results: one of the three dipole solvers fills d and p,
 * which the caller passes on to polarizationEnergy() or, one set at a time, to potential().
 */
#ifndef MULTIPOLE_REFERENCE_H_
#define MULTIPOLE_REFERENCE_H_

// A small system of AMOEBA-like molecules and an independent double-precision
// reference of its multipole electrostatics: local frames, Cartesian
// interaction tensors, Thole-damped fields, induced dipoles (direct, mutual by
// dense linear solve, extrapolated), energy and potential.

#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MultipoleTest {

using RaduVO::AmoebaMultipoleForce;
using RaduVO::Vec3;

// Only potential() applies this factor. The energies, fields and dipoles from Reference come
// without it, so a caller has to multiply the energies itself before comparing them with scaled
// ones.
const double EnergyScale = 138.93545764438198;

// One atom's parameters. Dipole and quadrupole are given in the local frame that axisType and the
// axis atoms define, the quadrupole as a full row-major 3x3 matrix. An axis atom of -1 means there
// is none.
struct Site {
    double charge;
    std::array<double, 3> dipole;
    std::array<double, 9> quadrupole;
    int axisType, atomZ, atomX, atomY;
    double thole, damping, polarity;
};

/** The molecules, their multipoles, bonds and polarization groups. */
struct Model {
    std::vector<Vec3> positions;
    std::vector<Site> sites;
    // Bonds and groups hold indices into the whole system, not molecule-local ones; addMolecule()
    // has already shifted them.
    std::vector<std::pair<int, int>> bonds;
    std::vector<std::vector<int>> groups;
};

// Fills a symmetric row-major matrix from five independent elements and derives zz so that the
// trace vanishes. The water oxygen has xx = 0.00035 and yy = -0.00039, which gives zz = 0.00004.
// potential() leaves out the trace term and so depends on this.
inline std::array<double, 9> traceless(double xx, double xy, double xz, double yy, double yz) {
    return {xx, xy, xz, xy, yy, yz, xz, yz, -(xx+yy)};
}

// Plain matrix-vector product. It also serves inducedField(), where R is an interaction tensor and
// not a rotation.
inline Vec3 rotate(const double R[3][3], const Vec3& v) {
    return Vec3(R[0][0]*v[0]+R[0][1]*v[1]+R[0][2]*v[2], R[1][0]*v[0]+R[1][1]*v[1]+R[1][2]*v[2],
                R[2][0]*v[0]+R[2][1]*v[1]+R[2][2]*v[2]);
}

// Four normal deviates scaled to unit length form a uniformly distributed unit quaternion, which
// is then written out as a matrix. The result is a proper rotation without reflection, so a
// molecule keeps its handedness, and the chirality test in computeFrames() gives the same answer
// for every orientation.
inline void randomRotation(std::mt19937& rng, double R[3][3]) {
    std::normal_distribution<double> normal;
    double q[4], n = 0;
    for (double& v : q) {
        v = normal(rng);
        n += v*v;
    }
    n = std::sqrt(n);
    const double a = q[0]/n, b = q[1]/n, c = q[2]/n, d = q[3]/n;
    const double m[3][3] = {{a*a+b*b-c*c-d*d, 2*(b*c-a*d), 2*(b*d+a*c)},
                            {2*(b*c+a*d), a*a-b*b+c*c-d*d, 2*(c*d-a*b)},
                            {2*(b*d-a*c), 2*(c*d+a*b), a*a-b*b-c*c+d*d}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[i][j] = m[i][j];
}

/** Appends one molecule (local coordinates, sites with molecule-local axis atoms) at centre with a random orientation. */
inline void addMolecule(Model& model, std::mt19937& rng, const Vec3& centre, const std::vector<Vec3>& local,
                        const std::vector<Site>& sites, const std::vector<std::pair<int, int>>& bonds,
                        const std::vector<std::vector<int>>& groups) {
    // Must be read before the positions are appended: it is the global index of the molecule's
    // first atom. The chain gets base 30, so its local axis atom 1 becomes 31.
    const int base = (int) model.positions.size();
    double R[3][3];
    randomRotation(rng, R);
    for (const Vec3& p : local)
        model.positions.push_back(centre+rotate(R, p));
    // Copied by value because the same site list is reused for all the waters; shifting the
    // indices in place would add the bases up. Negative indices stay as they are, since they mean
    // "no atom".
    for (Site s : sites) {
        for (int* atom : {&s.atomZ, &s.atomX, &s.atomY})
            if (*atom >= 0)
                *atom += base;
        model.sites.push_back(s);
    }
    for (const auto& b : bonds)
        model.bonds.emplace_back(b.first+base, b.second+base);
    for (const auto& g : groups) {
        std::vector<int> shifted;
        for (int a : g)
            shifted.push_back(a+base);
        model.groups.push_back(shifted);
    }
}

// The sixth root makes the product of two atoms' values, cubed, equal to the square root of the
// product of their polarizabilities. thole3() uses that product as the length scale of the pair.
inline double damping(double polarity) {
    return std::pow(polarity, 1.0/6.0);
}

/**
 * 71 atoms in three atom blocks: 10 waters, a six-atom chain across the first
 * block boundary (three polarization groups: 1-2 to 1-5 pairs, in and across
 * groups), 10 waters (one across the second boundary), a four-atom molecule
 * with three-fold, z-bisect, z-only and chiral z-then-x frames, and an ion
 * without a frame. Every axis type occurs.
 */
inline Model buildModel(bool quadrupoles = true) {
    Model model;
    // The fixed seed makes orientations repeatable with a given standard library. Molecules draw
    // from one generator in sequence, so adding or moving one changes the orientation of those
    // after it.
    std::mt19937 rng(20261226);
    // Switches off quadrupoles by scaling them to zero. Geometry, charges, dipoles and random
    // draws are the same either way, so the two variants differ in nothing else.
    const double qs = (quadrupoles ? 1.0 : 0.0);
    const std::vector<Vec3> water = {Vec3(0, 0, 0), Vec3(0.0957, 0, 0), Vec3(-0.0240, 0.0927, 0)};
    // The oxygen's z axis bisects its two bonds; each hydrogen points z at the oxygen and uses the
    // other hydrogen for x. The charges cancel: -0.51966 + 2*0.25983 = 0.
    const std::vector<Site> waterSites = {
        {-0.51966, {0, 0, 0.00755}, traceless(0.00035*qs, 0, 0, -0.00039*qs, 0), AmoebaMultipoleForce::Bisector, 1, 2, -1,
         0.39, damping(0.000837), 0.000837},
        {0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003*qs, 0, -0.00002*qs, -0.00010*qs, 0), AmoebaMultipoleForce::ZThenX,
         0, 2, -1, 0.39, damping(0.000496), 0.000496},
        {0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003*qs, 0, -0.00002*qs, -0.00010*qs, 0), AmoebaMultipoleForce::ZThenX,
         0, 1, -1, 0.39, damping(0.000496), 0.000496}};
    const std::vector<std::pair<int, int>> waterBonds = {{0, 1}, {0, 2}};
    auto addWater = [&](const Vec3& centre) { addMolecule(model, rng, centre, water, waterSites, waterBonds, {{0, 1, 2}}); };
    // Maps a running cell number to a 4x4 grid filled layer by layer, 0.32 apart. Cell 10, the
    // chain, lands at (0.64, 0.64, 0).
    auto lattice = [](int i) { return Vec3(0.32*(i%4), 0.32*((i/4)%4), 0.32*(i/16)); };
    int cell = 0;
    // These waters take atoms 0 to 29, the chain 30 to 35, the next waters 36 to 65, the four-atom
    // molecule 66 to 69 and the ion 70. Changing a count or the order shifts which molecules
    // straddle the block boundaries.
    for (int i = 0; i < 10; i++)
        addWater(lattice(cell++));
    // The chain: a zigzag of six atoms, z-then-x frames along it.
    std::vector<Vec3> chain;
    for (int i = 0; i < 6; i++)
        chain.push_back(Vec3(0.13*i, (i%2)*0.09, 0.01*i*i));
    std::vector<Site> chainSites;
    const double charges[6] = {0.21, -0.33, 0.15, 0.12, -0.31, 0.16};
    for (int i = 0; i < 6; i++) {
        // Inner atoms take the next atom for z and the previous one for x. The ends have only one
        // neighbour and reach two atoms along: atom 0 uses z = 1 and x = 2, atom 5 uses z = 4 and
        // x = 3.
        int z = (i < 5 ? i+1 : i-1), x = (i < 5 ? (i > 0 ? i-1 : i+2) : i-2);
        chainSites.push_back({charges[i], {0.001*(i-2), 0.0015, -0.002+0.0007*i},
                              traceless(0.0002*qs*(i-2), 0.0001*qs, -0.00015*qs, 0.00012*qs, 0.00005*qs*i),
                              AmoebaMultipoleForce::ZThenX, z, x, -1, 0.39, damping(0.0011+0.0001*i), 0.0011+0.0001*i});
    }
    addMolecule(model, rng, lattice(cell++), chain, chainSites, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
                {{0, 1}, {2, 3}, {4, 5}});
    for (int i = 0; i < 10; i++)
        addWater(lattice(cell++));
    // The four-atom molecule.
    const std::vector<Vec3> ammonia = {Vec3(0, 0, 0), Vec3(0.1, 0.01, 0.0), Vec3(-0.034, 0.094, 0.0), Vec3(-0.03, -0.04, 0.088)};
    // The third site must stay symmetric about z, because the x direction of a z-only frame is an
    // arbitrary choice: with xx = yy = 0.00015 and no other elements except zz, its moments do not
    // depend on that choice. The last site has a y atom, which is what brings the chirality test
    // into play.
    const std::vector<Site> ammoniaSites = {
        {-0.6, {0.0003, -0.0002, 0.0021}, traceless(0.0004*qs, 0.0001*qs, -0.0002*qs, -0.0003*qs, 0.00015*qs),
         AmoebaMultipoleForce::ThreeFold, 1, 2, 3, 0.39, damping(0.00107), 0.00107},
        {0.2, {0.0005, 0.0004, -0.0011}, traceless(0.0001*qs, -0.00005*qs, 0.00007*qs, 0.0002*qs, -0.0001*qs),
         AmoebaMultipoleForce::ZBisect, 0, 2, 3, 0.39, damping(0.000496), 0.000496},
        // z-only: axial moments only.
        {0.2, {0, 0, -0.0012}, traceless(0.00015*qs, 0, 0, 0.00015*qs, 0), AmoebaMultipoleForce::ZOnly, 0, -1, -1,
         0.39, damping(0.000496), 0.000496},
        {0.2, {0.0006, 0.0009, -0.001}, traceless(-0.0001*qs, 0.00008*qs, 0.00003*qs, 0.00004*qs, -0.00009*qs),
         AmoebaMultipoleForce::ZThenX, 0, 2, 1, 0.39, damping(0.000496), 0.000496}};
    addMolecule(model, rng, lattice(cell++), ammonia, ammoniaSites, {{0, 1}, {0, 2}, {0, 3}}, {{0, 1, 2, 3}});
    // The ion.
    addMolecule(model, rng, lattice(cell++), {Vec3(0, 0, 0)},
                {{1.0, {0.0004, -0.0003, 0.0002}, traceless(0, 0, 0, 0, 0), AmoebaMultipoleForce::NoAxisType, -1, -1, -1,
                  0.39, damping(0.00025), 0.00025}}, {}, {{0}});
    return model;
}

// The caller owns the returned object. It must outlive a Reference built on it, which keeps a
// reference and not a copy.
inline AmoebaMultipoleForce* createForce(const Model& model, AmoebaMultipoleForce::PolarizationType type) {
    AmoebaMultipoleForce* force = new AmoebaMultipoleForce();
    for (const Site& s : model.sites)
        force->addMultipole(s.charge, std::vector<double>(s.dipole.begin(), s.dipole.end()),
                            std::vector<double>(s.quadrupole.begin(), s.quadrupole.end()), s.axisType, s.atomZ, s.atomX,
                            s.atomY, s.thole, s.damping, s.polarity);
    // Each atom receives its whole group, itself included. computeScales() reads these lists back
    // to decide which pairs are left out of the direct field.
    for (const auto& group : model.groups)
        for (int atom : group)
            force->setCovalentMap(atom, AmoebaMultipoleForce::PolarizationGroup11, group);
    RaduVO::AmoebaMultipoleForceImpl::buildCovalentMaps(*force, model.bonds);
    force->setPolarizationType(type);
    return force;
}

/** The device keeps moments and polarization parameters as floats in every precision. */
inline double f32(double x) {
    // Through memory: GCC may otherwise drop the rounding of a double to float.
    volatile float rounded = (float) x;
    return (double) rounded;
}

/** The positions the device computes with: rounded to float unless in double precision. */
inline std::vector<RaduVO::Vec3> devicePositions(const std::vector<RaduVO::Vec3>& positions, const std::string& precision) {
    // Only the exact string "double" leaves the positions untouched; any other value rounds them.
    // The moments are rounded separately in computeFrames(), whatever the precision.
    std::vector<RaduVO::Vec3> p = positions;
    if (precision != "double")
        for (RaduVO::Vec3& v : p)
            v = RaduVO::Vec3(f32(v[0]), f32(v[1]), f32(v[2]));
    return p;
}

/** The reference computation for one set of positions. */
class Reference {
public:
    // The order of the three calls matters: computeFields() reads the lab moments and damping
    // parameters from the first and the scale factors from the second. The model is needed only
    // here, and its sites must match the positions index by index.
    Reference(const Model& model, const AmoebaMultipoleForce& force, const std::vector<Vec3>& positions)
        : n((int) positions.size()), pos(positions), force(force) {
        computeFrames(model);
        computeScales();
        computeFields();
    }

    int n;
    std::vector<Vec3> pos, labDipole;
    std::vector<std::array<double, 9>> labQuadrupole;
    std::vector<double> charge, polarity, thole, damp;
    // Pair factors indexed [i][k], with i the atom that feels the field. mScale weights permanent
    // energies, while pScale and dScale weight the two permanent fields.
    std::vector<std::vector<double>> mScale, pScale, dScale;
    // Permanent field at each atom under the dScale and the pScale weights; d dipoles derive from
    // the first and p dipoles from the second.
    std::vector<Vec3> fieldD, fieldP;
    /** Whether atom i's z-then-x frame with a y atom has negative chirality. */
    std::vector<bool> reversed;

    /** Local frame axes (X, Y, Z) of atom i, as the frame definitions give them. */
    void frame(int i, Vec3& X, Vec3& Y, Vec3& Z, const Site& s) const {
        auto unit = [](Vec3 v) { return v/std::sqrt(v.dot(v)); };
        // Without a z atom or with an axis type outside 0 to 4, the local frame is the global one.
        if (s.atomZ < 0 || s.axisType < 0 || s.axisType > 4) {
            X = Vec3(1, 0, 0);
            Y = Vec3(0, 1, 0);
            Z = Vec3(0, 0, 1);
            return;
        }
        // From here z starts as the direction to the z atom and x as a raw direction that is made
        // perpendicular at the end. The axis types differ only in which of the two is replaced by
        // a sum of unit vectors; normalizing first keeps bond lengths from tilting the axis.
        Vec3 uz = unit(pos[s.atomZ]-pos[i]);
        Vec3 x;
        // No x atom exists here, so a global axis stands in. The y axis takes over when z is
        // within about 30 degrees of the global x axis (cosine 0.866), which keeps the projection
        // below from shrinking towards zero length.
        if (s.axisType == AmoebaMultipoleForce::ZOnly)
            x = (std::fabs(uz[0]) < 0.866 ? Vec3(1, 0, 0) : Vec3(0, 1, 0));
        else
            x = pos[s.atomX]-pos[i];
        Vec3 z = uz;
        if (s.axisType == AmoebaMultipoleForce::Bisector)
            z = unit(uz+unit(x));
        else if (s.axisType == AmoebaMultipoleForce::ZBisect)
            x = unit(unit(x)+unit(pos[s.atomY]-pos[i]));
        else if (s.axisType == AmoebaMultipoleForce::ThreeFold)
            z = unit(uz+unit(x)+unit(pos[s.atomY]-pos[i]));
        Z = z;
        // Removing the part of x along Z leaves a perpendicular axis, and the cross product
        // completes a right-handed frame. This requires x not to be parallel to Z.
        X = unit(x-Z*x.dot(Z));
        Y = Z.cross(X);
    }

    // Each pair is counted once and weighted by mScale. The interaction is undamped, and the sum
    // does not include EnergyScale.
    double permanentEnergy() const {
        double e = 0;
        for (int i = 0; i < n; i++)
            for (int k = i+1; k < n; k++)
                e += mScale[i][k]*pairEnergy(i, k);
        return e;
    }

    /** Induced dipoles d (from the direct-scaled field) and p (from the polar field). */
    void directDipoles(std::vector<Vec3>& d, std::vector<Vec3>& p) const {
        d.resize(n);
        p.resize(n);
        for (int i = 0; i < n; i++) {
            d[i] = fieldD[i]*polarity[i];
            p[i] = fieldP[i]*polarity[i];
        }
    }

    /** The field at every atom of a set of induced dipoles (no scaling, Thole-damped). */
    std::vector<Vec3> inducedField(const std::vector<Vec3>& mu) const {
        // Every other atom contributes, bonded or in the same group alike, as mutual polarization
        // here uses no scale factors.
        std::vector<Vec3> field(n, Vec3(0, 0, 0));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < n; k++)
                if (k != i) {
                    double T[3][3];
                    dipoleTensor(i, k, T);
                    field[i] += rotate(T, mu[k]);
                }
        return field;
    }

    /** Mutual dipoles: (1/alpha - T) mu = E by Gaussian elimination. */
    void mutualDipoles(std::vector<Vec3>& d, std::vector<Vec3>& p) const {
        // One row per dipole component, and two extra columns for the two right-hand sides, so a
        // single elimination solves for d and p together. With 71 atoms that is 213 rows of 215
        // entries.
        const int m = 3*n;
        std::vector<std::vector<double>> A(m, std::vector<double>(m+2, 0.0));
        for (int i = 0; i < n; i++) {
            for (int a = 0; a < 3; a++) {
                // Requires non-zero polarizabilities, which all sites of buildModel() have.
                A[3*i+a][3*i+a] = 1/polarity[i];
                A[3*i+a][m] = fieldD[i][a];
                A[3*i+a][m+1] = fieldP[i][a];
            }
            for (int k = 0; k < n; k++)
                if (k != i) {
                    double T[3][3];
                    dipoleTensor(i, k, T);
                    for (int a = 0; a < 3; a++)
                        for (int b = 0; b < 3; b++)
                            A[3*i+a][3*k+b] = -T[a][b];
                }
        }
        // Clears each column above the pivot as well as below it, leaving a diagonal matrix and no
        // back substitution. The largest remaining entry is taken as pivot for numerical
        // stability. Only rows are swapped, never columns, so the unknowns keep their order and
        // row 3*i+a still yields component a of atom i.
        for (int c = 0; c < m; c++) {
            int best = c;
            for (int r = c+1; r < m; r++)
                if (std::fabs(A[r][c]) > std::fabs(A[best][c]))
                    best = r;
            std::swap(A[c], A[best]);
            for (int r = 0; r < m; r++)
                if (r != c) {
                    const double f = A[r][c]/A[c][c];
                    // Can start at column c because earlier passes have already zeroed the pivot
                    // row to the left of it.
                    for (int j = c; j < m+2; j++)
                        A[r][j] -= f*A[c][j];
                }
        }
        d.resize(n);
        p.resize(n);
        for (int i = 0; i < n; i++)
            for (int a = 0; a < 3; a++) {
                d[i][a] = A[3*i+a][m]/A[3*i+a][3*i+a];
                p[i][a] = A[3*i+a][m+1]/A[3*i+a][3*i+a];
            }
    }

    /** Extrapolated dipoles: order 0 direct, order k = alpha x field of order k-1, weighted by the tail sums of the coefficients. */
    void extrapolatedDipoles(std::vector<Vec3>& d, std::vector<Vec3>& p) const {
        const std::vector<double>& c = force.getExtrapolationCoefficients();
        std::vector<Vec3> od, op;
        // od and op hold the current order only, beginning with the direct dipoles, and are
        // overwritten with the next order at the end of each pass.
        directDipoles(od, op);
        d.assign(n, Vec3(0, 0, 0));
        p.assign(n, Vec3(0, 0, 0));
        for (size_t k = 0; k < c.size(); k++) {
            // Summing the tail equals weighting each partial sum of orders by its own coefficient.
            // Coefficients (0, 0, 1) would give weights 1, 1, 1, that is, the plain sum of orders
            // 0 to 2.
            double w = 0;
            for (size_t j = k; j < c.size(); j++)
                w += c[j];
            for (int i = 0; i < n; i++) {
                d[i] += od[i]*w;
                p[i] += op[i]*w;
            }
            std::vector<Vec3> fd = inducedField(od), fp = inducedField(op);
            for (int i = 0; i < n; i++) {
                od[i] = fd[i]*polarity[i];
                op[i] = fp[i]*polarity[i];
            }
        }
    }

    /** Polarization energy of induced dipoles d, p in the permanent fields. */
    double polarizationEnergy(const std::vector<Vec3>& d, const std::vector<Vec3>& p) const {
        double e = 0;
        // Each dipole set is paired with the other set's field. If both sets and both fields
        // agree, this reduces to the familiar -1/2 mu.E. EnergyScale is not included.
        for (int i = 0; i < n; i++)
            e -= 0.25*(d[i].dot(fieldP[i])+p[i].dot(fieldD[i]));
        return e;
    }

    // Potential at a free point from charges, permanent plus induced dipoles and quadrupoles, with
    // no damping or exclusions. The point must not coincide with an atom, as the terms divide by
    // the distance.
    double potential(const Vec3& point, const std::vector<Vec3>& induced) const {
        double phi = 0;
        for (int k = 0; k < n; k++) {
            Vec3 R = point-pos[k];
            double r2 = R.dot(R), r = std::sqrt(r2);
            phi += charge[k]/r+(labDipole[k]+induced[k]).dot(R)/(r2*r);
            double rqr = 0;
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++)
                    rqr += R[a]*labQuadrupole[k][3*a+b]*R[b];
            // The full contraction with the second-derivative tensor also has a term
            // -trace(Q)/r^3, which drops out because the quadrupoles are traceless. The factor 3
            // matches the convention in pairEnergy().
            phi += 3*rqr/(r2*r2*r);
        }
        return phi*EnergyScale;
    }

private:
    // Read again by extrapolatedDipoles() after construction, so the force has to stay alive as
    // long as this object.
    const AmoebaMultipoleForce& force;

    // Rounds the parameters, applies the chirality flip and rotates the moments into the lab
    // frame. It appends to the parameter vectors, so it may run only once per object.
    void computeFrames(const Model& model) {
        labDipole.resize(n);
        labQuadrupole.resize(n);
        reversed.assign(n, false);
        for (int i = 0; i < n; i++) {
            const Site& s = model.sites[i];
            // The charge is kept in double precision, while the other parameters below go through
            // f32().
            charge.push_back(s.charge);
            polarity.push_back(f32(s.polarity));
            thole.push_back(f32(s.thole));
            damp.push_back(f32(s.damping));
            double mu[3] = {f32(s.dipole[0]), f32(s.dipole[1]), f32(s.dipole[2])};
            double Q[3][3];
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++)
                    Q[a][b] = f32(s.quadrupole[3*a+b]);
            // Rounding each element separately can leave a small trace, so zz is derived again
            // from the rounded xx and yy.
            Q[2][2] = -(Q[0][0]+Q[1][1]);
            if (s.axisType == AmoebaMultipoleForce::ZThenX && s.atomY >= 0 && s.atomZ >= 0) {
                Vec3 d0 = pos[i]-pos[s.atomY], d1 = pos[s.atomZ]-pos[s.atomY], d2 = pos[s.atomX]-pos[s.atomY];
                // The triple product gives the side of the plane through the y, z and x atoms on
                // which atom i lies. A negative sign mirrors the local y axis, flipping every
                // moment with exactly one y index. In the four-atom molecule the last atom gives
                // about -0.00086, so its y dipole goes from 0.0009 to -0.0009.
                if (d0.dot(d1.cross(d2)) < 0) {
                    reversed[i] = true;
                    mu[1] = -mu[1];
                    Q[0][1] = Q[1][0] = -Q[0][1];
                    Q[1][2] = Q[2][1] = -Q[1][2];
                }
            }
            if (s.atomZ < 0) {
                labDipole[i] = Vec3(mu[0], mu[1], mu[2]);
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++)
                        labQuadrupole[i][3*a+b] = Q[a][b];
                continue;
            }
            Vec3 X, Y, Z;
            frame(i, X, Y, Z, s);
            const Vec3 e[3] = {X, Y, Z};
            labDipole[i] = X*mu[0]+Y*mu[1]+Z*mu[2];
            // Rotates the quadrupole as a second-rank tensor: e[p][a] is lab component a of local
            // axis p, applied once per index.
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++) {
                    double sum = 0;
                    for (int p = 0; p < 3; p++)
                        for (int q = 0; q < 3; q++)
                            sum += e[p][a]*e[q][b]*Q[p][q];
                    labQuadrupole[i][3*a+b] = sum;
                }
        }
    }

    // Starts with full interaction for every pair and then lowers the factors from the force's
    // covalent maps.
    void computeScales() {
        mScale.assign(n, std::vector<double>(n, 1.0));
        pScale = mScale;
        dScale = mScale;
        for (int i = 0; i < n; i++) {
            std::vector<int> atoms;
            std::set<int> group;
            force.getCovalentMap(i, AmoebaMultipoleForce::PolarizationGroup11, atoms);
            group.insert(atoms.begin(), atoms.end());
            for (int k : group)
                dScale[i][k] = 0;
            // Indexed by map type, so it relies on the enum values 0 to 3 running in order of bond
            // separation. Chain atoms 1 and 2 are bonded but in different groups: mScale and
            // pScale become 0 while dScale stays 1. Chain atoms 0 and 3 are 1-4 in different
            // groups: mScale is 0.4 and pScale stays 1.
            const double m[4] = {0.0, 0.0, 0.4, 0.8};
            for (int type = 0; type < 4; type++) {
                force.getCovalentMap(i, (AmoebaMultipoleForce::CovalentType) type, atoms);
                for (int k : atoms) {
                    mScale[i][k] = m[type];
                    if (type < 2)
                        pScale[i][k] = 0;
                    else if (type == 2 && group.count(k))
                        pScale[i][k] = 0.5;
                }
            }
        }
    }

    /** Thole factors (l3, l5, l7) of a pair. */
    void thole3(int i, int k, double r, double& l3, double& l5, double& l7) const {
        // A zero product means no damping and leaves the factors at 1; it would otherwise be
        // divided by.
        const double dd = damp[i]*damp[k];
        l3 = l5 = l7 = 1;
        if (dd != 0) {
            // u grows with the cube of the distance, so the factors approach 1 far away and 0 at
            // contact, higher orders being damped more strongly. At u = 1 they are about 0.632,
            // 0.264 and 0.043.
            const double u = std::pow(r/dd, 3)*std::min(thole[i], thole[k]), e = std::exp(-u);
            l3 = 1-e;
            l5 = 1-(1+u)*e;
            l7 = 1-(1+u+0.6*u*u)*e;
        }
    }

    /** T2 (damped) with R = x_i - x_k: the field at i of a dipole at k. */
    void dipoleTensor(int i, int k, double T[3][3]) const {
        // R enters only in even powers, so swapping i and k gives the same tensor, and the matrix
        // in mutualDipoles() is symmetric.
        Vec3 R = pos[i]-pos[k];
        double r2 = R.dot(R), r = std::sqrt(r2), l3, l5, l7;
        thole3(i, k, r, l3, l5, l7);
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                T[a][b] = 3*R[a]*R[b]*l5/(r2*r2*r)-(a == b ? l3/(r2*r) : 0);
    }

    /** The field at i of the permanent moments of k, damped by (l3, l5, l7) (all 1: undamped). */
    Vec3 permanentField(int i, int k, double l3, double l5, double l7) const {
        Vec3 R = pos[i]-pos[k];
        const double r2 = R.dot(R), r = std::sqrt(r2), r3 = r2*r, r5 = r3*r2, r7 = r5*r2;
        Vec3 E;
        for (int a = 0; a < 3; a++) {
            // Builds the gradient of k's potential and negates it at the end. The dipole term has
            // the opposite sign to charge and quadrupole because moving the source is the reverse
            // of moving the field point. Each power of 1/r carries its own damping factor: l3 with
            // r3, l5 with r5, l7 with r7.
            double T1 = -R[a]*l3/r3, gradient = charge[k]*T1;
            for (int b = 0; b < 3; b++) {
                double T2 = 3*R[a]*R[b]*l5/r5-(a == b ? l3/r3 : 0);
                gradient -= labDipole[k][b]*T2;
                for (int c = 0; c < 3; c++) {
                    double T3 = -15*R[a]*R[b]*R[c]*l7/r7+3*(R[a]*(b == c)+R[b]*(a == c)+R[c]*(a == b))*l5/r5;
                    gradient += labQuadrupole[k][3*b+c]*T3;
                }
            }
            E[a] = -gradient;
        }
        return E;
    }

    // Each ordered pair is evaluated once and the same damped field is added under both weights,
    // so fieldD and fieldP differ only through dScale and pScale.
    void computeFields() {
        fieldD.assign(n, Vec3(0, 0, 0));
        fieldP.assign(n, Vec3(0, 0, 0));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < n; k++)
                if (k != i) {
                    double l3, l5, l7;
                    thole3(i, k, std::sqrt((pos[i]-pos[k]).dot(pos[i]-pos[k])), l3, l5, l7);
                    Vec3 E = permanentField(i, k, l3, l5, l7);
                    fieldD[i] += E*dScale[i][k];
                    fieldP[i] += E*pScale[i][k];
                }
    }

    /** q_i phi_k + d_i . grad phi_k + Q_i : grad grad phi_k at x_i, with the interaction tensors of R = x_i - x_k. */
    double pairEnergy(int i, int k) const {
        Vec3 R = pos[i]-pos[k];
        const double r2 = R.dot(R), r = std::sqrt(r2), r3 = r2*r, r5 = r3*r2, r7 = r5*r2, r9 = r7*r2;
        // The lambdas are the successive derivatives of 1/r with respect to x_i, here without
        // Thole factors; T4 is needed only between two quadrupoles.
        auto d = [](int a, int b) { return a == b ? 1.0 : 0.0; };
        auto T1 = [&](int a) { return -R[a]/r3; };
        auto T2 = [&](int a, int b) { return 3*R[a]*R[b]/r5-d(a, b)/r3; };
        auto T3 = [&](int a, int b, int c) {
            return -15*R[a]*R[b]*R[c]/r7+3*(R[a]*d(b, c)+R[b]*d(a, c)+R[c]*d(a, b))/r5;
        };
        auto T4 = [&](int a, int b, int c, int e) {
            return 105*R[a]*R[b]*R[c]*R[e]/r9
                   -15*(R[a]*R[b]*d(c, e)+R[a]*R[c]*d(b, e)+R[a]*R[e]*d(b, c)+R[b]*R[c]*d(a, e)+R[b]*R[e]*d(a, c)
                        +R[c]*R[e]*d(a, b))/r7
                   +3*(d(a, b)*d(c, e)+d(a, c)*d(b, e)+d(a, e)*d(b, c))/r5;
        };
        const Vec3& dk = labDipole[k];
        const auto& Qk = labQuadrupole[k];
        // Potential of k at atom i. Below, g is its gradient and h its second derivative, each
        // built with the same alternating signs but one tensor rank higher.
        double phi = charge[k]/r;
        for (int b = 0; b < 3; b++)
            phi -= dk[b]*T1(b);
        for (int b = 0; b < 3; b++)
            for (int c = 0; c < 3; c++)
                phi += Qk[3*b+c]*T2(b, c);
        double e = charge[i]*phi;
        for (int a = 0; a < 3; a++) {
            double g = charge[k]*T1(a);
            for (int b = 0; b < 3; b++) {
                g -= dk[b]*T2(a, b);
                for (int c = 0; c < 3; c++)
                    g += Qk[3*b+c]*T3(a, b, c);
            }
            e += labDipole[i][a]*g;
        }
        // Sums over all nine elements, so off-diagonal ones count twice, with no extra prefactor.
        // Quadrupoles supplied in a convention with a different prefactor would have to be
        // converted first.
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++) {
                double h = charge[k]*T2(a, b);
                for (int c = 0; c < 3; c++) {
                    h -= dk[c]*T3(a, b, c);
                    for (int f = 0; f < 3; f++)
                        h += Qk[3*c+f]*T4(a, b, c, f);
                }
                e += labQuadrupole[i][3*a+b]*h;
            }
        return e;
    }
};

} // namespace MultipoleTest

#endif
