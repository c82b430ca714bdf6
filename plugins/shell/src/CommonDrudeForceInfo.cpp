/*
 * Describes a DrudeForce as numbered particle groups, so that a caller can list the members of a
 * group and ask whether two groups are interchangeable. The three methods share one numbering,
 * Drude particles first and screened pairs after them, and read the referenced force on each call,
 * so that force must outlive this object.
 */
#include "CommonDrudeForceInfo.h"

namespace RaduVO {

int CommonDrudeForceInfo::getNumParticleGroups() {
    return force.getNumParticles()+force.getNumScreenedPairs();
}

void CommonDrudeForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    particles.clear();
    const int numParticles = force.getNumParticles();
    int p, p1, p2, p3, p4;
    double charge, polarizability, aniso12, aniso34;
    if (index < numParticles) {
        force.getParticleParameters(index, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        particles.push_back(p);
        particles.push_back(p1);
        for (int pk : {p2, p3, p4})
            if (pk != -1)
                particles.push_back(pk);
        return;
    }
    int drude1, drude2;
    double thole;
    // With 5 Drude particles and 3 pairs there are 8 groups, and index 6 is pair 6-5 = 1.
    force.getScreenedPairParameters(index-numParticles, drude1, drude2, thole);
    for (int drude : {drude1, drude2}) {
        force.getParticleParameters(drude, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        particles.push_back(p);
        particles.push_back(p1);
    }
}

bool CommonDrudeForceInfo::areGroupsIdentical(int group1, int group2) {
    const int numParticles = force.getNumParticles();
    if ((group1 < numParticles) != (group2 < numParticles))
        return false;
    if (group1 < numParticles) {
        int p, p1, p2, p3, p4;
        double charge1, polarizability1, aniso12a, aniso34a, charge2, polarizability2, aniso12b, aniso34b;
        force.getParticleParameters(group1, p, p1, p2, p3, p4, charge1, polarizability1, aniso12a, aniso34a);
        force.getParticleParameters(group2, p, p1, p2, p3, p4, charge2, polarizability2, aniso12b, aniso34b);
        // The factors are compared as stored, even for an absent axis, where particleRecords()
        // would use 1 instead.
        return (charge1 == charge2 && polarizability1 == polarizability2 && aniso12a == aniso12b && aniso34a == aniso34b);
    }
    int drude1, drude2;
    double thole1, thole2;
    force.getScreenedPairParameters(group1-numParticles, drude1, drude2, thole1);
    force.getScreenedPairParameters(group2-numParticles, drude1, drude2, thole2);
    // Only the Thole factors count here; charges and polarizabilities are compared between the
    // Drude particles' own groups.
    return (thole1 == thole2);
}

} // namespace RaduVO
