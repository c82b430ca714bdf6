/**
 * Device prelude: written into every program after the context's defines and
 * precision typedefs, before the program's own defines.
 */

#pragma OPENCL EXTENSION cl_khr_global_int32_base_atomics : enable

#ifdef cl_khr_int64_base_atomics
#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#else
/**
 * 64-bit atomic add built from two 32-bit atomic adds, for devices without
 * 64-bit atomics. The carry out of the low word is added to the high word.
 * It returns 0, not the previous value: callers only accumulate.
 */
__attribute__((overloadable)) unsigned long atom_add(volatile __global unsigned long* p, unsigned long val) {
    volatile __global unsigned int* word = (volatile __global unsigned int*) p;
#ifdef __ENDIAN_LITTLE__
    const int lowIndex = 0;
#else
    const int lowIndex = 1;
#endif
    unsigned int lower = (unsigned int) (val & 0xFFFFFFFFUL);
    unsigned int upper = (unsigned int) (val >> 32);
    unsigned int result = atomic_add(&word[lowIndex], lower);
    unsigned int carry = ((unsigned long) lower + (unsigned long) result >= 0x100000000UL ? 1 : 0);
    upper += carry;
    if (upper != 0)
        atomic_add(&word[1-lowIndex], upper);
    return 0;
}
#endif

#define KERNEL __kernel
#define DEVICE
#define LOCAL __local
#define LOCAL_ARG __local
#define GLOBAL __global
#define RESTRICT restrict
#define LOCAL_ID get_local_id(0)
#define LOCAL_SIZE get_local_size(0)
#define GLOBAL_ID get_global_id(0)
#define GLOBAL_SIZE get_global_size(0)
#define GROUP_ID get_group_id(0)
#define NUM_GROUPS get_num_groups(0)
#define SYNC_THREADS barrier(CLK_LOCAL_MEM_FENCE+CLK_GLOBAL_MEM_FENCE);
#define MEM_FENCE mem_fence(CLK_LOCAL_MEM_FENCE+CLK_GLOBAL_MEM_FENCE);
#define ATOMIC_ADD(dest, value) atom_add(dest, value)

#ifdef VENDOR_APPLE
#define FORCE_UNROLL_4(__expr, __start_index) \
    __expr(__start_index + 0); \
    __expr(__start_index + 1); \
    __expr(__start_index + 2); \
    __expr(__start_index + 3);
#define FORCE_UNROLL_32(__expr) \
    FORCE_UNROLL_4(__expr, 0) \
    FORCE_UNROLL_4(__expr, 4) \
    FORCE_UNROLL_4(__expr, 8) \
    FORCE_UNROLL_4(__expr, 12) \
    FORCE_UNROLL_4(__expr, 16) \
    FORCE_UNROLL_4(__expr, 20) \
    FORCE_UNROLL_4(__expr, 24) \
    FORCE_UNROLL_4(__expr, 28)
#endif

typedef long mm_long;
typedef unsigned long mm_ulong;

#define make_short2(x...) ((short2) (x))
#define make_short3(x...) ((short3) (x))
#define make_short4(x...) ((short4) (x))
#define make_int2(x...) ((int2) (x))
#define make_int3(x...) ((int3) (x))
#define make_int4(x...) ((int4) (x))
#define make_float2(x...) ((float2) (x))
#define make_float3(x...) ((float3) (x))
#define make_float4(x...) ((float4) (x))
#define make_double2(x...) ((double2) (x))
#define make_double3(x...) ((double3) (x))
#define make_double4(x...) ((double4) (x))

#define trimTo3(v) (v).xyz

// Single-precision names of the overloaded math functions.
#define sqrtf(x) sqrt(x)
#define rsqrtf(x) rsqrt(x)
#define expf(x) exp(x)
#define logf(x) log(x)
#define powf(x, y) pow(x, y)
#define cosf(x) cos(x)
#define sinf(x) sin(x)
#define tanf(x) tan(x)
#define acosf(x) acos(x)
#define asinf(x) asin(x)
#define atanf(x) atan(x)
#define atan2f(x, y) atan2(x, y)

/**
 * Encoding of the fixed-point force buffer: the value times 2^32, truncated
 * toward zero to a 64-bit integer.
 */
inline long realToFixedPoint(real x) {
    return (long) (x * 4294967296);
}

// Per-work-item energy accumulation into the global mixed array energyBuffer.
#define DECLARE_ENERGY mixed energy = 0;
#define STORE_ENERGY energyBuffer[GLOBAL_ID] += energy;

#ifdef VENDOR_APPLE
#ifndef VARN_SUBGROUP_BRIDGE_INCLUDED
#define VARN_SUBGROUP_BRIDGE_INCLUDED

/*
 * Sub-group bridge. The device's SIMD-group (32 lanes) and quad-group (4
 * lanes) intrinsics are declared by their assembler labels, and the OpenCL
 * sub-group functions are defined on top of them.
 */

// The operation name reaches the inner macros already pasted to a leading
// underscore (_min, _shuffle, ...): a name forwarded bare would be
// macro-expanded on the way, and compilers may define builtin names such as
// min or shuffle as macros.
#define VARN_DECLARE_UNARY(VARN_OP, VARN_EXPR, VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_EXPR quad##VARN_OP(VARN_EXPR value) __asm("air.quad" #VARN_OP "." #VARN_SUFFIX); \
    __attribute__((overloadable)) VARN_EXPR simd##VARN_OP(VARN_EXPR value) __asm("air.simd" #VARN_OP "." #VARN_SUFFIX);
#define VARN_DECLARE_SHUFFLE(VARN_OP, VARN_EXPR, VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_EXPR quad##VARN_OP(VARN_EXPR value, ushort delta) __asm("air.quad" #VARN_OP "." #VARN_SUFFIX); \
    __attribute__((overloadable)) VARN_EXPR simd##VARN_OP(VARN_EXPR value, ushort delta) __asm("air.simd" #VARN_OP "." #VARN_SUFFIX);
#define VARN_DECLARE_ARITHMETIC(VARN_OP) \
    VARN_DECLARE_UNARY(_##VARN_OP, int, s.i32) \
    VARN_DECLARE_UNARY(_##VARN_OP, uint, u.i32) \
    VARN_DECLARE_UNARY(_##VARN_OP, float, f32)
#define VARN_DECLARE_BITWISE(VARN_OP) \
    VARN_DECLARE_UNARY(_##VARN_OP, int, s.i32) \
    VARN_DECLARE_UNARY(_##VARN_OP, uint, u.i32)
#define VARN_DECLARE_EXCHANGE(VARN_OP) \
    VARN_DECLARE_SHUFFLE(_##VARN_OP, int, s.i32) \
    VARN_DECLARE_SHUFFLE(_##VARN_OP, uint, u.i32) \
    VARN_DECLARE_SHUFFLE(_##VARN_OP, float, f32)

VARN_DECLARE_ARITHMETIC(sum)
VARN_DECLARE_ARITHMETIC(prefix_inclusive_sum)
VARN_DECLARE_ARITHMETIC(prefix_exclusive_sum)
VARN_DECLARE_ARITHMETIC(min)
VARN_DECLARE_ARITHMETIC(max)
VARN_DECLARE_ARITHMETIC(product)
VARN_DECLARE_ARITHMETIC(prefix_inclusive_product)
VARN_DECLARE_ARITHMETIC(prefix_exclusive_product)
VARN_DECLARE_ARITHMETIC(broadcast_first)
VARN_DECLARE_BITWISE(and)
VARN_DECLARE_BITWISE(or)
VARN_DECLARE_BITWISE(xor)
VARN_DECLARE_EXCHANGE(broadcast)
VARN_DECLARE_EXCHANGE(shuffle)
VARN_DECLARE_EXCHANGE(shuffle_xor)
VARN_DECLARE_EXCHANGE(shuffle_up)
VARN_DECLARE_EXCHANGE(shuffle_down)
VARN_DECLARE_EXCHANGE(shuffle_rotate_up)
VARN_DECLARE_EXCHANGE(shuffle_rotate_down)

__attribute__((overloadable)) int ___varn_ctz(int value, bool zeroUndefined) __asm("air.ctz.i32");
__attribute__((overloadable)) uint ___varn_ctz(uint value, bool zeroUndefined) __asm("air.ctz.i32");
#undef ctz
#define ctz(x) ___varn_ctz(x, false)

bool simd_is_first(void) __asm("air.simd_is_first");
bool simd_all(bool predicate) __asm("air.simd_all");
bool simd_any(bool predicate) __asm("air.simd_any");
ulong simd_ballot(bool predicate) __asm("air.simd_ballot.i64");
ulong simd_active_threads_mask(void) __asm("air.simd_active_threads_mask.i64");
bool quad_is_first(void) __asm("air.quad_is_first");
bool quad_all(bool predicate) __asm("air.quad_all");
bool quad_any(bool predicate) __asm("air.quad_any");
ushort quad_ballot(bool predicate) __asm("air.quad_ballot");
ushort quad_active_threads_mask(void) __asm("air.quad_active_threads_mask");
void __varn_simdgroup_barrier(int flags, int scope) __asm("air.simdgroup.barrier");

#define VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_SUFFIX VARN_OP(VARN_SUFFIX value) { return VARN_EXPR(value); }
#define VARN_DEFINE_ARITHMETIC(VARN_OP, VARN_EXPR) \
    VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, int) \
    VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, uint) \
    VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, float)
#define VARN_DEFINE_BITWISE(VARN_OP, VARN_EXPR) \
    VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, int) \
    VARN_DEFINE_UNARY(VARN_OP, VARN_EXPR, uint)
#define VARN_DEFINE_LANE(VARN_OP, VARN_EXPR, VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_SUFFIX VARN_OP(VARN_SUFFIX value, uint lane) { return VARN_EXPR(value, (ushort) lane); }
#define VARN_DEFINE_EXCHANGE(VARN_OP, VARN_EXPR) \
    VARN_DEFINE_LANE(VARN_OP, VARN_EXPR, int) \
    VARN_DEFINE_LANE(VARN_OP, VARN_EXPR, uint) \
    VARN_DEFINE_LANE(VARN_OP, VARN_EXPR, float)
#define VARN_DEFINE_LOGICAL(VARN_OP, VARN_EXPR) \
    __attribute__((overloadable)) int VARN_OP(int predicate) { return VARN_EXPR(predicate != 0 ? 1 : 0); }
#define VARN_DEFINE_CLUSTERED_ONE(VARN_OP, VARN_EXPR, VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_SUFFIX VARN_OP(VARN_SUFFIX value, uint clustersize) \
        __attribute__((enable_if(clustersize == 4 || clustersize == 32, "Cluster size not supported."))) \
        { return (clustersize == 4 ? quad##VARN_EXPR(value) : simd##VARN_EXPR(value)); }
// (The intrinsic's name is forwarded pasted to an underscore, as above.)
#define VARN_DEFINE_CLUSTERED(VARN_OP, VARN_EXPR) \
    VARN_DEFINE_CLUSTERED_ONE(VARN_OP, _##VARN_EXPR, int) \
    VARN_DEFINE_CLUSTERED_ONE(VARN_OP, _##VARN_EXPR, uint) \
    VARN_DEFINE_CLUSTERED_ONE(VARN_OP, _##VARN_EXPR, float)
#define VARN_DEFINE_CLUSTERED_BITWISE(VARN_OP, VARN_EXPR) \
    VARN_DEFINE_CLUSTERED_ONE(VARN_OP, _##VARN_EXPR, int) \
    VARN_DEFINE_CLUSTERED_ONE(VARN_OP, _##VARN_EXPR, uint)
#define VARN_DEFINE_CLUSTERED_LOGICAL(VARN_OP, VARN_EXPR) \
    __attribute__((overloadable)) int VARN_OP(int predicate, uint clustersize) \
        __attribute__((enable_if(clustersize == 4 || clustersize == 32, "Cluster size not supported."))) \
        { return (clustersize == 4 ? quad_##VARN_EXPR(predicate != 0 ? 1 : 0) : simd_##VARN_EXPR(predicate != 0 ? 1 : 0)); }
#define VARN_DEFINE_CLUSTERED_ROTATE(VARN_SUFFIX) \
    __attribute__((overloadable)) VARN_SUFFIX sub_group_clustered_rotate(VARN_SUFFIX value, int delta, uint clustersize) \
        __attribute__((enable_if(clustersize == 4 || clustersize == 32, "Cluster size not supported."))) \
        { return (clustersize == 4 ? quad_shuffle_rotate_down(value, (ushort) delta) : simd_shuffle_rotate_down(value, (ushort) delta)); }

VARN_DEFINE_ARITHMETIC(sub_group_reduce_add, simd_sum)
VARN_DEFINE_ARITHMETIC(sub_group_scan_inclusive_add, simd_prefix_inclusive_sum)
VARN_DEFINE_ARITHMETIC(sub_group_scan_exclusive_add, simd_prefix_exclusive_sum)
VARN_DEFINE_ARITHMETIC(sub_group_reduce_min, simd_min)
VARN_DEFINE_ARITHMETIC(sub_group_reduce_max, simd_max)
VARN_DEFINE_EXCHANGE(sub_group_shuffle, simd_shuffle)
VARN_DEFINE_EXCHANGE(sub_group_shuffle_xor, simd_shuffle_xor)
VARN_DEFINE_EXCHANGE(sub_group_shuffle_up, simd_shuffle_up)
VARN_DEFINE_EXCHANGE(sub_group_shuffle_down, simd_shuffle_down)
VARN_DEFINE_EXCHANGE(sub_group_rotate, simd_shuffle_rotate_down)
VARN_DEFINE_EXCHANGE(sub_group_broadcast, simd_broadcast)
VARN_DEFINE_ARITHMETIC(sub_group_broadcast_first, simd_broadcast_first)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_reduce_add, simd_sum)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_scan_inclusive_add, simd_prefix_inclusive_sum)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_scan_exclusive_add, simd_prefix_exclusive_sum)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_reduce_min, simd_min)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_reduce_max, simd_max)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_reduce_mul, simd_product)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_scan_inclusive_mul, simd_prefix_inclusive_product)
VARN_DEFINE_ARITHMETIC(sub_group_non_uniform_scan_exclusive_mul, simd_prefix_exclusive_product)
VARN_DEFINE_BITWISE(sub_group_non_uniform_reduce_and, simd_and)
VARN_DEFINE_BITWISE(sub_group_non_uniform_reduce_or, simd_or)
VARN_DEFINE_BITWISE(sub_group_non_uniform_reduce_xor, simd_xor)
VARN_DEFINE_EXCHANGE(sub_group_non_uniform_broadcast, simd_broadcast)
VARN_DEFINE_LOGICAL(sub_group_non_uniform_reduce_logical_and, simd_and)
VARN_DEFINE_LOGICAL(sub_group_non_uniform_reduce_logical_or, simd_or)
VARN_DEFINE_LOGICAL(sub_group_non_uniform_reduce_logical_xor, simd_xor)
VARN_DEFINE_CLUSTERED(sub_group_clustered_reduce_add, sum)
VARN_DEFINE_CLUSTERED(sub_group_clustered_reduce_min, min)
VARN_DEFINE_CLUSTERED(sub_group_clustered_reduce_max, max)
VARN_DEFINE_CLUSTERED(sub_group_clustered_reduce_mul, product)
VARN_DEFINE_CLUSTERED_BITWISE(sub_group_clustered_reduce_and, and)
VARN_DEFINE_CLUSTERED_BITWISE(sub_group_clustered_reduce_or, or)
VARN_DEFINE_CLUSTERED_BITWISE(sub_group_clustered_reduce_xor, xor)
VARN_DEFINE_CLUSTERED_LOGICAL(sub_group_clustered_reduce_logical_and, and)
VARN_DEFINE_CLUSTERED_LOGICAL(sub_group_clustered_reduce_logical_or, or)
VARN_DEFINE_CLUSTERED_LOGICAL(sub_group_clustered_reduce_logical_xor, xor)
VARN_DEFINE_CLUSTERED_ROTATE(int)
VARN_DEFINE_CLUSTERED_ROTATE(uint)
VARN_DEFINE_CLUSTERED_ROTATE(float)

__attribute__((overloadable)) int sub_group_elect(void) { return (simd_is_first() ? 1 : 0); }
__attribute__((overloadable)) int sub_group_all(int predicate) { return (simd_all(predicate != 0) ? 1 : 0); }
__attribute__((overloadable)) int sub_group_any(int predicate) { return (simd_any(predicate != 0) ? 1 : 0); }
__attribute__((overloadable)) int sub_group_non_uniform_all(int predicate) { return (simd_all(predicate != 0) ? 1 : 0); }
__attribute__((overloadable)) int sub_group_non_uniform_any(int predicate) { return (simd_any(predicate != 0) ? 1 : 0); }
__attribute__((overloadable)) uint4 sub_group_ballot(int predicate) {
    return (uint4) ((uint) simd_ballot(predicate != 0), 0, 0, 0);
}

// Memory-flag constants of the device's barrier intrinsic.
#define __VARN_MEMORY_FLAGS_NONE__ 0
#define __VARN_MEMORY_FLAGS_DEVICE__ 1
#define __VARN_MEMORY_FLAGS_THREADGROUP__ 2
#define __VARN_MEMORY_FLAGS_TEXTURE__ 4
#define __VARN_MEMORY_FLAGS_THREADGROUP_IMAGEBLOCK__ 8
#ifndef CLK_LOCAL_MEM_FENCE
#define CLK_LOCAL_MEM_FENCE 1
#endif
#ifndef CLK_GLOBAL_MEM_FENCE
#define CLK_GLOBAL_MEM_FENCE 2
#endif
#ifndef CLK_IMAGE_MEM_FENCE
#define CLK_IMAGE_MEM_FENCE 4
#endif

// Scope 1: the thread group.
__attribute__((overloadable)) void simdgroup_barrier(int flags) { __varn_simdgroup_barrier(flags, 1); }
__attribute__((overloadable)) void sub_group_barrier(cl_mem_fence_flags flags)
        __attribute__((enable_if((flags & ~(1|2|4)) == 0, "Invalid memory fence flags."))) {
    int memoryFlags = __VARN_MEMORY_FLAGS_NONE__;
    if (flags & CLK_LOCAL_MEM_FENCE)
        memoryFlags |= __VARN_MEMORY_FLAGS_THREADGROUP__;
    if (flags & CLK_GLOBAL_MEM_FENCE)
        memoryFlags |= __VARN_MEMORY_FLAGS_DEVICE__;
    if (flags & CLK_IMAGE_MEM_FENCE)
        memoryFlags |= __VARN_MEMORY_FLAGS_TEXTURE__;
    simdgroup_barrier(memoryFlags);
}

#undef VARN_DECLARE_UNARY
#undef VARN_DECLARE_SHUFFLE
#undef VARN_DECLARE_ARITHMETIC
#undef VARN_DECLARE_BITWISE
#undef VARN_DECLARE_EXCHANGE
#undef VARN_DEFINE_UNARY
#undef VARN_DEFINE_ARITHMETIC
#undef VARN_DEFINE_BITWISE
#undef VARN_DEFINE_LANE
#undef VARN_DEFINE_EXCHANGE
#undef VARN_DEFINE_LOGICAL
#undef VARN_DEFINE_CLUSTERED_ONE
#undef VARN_DEFINE_CLUSTERED
#undef VARN_DEFINE_CLUSTERED_BITWISE
#undef VARN_DEFINE_CLUSTERED_LOGICAL
#undef VARN_DEFINE_CLUSTERED_ROTATE

#endif // VARN_SUBGROUP_BRIDGE_INCLUDED
#endif // VENDOR_APPLE

#ifdef CPU_RANDOM_MATH
/**
 * Natural logarithm, sine and cosine for the normal deviates of the
 * random-number generator on CPU devices, where the library's vector
 * functions are not the same functions as its scalar ones. These are: the
 * scalar and the 16-lane forms run the same operations (explicit fma, no
 * contractible sums), so every generator form gives the same bits.
 *
 * randomLog(x), x a positive normal float: x = 2^k m with m in
 * [sqrt(1/2), sqrt(2)) by integer arithmetic on the bits, f = m-1 exactly,
 * log(1+f) = f - f^2/2 + f^3 P(f) with the degree-8 minimax P of the classic
 * single-precision logarithm (relative error about 1e-7 over the range), and
 * k log 2 in two parts (the first exact in float) added last.
 *
 * randomSin(x), randomCos(x), x in [0, 2 pi] (the generator's angles): x =
 * q pi/2 + r with q = rint(2x/pi) and r from pi/2 in two parts by fma (the
 * first product exact in the fma), |r| <= pi/4 (a little more at rounding
 * ties), the classic single-precision minimax polynomials of sin and cos on
 * r, and the quadrant q mod 4 choosing and signing them.
 */
#define CPU_RANDOM_LOG_DEFINE(F, I) \
__attribute__((overloadable)) F randomLog(F x) { \
    const I bits = as_##I(x)+(0x3f800000-0x3f3504f3); \
    const F k = convert_##F((bits>>23)-0x7f); \
    const F f = as_##F((bits&0x007fffff)+0x3f3504f3)-(F) 1.0f; \
    const F z = f*f; \
    F p = fma(f, (F) 7.0376836292e-2f, (F) -1.1514610310e-1f); \
    p = fma(p, f, (F) 1.1676998740e-1f); \
    p = fma(p, f, (F) -1.2420140846e-1f); \
    p = fma(p, f, (F) 1.4249322787e-1f); \
    p = fma(p, f, (F) -1.6668057665e-1f); \
    p = fma(p, f, (F) 2.0000714765e-1f); \
    p = fma(p, f, (F) -2.4999993993e-1f); \
    p = fma(p, f, (F) 3.3333331174e-1f); \
    F y = (p*f)*z; \
    y = fma(k, (F) -2.12194440e-4f, y); \
    y = fma((F) -0.5f, z, y); \
    return fma(k, (F) 0.693359375f, f+y); \
}
// The reduction and both polynomials: q (as I), sine and cosine of r.
#define CPU_RANDOM_SINCOS_REDUCE(F, I) \
    const F q = rint(x*(F) 0.63661977f); \
    const I quadrant = convert_##I(q); \
    F r = fma(q, (F) -1.5707963705062866f, x); \
    r = fma(q, (F) 4.3711388286737929e-8f, r); \
    const F r2 = r*r; \
    F sinR = fma(r2, (F) -1.9515295891e-4f, (F) 8.3321608736e-3f); \
    sinR = fma(sinR, r2, (F) -1.6666654611e-1f); \
    sinR = fma(sinR*r2, r, r); \
    F cosR = fma(r2, (F) 2.443315711809948e-5f, (F) -1.388731625493765e-3f); \
    cosR = fma(cosR, r2, (F) 4.166664568298827e-2f); \
    cosR = fma(r2, (F) -0.5f, (cosR*r2)*r2)+(F) 1.0f;
#define CPU_RANDOM_SINCOS_DEFINE(F, I) \
__attribute__((overloadable)) F randomSin(F x) { \
    CPU_RANDOM_SINCOS_REDUCE(F, I) \
    const F value = select(sinR, cosR, (quadrant&1) != 0); \
    return select(value, -value, (quadrant&2) != 0); \
} \
__attribute__((overloadable)) F randomCos(F x) { \
    CPU_RANDOM_SINCOS_REDUCE(F, I) \
    const F value = select(cosR, sinR, (quadrant&1) != 0); \
    return select(value, -value, ((quadrant+1)&2) != 0); \
}
CPU_RANDOM_LOG_DEFINE(float, int)
CPU_RANDOM_LOG_DEFINE(float16, int16)
CPU_RANDOM_SINCOS_DEFINE(float, int)
CPU_RANDOM_SINCOS_DEFINE(float16, int16)
#undef CPU_RANDOM_LOG_DEFINE
#undef CPU_RANDOM_SINCOS_REDUCE
#undef CPU_RANDOM_SINCOS_DEFINE
#endif
