/**
 * Double-single arithmetic: a value held as the unevaluated sum hi + lo of
 * two floats (a DS, float2 with x = hi and y = lo, |lo| at most half an ulp
 * of hi), about 48 significant bits from float operations alone, for devices
 * whose double precision is slow or absent. The error-free transformations
 * below need round-to-nearest float arithmetic evaluated as written: a
 * program using them must not be built with -cl-fast-relaxed-math or
 * -cl-unsafe-math-optimizations.
 */

typedef float2 DS;

/** a + b exactly, as the rounded sum and its error (Knuth's two-sum, any magnitudes). */
inline DS DS_twoSum(float a, float b) {
    const float s = a+b;
    const float bVirtual = s-a;
    const float aVirtual = s-bVirtual;
    return (DS) (s, (a-aVirtual)+(b-bVirtual));
}

/** a * b exactly, as the rounded product and its error (one fused multiply-add). */
inline DS DS_twoProduct(float a, float b) {
    const float p = a*b;
    return (DS) (p, fma(a, b, -p));
}

/** The DS of hi + lo, normalised (hi the rounded sum, lo its error). */
inline DS DS_init(float hi, float lo) {
    return DS_twoSum(hi, lo);
}

inline DS DS_add(DS a, DS b) {
    DS s = DS_twoSum(a.x, b.x);
    const DS t = DS_twoSum(a.y, b.y);
    s = DS_twoSum(s.x, s.y+t.x);
    return DS_twoSum(s.x, s.y+t.y);
}

/** a + b for a float b. */
inline DS DS_add_float_rhs(DS a, float b) {
    const DS s = DS_twoSum(a.x, b);
    return DS_twoSum(s.x, s.y+a.y);
}

inline DS DS_mul(DS a, DS b) {
    const DS p = DS_twoProduct(a.x, b.x);
    return DS_twoSum(p.x, p.y+(a.x*b.y+a.y*b.x));
}

/** a * b for a float a. */
inline DS DS_mul_float_lhs(float a, DS b) {
    const DS p = DS_twoProduct(a, b.x);
    return DS_twoSum(p.x, p.y+a*b.y);
}

/** The value rounded to one float. */
inline float DS_to_float(DS a) {
    return a.x+a.y;
}
