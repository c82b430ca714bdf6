#ifndef VARN_MULTIPOLE_FRAME_TEST_SUPPORT_H_
#define VARN_MULTIPOLE_FRAME_TEST_SUPPORT_H_

// Test helpers for the per-atom frame kernels of the AMOEBA and HIPPO
// programs: frame cases with their reference lab moments (HippoReference.h's
// frames, the same for both forces), the rotation derivative of a dipole and
// quadrupole, and a check of a torque-mapping kernel against the gradient of
// the energy of a frame in a uniform field and field gradient.

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeProgram.h"
#include "HippoReference.h"
#include "VarnTestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace FrameTest {

using RaduVO::Vec3;

/** A frame case: the atom, its axis type and axis atoms (Z, X, Y; -1 none, >= count: out of range). */
struct FrameCase {
    const char* name;
    int atom, axisType, z, x, y;
};

/** Random positions in a 1 nm cube with every pair at least 0.1 nm apart. */
inline std::vector<Vec3> scatteredPositions(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Vec3> positions;
    while ((int) positions.size() < n)
        VarnTest::addSeparatedPoint(positions, 1.0, 0.1, random);
    return positions;
}

/**
 * Lab-frame moments of one atom from the reference, with the case's axis
 * atoms (those outside the system passed as missing).
 */
inline void referenceMoments(const FrameCase& c, const std::vector<Vec3>& pos, const double localDipole[3],
                             const double localQuadrupole[9], Vec3& dipole, double quadrupole[3][3]) {
    const int n = (int) pos.size();
    auto atom = [&](int index) { return (index >= 0 && index < n ? &pos[index] : nullptr); };
    HippoReference::labFrameMoments(c.axisType, pos[c.atom], atom(c.z), atom(c.x), atom(c.y), localDipole, localQuadrupole,
                                    dipole, quadrupole);
}

/** Molecular-frame moments of atom i: every component distinct, the quadrupole traceless and symmetric. */
inline void localMoments(int i, double dipole[3], double quadrupole[9]) {
    dipole[0] = 0.011+0.002*i;
    dipole[1] = -0.017+0.001*i;
    dipole[2] = 0.023-0.0015*i;
    const double xx = 0.004+0.0003*i, xy = -0.0021, xz = 0.0013+0.0001*i, yy = -0.0065, yz = 0.0027-0.0002*i;
    const double q[9] = {xx, xy, xz, xy, yy, yz, xz, yz, -(xx+yy)};
    std::copy(q, q+9, quadrupole);
}

/**
 * The rates of change of a dipole and a quadrupole under a rotation about lab
 * axis `axis`: d mu = e x mu and dQ = W Q - Q W with W v = e x v.
 */
inline void rotationDerivative(int axis, const Vec3& dipole, const double quadrupole[3][3], Vec3& dDipole,
                               double dQuadrupole[3][3]) {
    Vec3 e;
    e[axis] = 1;
    double W[3][3];
    for (int j = 0; j < 3; j++) {
        Vec3 unit;
        unit[j] = 1;
        const Vec3 column = VarnTest::cross(e, unit);
        for (int i = 0; i < 3; i++)
            W[i][j] = column[i];
    }
    dDipole = VarnTest::cross(e, dipole);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            dQuadrupole[i][j] = 0;
            for (int k = 0; k < 3; k++)
                dQuadrupole[i][j] += W[i][k]*quadrupole[k][j]-quadrupole[i][k]*W[k][j];
        }
}

/** The energy of a dipole and quadrupole in a uniform field E and field gradient: -E.mu - sum_ab G_ab Q_ab / 3. */
inline double frameEnergy(const Vec3& dipole, const double quadrupole[3][3], const Vec3& E, const double G[3][3]) {
    double u = -VarnTest::dot(E, dipole);
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            u -= G[a][b]*quadrupole[a][b]/3;
    return u;
}

/**
 * Checks the kernel "mapTorqueToForce" of `program` (arguments: fixed-point
 * forces, fixed-point torques, posq, multipoleParticles) on the 13 atoms
 * whose device positions `pos` the context's posq holds: for every axis type
 * (and a z-bisect or three-fold atom whose Y atom is outside the system, whose
 * frame is z-then-x) the torque on a dipole and quadrupole in a uniform field
 * and field gradient (minus the derivative of the energy under a rotation of
 * the reference lab moments) is mapped to forces, which must equal minus the
 * central-difference gradient of the energy of the reference frames over all
 * atoms and sum to zero. `realEps` is the rounding unit of the device's real.
 */
inline void checkTorqueMapping(RaduVO::ComputeContext& cc, RaduVO::ComputeProgram& program, const std::vector<Vec3>& pos,
                               double realEps) {
    using namespace RaduVO;
    const int numAtoms = (int) pos.size();
    ASSERT_EQ(13, numAtoms);
    const int padded = cc.getPaddedNumAtoms();
    const double fixedPointScale = 4294967296.0;  // 2^32
    const std::vector<FrameCase> cases = {
        {"z-then-x", 0, 0, 1, 2, 3},
        {"z-then-x without y", 5, 0, 6, 7, -1},
        {"bisector", 1, 1, 2, 8, -1},
        {"z-bisect", 2, 2, 3, 9, 8},
        {"three-fold", 3, 3, 5, 6, 9},
        {"z-bisect, y outside", 6, 2, 7, 3, numAtoms+4},
        {"three-fold, y outside", 7, 3, 8, 1, numAtoms},
        {"z-bisect, y missing", 9, 2, 11, 4, -1},
        {"z-only", 10, 4, 12, -1, -1},
        {"no axis type", 8, 5, 4, 3, 2},
    };
    const Vec3 E(70.0, -40.0, 55.0);
    const double G[3][3] = {{300, -120, 80}, {-120, -450, 200}, {80, 200, 150}};

    std::vector<mm_int4> frameRecords(padded, mm_int4(0, 0, -1, 5));
    for (const FrameCase& c : cases)
        frameRecords[c.atom] = mm_int4(c.x, c.y, c.z, c.axisType);
    ComputeArray frames, forces, torques;
    frames.initialize<mm_int4>(cc, padded, "multipoleParticles");
    frames.upload(frameRecords);
    forces.initialize(cc, 3*padded, (int) sizeof(long long), "forces");
    torques.initialize(cc, 3*padded, (int) sizeof(long long), "torque");
    ComputeKernel kernel = program->createKernel("mapTorqueToForce");
    kernel->addArrayArg(forces);
    kernel->addArrayArg(torques);
    kernel->addArrayArg(cc.getPosq());
    kernel->addArrayArg(frames);

    for (const FrameCase& c : cases) {
        double localDipole[3], localQuadrupole[9];
        localMoments(c.atom, localDipole, localQuadrupole);
        if (c.axisType == 4) {
            // A z-only frame fixes only its Z axis, so its moments are symmetric about it.
            localDipole[0] = localDipole[1] = 0;
            const double q[9] = {0.004, 0, 0, 0, 0.004, 0, 0, 0, -0.008};
            std::copy(q, q+9, localQuadrupole);
        }
        auto energy = [&](const std::vector<Vec3>& p) {
            Vec3 dipole;
            double quadrupole[3][3];
            referenceMoments(c, p, localDipole, localQuadrupole, dipole, quadrupole);
            return frameEnergy(dipole, quadrupole, E, G);
        };
        // The torque: minus the derivative of the energy by a rotation of the moments about each lab axis.
        Vec3 dipole;
        double quadrupole[3][3];
        referenceMoments(c, pos, localDipole, localQuadrupole, dipole, quadrupole);
        std::vector<long long> torqueData(3*padded, 0), forceData(3*padded, 0);
        for (int axis = 0; axis < 3; axis++) {
            Vec3 dMu;
            double dQ[3][3];
            rotationDerivative(axis, dipole, quadrupole, dMu, dQ);
            torqueData[c.atom+axis*padded] = std::llround(-frameEnergy(dMu, dQ, E, G)*fixedPointScale);
        }
        torques.upload(torqueData);
        forces.upload(forceData);
        kernel->execute(numAtoms);
        forces.download(forceData);
        const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces(energy, pos, 1e-4);
        double scale = 0;
        for (const Vec3& f : expected)
            scale = std::max(scale, VarnTest::norm(f));
        if (c.axisType != 5) {
            ASSERT_GT(scale, 1.0) << c.name;
        }
        // The mapping takes some 150 operations through unit vectors and sines of
        // the frame angles; 300 rounding units of the largest force bound it. The
        // differences of the double reference are good to 1e-9 of it.
        const double tol = (300*realEps+1e-9)*std::max(scale, 1.0);
        Vec3 net;
        for (int i = 0; i < numAtoms; i++)
            for (int k = 0; k < 3; k++) {
                const double actual = forceData[i+k*padded]/fixedPointScale;
                net[k] += actual;
                EXPECT_NEAR(expected[i][k], actual, tol) << c.name << " atom " << i << " component " << k;
            }
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(0, net[k], tol) << c.name;
    }
}

} // namespace FrameTest

#endif
