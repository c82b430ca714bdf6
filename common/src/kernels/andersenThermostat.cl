/**
 * Andersen thermostat. Every atom of one group reads the same selection
 * deviate (the w component of the random element at the group's index), so a
 * group collides or not as a whole: it collides when that standard normal
 * deviate lies strictly inside (-collisionThreshold, collisionThreshold),
 * which happens with the collision probability the host turned into the
 * threshold. A colliding atom draws its velocity components from its own
 * element, scaled by sqrt(kT/m); a massless one ends at rest. The inverse
 * mass in w is kept.
 */
KERNEL void applyAndersenThermostat(int numAtoms, float collisionThreshold, float kT, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const float4* RESTRICT random, unsigned int randomIndex, GLOBAL const int* RESTRICT atomGroups) {
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const float selectRand = random[randomIndex+atomGroups[index]].w;
        if (-collisionThreshold < selectRand && selectRand < collisionThreshold) {
            const float4 velRand = random[randomIndex+index];
            mixed4 velocity = velm[index];
            const mixed add = sqrt(kT*velocity.w);
            velocity.x = add*velRand.x;
            velocity.y = add*velRand.y;
            velocity.z = add*velRand.z;
            velm[index] = velocity;
        }
    }
}
