#ifndef VARN_TEST_SUPPORT_H_
#define VARN_TEST_SUPPORT_H_

// Shared support of the whole-platform tests: the platform "VUD" loaded once
// through the host's plug-in loader, and a parameterised fixture over the
// three precision modes with the tolerance constants of each.
//
// Usage:
//   class MyForce : public VarnTest::PrecisionTest {};
//   TEST_P(MyForce, Energy) {
//       RaduVO::Context context(system, integrator, VarnTest::platform(), properties());
//       EXPECT_NEAR(reference, energy, tolerance(100, std::fabs(reference)));
//   }
//   VARN_INSTANTIATE_PRECISIONS(MyForce);

#include "ComputeVectorTypes.h"
#include "VarnContext.h"
#include "VarnDeviceRules.h"
#include "VarnKernelSources.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace VarnTest {

/** The platform "VUD", after loading the plug-in directory once per process. */
inline RaduVO::Platform& platform() {
    static const bool loaded = [] {
        RaduVO::Platform::loadPluginsFromDirectory(RaduVO::Platform::defaultPluginDirectory());
        return true;
    }();
    (void) loaded;
    return RaduVO::Platform::getPlatformByName("VUD");
}

/**
 * Relative rounding unit of the device type `real` (forces, energies, and
 * positions in "single"): float in "single" and "mixed", double in "double".
 */
inline double realEpsilon(const std::string& precision) {
    return (precision == "double" ? DBL_EPSILON : FLT_EPSILON);
}

/**
 * Relative rounding unit of the device type `mixed` (velocities, and in
 * "mixed" also positions through their correction term, time, step sums):
 * double in "mixed" and "double", float in "single".
 */
inline double mixedEpsilon(const std::string& precision) {
    return (precision == "single" ? FLT_EPSILON : DBL_EPSILON);
}

/**
 * Fixture parameterised by the precision mode. tolerance() derives an
 * absolute tolerance: the mode's epsilon of `real` times a stated budget of
 * rounding units times the magnitude of the quantity (at least 1, so values
 * near zero are compared on the scale of their terms).
 */
class PrecisionTest : public ::testing::TestWithParam<std::string> {
protected:
    const std::string& precision() const {
        return GetParam();
    }
    /** The property map that selects this precision. */
    std::map<std::string, std::string> properties() const {
        return {{"Precision", precision()}};
    }
    double realEps() const {
        return realEpsilon(precision());
    }
    double mixedEps() const {
        return mixedEpsilon(precision());
    }
    double tolerance(double budget, double magnitude) const {
        return realEps()*budget*std::max(1.0, magnitude);
    }
};

/** Device context `index` of a Context on "VUD". */
inline RaduVO::VarnContext& deviceContext(RaduVO::Context& context, int index = 0) {
    auto* data = static_cast<RaduVO::VarnPlatform::PlatformData*>(RaduVO::Platform::getContextImpl(context).getPlatformData());
    return *data->contexts.at(index);
}

/**
 * The entries of a device array of real4 or mixed4 values (float4 or double4,
 * told apart by the element size), widened to double.
 */
inline std::vector<RaduVO::mm_double4> readVec4(RaduVO::ArrayInterface& array) {
    std::vector<RaduVO::mm_double4> values(array.getSize());
    if (array.getElementSize() == (int) sizeof(RaduVO::mm_double4))
        array.download(values.data(), true);
    else {
        std::vector<RaduVO::mm_float4> floats(array.getSize());
        array.download(floats.data(), true);
        for (size_t i = 0; i < floats.size(); i++)
            values[i] = RaduVO::mm_double4(floats[i].x, floats[i].y, floats[i].z, floats[i].w);
    }
    return values;
}

/** Writes double4 values into a device array of float4 or double4 (narrowed to float for the former). */
inline void writeVec4(RaduVO::ArrayInterface& array, const std::vector<RaduVO::mm_double4>& values) {
    if (array.getElementSize() == (int) sizeof(RaduVO::mm_double4))
        array.upload(values.data(), true);
    else {
        std::vector<RaduVO::mm_float4> floats(values.size());
        for (size_t i = 0; i < values.size(); i++)
            floats[i] = RaduVO::mm_float4((float) values[i].x, (float) values[i].y, (float) values[i].z, (float) values[i].w);
        array.upload(floats.data(), true);
    }
}

/**
 * The low-order float of a double ("mixed" precision keeps a position as a
 * float plus this correction). The rounded value passes through memory:
 * GCC 12's SLP vectoriser folds `v - (double) (float) v` to 0 for paired
 * components.
 */
inline float lowOrderPart(double value) {
    volatile float high = (float) value;
    return (float) (value-(double) high);
}

/** The message of the RaduVOException that `call` throws, or "no exception". */
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    }
    catch (const RaduVO::RaduVOException& e) {
        return e.what();
    }
    return "no exception";
}

/** The bytes of a file (empty when it cannot be read). */
inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/** x rounded to float: values the device's float parameters hold unrounded. */
inline double toFloat(double x) {
    return (double) (float) x;
}

/**
 * Forces as minus the gradient of `energy` at `pos`, by central differences
 * with one Richardson step: (4 D(h/2) - D(h))/3, whose truncation error is of
 * order h^4 where the energy is smooth (of order h where the stencil crosses
 * a point where only the first derivative is continuous).
 */
inline std::vector<RaduVO::Vec3> finiteDifferenceForces(const std::function<double(const std::vector<RaduVO::Vec3>&)>& energy,
        std::vector<RaduVO::Vec3> pos, double h) {
    std::vector<RaduVO::Vec3> forces(pos.size());
    for (size_t i = 0; i < pos.size(); i++)
        for (int j = 0; j < 3; j++) {
            const double x = pos[i][j];
            auto central = [&](double step) {
                pos[i][j] = x+step;
                const double plus = energy(pos);
                pos[i][j] = x-step;
                const double minus = energy(pos);
                pos[i][j] = x;
                return (plus-minus)/(2*step);
            };
            forces[i][j] = -(4*central(h/2)-central(h))/3;
        }
    return forces;
}

/**
 * The least-squares line through the points (t[i], e[i]): returns its slope
 * (units of e per unit of t) and sets `fluctuation` to the standard
 * deviation of the points about the line. Energy-conservation tests read a
 * drift and the energy's own oscillation from it.
 */
inline double fitLine(const std::vector<double>& t, const std::vector<double>& e, double& fluctuation) {
    const size_t n = t.size();
    double mt = 0, me = 0;
    for (size_t i = 0; i < n; i++) {
        mt += t[i]/n;
        me += e[i]/n;
    }
    double stt = 0, ste = 0;
    for (size_t i = 0; i < n; i++) {
        stt += (t[i]-mt)*(t[i]-mt);
        ste += (t[i]-mt)*(e[i]-me);
    }
    const double slope = ste/stt;
    double var = 0;
    for (size_t i = 0; i < n; i++) {
        const double residual = e[i]-me-slope*(t[i]-mt);
        var += residual*residual/n;
    }
    fluctuation = std::sqrt(var);
    return slope;
}

inline double dot(const RaduVO::Vec3& a, const RaduVO::Vec3& b) {
    return a.dot(b);
}
inline RaduVO::Vec3 cross(const RaduVO::Vec3& a, const RaduVO::Vec3& b) {
    return a.cross(b);
}
/** The Euclidean length of a. */
inline double norm(const RaduVO::Vec3& a) {
    return std::sqrt(a.dot(a));
}

/**
 * The dihedral angle p1-p2-p3-p4 in (-pi, pi], in the IUPAC sign convention
 * (positive for a clockwise turn of the far bond seen along p2 -> p3).
 */
inline double dihedralAngle(const RaduVO::Vec3& p1, const RaduVO::Vec3& p2, const RaduVO::Vec3& p3, const RaduVO::Vec3& p4) {
    const RaduVO::Vec3 b1 = p2-p1, b2 = p3-p2, b3 = p4-p3;
    const RaduVO::Vec3 n1 = b1.cross(b2), n2 = b2.cross(b3);
    const double len = std::sqrt(b2.dot(b2));
    return std::atan2(len*b1.dot(n2), n1.dot(n2));
}

/**
 * The shortest of d + i a + j b + k c over |i|, |j|, |k| <= 3: the nearest
 * periodic image of the displacement d in the box (a, b, c), found by search
 * (an independent reference for the device's minimum-image reduction).
 */
inline RaduVO::Vec3 nearestImageBySearch(const RaduVO::Vec3& d, const RaduVO::Vec3& a, const RaduVO::Vec3& b, const RaduVO::Vec3& c) {
    RaduVO::Vec3 best = d;
    for (int i = -3; i <= 3; i++)
        for (int j = -3; j <= 3; j++)
            for (int k = -3; k <= 3; k++) {
                const RaduVO::Vec3 trial = d+a*i+b*j+c*k;
                if (trial.dot(trial) < best.dot(best))
                    best = trial;
            }
    return best;
}

/**
 * Appends to `positions` a point drawn uniformly in the cubic periodic box of
 * edge `box` whose periodic distance to every point already there is at least
 * `minDistance` (rejection sampling).
 */
inline void addSeparatedPoint(std::vector<RaduVO::Vec3>& positions, double box, double minDistance, std::mt19937& random) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    while (true) {
        const RaduVO::Vec3 trial(box*uniform(random), box*uniform(random), box*uniform(random));
        bool ok = true;
        for (const RaduVO::Vec3& other : positions) {
            RaduVO::Vec3 d = trial-other;
            for (int k = 0; k < 3; k++)
                d[k] -= box*std::floor(d[k]/box+0.5);
            if (d.dot(d) < minDistance*minDistance) {
                ok = false;
                break;
            }
        }
        if (ok) {
            positions.push_back(trial);
            return;
        }
    }
}

/**
 * Compiles `source` on the context's device as a program for an Apple device:
 * the context's defines plus VENDOR_APPLE before the prelude, so that the
 * prelude's sub-group bridge is part of the program, then `programDefines`.
 * The intrinsics the bridge declares exist only on Apple devices, so the
 * program is compiled (every declaration, overload and macro resolved) but
 * not linked or run. Returns "" on success, else the build log.
 */
inline std::string compileAsApple(RaduVO::VarnContext& context, const std::string& source,
        const std::map<std::string, std::string>& programDefines = {}) {
    std::map<std::string, std::string> defines = context.getCompilationDefines();
    defines["VENDOR_APPLE"] = "";
    const std::string text = RaduVO::VarnDeviceRules::assembleProgramSource(source, programDefines, "", defines,
            context.getSupportsDoublePrecision(), context.getUseDoublePrecision(), context.getUseMixedPrecision(),
            RaduVO::VarnKernelSources::common);
    cl::Program program(context.getContext(), text);
    try {
        program.compile("");
    }
    catch (const cl::Error&) {
        const std::string log = program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(context.getDevice());
        return (log.empty() ? std::string("compile failed") : log);
    }
    return "";
}

/** Readable test names: Suite/Precisions.Test/single and so on. */
struct PrecisionName {
    std::string operator()(const ::testing::TestParamInfo<std::string>& info) const {
        return info.param;
    }
};

} // namespace VarnTest

/** Instantiates a PrecisionTest suite for "single", "mixed" and "double". */
#define VARN_INSTANTIATE_PRECISIONS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Precisions, Suite, ::testing::Values(std::string("single"), std::string("mixed"), std::string("double")), \
            VarnTest::PrecisionName())

#endif
