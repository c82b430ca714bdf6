#ifndef RADUVO_BONDEDUTILITIES_H_
#define RADUVO_BONDEDUTILITIES_H_

#include <string>
#include <vector>

namespace RaduVO {

class ArrayInterface;

/**
 * The device-independent interface of the bonded-interaction registry. Force
 * kernels register their bonded terms through it while they are initialised;
 * the device context merges every registered set into one generated program
 * (one kernel, "computeBondedForces") that a single launch per force
 * evaluation runs.
 *
 * A set is a list of interactions (each a list of atom indices, all of the
 * same length, at most 16 atoms), a device-code snippet that computes one
 * interaction, and a force group (0-31). The snippet contract:
 *  - it may read `index` (the interaction's row within its set), `atom1`,
 *    `atom2`, ... (atom indices), `pos1`, `pos2`, ... (real4 positions, charge
 *    in w), the kernel arguments by name and the functions of prefix codes;
 *  - it adds its energy to the mixed variable `energy`;
 *  - it declares `force1`, `force2`, ... (real3 or real4), the force on each
 *    atom (only x, y, z are read).
 */
class BondedUtilities {
public:
    virtual ~BondedUtilities() {}
    /**
     * Register a set of interactions evaluated by `source` for force group
     * `group`. An empty list registers nothing.
     */
    virtual void addInteraction(const std::vector<std::vector<int> >& atoms, const std::string& source, int group) = 0;
    /**
     * Pass an extra device array to the kernel, declared as
     * "__global <type>*"; returns the name by which snippets refer to it.
     */
    virtual std::string addArgument(ArrayInterface& data, const std::string& type) = 0;
    /**
     * Request the energy derivative with respect to a context parameter;
     * returns the name of the local variable to which snippets add dE/dparam.
     */
    virtual std::string addEnergyParameterDerivative(const std::string& param) = 0;
    /** Add device code (functions, declarations) written ahead of the kernel once. */
    virtual void addPrefixCode(const std::string& source) = 0;
};

} // namespace RaduVO

#endif
