/**
 * One per-DOF step (or a run of merged ones) of a custom integrator. The
 * generated COMPUTE_STEP code works in TempType3 vectors (double3 wherever
 * the device has doubles, whatever the precision) on position, velocity, f
 * and mass; per-DOF variables are extra arguments (PARAMETER_ARGUMENTS).
 * Forces are the context's fixed-point buffer (x, y, z blocks of
 * PADDED_NUM_ATOMS entries, value x 2^32). Atoms with inverse mass 0 are not
 * touched. In mixed precision positions are posq + posqCorrection.
 *
 * The platform's form of this text: under USE_DOUBLE_SINGLE (mixed precision
 * held as float pairs) a stored position is split into its float part and
 * the float remainder, and a loaded one is their double-single sum. This
 * platform keeps `mixed` as double in mixed precision and never defines
 * USE_DOUBLE_SINGLE.
 */

#ifdef SUPPORTS_DOUBLE_PRECISION
typedef double TempType;
typedef double3 TempType3;
typedef double4 TempType4;
#define make_TempType3 make_double3
#define make_TempType4 make_double4
#define convertToTempType3(a) make_double3((a).x, (a).y, (a).z)
#define convertToTempType4(a) make_double4((a).x, (a).y, (a).z, (a).w)

DEVICE mixed4 convertFromDouble4(double4 a) {
    return make_mixed4(a.x, a.y, a.z, a.w);
}
#else
typedef float TempType;
typedef float3 TempType3;
typedef float4 TempType4;
#define make_TempType3 make_float3
#define make_TempType4 make_float4
#define convertToTempType3(a) make_float3((a).x, (a).y, (a).z)
#define convertToTempType4(a) make_float4((a).x, (a).y, (a).z, (a).w)
#endif

DEVICE TempType4 loadPos(GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT posqCorrection, int index) {
#ifdef USE_MIXED_PRECISION
    real4 pos1 = posq[index];
    real4 pos2 = posqCorrection[index];
    return make_TempType4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
    return convertToTempType4(posq[index]);
#endif
}

DEVICE void storePos(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, int index, TempType4 pos) {
#if defined(USE_MIXED_PRECISION) && defined(USE_DOUBLE_SINGLE)
    const float4 high = (float4) ((float) pos.x, (float) pos.y, (float) pos.z, (float) pos.w);
    posq[index] = high;
    posqCorrection[index] = (float4) ((float) (pos.x-high.x), (float) (pos.y-high.y), (float) (pos.z-high.z), 0);
#elif defined(USE_MIXED_PRECISION)
    posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
    posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
    posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
#endif
}

KERNEL void computePerDof(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force, GLOBAL const mixed2* RESTRICT dt,
        GLOBAL const mixed* RESTRICT globals, GLOBAL mixed* RESTRICT sum, GLOBAL const float4* RESTRICT gaussianValues,
        unsigned int gaussianBaseIndex, GLOBAL const float4* RESTRICT uniformValues, const mixed energy,
        GLOBAL mixed* RESTRICT energyParamDerivs
        PARAMETER_ARGUMENTS) {
    const TempType3 stepSize = make_TempType3(dt[0].y, dt[0].y, dt[0].y);
    // The fixed-point scale of every force reader: one unit is 2^-32.
    const TempType forceScale = ((TempType) 1)/((TempType) 0x100000000);
    for (int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        TempType4 position = loadPos(posq, posqCorrection, index);
#ifdef LOAD_POS_AS_DELTA
        position += convertToTempType4(posDelta[index]);
#endif
        TempType4 velocity = convertToTempType4(velm[index]);
        TempType3 f = make_TempType3(forceScale*force[index], forceScale*force[index+PADDED_NUM_ATOMS],
                forceScale*force[index+PADDED_NUM_ATOMS*2]);
        const TempType invMass = velocity.w;
        if (invMass != 0) {
            const TempType3 mass = make_TempType3(((TempType) 1)/invMass, ((TempType) 1)/invMass, ((TempType) 1)/invMass);
            int gaussianIndex = gaussianBaseIndex;
            int uniformIndex = 0;
            COMPUTE_STEP
        }
    }
}
