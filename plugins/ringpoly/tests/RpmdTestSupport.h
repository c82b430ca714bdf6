#ifndef RPMD_TEST_SUPPORT_H_
#define RPMD_TEST_SUPPORT_H_

// Support of the ring-polymer tests: a test force that adds a constant force
// to every particle (and can change the box in updateContextState, as a
// barostat would), bead readers, and the ring-polymer constants.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/Force.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ForceImpl.h"

#include <vector>

namespace RpmdTest {

/** kJ/(mol K) */
const double BOLTZ = 0.00831446261815324;
/** Planck's constant over 2 pi, kJ ps/mol. */
const double HBAR = 0.06350778785318356;

/** Adds `force` to every particle in its force group; optionally scales the box by `boxScale` once per step. */
class ConstantForce : public RaduVO::Force {
public:
    explicit ConstantForce(const RaduVO::Vec3& force, double boxScale = 1.0) : force(force), boxScale(boxScale) {
    }
    bool usesPeriodicBoundaryConditions() const override {
        return false;
    }
    RaduVO::Force* clone() const override {
        return new ConstantForce(*this);
    }
    RaduVO::Vec3 force;
    double boxScale;
protected:
    RaduVO::ForceImpl* createImpl() const override;
};

class ConstantForceImpl : public RaduVO::ForceImpl {
public:
    explicit ConstantForceImpl(const ConstantForce& owner) : owner(owner) {
    }
    const RaduVO::Force& getOwner() const override {
        return owner;
    }
    void initialize(RaduVO::ContextImpl& context) override {
        (void) context;
    }
    /** Adds the force to the context's fixed-point force buffer, on the host. */
    double calcForcesAndEnergy(RaduVO::ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override {
        (void) includeEnergy;
        if (!includeForces || (groups&(1<<owner.getForceGroup())) == 0)
            return 0.0;
        RaduVO::VarnContext& cc = *static_cast<RaduVO::VarnPlatform::PlatformData*>(context.getPlatformData())->contexts[0];
        RaduVO::ArrayInterface& buffer = cc.getLongForceBuffer();
        std::vector<long long> values(buffer.getSize());
        buffer.download(values.data(), true);
        const int padded = cc.getPaddedNumAtoms();
        for (int i = 0; i < cc.getNumAtoms(); i++)
            for (int axis = 0; axis < 3; axis++)
                values[i+axis*padded] += (long long) (owner.force[axis]*4294967296.0);
        buffer.upload(values.data(), true);
        return 0.0;
    }
    void updateContextState(RaduVO::ContextImpl& context, bool& forcesInvalid) override {
        if (owner.boxScale != 1.0) {
            RaduVO::Vec3 a, b, c;
            context.getPeriodicBoxVectors(a, b, c);
            context.setPeriodicBoxVectors(a*owner.boxScale, b*owner.boxScale, c*owner.boxScale);
            forcesInvalid = true;
        }
    }
    std::vector<std::string> getKernelNames() override {
        return {};
    }
private:
    const ConstantForce& owner;
};

inline RaduVO::ForceImpl* ConstantForce::createImpl() const {
    return new ConstantForceImpl(*this);
}

/** Positions and velocities of every bead (bead-major), read through copyToContext. */
inline void readBeads(RaduVO::Context& context, RaduVO::RPMDIntegrator& integrator,
        std::vector<std::vector<RaduVO::Vec3>>& positions, std::vector<std::vector<RaduVO::Vec3>>& velocities) {
    const int copies = integrator.getNumCopies();
    positions.resize(copies);
    velocities.resize(copies);
    for (int copy = 0; copy < copies; copy++) {
        integrator.copyToContext(copy);
        positions[copy] = context.getPositions();
        velocities[copy] = context.getVelocities();
    }
}

} // namespace RpmdTest

#endif
