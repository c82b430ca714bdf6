// Pair fragment of the standard nonbonded force for the vector interaction
// kernel of CPU devices: the same formulas and constants as the scalar
// fragment, on 16 pairs at once, with masks in place of branches. The Ewald
// Gaussian comes from the kernel's expNonPositive and is factored out of the
// two Coulomb force terms.
// Inputs: realv r2, r, invR; maskv isExcluded; CHARGE1 and SIGMA_EPSILON1 =
// (sigma/2, 2 sqrt(epsilon)) of the first atom; CHARGE2, SIGMA2 and EPSILON2,
// vectors of the second atoms. Outputs: tempEnergy and dEdR, added to.
// Substituted tokens are "1" or "0"; a token left in place reads as 0 in #if.
{
#if USE_EWALD
    const maskv includeInteraction = (~isExcluded) & (r2 < CUTOFF_SQUARED);
#if HAS_COULOMB
    const realv prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2*invR;
#else
    const realv prefactor = 0;
#endif
// Kernels that also compute the energy need erfc(a r) and e^(-a^2 r^2)
// anyway and build the force factor from them (below); the others take it
// from the table.
#if USE_EWALD_FORCE_TABLE && defined(VECTOR_TABLE_LOOKUP) && !defined(INCLUDE_ENERGY)
    // The Coulomb force factor erfc(a r) + (2 a r/sqrt(pi)) e^(-a^2 r^2) from a
    // table of 32 degree-4 polynomials in r (built by the host): with u = r
    // times the table's scale, segment k = u rounded to nearest (adding
    // 1.5*2^23 leaves k in the low mantissa bits) and f = u-k in [-1/2, 1/2].
    // Each coefficient of the 32 segments is held in two vectors of 16 that
    // lookup32 indexes by the low five bits of k. Lanes past the table lie
    // beyond the cutoff and are masked below.
    const realv tableU = r*EWALD_TABLE_SCALE;
    const realv tableRounded = tableU+12582912.0f;
    const uint16 tableSegment = as_uint16(tableRounded);
    const realv tableF = tableU-(tableRounded-12582912.0f);
    realv coulombFactor = lookup32(EWALD_TABLE_C4_LO, EWALD_TABLE_C4_HI, tableSegment);
    coulombFactor = fma(coulombFactor, tableF, lookup32(EWALD_TABLE_C3_LO, EWALD_TABLE_C3_HI, tableSegment));
    coulombFactor = fma(coulombFactor, tableF, lookup32(EWALD_TABLE_C2_LO, EWALD_TABLE_C2_HI, tableSegment));
    coulombFactor = fma(coulombFactor, tableF, lookup32(EWALD_TABLE_C1_LO, EWALD_TABLE_C1_HI, tableSegment));
    coulombFactor = fma(coulombFactor, tableF, lookup32(EWALD_TABLE_C0_LO, EWALD_TABLE_C0_HI, tableSegment));
    const realv erfcAlphaR = 0;   // no energy is summed
#else
    const realv alphaR = EWALD_ALPHA*r;
    const realv expAlphaRSqr = expNonPositive(-alphaR*alphaR);
    // Abramowitz-Stegun 7.1.26, absolute error below 1.5e-7.
    const realv t = RECIP(1.0f+0.3275911f*alphaR);
    const realv erfcOverExp = (0.254829592f+(-0.284496736f+(1.421413741f+(-1.453152027f+1.061405429f*t)*t)*t)*t)*t;
    const realv erfcAlphaR = erfcOverExp*expAlphaRSqr;
    // Both Coulomb terms carry the Gaussian, formed once.
    const realv coulombFactor = expAlphaRSqr*(erfcOverExp+alphaR*TWO_OVER_SQRT_PI);
#endif
    realv tempForce = 0;
#if HAS_LENNARD_JONES
    const float2 sigEps1 = SIGMA_EPSILON1;
    const realv sig = sigEps1.x+SIGMA2;
    const realv sig2 = invR*sig;
    const realv sig2Sq = sig2*sig2;
    const realv sig6 = sig2Sq*sig2Sq*sig2Sq;
    const realv epsSig6 = sigEps1.y*EPSILON2*sig6;
    tempForce = epsSig6*(12*sig6-6);
    realv ljEnergy = epsSig6*(sig6-1);
#if USE_LJ_SWITCH
    {
        const maskv switched = (r > LJ_SWITCH_CUTOFF);
        const realv x = r-LJ_SWITCH_CUTOFF;
        const realv switchValue = 1+x*x*x*(LJ_SWITCH_C3+x*(LJ_SWITCH_C4+x*LJ_SWITCH_C5));
        const realv switchDeriv = x*x*(3*LJ_SWITCH_C3+x*(4*LJ_SWITCH_C4+x*5*LJ_SWITCH_C5));
        tempForce = select(tempForce, tempForce*switchValue - ljEnergy*switchDeriv*r, switched);
        ljEnergy = select(ljEnergy, ljEnergy*switchValue, switched);
    }
#endif
#if DO_LJPME
    // Dispersion handled in reciprocal space: add back the part of -c6/r^6
    // that the mesh does not carry, with c6 from geometric combination.
    const realv dispersionAlphaR = EWALD_DISPERSION_ALPHA*r;
    const realv dar2 = dispersionAlphaR*dispersionAlphaR;
    const realv dar4 = dar2*dar2;
    const realv dar6 = dar4*dar2;
    const realv sigExpProdX = sigEps1.x*SIGMA2;
    const realv sigExpProdY = sigEps1.y*EPSILON2;
    const realv c6 = 64*sigExpProdX*sigExpProdX*sigExpProdX*sigExpProdY;
    const realv invR2 = invR*invR;
    const realv coef = c6*invR2*invR2*invR2;
    const realv expDar2 = EXP(-dar2);
    const realv eprefac = 1+dar2+0.5f*dar4;
    const realv dprefac = eprefac+dar6/6;
    ljEnergy += coef*(1-expDar2*eprefac);
    tempForce += 6*coef*(1-expDar2*dprefac);
    // Shift that removes the step of the potential at the cutoff.
    const realv sigCut = sig*sig*sig;
    const realv q6 = sigCut*sigCut*INVCUT6;
    ljEnergy += sigEps1.y*EPSILON2*q6*(1-q6) + MULTSHIFT6*c6;
#endif
    tempForce += prefactor*coulombFactor;
    tempEnergy += select((realv) 0, ljEnergy + prefactor*erfcAlphaR, includeInteraction);
#else
    tempForce = prefactor*coulombFactor;
    tempEnergy += select((realv) 0, prefactor*erfcAlphaR, includeInteraction);
#endif
    dEdR += select((realv) 0, tempForce*invR*invR, includeInteraction);
#else
#ifdef USE_CUTOFF
    const maskv includeInteraction = (~isExcluded) & (r2 < CUTOFF_SQUARED);
#else
    const maskv includeInteraction = ~isExcluded;
#endif
    realv tempForce = 0;
#if HAS_LENNARD_JONES
    const float2 sigEps1 = SIGMA_EPSILON1;
    const realv sig = sigEps1.x+SIGMA2;
    const realv sig2 = invR*sig;
    const realv sig2Sq = sig2*sig2;
    const realv sig6 = sig2Sq*sig2Sq*sig2Sq;
    const realv epsSig6 = sigEps1.y*EPSILON2*sig6;
    tempForce = epsSig6*(12*sig6-6);
    realv ljEnergy = select((realv) 0, epsSig6*(sig6-1), includeInteraction);
#if USE_LJ_SWITCH
    {
        const maskv switched = (r > LJ_SWITCH_CUTOFF);
        const realv x = r-LJ_SWITCH_CUTOFF;
        const realv switchValue = 1+x*x*x*(LJ_SWITCH_C3+x*(LJ_SWITCH_C4+x*LJ_SWITCH_C5));
        const realv switchDeriv = x*x*(3*LJ_SWITCH_C3+x*(4*LJ_SWITCH_C4+x*5*LJ_SWITCH_C5));
        tempForce = select(tempForce, tempForce*switchValue - ljEnergy*switchDeriv*r, switched);
        ljEnergy = select(ljEnergy, ljEnergy*switchValue, switched);
    }
#endif
    tempEnergy += ljEnergy;
#endif
#if HAS_COULOMB
#ifdef USE_CUTOFF
    // Reaction field beyond the cutoff.
    const realv prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2;
    tempForce += prefactor*(invR-2*REACTION_FIELD_K*r2);
    tempEnergy += select((realv) 0, prefactor*(invR+REACTION_FIELD_K*r2-REACTION_FIELD_C), includeInteraction);
#else
    const realv prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2*invR;
    tempForce += prefactor;
    tempEnergy += select((realv) 0, prefactor, includeInteraction);
#endif
#endif
    dEdR += select((realv) 0, tempForce*invR*invR, includeInteraction);
#endif
}
