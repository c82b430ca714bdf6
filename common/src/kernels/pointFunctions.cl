/**
 * Helpers of the generated point-function code ("pointangle",
 * "pointdihedral"). Vectors carry their squared length in w.
 */

/**
 * The angle between two vectors. Near 0 and 180 degrees, where acos loses
 * accuracy, it comes from the length of the cross product instead.
 */
DEVICE real computeAngle(real4 vec1, real4 vec2) {
    real dotProduct = vec1.x*vec2.x + vec1.y*vec2.y + vec1.z*vec2.z;
    real cosine = dotProduct*RSQRT(vec1.w*vec2.w);
    real angle;
    if (cosine > 0.99f || cosine < -0.99f) {
        real3 crossProduct = cross(trimTo3(vec1), trimTo3(vec2));
        real scale = vec1.w*vec2.w;
        angle = asin(SQRT(dot(crossProduct, crossProduct)/scale));
        if (cosine < 0)
            angle = (real) M_PI-angle;
    }
    else
        angle = acos(cosine);
    return angle;
}

/** The cross product of two vectors, with its squared length in w. */
DEVICE real4 computeCross(real4 vec1, real4 vec2) {
    real3 crossProduct = cross(trimTo3(vec1), trimTo3(vec2));
    return make_real4(crossProduct.x, crossProduct.y, crossProduct.z,
                      crossProduct.x*crossProduct.x + crossProduct.y*crossProduct.y + crossProduct.z*crossProduct.z);
}
