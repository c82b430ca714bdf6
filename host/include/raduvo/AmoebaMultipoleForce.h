#ifndef RADUVO_AMOEBAMULTIPOLEFORCE_H_
#define RADUVO_AMOEBAMULTIPOLEFORCE_H_

#include "raduvo/Force.h"
#include "raduvo/Vec3.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * AMOEBA permanent multipoles (charge, dipole, quadrupole in a local frame
 * defined by up to three neighbouring atoms) with induced dipoles damped by
 * Thole factors. Units: charge e, dipole e nm, quadrupole e nm^2,
 * polarizability nm^3. Covalent maps (types 0-7) name the neighbours whose
 * interactions are scaled; they are stored in ascending order.
 *
 * Bad indices throw "AmoebaMultipoleForce: index out of range".
 */
class AmoebaMultipoleForce : public Force {
public:
    enum NonbondedMethod { NoCutoff = 0, PME = 1 };
    enum PolarizationType { Mutual = 0, Direct = 1, Extrapolated = 2 };
    enum MultipoleAxisTypes { ZThenX = 0, Bisector = 1, ZBisect = 2, ThreeFold = 3, ZOnly = 4, NoAxisType = 5 };
    enum CovalentType {
        Covalent12 = 0, Covalent13 = 1, Covalent14 = 2, Covalent15 = 3,
        PolarizationGroup11 = 4, PolarizationGroup12 = 5, PolarizationGroup13 = 6, PolarizationGroup14 = 7,
        CovalentEnd = 8
    };

    AmoebaMultipoleForce();
    ~AmoebaMultipoleForce() override;

    int getNumMultipoles() const;
    /** molecularDipole: 3 values; molecularQuadrupole: 9 values, a row-major 3 x 3 matrix. */
    int addMultipole(double charge, const std::vector<double>& molecularDipole, const std::vector<double>& molecularQuadrupole,
                     int axisType, int multipoleAtomZ, int multipoleAtomX, int multipoleAtomY, double thole,
                     double dampingFactor, double polarity);
    void getMultipoleParameters(int index, double& charge, std::vector<double>& molecularDipole,
                                std::vector<double>& molecularQuadrupole, int& axisType, int& multipoleAtomZ,
                                int& multipoleAtomX, int& multipoleAtomY, double& thole, double& dampingFactor,
                                double& polarity) const;
    void setMultipoleParameters(int index, double charge, const std::vector<double>& molecularDipole,
                                const std::vector<double>& molecularQuadrupole, int axisType, int multipoleAtomZ,
                                int multipoleAtomX, int multipoleAtomY, double thole, double dampingFactor, double polarity);
    /** The atoms are stored in ascending order. A type outside 0..7 throws. */
    void setCovalentMap(int index, CovalentType type, const std::vector<int>& atoms);
    void getCovalentMap(int index, CovalentType type, std::vector<int>& atoms) const;

    NonbondedMethod getNonbondedMethod() const;
    void setNonbondedMethod(NonbondedMethod method);
    PolarizationType getPolarizationType() const;
    void setPolarizationType(PolarizationType type);
    /** Default 1.0 nm. */
    double getCutoffDistance() const;
    void setCutoffDistance(double distance);
    /** Default 1e-4. */
    double getEwaldErrorTolerance() const;
    void setEwaldErrorTolerance(double tol);
    /** Explicit PME parameters; alpha 0 or nx 0 means automatic (the default). */
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void setPMEParameters(double alpha, int nx, int ny, int nz);
    /** Default 60; must not be negative. */
    int getMutualInducedMaxIterations() const;
    void setMutualInducedMaxIterations(int iterations);
    /** rms change of the induced dipoles (Debye) below which mutual iteration stops; default 1e-5. */
    double getMutualInducedTargetEpsilon() const;
    void setMutualInducedTargetEpsilon(double epsilon);
    /** Default {-0.154, 0.017, 0.658, 0.474}; must not be empty. */
    const std::vector<double>& getExtrapolationCoefficients() const;
    void setExtrapolationCoefficients(const std::vector<double>& coefficients);

    // Queries of a live context, forwarded to its kernel; per-atom results in System order.
    void getLabFramePermanentDipoles(Context& context, std::vector<Vec3>& dipoles);
    void getInducedDipoles(Context& context, std::vector<Vec3>& dipoles);
    void getTotalDipoles(Context& context, std::vector<Vec3>& dipoles);
    /** Potential (kJ/mol/e) at each point (nm). */
    void getElectrostaticPotential(const std::vector<Vec3>& points, Context& context, std::vector<double>& potential);
    /** 13 values: charge, dipole (Debye), quadrupole (Buckingham). */
    void getSystemMultipoleMoments(Context& context, std::vector<double>& moments);
    void getPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const;
    /** Copies the per-multipole parameters (not the covalent maps or settings) into the context. */
    void updateParametersInContext(Context& context);

    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct MultipoleInfo {
        double charge, thole, dampingFactor, polarity;
        int axisType, atomZ, atomX, atomY;
        std::vector<double> dipole, quadrupole;
        std::vector<std::vector<int>> covalentMaps;
    };
    const MultipoleInfo& info(int index) const;
    std::vector<MultipoleInfo> multipoles;
    NonbondedMethod method = NoCutoff;
    PolarizationType polarizationType = Mutual;
    double cutoff = 1.0, ewaldTolerance = 1e-4, alpha = 0, inducedEpsilon = 1e-5;
    int nx = 0, ny = 0, nz = 0, maxIterations = 60;
    std::vector<double> extrapolationCoefficients = {-0.154, 0.017, 0.658, 0.474};
};

} // namespace RaduVO

#endif
