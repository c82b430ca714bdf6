/*
 * Stores what defines a virtual site: a list of particle indices plus the fixed numbers that go
 * with them. The base class owns the index list and guards reads of it, while each derived
 * constructor fills that list through setParticles and keeps its own weights. No positions are
 * computed here; the getters hand the stored values out. A site can be copied through a base
 * pointer with clone, which keeps the concrete type.
 */
#include "raduvo/VirtualSite.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

VirtualSite::~VirtualSite() = default;

int VirtualSite::getNumParticles() const {
    return static_cast<int>(particles.size());
}

int VirtualSite::getParticle(int i) const {
    // The signed index is tested before it is used, so a negative value throws instead of turning
    // into a huge unsigned offset. With three particles, 0 to 2 pass and 3 throws.
    if (i < 0 || i >= getNumParticles())
        throw RaduVOException("VirtualSite: index out of range");
    return particles[i];
}

void VirtualSite::setParticles(const std::vector<int>& particles) {
    // The parameter hides the member of the same name, so this-> is what makes the assignment
    // reach the stored list. The old list is replaced, not extended.
    this->particles = particles;
}

TwoParticleAverageSite::TwoParticleAverageSite(int p0, int p1, double w0, double w1) : weights{w0, w1} {
    // Order matters: p0 goes with w0 and p1 with w1, so getParticle(i) and getWeight(i) describe
    // the same particle.
    setParticles({p0, p1});
}

TwoParticleAverageSite::~TwoParticleAverageSite() = default;

VirtualSite* TwoParticleAverageSite::clone() const {
    // The copy is allocated with new and no pointer to it is kept here, so the caller takes
    // ownership.
    return new TwoParticleAverageSite(*this);
}

double TwoParticleAverageSite::getWeight(int i) const {
    if (i < 0 || i > 1)
        throw RaduVOException("TwoParticleAverageSite: index out of range");
    return weights[i];
}

ThreeParticleAverageSite::ThreeParticleAverageSite(int p0, int p1, int p2, double w0, double w1, double w2)
        : weights{w0, w1, w2} {
    setParticles({p0, p1, p2});
}

ThreeParticleAverageSite::~ThreeParticleAverageSite() = default;

VirtualSite* ThreeParticleAverageSite::clone() const {
    return new ThreeParticleAverageSite(*this);
}

double ThreeParticleAverageSite::getWeight(int i) const {
    if (i < 0 || i > 2)
        throw RaduVOException("ThreeParticleAverageSite: index out of range");
    return weights[i];
}

OutOfPlaneSite::OutOfPlaneSite(int p0, int p1, int p2, double w12, double w13, double wCross)
        : w12(w12), w13(w13), wCross(wCross) {
    setParticles({p0, p1, p2});
}

OutOfPlaneSite::~OutOfPlaneSite() = default;

VirtualSite* OutOfPlaneSite::clone() const {
    return new OutOfPlaneSite(*this);
}

double OutOfPlaneSite::getWeight12() const {
    return w12;
}

double OutOfPlaneSite::getWeight13() const {
    return w13;
}

double OutOfPlaneSite::getWeightCross() const {
    return wCross;
}

LocalCoordinatesSite::LocalCoordinatesSite(const std::vector<int>& particles, const std::vector<double>& originWeights,
                                           const std::vector<double>& xWeights, const std::vector<double>& yWeights,
                                           const Vec3& localPosition)
        : originWeights(originWeights), xWeights(xWeights), yWeights(yWeights), localPosition(localPosition) {
    // This must be tested separately, because four empty vectors would all have equal sizes and
    // pass the comparison below.
    if (particles.empty())
        throw RaduVOException("LocalCoordinatesSite: the site needs at least one particle");
    if (originWeights.size() != particles.size() || xWeights.size() != particles.size() ||
            yWeights.size() != particles.size())
        throw RaduVOException("LocalCoordinatesSite: every weight vector must have one entry per particle");
    // Reached only when the sizes agree, so entry i of the three weight vectors belongs to
    // particle i.
    setParticles(particles);
}

LocalCoordinatesSite::~LocalCoordinatesSite() = default;

VirtualSite* LocalCoordinatesSite::clone() const {
    return new LocalCoordinatesSite(*this);
}

const std::vector<double>& LocalCoordinatesSite::getOriginWeights() const {
    return originWeights;
}

const std::vector<double>& LocalCoordinatesSite::getXWeights() const {
    return xWeights;
}

const std::vector<double>& LocalCoordinatesSite::getYWeights() const {
    return yWeights;
}

const Vec3& LocalCoordinatesSite::getLocalPosition() const {
    return localPosition;
}

} // namespace RaduVO
