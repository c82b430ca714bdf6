#ifndef RADUVO_VIRTUALSITE_H_
#define RADUVO_VIRTUALSITE_H_

#include "raduvo/Vec3.h"
#include <vector>

namespace RaduVO {

/**
 * A massless particle whose position the platform computes from its parent
 * particles. The host only stores the data; the dynamic type tells the kind.
 */
class VirtualSite {
public:
    virtual ~VirtualSite();
    virtual VirtualSite* clone() const = 0;
    /** The number of parent particles. */
    int getNumParticles() const;
    /** Parent particle i, in the site's order; a bad i throws "VirtualSite: index out of range". */
    int getParticle(int i) const;
protected:
    VirtualSite() = default;
    void setParticles(const std::vector<int>& particles);
private:
    std::vector<int> particles;
};

/** pos = w0 p0 + w1 p1 */
class TwoParticleAverageSite : public VirtualSite {
public:
    TwoParticleAverageSite(int p0, int p1, double w0, double w1);
    ~TwoParticleAverageSite() override;
    VirtualSite* clone() const override;
    /** Weight i (0 or 1). */
    double getWeight(int i) const;
private:
    double weights[2];
};

/** pos = w0 p0 + w1 p1 + w2 p2 */
class ThreeParticleAverageSite : public VirtualSite {
public:
    ThreeParticleAverageSite(int p0, int p1, int p2, double w0, double w1, double w2);
    ~ThreeParticleAverageSite() override;
    VirtualSite* clone() const override;
    /** Weight i (0, 1 or 2). */
    double getWeight(int i) const;
private:
    double weights[3];
};

/** pos = p0 + w12 r01 + w13 r02 + wCross (r01 x r02), with r0k = pk - p0 */
class OutOfPlaneSite : public VirtualSite {
public:
    OutOfPlaneSite(int p0, int p1, int p2, double w12, double w13, double wCross);
    ~OutOfPlaneSite() override;
    VirtualSite* clone() const override;
    double getWeight12() const;
    double getWeight13() const;
    double getWeightCross() const;
private:
    double w12, w13, wCross;
};

/**
 * A site at localPosition in a frame built from weighted sums of its parents:
 * origin = sum originWeights[i] p_i, x direction = sum xWeights[i] p_i,
 * y direction = sum yWeights[i] p_i (orthonormalised by the platform).
 */
class LocalCoordinatesSite : public VirtualSite {
public:
    /** Every weight vector needs one entry per particle, otherwise this throws. */
    LocalCoordinatesSite(const std::vector<int>& particles, const std::vector<double>& originWeights,
                         const std::vector<double>& xWeights, const std::vector<double>& yWeights,
                         const Vec3& localPosition);
    ~LocalCoordinatesSite() override;
    VirtualSite* clone() const override;
    const std::vector<double>& getOriginWeights() const;
    const std::vector<double>& getXWeights() const;
    const std::vector<double>& getYWeights() const;
    const Vec3& getLocalPosition() const;
private:
    std::vector<double> originWeights, xWeights, yWeights;
    Vec3 localPosition;
};

} // namespace RaduVO

#endif
