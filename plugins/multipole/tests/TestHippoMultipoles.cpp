// The HIPPO per-atom device kernels run on their own arrays: lab-frame moments
// for every axis type against the double-precision frame reference, the torque
// mapping against central differences of the energy of a frame in a uniform
// field and field gradient, the extrapolation kernels and the polarization
// energy against values worked out here, and the HIPPO forms of the induced
// field and PME programs, which must build and hold exactly their kernels.

#include "AmoebaMultipolePmeModuli.h"
#include "CommonAmoebaKernelSources.h"
#include "FrameTestSupport.h"
#include "HippoReference.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <array>
#include <map>
#include <memory>
#include <random>

using namespace RaduVO;
using namespace FrameTest;

namespace {

const double FixedPointScale = 4294967296.0;  // 2^32

/** The coefficients the tests extrapolate with and their tail sums s_i = c_i + ... + c_(n-1). */
const double Coefficients[3] = {0.042, 0.635, 0.414};
const double CoefficientSums[3] = {0.042+0.635+0.414, 0.635+0.414, 0.414};

class HippoMultipoles : public VarnTest::PrecisionTest {
protected:
    static const int NumAtoms = 13;

    void SetUp() override {
        for (int i = 0; i < NumAtoms; i++)
            system.addParticle(1.0);
        context.reset(new Context(system, integrator, VarnTest::platform(), properties()));
        cc = &VarnTest::deviceContext(*context);
        padded = cc->getPaddedNumAtoms();
        realSize = (precision() == "double" ? 8 : 4);
    }

    /** The defines the HIPPO kernel compiles its per-atom programs with (here with the PME entries). */
    std::map<std::string, std::string> multipoleDefines(bool pme) const {
        std::map<std::string, std::string> defines = {
            {"HIPPO", "1"}, {"NUM_ATOMS", cc->intToString(NumAtoms)}, {"PADDED_NUM_ATOMS", cc->intToString(padded)},
            {"NUM_BLOCKS", cc->intToString(cc->getNumAtomBlocks())},
            {"ENERGY_SCALE_FACTOR", cc->doubleToString(HippoReference::EnergyScale)},
            {"MAX_EXTRAPOLATION_ORDER", "3"},
            {"EXTRAPOLATION_COEFFICIENTS_SUM", cc->doubleToString(CoefficientSums[0])+","+
                cc->doubleToString(CoefficientSums[1])+","+cc->doubleToString(CoefficientSums[2])}};
        if (pme) {
            defines["EWALD_ALPHA"] = cc->doubleToString(3.0);
            defines["SQRT_PI"] = cc->doubleToString(1.7724538509055159);
            defines["USE_EWALD"] = "";
            defines["USE_CUTOFF"] = "";
            defines["USE_PERIODIC"] = "";
            defines["CUTOFF_SQUARED"] = cc->doubleToString(0.8*0.8);
        }
        return defines;
    }

    /** The positions the device holds (rounded to float below double precision), written into posq. */
    std::vector<Vec3> setPositions(const std::vector<Vec3>& positions) {
        std::vector<Vec3> device = positions;
        std::vector<mm_double4> posq(padded, mm_double4(0, 0, 0, 0));
        for (int i = 0; i < NumAtoms; i++) {
            if (precision() != "double")
                for (int c = 0; c < 3; c++)
                    device[i][c] = VarnTest::toFloat(device[i][c]);
            posq[i] = mm_double4(device[i][0], device[i][1], device[i][2], 0);
        }
        VarnTest::writeVec4(cc->getPosq(), posq);
        return device;
    }

    /** A real array of the context's precision holding `values` (rounded to float below double). */
    void makeReal(ComputeArray& array, const std::vector<double>& values, const std::string& name) {
        array.initialize(*cc, values.size(), realSize, name);
        array.upload(values, realSize == 4);
    }

    std::vector<double> readReal(ComputeArray& array) {
        std::vector<double> values(array.getSize());
        if (realSize == 4) {
            std::vector<float> floats(array.getSize());
            array.download(floats.data(), true);
            std::copy(floats.begin(), floats.end(), values.begin());
        }
        else
            array.download(values.data(), true);
        return values;
    }

    /** An energy buffer of `size` entries of the mixed type, zeroed. */
    void makeEnergyBuffer(ComputeArray& array, int size) {
        array.initialize(*cc, size, mixedSize(), "energyBuffer");
        array.upload(std::vector<double>(size, 0.0), mixedSize() == 4);
    }

    /** The sum of an energy buffer's entries (each checked to be finite). */
    double sumEnergies(ComputeArray& array) {
        std::vector<double> energies(array.getSize());
        if (mixedSize() == 4) {
            std::vector<float> f(array.getSize());
            array.download(f.data(), true);
            std::copy(f.begin(), f.end(), energies.begin());
        }
        else
            array.download(energies.data(), true);
        double sum = 0;
        for (double e : energies) {
            EXPECT_TRUE(std::isfinite(e));
            sum += e;
        }
        return sum;
    }

    int mixedSize() const {
        return (precision() == "single" ? 4 : 8);
    }

    /** A 64-bit fixed-point per-atom vector buffer (blocks of the padded count) holding `values`. */
    void makeFixedPoint(ComputeArray& array, const std::vector<Vec3>& values, const std::string& name) {
        std::vector<long long> data(3*padded, 0);
        for (size_t i = 0; i < values.size(); i++)
            for (int c = 0; c < 3; c++)
                data[i+c*padded] = (long long) std::llround(values[i][c]*FixedPointScale);
        if (!array.isInitialized())
            array.initialize(*cc, 3*padded, (int) sizeof(long long), name);
        array.upload(data);
    }

    std::vector<Vec3> readFixedPoint(ComputeArray& array) {
        std::vector<long long> data;
        array.download(data);
        std::vector<Vec3> values(NumAtoms);
        for (int i = 0; i < NumAtoms; i++)
            for (int c = 0; c < 3; c++)
                values[i][c] = data[i+c*padded]/FixedPointScale;
        return values;
    }

    /** The frame records (X, Y, Z, type) of the cases; other atoms get no frame. */
    void makeFrames(ComputeArray& array, const std::vector<FrameCase>& cases) {
        std::vector<mm_int4> frames(padded, mm_int4(0, 0, -1, 5));
        for (const FrameCase& c : cases)
            frames[c.atom] = mm_int4(c.x, c.y, c.z, c.axisType);
        array.initialize<mm_int4>(*cc, padded, "multipoleParticles");
        array.upload(frames);
    }

    System system;
    VerletIntegrator integrator{0.001};
    std::unique_ptr<Context> context;
    ComputeContext* cc = nullptr;
    int padded = 0, realSize = 4;
};

/** The chirality volume of a z-then-x frame of atom p with axis atoms z, x, y. */
double chiralityVolume(const Vec3& p, const Vec3& z, const Vec3& x, const Vec3& y) {
    return VarnTest::dot(p-y, VarnTest::cross(z-y, x-y));
}

// Every axis type, both chiralities of a z-then-x frame, a z-only axis on both
// sides of |Z.x| = 0.866, Y atoms outside the system for z-bisect and three-fold,
// and atoms without a frame, against the reference frames.
TEST_P(HippoMultipoles, LabFrameMomentsFollowEveryAxisType) {
    std::vector<Vec3> positions = scatteredPositions(NumAtoms, 71);
    // Atom 4 is atom 0 mirrored through the plane of atoms 1, 2 and 3, so the
    // z-then-x frames of both on (1, 2) with y atom 3 have opposite chirality.
    {
        Vec3 n = VarnTest::cross(positions[1]-positions[3], positions[2]-positions[3]);
        n = n/VarnTest::norm(n);
        positions[4] = positions[0]-n*(2*VarnTest::dot(positions[0]-positions[3], n));
    }
    // Z axes of the z-only atoms: mostly along y for atom 10, mostly along x for atom 9.
    positions[12] = positions[10]+Vec3(0.05, 0.3, -0.02);
    positions[11] = positions[9]+Vec3(0.29, 0.02, 0.04);
    const std::vector<Vec3> pos = setPositions(positions);
    const std::vector<FrameCase> cases = {
        {"z-then-x", 0, 0, 1, 2, 3},
        {"z-then-x mirrored", 4, 0, 1, 2, 3},
        {"z-then-x without y", 5, 0, 6, 7, -1},
        {"bisector", 1, 1, 2, 8, -1},
        {"z-bisect", 2, 2, 3, 9, 8},
        {"z-bisect, y outside", 6, 2, 7, 3, NumAtoms+4},
        {"three-fold", 3, 3, 5, 6, 9},
        {"three-fold, y outside", 7, 3, 8, 1, NumAtoms},
        {"z-only, |Z.x| < 0.866", 10, 4, 12, -1, -1},
        {"z-only, |Z.x| >= 0.866", 9, 4, 11, -1, -1},
        {"no axis type", 8, 5, 4, 3, 2},
        {"no Z atom", 11, 0, -1, 2, 3},
    };
    // Both chiralities occur.
    EXPECT_LT(chiralityVolume(pos[0], pos[1], pos[2], pos[3])*chiralityVolume(pos[4], pos[1], pos[2], pos[3]), 0);
    EXPECT_LT(std::fabs((pos[12]-pos[10])[0])/VarnTest::norm(pos[12]-pos[10]), 0.866);
    EXPECT_GE(std::fabs((pos[11]-pos[9])[0])/VarnTest::norm(pos[11]-pos[9]), 0.866);

    std::vector<double> local(3*padded, 0.0), localQ(5*padded, 0.0);
    for (int i = 0; i < NumAtoms; i++) {
        double d[3], q[9];
        localMoments(i, d, q);
        for (int c = 0; c < 3; c++)
            local[3*i+c] = (realSize == 4 ? VarnTest::toFloat(d[c]) : d[c]);
        const int packed[5] = {0, 1, 2, 4, 5};
        for (int k = 0; k < 5; k++)
            localQ[5*i+k] = (realSize == 4 ? VarnTest::toFloat(q[packed[k]]) : q[packed[k]]);
    }
    ComputeArray frames, localDipoles, localQuadrupoles, dipole, qXX, qXY, qXZ, qYY, qYZ;
    makeFrames(frames, cases);
    makeReal(localDipoles, local, "localDipoles");
    makeReal(localQuadrupoles, localQ, "localQuadrupoles");
    const std::vector<double> zeros(padded, 0.0);
    makeReal(dipole, std::vector<double>(3*padded, 0.0), "dipole");
    makeReal(qXX, zeros, "qXX");
    makeReal(qXY, zeros, "qXY");
    makeReal(qXZ, zeros, "qXZ");
    makeReal(qYY, zeros, "qYY");
    makeReal(qYZ, zeros, "qYZ");
    ComputeProgram program = cc->compileProgram(CommonAmoebaKernelSources::hippoMultipoles+CommonAmoebaKernelSources::multipoleTorques, multipoleDefines(false));
    ComputeKernel kernel = program->createKernel("computeLabFrameMoments");
    for (ArrayInterface* a : std::initializer_list<ArrayInterface*>{&cc->getPosq(), &frames, &localDipoles, &localQuadrupoles,
                                                                    &dipole, &qXX, &qXY, &qXZ, &qYY, &qYZ})
        kernel->addArrayArg(*a);
    kernel->execute(NumAtoms);
    const std::vector<double> labDipole = readReal(dipole);
    const std::vector<double> lab[5] = {readReal(qXX), readReal(qXY), readReal(qXZ), readReal(qYY), readReal(qYZ)};

    // The frame is built from float positions and moments with a few dozen
    // operations (normalisations, one rotation): 64 rounding units of the
    // largest moment component bound it.
    const double tol = 64*realEps()*0.03;
    for (const FrameCase& c : cases) {
        double d[3], q[9];
        for (int k = 0; k < 3; k++)
            d[k] = local[3*c.atom+k];
        const double* lq = &localQ[5*c.atom];
        const double full[9] = {lq[0], lq[1], lq[2], lq[1], lq[3], lq[4], lq[2], lq[4], -(lq[0]+lq[3])};
        std::copy(full, full+9, q);
        Vec3 refDipole;
        double refQuadrupole[3][3];
        referenceMoments(c, pos, d, q, refDipole, refQuadrupole);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(refDipole[k], labDipole[3*c.atom+k], tol) << c.name << " dipole " << k;
        const int rows[5] = {0, 0, 0, 1, 1}, cols[5] = {0, 1, 2, 1, 2};
        for (int k = 0; k < 5; k++)
            EXPECT_NEAR(refQuadrupole[rows[k]][cols[k]], lab[k][c.atom], tol) << c.name << " quadrupole " << k;
    }
    // Without a frame the moments are the molecular ones, exactly.
    for (int atom : {8, 11}) {
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(local[3*atom+k], labDipole[3*atom+k]);
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(localQ[5*atom+k], lab[k][atom]);
    }
}

// The forces the torque mapping gives for the torque on a dipole and a
// quadrupole in a uniform field and field gradient equal minus the gradient of
// that energy over the atom and its frame atoms (central differences of the
// frames of the reference), and they sum to zero, for every axis type.
TEST_P(HippoMultipoles, TorqueMappingIsTheGradientOfTheFrameEnergy) {
    const std::vector<Vec3> pos = setPositions(scatteredPositions(NumAtoms, 5));
    ComputeProgram program = cc->compileProgram(CommonAmoebaKernelSources::hippoMultipoles+CommonAmoebaKernelSources::multipoleTorques, multipoleDefines(false));
    FrameTest::checkTorqueMapping(*cc, program, pos, realEps());
}

// The direct dipoles, the extrapolation iterates and their weighted sum, and
// the polarization energy, against the values of the formulas in double
// precision; an atom without polarizability adds nothing to the energy.
TEST_P(HippoMultipoles, ExtrapolationAndPolarizationEnergy) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> alpha(padded, 0.0);
    for (int i = 0; i < NumAtoms; i++)
        alpha[i] = (i == 5 ? 0.0 : (realSize == 4 ? VarnTest::toFloat(1e-3*(0.5+0.1*i)) : 1e-3*(0.5+0.1*i)));
    // Fields in fixed point: the device reads exactly n/2^32.
    std::vector<Vec3> fields[3];
    for (auto& f : fields) {
        f.resize(NumAtoms);
        for (Vec3& v : f)
            for (int k = 0; k < 3; k++)
                v[k] = std::llround(200*uniform(random)*FixedPointScale)/FixedPointScale;
    }
    ComputeArray polarizability, field, inducedField, inducedDipole, extrapolatedDipole, energyBuffer;
    makeReal(polarizability, alpha, "polarizability");
    makeFixedPoint(field, fields[0], "field");
    makeFixedPoint(inducedField, fields[1], "inducedField");
    makeReal(inducedDipole, std::vector<double>(3*padded, 0.0), "inducedDipole");
    makeReal(extrapolatedDipole, std::vector<double>(3*3*NumAtoms, 0.0), "extrapolatedDipole");
    makeEnergyBuffer(energyBuffer, 256);

    ComputeProgram multipoles = cc->compileProgram(CommonAmoebaKernelSources::hippoMultipoles+CommonAmoebaKernelSources::multipoleTorques, multipoleDefines(false));
    ComputeProgram induced = cc->compileProgram(CommonAmoebaKernelSources::multipoleInducedField, multipoleDefines(false));
    ComputeKernel record = multipoles->createKernel("recordInducedDipoles");
    record->addArrayArg(field);
    record->addArrayArg(inducedDipole);
    record->addArrayArg(polarizability);
    ComputeKernel init = induced->createKernel("initExtrapolatedDipoles");
    init->addArrayArg(inducedDipole);
    init->addArrayArg(extrapolatedDipole);
    ComputeKernel iterate = induced->createKernel("iterateExtrapolatedDipoles");
    iterate->addPrimitiveArg(1);
    iterate->addArrayArg(inducedDipole);
    iterate->addArrayArg(extrapolatedDipole);
    iterate->addArrayArg(inducedField);
    iterate->addArrayArg(polarizability);
    ComputeKernel combine = induced->createKernel("computeExtrapolatedDipoles");
    combine->addArrayArg(inducedDipole);
    combine->addArrayArg(extrapolatedDipole);
    ComputeKernel energy = induced->createKernel("computePolarizationEnergy");
    energy->addArrayArg(energyBuffer);
    energy->addArrayArg(inducedDipole);
    energy->addArrayArg(extrapolatedDipole);
    energy->addArrayArg(polarizability);

    record->execute(NumAtoms);
    init->execute(3*NumAtoms);
    for (int order = 1; order < 3; order++) {
        makeFixedPoint(inducedField, fields[order], "inducedField");
        iterate->setPrimitiveArg(0, order);
        iterate->execute(3*NumAtoms);
    }
    const std::vector<double> iterates = readReal(extrapolatedDipole);
    combine->execute(3*NumAtoms);
    const std::vector<double> final = readReal(inducedDipole);
    energy->execute(64, 64);

    // Each dipole is one product (and the sum three more); 4 rounding units of the magnitude bound them.
    double expectedEnergy = 0, energyMagnitude = 0;
    for (int i = 0; i < NumAtoms; i++) {
        for (int k = 0; k < 3; k++) {
            double sum = 0, magnitude = 0;
            for (int order = 0; order < 3; order++) {
                const double mu = alpha[i]*fields[order][i][k];
                EXPECT_NEAR(mu, iterates[order*3*NumAtoms+3*i+k], 2*realEps()*std::fabs(mu)) << i << " " << order;
                sum += CoefficientSums[order]*mu;
                magnitude += CoefficientSums[order]*std::fabs(mu);
            }
            EXPECT_NEAR(sum, final[3*i+k], 8*realEps()*magnitude) << i;
            if (alpha[i] != 0) {
                const double term = -0.5*HippoReference::EnergyScale*alpha[i]*fields[0][i][k]*sum/alpha[i];
                expectedEnergy += term;
                energyMagnitude += std::fabs(term);
            }
        }
    }
    const double total = sumEnergies(energyBuffer);
    EXPECT_NEAR(expectedEnergy, total, 16*realEps()*energyMagnitude);
    EXPECT_GT(std::fabs(expectedEnergy), 0.1*energyMagnitude);
}

// With HIPPO defined the induced-field text holds the extrapolation kernels of
// one dipole set and the polarization energy (it builds without the tile
// defines of the AMOEBA pair kernels), and the PME text holds the HIPPO kernels.
TEST_P(HippoMultipoles, HippoProgramsBuildWithTheirKernels) {
    for (bool pme : {false, true}) {
        ComputeProgram induced = cc->compileProgram(CommonAmoebaKernelSources::multipoleInducedField, multipoleDefines(pme));
        for (const char* name : {"initExtrapolatedDipoles", "iterateExtrapolatedDipoles", "computeExtrapolatedDipoles",
                                 "computePolarizationEnergy", "addExtrapolatedFieldGradientToForce"})
            EXPECT_NO_THROW(induced->createKernel(name)) << name;
        for (const char* name : {"computeInducedField", "recordInducedDipolesForDIIS", "solveDIISMatrix"})
            EXPECT_THROW(induced->createKernel(name), std::exception) << name;
    }
    std::map<std::string, std::string> defines = {
        {"HIPPO", "1"}, {"EWALD_ALPHA", cc->doubleToString(3.1)}, {"DISPERSION_EWALD_ALPHA", cc->doubleToString(2.5)},
        {"PME_ORDER", "5"}, {"NUM_ATOMS", cc->intToString(NumAtoms)}, {"PADDED_NUM_ATOMS", cc->intToString(padded)},
        {"EPSILON_FACTOR", cc->doubleToString(HippoReference::EnergyScale)}, {"GRID_SIZE_X", "12"}, {"GRID_SIZE_Y", "10"},
        {"GRID_SIZE_Z", "9"}, {"M_PI", cc->doubleToString(3.141592653589793)}, {"SQRT_PI", cc->doubleToString(1.7724538509055159)},
        {"EXTRAPOLATION_COEFFICIENTS_SUM", "1.091,1.049,0.414"}, {"MAX_EXTRAPOLATION_ORDER", "3"},
        {"USE_FIXED_POINT_CHARGE_SPREADING", ""}};
    ComputeProgram pme = cc->compileProgram(CommonAmoebaKernelSources::multipolePme, defines);
    for (const char* name : {"transformMultipolesToFractionalCoordinates", "transformPotentialToCartesianCoordinates",
                             "gridSpreadFixedMultipoles", "gridSpreadInducedDipoles", "finishSpreadCharge", "reciprocalConvolution",
                             "computeFixedPotentialFromGrid", "computeInducedPotentialFromGrid", "computeFixedMultipoleForceAndEnergy",
                             "computeInducedDipoleForceAndEnergy", "recordInducedFieldDipoles", "calculateSelfEnergyAndTorque"})
        EXPECT_NO_THROW(pme->createKernel(name)) << name;

    // The Ewald self terms of a few atoms against the sums written out here:
    // -(eps alpha/sqrt(pi)) (q^2 + t (mu^2/3 + 2 t Q:Q/5)), t = 2 alpha^2, plus
    // alpha_d^6 c6^2/12 per atom, and the torque 4 eps alpha^3/(3 sqrt(pi)) mu x u.
    const double alpha = 3.1, alphaD = 2.5, eps = HippoReference::EnergyScale, sqrtPi = 1.7724538509055159;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    auto device = [&](double x) { return (realSize == 4 ? VarnTest::toFloat(x) : x); };
    std::vector<double> values[13];
    const int sizes[13] = {3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int a = 0; a < 9; a++) {
        values[a].assign(sizes[a]*padded, 0.0);
        for (int i = 0; i < NumAtoms; i++)
            for (int k = 0; k < sizes[a]; k++)
                values[a][sizes[a]*i+k] = device((a == 1 ? 0.5 : a == 3 ? 0.1 : 0.03)*uniform(random));
    }
    ComputeArray dipole, core, valence, c6, induced, qXX, qXY, qXZ, qYY, qYZ, torque, energyBuffer;
    ComputeArray* arrays[10] = {&dipole, &core, &valence, &c6, &induced, &qXX, &qXY, &qXZ, &qYY, &qYZ};
    for (int a = 0; a < 10; a++)
        makeReal(*arrays[a], a < 9 ? values[a] : std::vector<double>(padded, 0.0), "selfTerm");
    std::vector<double> qyz(padded, 0.0);
    for (int i = 0; i < NumAtoms; i++)
        qyz[i] = device(0.01*uniform(random));
    qYZ.upload(qyz, realSize == 4);
    makeFixedPoint(torque, std::vector<Vec3>(NumAtoms), "torque");
    makeEnergyBuffer(energyBuffer, 256);
    ComputeKernel self = pme->createKernel("calculateSelfEnergyAndTorque");
    self->addArrayArg(torque);
    self->addArrayArg(energyBuffer);
    for (ComputeArray* a : {&dipole, &core, &valence, &c6, &induced, &qXX, &qXY, &qXZ, &qYY, &qYZ})
        self->addArrayArg(*a);
    self->execute(64, 64);
    const double energy = sumEnergies(energyBuffer);
    double cii = 0, dii = 0, qii = 0, c6ii = 0, magnitude = 0;
    const std::vector<Vec3> torques = readFixedPoint(torque);
    for (int i = 0; i < NumAtoms; i++) {
        const double q = values[1][i]+values[2][i];
        const Vec3 mu(values[0][3*i], values[0][3*i+1], values[0][3*i+2]);
        const Vec3 u(values[4][3*i], values[4][3*i+1], values[4][3*i+2]);
        const double xx = values[5][i], xy = values[6][i], xz = values[7][i], yy = values[8][i], yz = qyz[i];
        const double Q[3][3] = {{xx, xy, xz}, {xy, yy, yz}, {xz, yz, -(xx+yy)}};
        cii += q*q;
        dii += VarnTest::dot(mu, mu);
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                qii += Q[a][b]*Q[a][b];
        c6ii += values[3][i]*values[3][i];
        const Vec3 expectedTorque = VarnTest::cross(mu, u)*(4*eps*alpha*alpha*alpha/(3*sqrtPi));
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expectedTorque[k], torques[i][k], 8*realEps()*VarnTest::norm(mu)*VarnTest::norm(u)*
                        4*eps*alpha*alpha*alpha/(3*sqrtPi)+1e-9) << i;
    }
    const double t = 2*alpha*alpha;
    const double electrostatic = -(eps*alpha/sqrtPi)*(cii+t*(dii/3+2*t*qii/5));
    const double dispersion = std::pow(alphaD, 6)*c6ii/12;
    magnitude = std::fabs(electrostatic)+dispersion;
    const double tol = 16*realEps()*magnitude;
    EXPECT_NEAR(electrostatic+dispersion, energy, tol);
    // The dispersion term is far above the tolerance, so it is checked too.
    EXPECT_GT(dispersion, 100*tol);
}

/**
 * The reciprocal-space Ewald sum of point charges, dipoles and (optionally)
 * quadrupoles Q (energy Q:grad grad phi, traceless, 9 values row by row) in a
 * rectangular box, term by term over the reciprocal lattice: the energy
 * (times `energyScale`), the forces on the atoms at fixed moments, the
 * reciprocal field -grad phi and the second derivatives of phi (row by row) at
 * each atom (both without the energy scale).
 */
struct DirectReciprocalSum {
    double energy = 0;
    std::vector<Vec3> forces, fields;
    std::vector<std::array<double, 9>> hessians;

    DirectReciprocalSum(const std::vector<Vec3>& pos, const std::vector<double>& q, const std::vector<Vec3>& mu, const Vec3& box,
                        double alpha, double energyScale, const std::vector<std::array<double, 9>>& Q = {})
        : forces(pos.size()), fields(pos.size()), hessians(pos.size()) {
        const int n = (int) pos.size();
        const double volume = box[0]*box[1]*box[2];
        // exp(-pi^2 m^2/alpha^2) < 1e-17 beyond |m| = 2 alpha.
        const double mMax = 2*alpha;
        const int kMax[3] = {(int) (mMax*box[0])+1, (int) (mMax*box[1])+1, (int) (mMax*box[2])+1};
        const std::complex<double> I(0, 1);
        std::vector<std::complex<double>> factor(n);
        for (int kx = -kMax[0]; kx <= kMax[0]; kx++)
            for (int ky = -kMax[1]; ky <= kMax[1]; ky++)
                for (int kz = -kMax[2]; kz <= kMax[2]; kz++) {
                    if (kx == 0 && ky == 0 && kz == 0)
                        continue;
                    const Vec3 m(kx/box[0], ky/box[1], kz/box[2]);
                    const double m2 = VarnTest::dot(m, m);
                    const double g = std::exp(-M_PI*M_PI*m2/(alpha*alpha))/m2;
                    std::complex<double> S = 0;
                    for (int j = 0; j < n; j++) {
                        double mQm = 0;
                        if (!Q.empty())
                            for (int a = 0; a < 3; a++)
                                for (int b = 0; b < 3; b++)
                                    mQm += m[a]*Q[j][3*a+b]*m[b];
                        factor[j] = (q[j]+2*M_PI*I*VarnTest::dot(m, mu[j])-4*M_PI*M_PI*mQm)*
                                    std::exp(2*M_PI*I*VarnTest::dot(m, pos[j]));
                        S += factor[j];
                    }
                    energy += energyScale*g*std::norm(S)/(2*M_PI*volume);
                    for (int j = 0; j < n; j++) {
                        const double dE = energyScale*g/(2*M_PI*volume)*2*std::real(std::conj(S)*factor[j]*2.0*M_PI*I);
                        forces[j] -= m*dE;
                        const std::complex<double> wave = S*std::exp(-2*M_PI*I*VarnTest::dot(m, pos[j]));
                        const double dPhi = g/(M_PI*volume)*std::real(wave*(-2.0*M_PI*I));
                        fields[j] -= m*dPhi;
                        const double d2Phi = -4*M_PI*M_PI*g/(M_PI*volume)*std::real(wave);
                        for (int a = 0; a < 3; a++)
                            for (int b = 0; b < 3; b++)
                                hessians[j][3*a+b] += d2Phi*m[a]*m[b];
                    }
                }
    }
};

// The HIPPO multipole PME pipeline of charges (core plus valence), dipoles and quadrupoles
// (fractional transform, fixed-point spreading, real-to-complex FFT,
// convolution of the half spectrum, potential, fixed force, torque and energy) and of
// induced dipoles (spreading, potential of one extrapolation order, induced
// field) equals the direct reciprocal Ewald sum, in a box whose three grid
// dimensions differ (one of them even) with an atom outside the cell.
TEST_P(HippoMultipoles, ReciprocalPmeOfMultipolesEqualsTheEwaldSum) {
    const Vec3 box(2.0, 1.9, 1.8);
    const double alpha = 2.0;
    const int grid[3] = {36, 35, 32};
    std::vector<Vec3> positions = scatteredPositions(NumAtoms, 29);
    for (Vec3& p : positions)
        p = Vec3(p[0]*1.9, p[1]*1.8, p[2]*1.7);
    positions[3] += Vec3(2*box[0], -box[1], 3*box[2]);
    const std::vector<Vec3> pos = setPositions(positions);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    auto device = [&](double x) { return (realSize == 4 ? VarnTest::toFloat(x) : x); };
    std::vector<double> core(padded, 0.0), valence(padded, 0.0), charge(NumAtoms), dipoles(3*padded, 0.0), induced(3*padded, 0.0);
    std::vector<Vec3> mu(NumAtoms), muInduced(NumAtoms);
    std::vector<std::array<double, 9>> quadrupoles(NumAtoms);
    std::vector<double> labQ[5];
    for (auto& v : labQ)
        v.assign(padded, 0.0);
    for (int i = 0; i < NumAtoms; i++) {
        core[i] = device(0.4+0.05*i);
        valence[i] = device(0.6*uniform(random)-core[i]);
        charge[i] = core[i]+valence[i];
        for (int k = 0; k < 3; k++) {
            dipoles[3*i+k] = mu[i][k] = device(0.03*uniform(random));
            induced[3*i+k] = muInduced[i][k] = device(0.01*uniform(random));
        }
        for (auto& v : labQ)
            v[i] = device(0.004*uniform(random));
        const double xx = labQ[0][i], xy = labQ[1][i], xz = labQ[2][i], yy = labQ[3][i], yz = labQ[4][i];
        quadrupoles[i] = {xx, xy, xz, xy, yy, yz, xz, yz, -(xx+yy)};
    }
    const int nx = grid[0], ny = grid[1], nz = grid[2];
    const int gridElements = nx*ny*5*((nz+4)/5);
    ComputeArray dipole, qXX, qXY, qXZ, qYY, qYZ, fracDipoles, fracQuadrupoles, coreCharge, valenceCharge, inducedDipole;
    makeReal(dipole, dipoles, "dipole");
    ComputeArray* labArrays[5] = {&qXX, &qXY, &qXZ, &qYY, &qYZ};
    for (int k = 0; k < 5; k++)
        makeReal(*labArrays[k], labQ[k], "quadrupole");
    makeReal(fracDipoles, std::vector<double>(3*padded, 0.0), "fracDipoles");
    makeReal(fracQuadrupoles, std::vector<double>(6*padded, 0.0), "fracQuadrupoles");
    makeReal(coreCharge, core, "coreCharge");
    makeReal(valenceCharge, valence, "valenceCharge");
    makeReal(inducedDipole, induced, "inducedDipole");
    ComputeArray gridLong, grid1, grid2, moduli[3], phi, phidp, cphi, extrapolatedPhi, field, inducedField, torque, forces, energyBuffer;
    gridLong.initialize(*cc, gridElements, (int) sizeof(long long), "pmeGridLong");
    gridLong.upload(std::vector<long long>(gridElements, 0));
    grid1.initialize(*cc, gridElements, realSize, "pmeGrid1");
    grid2.initialize(*cc, gridElements, 2*realSize, "pmeGrid2");
    for (int axis = 0; axis < 3; axis++)
        makeReal(moduli[axis], computeMultipoleBsplineModuli(grid[axis]), "moduli");
    makeReal(phi, std::vector<double>(20*NumAtoms, 0.0), "pmePhi");
    makeReal(phidp, std::vector<double>(20*NumAtoms, 0.0), "pmePhidp");
    makeReal(cphi, std::vector<double>(10*NumAtoms, 0.0), "pmeCphi");
    makeReal(extrapolatedPhi, std::vector<double>(10*NumAtoms*3, 0.0), "extrapolatedPhi");
    makeFixedPoint(field, std::vector<Vec3>(NumAtoms), "field");
    makeFixedPoint(inducedField, std::vector<Vec3>(NumAtoms), "inducedField");
    makeFixedPoint(torque, std::vector<Vec3>(NumAtoms), "torque");
    makeFixedPoint(forces, std::vector<Vec3>(NumAtoms), "forces");
    makeEnergyBuffer(energyBuffer, 512);

    std::map<std::string, std::string> defines = {
        {"HIPPO", "1"}, {"EWALD_ALPHA", cc->doubleToString(alpha)}, {"DISPERSION_EWALD_ALPHA", cc->doubleToString(2.5)},
        {"PME_ORDER", "5"}, {"NUM_ATOMS", cc->intToString(NumAtoms)}, {"PADDED_NUM_ATOMS", cc->intToString(padded)},
        {"EPSILON_FACTOR", cc->doubleToString(HippoReference::EnergyScale)}, {"GRID_SIZE_X", cc->intToString(nx)},
        {"GRID_SIZE_Y", cc->intToString(ny)}, {"GRID_SIZE_Z", cc->intToString(nz)}, {"M_PI", cc->doubleToString(M_PI)},
        {"SQRT_PI", cc->doubleToString(1.7724538509055159)}, {"EXTRAPOLATION_COEFFICIENTS_SUM", "1.091,1.049,0.414"},
        {"MAX_EXTRAPOLATION_ORDER", "3"}, {"USE_FIXED_POINT_CHARGE_SPREADING", ""}};
    ComputeProgram program = cc->compileProgram(CommonAmoebaKernelSources::multipolePme, defines);
    const double recip[3][3] = {{1/box[0], 0, 0}, {0, 1/box[1], 0}, {0, 0, 1/box[2]}};
    const double boxVectors[3][3] = {{box[0], 0, 0}, {0, box[1], 0}, {0, 0, box[2]}};
    auto addVector = [&](ComputeKernel& kernel, const double* v) {
        if (realSize == 8)
            kernel->addPrimitiveArg(mm_double4(v[0], v[1], v[2], 0));
        else
            kernel->addPrimitiveArg(mm_float4((float) v[0], (float) v[1], (float) v[2], 0));
    };
    auto addArrays = [&](ComputeKernel& kernel, std::initializer_list<ArrayInterface*> arrays) {
        for (ArrayInterface* a : arrays)
            kernel->addArrayArg(*a);
    };
    auto addBox = [&](ComputeKernel& kernel, bool vectors) {
        if (vectors)
            for (int k = 0; k < 3; k++)
                addVector(kernel, boxVectors[k]);
        for (int k = 0; k < 3; k++)
            addVector(kernel, recip[k]);
    };
    ArrayInterface& posq = cc->getPosq();
    ComputeKernel transform = program->createKernel("transformMultipolesToFractionalCoordinates");
    addArrays(transform, {&dipole, &qXX, &qXY, &qXZ, &qYY, &qYZ, &fracDipoles, &fracQuadrupoles});
    addBox(transform, false);
    ComputeKernel spread = program->createKernel("gridSpreadFixedMultipoles");
    addArrays(spread, {&posq, &fracDipoles, &fracQuadrupoles, &gridLong, &coreCharge, &valenceCharge});
    addBox(spread, true);
    ComputeKernel finish = program->createKernel("finishSpreadCharge");
    addArrays(finish, {&gridLong, &grid1});
    ComputeKernel convolve = program->createKernel("reciprocalConvolution");
    addArrays(convolve, {&grid2, &moduli[0], &moduli[1], &moduli[2]});
    const double boxSize[3] = {box[0], box[1], box[2]};
    addVector(convolve, boxSize);
    addBox(convolve, false);
    ComputeKernel potential = program->createKernel("computeFixedPotentialFromGrid");
    addArrays(potential, {&grid1, &phi, &field, &posq, &dipole});
    addBox(potential, true);
    ComputeKernel toCartesian = program->createKernel("transformPotentialToCartesianCoordinates");
    addArrays(toCartesian, {&phi, &cphi});
    addBox(toCartesian, false);
    ComputeKernel fixedForce = program->createKernel("computeFixedMultipoleForceAndEnergy");
    addArrays(fixedForce, {&posq, &forces, &torque, &energyBuffer, &dipole, &coreCharge, &valenceCharge, &qXX, &qXY, &qXZ, &qYY,
                           &qYZ, &fracDipoles, &fracQuadrupoles, &phi, &cphi});
    addBox(fixedForce, false);
    ComputeKernel spreadInduced = program->createKernel("gridSpreadInducedDipoles");
    addArrays(spreadInduced, {&posq, &inducedDipole, &gridLong});
    addBox(spreadInduced, true);
    ComputeKernel inducedPotential = program->createKernel("computeInducedPotentialFromGrid");
    addArrays(inducedPotential, {&grid1, &extrapolatedPhi});
    inducedPotential->addPrimitiveArg(2);
    addArrays(inducedPotential, {&phidp, &posq});
    addBox(inducedPotential, true);
    ComputeKernel recordField = program->createKernel("recordInducedFieldDipoles");
    addArrays(recordField, {&phidp, &inducedField, &inducedDipole});
    addBox(recordField, false);

    VarnContext& varn = dynamic_cast<VarnContext&>(*cc);
    VarnFFT3D fft(varn, nx, ny, nz, true);
    auto convolution = [&]() {
        finish->execute(nx*ny*nz);
        fft.execFFT(varn.unwrap(grid1), varn.unwrap(grid2), true);
        convolve->execute(nx*ny*nz, 256);
        fft.execFFT(varn.unwrap(grid2), varn.unwrap(grid1), false);
    };
    transform->execute(NumAtoms);
    spread->execute(NumAtoms);
    convolution();
    potential->execute(NumAtoms);
    toCartesian->execute(NumAtoms);
    fixedForce->execute(NumAtoms, 64);
    // Iterates 0 and 1 of the extrapolation, then iterate 2 = the induced dipoles, each with its potential.
    std::vector<Vec3> iterates[3];
    std::vector<double> iterateValues(3*3*NumAtoms, 0.0);
    for (int order = 0; order < 3; order++) {
        iterates[order].resize(NumAtoms);
        std::vector<double> values(3*padded, 0.0);
        for (int i = 0; i < NumAtoms; i++)
            for (int k = 0; k < 3; k++) {
                values[3*i+k] = iterateValues[3*(order*NumAtoms+i)+k] = iterates[order][i][k] =
                    (order == 2 ? muInduced[i][k] : device(0.01*uniform(random)));
            }
        inducedDipole.upload(values, realSize == 4);
        gridLong.upload(std::vector<long long>(gridElements, 0));
        spreadInduced->execute(NumAtoms);
        convolution();
        inducedPotential->setPrimitiveArg(2, order);
        inducedPotential->execute(NumAtoms);
    }
    recordField->execute(NumAtoms);
    ComputeArray extrapolatedDipole;
    makeReal(extrapolatedDipole, iterateValues, "extrapolatedDipole");
    const std::vector<Vec3> fixedForces = readFixedPoint(forces), fixedTorques = readFixedPoint(torque);
    makeFixedPoint(forces, std::vector<Vec3>(NumAtoms), "forces");
    toCartesian->setArrayArg(0, phidp);
    toCartesian->execute(NumAtoms);
    ComputeKernel inducedForce = program->createKernel("computeInducedDipoleForceAndEnergy");
    addArrays(inducedForce, {&posq, &forces, &torque, &energyBuffer, &dipole, &coreCharge, &valenceCharge, &extrapolatedDipole,
                             &extrapolatedPhi, &qXX, &qXY, &qXZ, &qYY, &qYZ, &fracDipoles, &fracQuadrupoles, &inducedDipole, &phi,
                             &phidp, &cphi});
    addBox(inducedForce, false);
    inducedForce->execute(NumAtoms, 64);
    const std::vector<Vec3> inducedForces = readFixedPoint(forces);

    const double energy = sumEnergies(energyBuffer);
    const DirectReciprocalSum reference(pos, charge, mu, box, alpha, HippoReference::EnergyScale, quadrupoles);
    const DirectReciprocalSum inducedReference(pos, std::vector<double>(NumAtoms, 0.0), muInduced, box, alpha, 1.0);
    const std::vector<Vec3> actualForces = fixedForces, actualField = readFixedPoint(field);
    const std::vector<Vec3> actualInducedField = readFixedPoint(inducedField);
    const std::vector<double> potentials = readReal(phidp), orderPotentials = readReal(extrapolatedPhi);

    // Order-5 B-splines on grids of spacing 0.056 nm at alpha = 2/nm interpolate
    // the reciprocal sum with an error (measured, the same in all three modes)
    // of 1.3e-6 of the energy and 1.4e-4 of the largest force or field (the
    // quadrupoles' third derivatives dominate); the bounds take about 3 times
    // that. The device's rounding (spreading over 125 points, transforms of
    // 40 000 points) is bounded by 200 rounding units of the largest term.
    const double energyError = 5e-6, pmeError = 4e-4, budget = 200*realEps();
    double forceScale = 0, fieldScale = 0, inducedScale = 0;
    for (int i = 0; i < NumAtoms; i++) {
        forceScale = std::max(forceScale, VarnTest::norm(reference.forces[i]));
        fieldScale = std::max(fieldScale, VarnTest::norm(reference.fields[i]));
        inducedScale = std::max(inducedScale, VarnTest::norm(inducedReference.fields[i]));
    }
    EXPECT_NEAR(reference.energy, energy, (energyError+budget)*std::fabs(reference.energy));
    const double selfScale = 4*alpha*alpha*alpha/(3*1.7724538509055159);
    for (int i = 0; i < NumAtoms; i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(reference.forces[i][k], actualForces[i][k], (pmeError+budget)*forceScale) << i << " " << k;
            EXPECT_NEAR(reference.fields[i][k]+selfScale*mu[i][k], actualField[i][k], (pmeError+budget)*fieldScale) << i;
            EXPECT_NEAR(inducedReference.fields[i][k]+selfScale*muInduced[i][k], actualInducedField[i][k],
                        (pmeError+budget)*inducedScale) << i;
        }
    // The torques of the fixed kernel: minus the derivative of the energy
    // mu.grad phi + Q:grad grad phi under a rotation of the atom's moments.
    {
        double torqueScale = 0;
        std::vector<Vec3> expectedTorques(NumAtoms);
        for (int i = 0; i < NumAtoms; i++) {
            double Q[3][3];
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++)
                    Q[a][b] = quadrupoles[i][3*a+b];
            for (int axis = 0; axis < 3; axis++) {
                Vec3 dMu;
                double dQ[3][3];
                rotationDerivative(axis, mu[i], Q, dMu, dQ);
                double dU = -VarnTest::dot(dMu, reference.fields[i]);
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++)
                        dU += dQ[a][b]*reference.hessians[i][3*a+b];
                expectedTorques[i][axis] = -HippoReference::EnergyScale*dU;
            }
            torqueScale = std::max(torqueScale, VarnTest::norm(expectedTorques[i]));
        }
        for (int i = 0; i < NumAtoms; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expectedTorques[i][k], fixedTorques[i][k], (pmeError+budget)*torqueScale) << "torque " << i << " " << k;
    }
    // The induced-dipole forces at fixed moments: the gradient of the reciprocal
    // energy between the multipoles M and the induced dipoles u, plus that of
    // the pairs of iterates (m, j), m + j <= 1, weighted by the coefficient sums
    // c_(m+j+1): half the cross energy of every ordered pair. Cross terms come
    // from sums of the combined sets, E(A+B) - E(A) - E(B).
    {
        const std::vector<double> none(NumAtoms, 0.0);
        auto combined = [&](const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
            std::vector<Vec3> sum(NumAtoms);
            for (int i = 0; i < NumAtoms; i++)
                sum[i] = a[i]+b[i];
            return sum;
        };
        const double eps = HippoReference::EnergyScale;
        const DirectReciprocalSum M(pos, charge, mu, box, alpha, eps, quadrupoles);
        const DirectReciprocalSum Mu(pos, charge, combined(mu, muInduced), box, alpha, eps, quadrupoles);
        const DirectReciprocalSum u(pos, none, muInduced, box, alpha, eps), p0(pos, none, iterates[0], box, alpha, eps);
        const DirectReciprocalSum p1(pos, none, iterates[1], box, alpha, eps);
        const DirectReciprocalSum p01(pos, none, combined(iterates[0], iterates[1]), box, alpha, eps);
        std::vector<Vec3> expected(NumAtoms);
        double scale = 0;
        for (int i = 0; i < NumAtoms; i++) {
            expected[i] = (Mu.forces[i]-M.forces[i]-u.forces[i])+p0.forces[i]*CoefficientSums[1]+
                          (p01.forces[i]-p0.forces[i]-p1.forces[i])*CoefficientSums[2];
            scale = std::max(scale, VarnTest::norm(Mu.forces[i]-M.forces[i]-u.forces[i]));
        }
        // Third derivatives of the grid potential enter here: the interpolation
        // error is 2.2e-4 of the largest cross force (measured).
        for (int i = 0; i < NumAtoms; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[i][k], inducedForces[i][k], (6e-4+budget)*scale) << "induced force " << i << " " << k;
    }
    // The potential of extrapolation order 2 is the first 10 components of phidp.
    for (int i = 0; i < NumAtoms; i++)
        for (int k = 0; k < 10; k++)
            EXPECT_EQ(potentials[i+k*NumAtoms], orderPotentials[10*NumAtoms*2+i+k*NumAtoms]);
}

INSTANTIATE_TEST_SUITE_P(Precisions, HippoMultipoles, ::testing::Values("single", "mixed", "double"), VarnTest::PrecisionName());

} // namespace
