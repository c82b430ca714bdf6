/*
 * Chain-rule pair code of a custom GB force, run by the nonbonded engine for
 * every pair it visits: the force from the dependence of both atoms' first
 * computed value on their distance. dV0dR1 and dV0dR2 are the pair's
 * contributions to atom 1's and atom 2's value 0 differentiated by r; each
 * chain factor dEdV holds dE/d(value) times d(value)/d(value 0).
 */
if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && atom1 != atom2
#ifdef USE_CUTOFF
        && r2 < CUTOFF_SQUARED
#endif
        ) {
    real tempForce = 0;
    COMPUTE_FORCE
    dEdR += tempForce*invR;
}
