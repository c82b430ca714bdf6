#ifndef RADUVO_UNITS_H_
#define RADUVO_UNITS_H_

namespace RaduVO {

// Physical constants in the host's units: nm, ps, kJ/mol, K, e, amu.

/** Boltzmann constant in kJ/(mol K). */
constexpr double BOLTZ = 0.00831446261815324;
/** Coulomb constant 1/(4 pi eps0) in kJ nm/(mol e^2). */
constexpr double ONE_4PI_EPS0 = 138.93545764438198;
/** Avogadro constant in 1/mol. */
constexpr double AVOGADRO = 6.02214076e23;
/** One bar expressed in kJ/(mol nm^3). */
constexpr double BAR_TO_KJ_PER_MOL_NM3 = 0.0602214076;

} // namespace RaduVO

#endif
