/*
 * AMOEBA van der Waals pair code for the nonbonded engine: the pair's sigma
 * and epsilon from the type table; alchemical scaling by lambda with a
 * softcore term; the buffered 14-7 form (sigma the distance of the minimum)
 * or Lennard-Jones; with a cutoff, a fifth-order taper from TAPER_CUTOFF to
 * the cutoff.
 */
{
#ifdef USE_CUTOFF
    const bool vdwIncluded = (!isExcluded && r2 < CUTOFF_SQUARED);
#else
    const bool vdwIncluded = !isExcluded;
#endif
    if (vdwIncluded) {
        const float2 vdwParams = sigmaEpsilon[atomType1+atomType2*NUM_TYPES];
        const real vdwSigma = vdwParams.x;
        real vdwEpsilon = vdwParams.y;
        real vdwSoftcore = 0;
#if VDW_ALCHEMICAL_METHOD == 1
        const bool vdwScaled = (isAlchemical1 != isAlchemical2);
#elif VDW_ALCHEMICAL_METHOD == 2
        const bool vdwScaled = (isAlchemical1 != 0 || isAlchemical2 != 0);
#else
        const bool vdwScaled = false;
#endif
#if VDW_ALCHEMICAL_METHOD != 0
        if (vdwScaled) {
            const real vdwL = vdwLambda[0];
            vdwEpsilon *= pown(vdwL, VDW_SOFTCORE_POWER);
            vdwSoftcore = VDW_SOFTCORE_ALPHA*(1-vdwL)*(1-vdwL);
        }
#endif
#if POTENTIAL_FUNCTION == 1
        const real vdwP = vdwSigma*invR;
        const real vdwP2 = vdwP*vdwP;
        const real vdwP6 = vdwP2*vdwP2*vdwP2;
        const real vdwP12 = vdwP6*vdwP6;
        real vdwEnergy = 4*vdwEpsilon*(vdwP12-vdwP6);
        real vdwDEdR = -24*vdwEpsilon*(2*vdwP12-vdwP6)*invR;
#else
        const real vdwRho = r/vdwSigma;
        const real vdwRho2 = vdwRho*vdwRho;
        const real vdwRho6 = vdwRho2*vdwRho2*vdwRho2;
        const real vdwRho7 = vdwRho6*vdwRho;
        const real vdwB = vdwRho+(real) 0.07;
        const real vdwB2 = vdwB*vdwB;
        const real vdwB6 = vdwB2*vdwB2*vdwB2;
        const real vdwB7 = vdwB6*vdwB;
        const real vdwS1 = RECIP(vdwSoftcore+vdwB7);
        const real vdwS2 = RECIP(vdwSoftcore+vdwRho7+(real) 0.12);
        const real vdwT1 = (real) 1.6057814764784306*vdwS1;   /* 1.07^7 */
        const real vdwT2 = (real) 1.12*vdwS2;
        const real vdwDT1 = -7*vdwB6*vdwT1*vdwS1;
        const real vdwDT2 = -7*vdwRho6*vdwT2*vdwS2;
        real vdwEnergy = vdwEpsilon*vdwT1*(vdwT2-2);
        real vdwDEdR = vdwEpsilon*(vdwDT1*(vdwT2-2)+vdwT1*vdwDT2)/vdwSigma;
#endif
#ifdef USE_CUTOFF
        if (r > TAPER_CUTOFF) {
            const real vdwX = r-TAPER_CUTOFF;
            const real vdwTaper = 1+vdwX*vdwX*vdwX*(TAPER_C3+vdwX*(TAPER_C4+vdwX*TAPER_C5));
            const real vdwDTaper = vdwX*vdwX*(3*TAPER_C3+vdwX*(4*TAPER_C4+5*vdwX*TAPER_C5));
            vdwDEdR = vdwEnergy*vdwDTaper+vdwDEdR*vdwTaper;
            vdwEnergy *= vdwTaper;
        }
#endif
        tempEnergy += vdwEnergy;
        dEdR -= vdwDEdR*invR;
    }
}
