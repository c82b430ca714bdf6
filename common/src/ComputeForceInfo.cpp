/*
 * Supplies the base-class answers for a force that defines no particle groups and treats all its
 * particles as interchangeable.
 */
#include "ComputeForceInfo.h"

using namespace RaduVO;
using namespace std;

bool ComputeForceInfo::areParticlesIdentical(int, int) {
    return true;
}

int ComputeForceInfo::getNumParticleGroups() {
    return 0;
}

void ComputeForceInfo::getParticlesInGroup(int, vector<int>&) {
}

bool ComputeForceInfo::areGroupsIdentical(int, int) {
    return true;
}

ComputeForceInfo::~ComputeForceInfo() {
}
