#ifndef RADUVO_VEC3_H_
#define RADUVO_VEC3_H_

#include <ostream>

namespace RaduVO {

/**
 * A three-component vector of doubles (positions in nm, velocities in nm/ps,
 * forces in kJ/(mol nm), box vectors). A plain value type.
 */
struct Vec3 {
    double x = 0, y = 0, z = 0;

    Vec3() = default;
    Vec3(double x, double y, double z) : x(x), y(y), z(z) {
    }
    /** Component i (0 = x, 1 = y, 2 = z); any other index throws RaduVOException. */
    double operator[](int i) const;
    double& operator[](int i);
    Vec3 operator+(const Vec3& rhs) const {
        return Vec3(x + rhs.x, y + rhs.y, z + rhs.z);
    }
    Vec3 operator-(const Vec3& rhs) const {
        return Vec3(x - rhs.x, y - rhs.y, z - rhs.z);
    }
    Vec3 operator-() const {
        return Vec3(-x, -y, -z);
    }
    Vec3 operator*(double s) const {
        return Vec3(x * s, y * s, z * s);
    }
    Vec3 operator/(double s) const {
        return Vec3(x / s, y / s, z / s);
    }
    Vec3& operator+=(const Vec3& rhs) {
        x += rhs.x; y += rhs.y; z += rhs.z;
        return *this;
    }
    Vec3& operator-=(const Vec3& rhs) {
        x -= rhs.x; y -= rhs.y; z -= rhs.z;
        return *this;
    }
    Vec3& operator*=(double s) {
        x *= s; y *= s; z *= s;
        return *this;
    }
    double dot(const Vec3& rhs) const {
        return x * rhs.x + y * rhs.y + z * rhs.z;
    }
    Vec3 cross(const Vec3& rhs) const {
        return Vec3(y * rhs.z - z * rhs.y, z * rhs.x - x * rhs.z, x * rhs.y - y * rhs.x);
    }
    bool operator==(const Vec3& rhs) const {
        return x == rhs.x && y == rhs.y && z == rhs.z;
    }
    bool operator!=(const Vec3& rhs) const {
        return !(*this == rhs);
    }
};

/** Writes "[x, y, z]". */
std::ostream& operator<<(std::ostream& stream, const Vec3& v);

} // namespace RaduVO

#endif
