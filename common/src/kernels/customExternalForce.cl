/* One-atom term of a custom external force: the statements define dEdX, dEdY and dEdZ at the atom's stored position. */
COMPUTE_FORCE
real3 force1 = (real3) (-dEdX, -dEdY, -dEdZ);
