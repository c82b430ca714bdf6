/*
 * Stores the buffer count that the force's description later reports.
 */
#include "VarnForceInfo.h"

using namespace RaduVO;

VarnForceInfo::VarnForceInfo(int requiredForceBuffers) : requiredForceBuffers(requiredForceBuffers) {
}
