/**
 * Centre-of-mass motion removal in two launches of the same shape (work
 * groups of exactly WORK_GROUP_SIZE items, a power of two): the first writes
 * one momentum sum per work group into cmMomentum, the second lets every work
 * group add up all of them itself and subtract the centre-of-mass velocity
 * INVERSE_TOTAL_MASS x total momentum from every atom, massless ones
 * included. Momenta are accumulated in float. Particles with inverse mass 0
 * carry no momentum.
 */

/** Tree sum of one float4 per work item; every item returns the group's total. */
float4 reduceGroupMomentum(LOCAL float4* temp, float4 value) {
    const int tid = LOCAL_ID;
    temp[tid] = value;
    for (int step = WORK_GROUP_SIZE/2; step > 1; step /= 2) {
        SYNC_THREADS;
        if (tid < step)
            temp[tid] += temp[tid+step];
    }
    SYNC_THREADS;
    const float4 total = temp[0]+temp[1];
    SYNC_THREADS;
    return total;
}

KERNEL void calcCenterOfMassMomentum(int numAtoms, GLOBAL const mixed4* RESTRICT velm, GLOBAL float4* RESTRICT cmMomentum) {
    LOCAL float4 temp[WORK_GROUP_SIZE];
    float4 cm = (float4) 0;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            const mixed mass = 1/velocity.w;
            cm.x += (float) (velocity.x*mass);
            cm.y += (float) (velocity.y*mass);
            cm.z += (float) (velocity.z*mass);
        }
    }
    const float4 total = reduceGroupMomentum(temp, cm);
    if (LOCAL_ID == 0)
        cmMomentum[GROUP_ID] = total;
}

KERNEL void removeCenterOfMassMomentum(int numAtoms, GLOBAL mixed4* RESTRICT velm, GLOBAL const float4* RESTRICT cmMomentum) {
    LOCAL float4 temp[WORK_GROUP_SIZE];
    const int numGroups = NUM_GROUPS;
    float4 cm = (float4) 0;
    for (int index = LOCAL_ID; index < numGroups; index += WORK_GROUP_SIZE)
        cm += cmMomentum[index];
    const float4 total = reduceGroupMomentum(temp, cm);
    const mixed cmx = INVERSE_TOTAL_MASS*total.x;
    const mixed cmy = INVERSE_TOTAL_MASS*total.y;
    const mixed cmz = INVERSE_TOTAL_MASS*total.z;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        mixed4 velocity = velm[index];
        velocity.x -= cmx;
        velocity.y -= cmy;
        velocity.z -= cmz;
        velm[index] = velocity;
    }
}
