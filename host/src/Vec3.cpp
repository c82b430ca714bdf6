/*
 * Gives indexed access to the three components of a vector and writes it as text.
 */
#include "raduvo/Vec3.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

double Vec3::operator[](int i) const {
    switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    }
    throw RaduVOException("Vec3: index out of range");
}

double& Vec3::operator[](int i) {
    switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    }
    throw RaduVOException("Vec3: index out of range");
}

// With default formatting, the components 1, 2.5 and 0 print as [1, 2.5, 0].
std::ostream& operator<<(std::ostream& stream, const Vec3& v) {
    return stream << "[" << v.x << ", " << v.y << ", " << v.z << "]";
}

} // namespace RaduVO
