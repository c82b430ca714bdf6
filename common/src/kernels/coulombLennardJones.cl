// Pair fragment of the standard nonbonded force, merged into the generated
// interaction kernel. Inputs: r2, r, invR, isExcluded, CHARGE1/CHARGE2 and
// SIGMA_EPSILON1/SIGMA_EPSILON2 = (sigma/2, 2 sqrt(epsilon)) of the two atoms.
// Outputs: tempEnergy and dEdR (the force on atom 2 is dEdR*delta).
// Substituted tokens are "1" or "0"; a token left in place reads as 0 in #if.
{
#if USE_EWALD
    const bool includeInteraction = (!isExcluded && r2 < CUTOFF_SQUARED);
    const real alphaR = EWALD_ALPHA*r;
    const real expAlphaRSqr = EXP(-alphaR*alphaR);
#if HAS_COULOMB
    const real prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2*invR;
#else
    const real prefactor = 0;
#endif
#ifdef USE_DOUBLE_PRECISION
    const real erfcAlphaR = erfc(alphaR);
#else
    // Abramowitz-Stegun 7.1.26, absolute error below 1.5e-7.
    const real t = RECIP(1.0f+0.3275911f*alphaR);
    const real erfcAlphaR = (0.254829592f+(-0.284496736f+(1.421413741f+(-1.453152027f+1.061405429f*t)*t)*t)*t)*t*expAlphaRSqr;
#endif
    real tempForce = 0;
#if HAS_LENNARD_JONES
    const float2 sigEps1 = SIGMA_EPSILON1;
    const float2 sigEps2 = SIGMA_EPSILON2;
    const real sig = sigEps1.x+sigEps2.x;
    const real sig2 = invR*sig;
    const real sig2Sq = sig2*sig2;
    const real sig6 = sig2Sq*sig2Sq*sig2Sq;
    const real epsSig6 = sigEps1.y*sigEps2.y*sig6;
    tempForce = epsSig6*(12*sig6-6);
    real ljEnergy = epsSig6*(sig6-1);
#if USE_LJ_SWITCH
    if (r > LJ_SWITCH_CUTOFF) {
        const real x = r-LJ_SWITCH_CUTOFF;
        const real switchValue = 1+x*x*x*(LJ_SWITCH_C3+x*(LJ_SWITCH_C4+x*LJ_SWITCH_C5));
        const real switchDeriv = x*x*(3*LJ_SWITCH_C3+x*(4*LJ_SWITCH_C4+x*5*LJ_SWITCH_C5));
        tempForce = tempForce*switchValue - ljEnergy*switchDeriv*r;
        ljEnergy *= switchValue;
    }
#endif
#if DO_LJPME
    // Dispersion handled in reciprocal space: add back the part of -c6/r^6
    // that the mesh does not carry, with c6 from geometric combination.
    const real dispersionAlphaR = EWALD_DISPERSION_ALPHA*r;
    const real dar2 = dispersionAlphaR*dispersionAlphaR;
    const real dar4 = dar2*dar2;
    const real dar6 = dar4*dar2;
    const float2 sigExpProd = sigEps1*sigEps2;
    const real c6 = 64*sigExpProd.x*sigExpProd.x*sigExpProd.x*sigExpProd.y;
    const real invR2 = invR*invR;
    const real coef = c6*invR2*invR2*invR2;
    const real expDar2 = EXP(-dar2);
    const real eprefac = 1+dar2+0.5f*dar4;
    const real dprefac = eprefac+dar6/6;
    ljEnergy += coef*(1-expDar2*eprefac);
    tempForce += 6*coef*(1-expDar2*dprefac);
    // Shift that removes the step of the potential at the cutoff.
    const real sigCut = sig*sig*sig;
    const real q6 = sigCut*sigCut*INVCUT6;
    ljEnergy += sigEps1.y*sigEps2.y*q6*(1-q6) + MULTSHIFT6*c6;
#endif
    tempForce += prefactor*(erfcAlphaR+alphaR*expAlphaRSqr*TWO_OVER_SQRT_PI);
    tempEnergy += (includeInteraction ? ljEnergy + prefactor*erfcAlphaR : (real) 0);
#else
    tempForce = prefactor*(erfcAlphaR+alphaR*expAlphaRSqr*TWO_OVER_SQRT_PI);
    tempEnergy += (includeInteraction ? prefactor*erfcAlphaR : (real) 0);
#endif
    dEdR += (includeInteraction ? tempForce*invR*invR : (real) 0);
#else
#ifdef USE_CUTOFF
    const bool includeInteraction = (!isExcluded && r2 < CUTOFF_SQUARED);
#else
    const bool includeInteraction = !isExcluded;
#endif
    real tempForce = 0;
#if HAS_LENNARD_JONES
    const float2 sigEps1 = SIGMA_EPSILON1;
    const float2 sigEps2 = SIGMA_EPSILON2;
    const real sig = sigEps1.x+sigEps2.x;
    const real sig2 = invR*sig;
    const real sig2Sq = sig2*sig2;
    const real sig6 = sig2Sq*sig2Sq*sig2Sq;
    const real epsSig6 = sigEps1.y*sigEps2.y*sig6;
    tempForce = epsSig6*(12*sig6-6);
    real ljEnergy = (includeInteraction ? epsSig6*(sig6-1) : (real) 0);
#if USE_LJ_SWITCH
    if (r > LJ_SWITCH_CUTOFF) {
        const real x = r-LJ_SWITCH_CUTOFF;
        const real switchValue = 1+x*x*x*(LJ_SWITCH_C3+x*(LJ_SWITCH_C4+x*LJ_SWITCH_C5));
        const real switchDeriv = x*x*(3*LJ_SWITCH_C3+x*(4*LJ_SWITCH_C4+x*5*LJ_SWITCH_C5));
        tempForce = tempForce*switchValue - ljEnergy*switchDeriv*r;
        ljEnergy *= switchValue;
    }
#endif
    tempEnergy += ljEnergy;
#endif
#if HAS_COULOMB
#ifdef USE_CUTOFF
    // Reaction field beyond the cutoff.
    const real prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2;
    tempForce += prefactor*(invR-2*REACTION_FIELD_K*r2);
    tempEnergy += (includeInteraction ? prefactor*(invR+REACTION_FIELD_K*r2-REACTION_FIELD_C) : (real) 0);
#else
    const real prefactor = ONE_4PI_EPS0*CHARGE1*CHARGE2*invR;
    tempForce += prefactor;
    tempEnergy += (includeInteraction ? prefactor : (real) 0);
#endif
#endif
    dEdR += (includeInteraction ? tempForce*invR*invR : (real) 0);
#endif
}
