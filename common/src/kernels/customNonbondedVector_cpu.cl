/*
 * Pair code of a custom nonbonded force for the vector interaction kernel of
 * CPU devices: the scalar pair code evaluated on 16 pairs at once, with masks
 * in place of its branches. Inputs: realv r2, r, invR; maskv isExcluded; the
 * first atom's parameters as scalars and the second atoms' as vectors;
 * interactionScale (1/2 in diagonal tiles, which meet each pair twice).
 * Outputs: tempEnergy and dEdR (force on atom 1 is -delta*dEdR), added to,
 * and the scalar parameter-derivative sums, added to with interactionScale
 * and the switching value, as in the scalar code. Lanes that are excluded
 * or beyond the cutoff may hold any value until the final selects.
 */
{
#ifdef USE_CUTOFF
    const maskv includeInteraction = (~isExcluded) & (r2 < CUTOFF_SQUARED);
#else
    const maskv includeInteraction = ~isExcluded;
#endif
    realv tempForce = 0;
    realv switchValue = 1, switchDeriv = 0;
#if USE_SWITCH
    {
        const maskv switched = (r > SWITCH_CUTOFF);
        const realv x = r-SWITCH_CUTOFF;
        switchValue = select(switchValue, 1+x*x*x*(SWITCH_C3+x*(SWITCH_C4+x*SWITCH_C5)), switched);
        switchDeriv = select(switchDeriv, x*x*(3*SWITCH_C3+x*(4*SWITCH_C4+x*5*SWITCH_C5)), switched);
    }
#endif
    COMPUTE_FORCE
#if USE_SWITCH
    tempForce = tempForce*switchValue-customEnergy*switchDeriv;
    tempEnergy += select((realv) 0, customEnergy*switchValue, includeInteraction);
#else
    tempEnergy += select((realv) 0, customEnergy, includeInteraction);
#endif
    dEdR += select((realv) 0, tempForce*invR, includeInteraction);
    ADD_DERIVATIVES
}
