#ifndef RADUVO_RMSDFORCE_H_
#define RADUVO_RMSDFORCE_H_

#include "raduvo/Force.h"
#include "raduvo/Vec3.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * The root-mean-square deviation (nm) of a set of particles from reference
 * positions after optimal superposition (translation and rotation), as an
 * energy. The reference holds one position per System particle; the set is
 * the listed particles, or every particle when the list is empty. Checked
 * when a Context is created and on updates: one reference position per
 * particle, particle indices within the System and none repeated.
 */
class RMSDForce : public Force {
public:
    explicit RMSDForce(const std::vector<Vec3>& referencePositions, const std::vector<int>& particles = {});
    ~RMSDForce() override;
    const std::vector<Vec3>& getReferencePositions() const;
    void setReferencePositions(const std::vector<Vec3>& positions);
    /** The particles of the set; empty means every particle. */
    const std::vector<int>& getParticles() const;
    void setParticles(const std::vector<int>& particles);
    /** Copies the reference positions and the particle set into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    std::vector<Vec3> referencePositions;
    std::vector<int> particles;
};

} // namespace RaduVO

#endif
