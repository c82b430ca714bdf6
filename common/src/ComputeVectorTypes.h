#ifndef RADUVO_COMPUTEVECTORTYPES_H_
#define RADUVO_COMPUTEVECTORTYPES_H_

/**
 * Host-side mirrors of the OpenCL vector types, used as element types of the
 * host vectors that are uploaded to and downloaded from device arrays.
 * Each record has exactly the size and component order of its device type
 * (float4 = x, y, z, w; float8 = s0 ... s7), so a std::vector of records has
 * the byte layout of the device array. A default-constructed record is zero.
 */

namespace RaduVO {

/** float2: 8 bytes. */
struct mm_float2 {
    float x, y;
    mm_float2() : x(0), y(0) {}
    mm_float2(float x, float y) : x(x), y(y) {}
};

/** float4: 16 bytes. */
struct mm_float4 {
    float x, y, z, w;
    mm_float4() : x(0), y(0), z(0), w(0) {}
    mm_float4(float x, float y, float z, float w) : x(x), y(y), z(z), w(w) {}
};

/** float8: 32 bytes, components s0 ... s7 in order. */
struct mm_float8 {
    float s0, s1, s2, s3, s4, s5, s6, s7;
    mm_float8() : s0(0), s1(0), s2(0), s3(0), s4(0), s5(0), s6(0), s7(0) {}
    mm_float8(float s0, float s1, float s2, float s3, float s4, float s5, float s6, float s7)
        : s0(s0), s1(s1), s2(s2), s3(s3), s4(s4), s5(s5), s6(s6), s7(s7) {}
};

/** double2: 16 bytes. */
struct mm_double2 {
    double x, y;
    mm_double2() : x(0), y(0) {}
    mm_double2(double x, double y) : x(x), y(y) {}
};

/** double4: 32 bytes. */
struct mm_double4 {
    double x, y, z, w;
    mm_double4() : x(0), y(0), z(0), w(0) {}
    mm_double4(double x, double y, double z, double w) : x(x), y(y), z(z), w(w) {}
};

/** int2: 8 bytes. */
struct mm_int2 {
    int x, y;
    mm_int2() : x(0), y(0) {}
    mm_int2(int x, int y) : x(x), y(y) {}
};

/** int4: 16 bytes. */
struct mm_int4 {
    int x, y, z, w;
    mm_int4() : x(0), y(0), z(0), w(0) {}
    mm_int4(int x, int y, int z, int w) : x(x), y(y), z(z), w(w) {}
};

static_assert(sizeof(mm_float2) == 8, "mm_float2 must match float2");
static_assert(sizeof(mm_float4) == 16, "mm_float4 must match float4");
static_assert(sizeof(mm_float8) == 32, "mm_float8 must match float8");
static_assert(sizeof(mm_double2) == 16, "mm_double2 must match double2");
static_assert(sizeof(mm_double4) == 32, "mm_double4 must match double4");
static_assert(sizeof(mm_int2) == 8, "mm_int2 must match int2");
static_assert(sizeof(mm_int4) == 16, "mm_int4 must match int4");

} // namespace RaduVO

#endif
