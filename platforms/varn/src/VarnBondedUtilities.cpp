/*
 * Collects sets of bonded interactions as source snippets and turns them into one OpenCL program
 * with a single kernel. Registration appends to parallel vectors, so entry s of each set vector
 * describes the same set; initialize() then uploads the index arrays, generates and compiles the
 * text, and drops the snippets. computeInteractions() binds the buffers on its first launch and
 * afterwards changes only the per-launch arguments. The order in which parameters are written into
 * the kernel signature and the order in which they are bound must stay the same, because binding
 * is by position.
 */
#include "VarnBondedUtilities.h"
#include "VarnArray.h"
#include "VarnContext.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"

#include <algorithm>
#include <sstream>

namespace RaduVO {

const int VarnBondedUtilities::MaxAtomsPerInteraction = 16;

VarnBondedUtilities::VarnBondedUtilities(VarnContext& context) : context(context), maxInteractions(0), groupMask(0),
        argumentsBound(false), usesPairForceCopyEpoch(false), epochArgument(-1) {
}

VarnBondedUtilities::~VarnBondedUtilities() {
}

// Doubles from 1 until the width holds all atoms, since OpenCL has no vector types of 5, 6 or 7
// components, for example. With 5 atoms the width goes 1, 2, 4, 8; with 3 atoms it ends at 4.
int VarnBondedUtilities::indexWidth(int numAtoms) {
    int width = 1;
    while (width < numAtoms)
        width *= 2;
    return width;
}

void VarnBondedUtilities::addInteraction(const std::vector<std::vector<int> >& atoms, const std::string& source, int group) {
    if (atoms.empty())
        return;
    // The first interaction fixes the atom count of the set; the checks below hold the others to
    // it, because one generated loop with one index width serves the whole set.
    const int numAtoms = (int) atoms[0].size();
    if (numAtoms > MaxAtomsPerInteraction) {
        std::stringstream message;
        message << "addInteraction: An interaction may involve at most " << MaxAtomsPerInteraction << " atoms, but one with "
                << numAtoms << " atoms was registered";
        throw RaduVOException(message.str());
    }
    for (const std::vector<int>& interaction : atoms)
        if ((int) interaction.size() != numAtoms)
            throw RaduVOException("addInteraction: All interactions of a set must involve the same number of atoms");
    if (group < 0 || group > 31)
        throw RaduVOException("addInteraction: The force group must be between 0 and 31");
    // The checks come before the first push, so a refused set leaves the parallel vectors equally
    // long.
    setAtoms.push_back(atoms);
    setSources.push_back(source);
    setGroups.push_back(group);
    setSizes.push_back((int) atoms.size());
    setAtomCounts.push_back(numAtoms);
    // The shift is done unsigned because group 31 reaches the sign bit of an int.
    // computeInteractions() uses this mask to return early when an evaluation selects nothing
    // here.
    groupMask |= (int) (1u << group);
    setIndexWidths.push_back(indexWidth(numAtoms));
}

void VarnBondedUtilities::addBlock(const std::string& source, int group, int numWorkUnits) {
    if (group < 0 || group > 31)
        throw RaduVOException("addBlock: The force group must be between 0 and 31");
    if (numWorkUnits < 1)
        return;
    blockSources.push_back(source);
    blockGroups.push_back(group);
    blockWorkUnits.push_back(numWorkUnits);
    groupMask |= (int) (1u << group);
}

void VarnBondedUtilities::requestPairForceCopyEpoch() {
    usesPairForceCopyEpoch = true;
}

std::string VarnBondedUtilities::addArgument(cl::Memory& buffer, const std::string& type) {
    argumentBuffers.push_back(buffer);
    argumentTypes.push_back(type);
    // The buffer is appended before the name is formed, so names count from 1: the first buffer is
    // customArg1. createKernelSource() numbers its parameters the same way, with j+1.
    return "customArg"+context.intToString((int) argumentBuffers.size());
}

std::string VarnBondedUtilities::addArgument(ArrayInterface& data, const std::string& type) {
    return addArgument(context.unwrap(data).getDeviceBuffer(), type);
}

std::string VarnBondedUtilities::addEnergyParameterDerivative(const std::string& param) {
    int index;
    auto found = std::find(derivativeNames.begin(), derivativeNames.end(), param);
    // A repeated name reuses its position, so two forces that request the same derivative add into
    // one kernel variable.
    if (found == derivativeNames.end()) {
        index = (int) derivativeNames.size();
        derivativeNames.push_back(param);
    }
    else
        index = (int) (found-derivativeNames.begin());
    context.addEnergyParameterDerivative(param);
    return "energyParamDeriv"+context.intToString(index);
}

void VarnBondedUtilities::addPrefixCode(const std::string& source) {
    if (std::find(prefixCodes.begin(), prefixCodes.end(), source) == prefixCodes.end())
        prefixCodes.push_back(source);
}

// The OpenCL type of one interaction's index vector.
static std::string indexType(int width) {
    return (width == 1 ? std::string("uint") : "uint"+std::to_string(width));
}

// The component of entry i (0-based) of an index vector of the given width.
static std::string indexComponent(int width, int i) {
    if (width == 1)
        return "";
    if (width <= 4) {
        static const char* names[] = {".x", ".y", ".z", ".w"};
        return names[i];
    }
    static const char* digits = "0123456789abcdef";
    return std::string(".s")+digits[i];
}

// Writes one loop for a set. With n work items, item g handles interactions g, g+n, g+2n and so
// on, so a launch of any size covers each interaction once. The snippet sees atom1, pos1 and so on
// and has to leave its results in force1, force2 and so on; these are added atomically, since
// different work items may hold the same atom.
std::string VarnBondedUtilities::createForceSource(int set, int numInteractions, int numAtoms, int group, const std::string& source) const {
    const int width = setIndexWidths[set];
    std::stringstream out;
    out << "if ((groups&" << (int) (1u << group) << ") != 0)\n";
    out << "for (unsigned int index = get_global_id(0); index < " << numInteractions << "; index += get_global_size(0)) {\n";
    out << "    " << indexType(width) << " atoms = atomIndices" << set << "[index];\n";
    for (int i = 1; i <= numAtoms; i++) {
        out << "    unsigned int atom" << i << " = atoms" << indexComponent(width, i-1) << ";\n";
        out << "    real4 pos" << i << " = posq[atom" << i << "];\n";
    }
    out << source << "\n";
    for (int i = 1; i <= numAtoms; i++) {
        out << "    {\n";
        // The force buffer keeps the x values first, then y, then z, each run PADDED_NUM_ATOMS
        // long. With a padded count of 64, atom 3 uses entries 3, 67 and 131.
        out << "    ATOMIC_ADD(&forceBuffers[atom" << i << "], (mm_ulong) realToFixedPoint(force" << i << ".x));\n";
        out << "    ATOMIC_ADD(&forceBuffers[atom" << i << "+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force" << i << ".y));\n";
        out << "    ATOMIC_ADD(&forceBuffers[atom" << i << "+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force" << i << ".z));\n";
        out << "    }\n";
    }
    out << "}\n";
    return out.str();
}

std::string VarnBondedUtilities::createKernelSource() const {
    const int numSets = (int) setSources.size();
    if (numSets == 0 && blockSources.empty())
        return "";
    std::stringstream out;
    for (const std::string& code : prefixCodes)
        out << code;
    out << "__kernel void computeBondedForces(__global unsigned long* restrict forceBuffers, __global mixed* restrict energyBuffer, "
            "__global const real4* restrict posq, int groups, real4 periodicBoxSize, real4 invPeriodicBoxSize, "
            "real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ";
    for (int s = 0; s < numSets; s++)
        out << ", __global const " << indexType(setIndexWidths[s]) << "* restrict atomIndices" << s;
    for (int j = 0; j < (int) argumentTypes.size(); j++)
        out << ", __global " << argumentTypes[j] << "* customArg" << (j+1);
    if (!derivativeNames.empty())
        out << ", __global mixed* restrict energyParamDerivs";
    if (usesPairForceCopyEpoch)
        out << ", unsigned int pairForceCopyEpoch";
    out << ") {\n";
    out << "mixed energy = 0;\n";
    for (int k = 0; k < (int) derivativeNames.size(); k++)
        out << "mixed energyParamDeriv" << k << " = 0;\n";
    for (int s = 0; s < numSets; s++)
        out << createForceSource(s, setSizes[s], setAtomCounts[s], setGroups[s], setSources[s]);
    for (int b = 0; b < (int) blockSources.size(); b++)
        out << "if ((groups&" << (int) (1u << blockGroups[b]) << ") != 0) {\n" << blockSources[b] << "\n}\n";
    out << "energyBuffer[get_global_id(0)] += energy;\n";
    if (!derivativeNames.empty()) {
        // The output buffer has one row per work item and one column per name known to the
        // context, and this object's names can be a subset in another order. With 3 context names
        // and a derivative found at column 2, work item 5 adds to entry 5*3+2 = 17.
        const std::vector<std::string>& allNames = context.getEnergyParamDerivNames();
        const int numNames = (int) allNames.size();
        for (int k = 0; k < (int) derivativeNames.size(); k++)
            for (int l = 0; l < numNames; l++)
                if (allNames[l] == derivativeNames[k])
                    out << "energyParamDerivs[get_global_id(0)*" << numNames << "+" << l << "] += energyParamDeriv" << k << ";\n";
    }
    out << "}\n";
    return out.str();
}

void VarnBondedUtilities::initialize(const System& system) {
    (void) system;
    const int numSets = (int) setAtoms.size();
    if (numSets == 0 && blockSources.empty())
        return;

    // Atom indices, W entries per interaction.
    indexArrays.clear();
    for (int s = 0; s < numSets; s++) {
        const int width = setIndexWidths[s];
        const int numInteractions = (int) setAtoms[s].size();
        const int numAtoms = (int) setAtoms[s][0].size();
        // Zero-filled, so lanes beyond the set's atoms hold 0; the generated code reads only the
        // first numAtoms components. With width 4 and 3 atoms, interaction 2 fills entries 8 to 10
        // and entry 11 stays 0.
        std::vector<unsigned int> indices((size_t) numInteractions*width, 0);
        for (int i = 0; i < numInteractions; i++)
            for (int j = 0; j < numAtoms; j++)
                indices[(size_t) i*width+j] = (unsigned int) setAtoms[s][i][j];
        indexArrays.emplace_back(new VarnArray(context, (size_t) numInteractions*width, 4, "bondedIndices", CL_MEM_READ_WRITE));
        indexArrays.back()->upload(indices);
        maxInteractions = std::max(maxInteractions, numInteractions);
    }

    // One launch serves the sets and the blocks together, so it needs as many work items as the
    // largest of them; an item beyond the end of a smaller set fails that loop's test at once.
    for (int units : blockWorkUnits)
        maxInteractions = std::max(maxInteractions, units);

    // The merged kernel.
    std::map<std::string, std::string> defines;
    defines["PADDED_NUM_ATOMS"] = context.intToString(context.getPaddedNumAtoms());
    cl::Program program = context.createProgram(createKernelSource(), defines);
    kernel = cl::Kernel(program, "computeBondedForces");

    // The host copies are no longer needed.
    setAtoms.clear();
    setSources.clear();
    blockSources.clear();
}

void VarnBondedUtilities::computeInteractions(int groups) {
    if ((groups&groupMask) == 0)
        return;
    if (!argumentsBound) {
        argumentsBound = true;
        kernel.setArg<cl::Buffer>(0, context.getLongForceBuffer().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(1, context.getEnergyBuffer().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(2, context.getPosq().getDeviceBuffer());
        int index = 9;
        for (std::unique_ptr<VarnArray>& array : indexArrays)
            kernel.setArg<cl::Buffer>(index++, array->getDeviceBuffer());
        for (cl::Memory& buffer : argumentBuffers)
            kernel.setArg<cl::Memory>(index++, buffer);
        if (!derivativeNames.empty())
            kernel.setArg<cl::Buffer>(index++, context.getEnergyParamDerivBuffer().getDeviceBuffer());
        if (usesPairForceCopyEpoch)
            epochArgument = index;
    }
    if (epochArgument >= 0)
        kernel.setArg<cl_uint>(epochArgument, context.getPairForceCopyEpoch());
    // Groups and box can differ between launches, so they are set each time, unlike the buffers
    // bound once above.
    kernel.setArg<cl_int>(3, groups);
    setPeriodicBoxArgs(context, kernel, 4);
    context.executeKernel(kernel, maxInteractions, -1);
    if (epochArgument >= 0)
        context.setPairForceCopiesPending();
}

} // namespace RaduVO
