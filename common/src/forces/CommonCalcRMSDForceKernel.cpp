/*
 * Measures how far a set of particles lies from a reference structure after optimal superposition,
 * and applies the matching forces. initialize allocates the arrays and binds the fixed kernel
 * arguments, while recordParameters fills in the particle list and centred reference, both then
 * and on each parameter update. Every execute refreshes cell offsets and box, runs the first
 * kernel, solves an eigenproblem on the host and passes the rotation to the second kernel through
 * the same 13-element buffer. The host copies usedParticles, uploadedOffsets and sumNormRef must
 * stay in step with the device arrays.
 */
#include "CommonCalcRMSDForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "raduvo/RMSDForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <jama_eig.h>
#include <tnt_array2d.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace RaduVO {

CommonCalcRMSDForceKernel::CommonCalcRMSDForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcRMSDForceKernel(name, platform), cc(cc), info(nullptr), blockSize(0), sumNormRef(0) {
}

CommonCalcRMSDForceKernel::~CommonCalcRMSDForceKernel() {
    forceKernel.reset();
    part1Kernel.reset();
}

void CommonCalcRMSDForceKernel::initialize(const System& system, const RMSDForce& force) {
    ContextGuard guard(cc);
    const bool useDouble = cc.getUseDoublePrecision();
    const int numUsed = (force.getParticles().empty() ? system.getNumParticles() : (int) force.getParticles().size());
    // Four reals per particle, so 32 bytes in double precision and 16 otherwise. It covers the
    // whole System, not just the used particles, because recordParameters uploads one entry per
    // reference position.
    referencePos.initialize(cc, system.getNumParticles(), useDouble ? 32 : 16, "referencePos");
    particles.initialize<int>(cc, numUsed, "particles");
    buffer.initialize(cc, 13, useDouble ? 8 : 4, "buffer");
    cellOffsets.initialize<mm_int4>(cc, numUsed, "cellOffsets");
    recordParameters(force);
    info = new ForceInfo(force);
    // The constructor leaves the set empty, which areParticlesIdentical reads as "every particle
    // is used", so it is filled before the context receives the info.
    info->updateParticles();
    cc.addForce(info);
    blockSize = std::min(cc.getMaxThreadBlockSize(), 256);
    std::map<std::string, std::string> defines;
    defines["THREAD_BLOCK_SIZE"] = cc.intToString(blockSize);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::rmsd, defines);
    part1Kernel = program->createKernel("computeRMSDPart1");
    forceKernel = program->createKernel("computeRMSDForces");
    // Argument positions matter because later calls set them by number: 0 is the particle count,
    // set in executeImpl, and 6 to 8 are the box vectors, set in updateCellOffsets.
    part1Kernel->addEmptyArg();
    part1Kernel->addArrayArg(cc.getPosq());
    part1Kernel->addArrayArg(referencePos);
    part1Kernel->addArrayArg(particles);
    part1Kernel->addArrayArg(buffer);
    part1Kernel->addArrayArg(cellOffsets);
    for (int i = 0; i < 3; i++)
        part1Kernel->addEmptyArg();
    // The padded atom count and the force buffer shift this list relative to the first kernel, so
    // here the box vectors are arguments 8 to 10.
    forceKernel->addEmptyArg();
    forceKernel->addPrimitiveArg(cc.getPaddedNumAtoms());
    forceKernel->addArrayArg(cc.getPosq());
    forceKernel->addArrayArg(referencePos);
    forceKernel->addArrayArg(particles);
    forceKernel->addArrayArg(buffer);
    forceKernel->addArrayArg(cc.getLongForceBuffer());
    forceKernel->addArrayArg(cellOffsets);
    for (int i = 0; i < 3; i++)
        forceKernel->addEmptyArg();
}

void CommonCalcRMSDForceKernel::recordParameters(const RMSDForce& force) {
    const int numParticles = cc.getNumAtoms();
    std::vector<int> used = force.getParticles();
    // An empty list in the force means all particles, so it is expanded to explicit indices here.
    if (used.empty())
        for (int i = 0; i < numParticles; i++)
            used.push_back(i);
    // Centre the reference on the mean of the used particles; every
    // reference position moves with it.
    std::vector<Vec3> reference = force.getReferencePositions();
    Vec3 center;
    for (int i : used)
        center += reference[i];
    center = center*(1.0/used.size());
    std::vector<mm_double4> centred(reference.size());
    // Reset first, since this method runs again on every parameter update. For used references
    // (0,0,0) and (2,0,0) the centre is (1,0,0), the centred x values are -1 and 1, and the sum
    // becomes 2.
    sumNormRef = 0;
    for (size_t i = 0; i < reference.size(); i++) {
        Vec3 r = reference[i]-center;
        centred[i] = mm_double4(r[0], r[1], r[2], 0);
    }
    for (int i : used)
        sumNormRef += centred[i].x*centred[i].x+centred[i].y*centred[i].y+centred[i].z*centred[i].z;
    particles.upload(used);
    usedParticles = used;
    // Forgetting the old offsets makes the sizes differ in the next updateCellOffsets, which
    // forces an upload. This is needed because cellOffsets may just have been resized.
    uploadedOffsets.clear();
    referencePos.upload(centred, true);
}

double CommonCalcRMSDForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    (void) includeEnergy;
    ContextGuard guard(cc);
    // The template type has to match the element size chosen for buffer in initialize, 8 bytes for
    // double and 4 for float.
    if (cc.getUseDoublePrecision())
        return executeImpl<double>(context);
    return executeImpl<float>(context);
}

void CommonCalcRMSDForceKernel::updateCellOffsets() {
    // A used particle is identical only to itself, so reordering never moves
    // it: its cell offset is the one at its own index.
    const std::vector<mm_int4>& offsets = cc.getPosCellOffsets();
    std::vector<mm_int4> current(usedParticles.size());
    // A size mismatch already counts as a change, so uploadedOffsets[i] below is read only when
    // both lists have the same length.
    bool changed = (uploadedOffsets.size() != current.size());
    for (size_t i = 0; i < usedParticles.size(); i++) {
        current[i] = offsets[usedParticles[i]];
        if (!changed) {
            const mm_int4& old = uploadedOffsets[i];
            changed = (old.x != current[i].x || old.y != current[i].y || old.z != current[i].z);
        }
    }
    if (changed) {
        cellOffsets.upload(current);
        uploadedOffsets = current;
    }
    // The box is set on every call, whether or not the offsets changed, and in the vector type of
    // the current precision.
    Vec3 box[3];
    cc.getPeriodicBoxVectors(box[0], box[1], box[2]);
    for (int i = 0; i < 3; i++) {
        if (cc.getUseDoublePrecision()) {
            mm_double4 v(box[i][0], box[i][1], box[i][2], 0);
            part1Kernel->setPrimitiveArg(6+i, v);
            forceKernel->setPrimitiveArg(8+i, v);
        }
        else {
            mm_float4 v((float) box[i][0], (float) box[i][1], (float) box[i][2], 0);
            part1Kernel->setPrimitiveArg(6+i, v);
            forceKernel->setPrimitiveArg(8+i, v);
        }
    }
}

template <class T>
double CommonCalcRMSDForceKernel::executeImpl(ContextImpl& context) {
    (void) context;
    const int numParticles = (int) particles.getSize();
    updateCellOffsets();
    part1Kernel->setPrimitiveArg(0, numParticles);
    // Global size equals group size, so exactly one work group runs and can form the sums by
    // itself.
    part1Kernel->execute(blockSize, blockSize);
    std::vector<T> b(13);
    buffer.download(b.data(), true);
    // The nine correlation sums are checked before they enter the eigenvalue solver, so invalid
    // positions end in an exception here.
    for (int i = 0; i < 9; i++)
        if (std::isnan((double) b[i]))
            throw RaduVOException("NaN encountered during RMSD force calculation");
    // The quaternion matrix; in single and mixed precision its entries are
    // formed in float from the float sums.
    TNT::Array2D<double> F(4, 4);
    F[0][0] = (T) (b[0]+b[4]+b[8]);
    F[0][1] = (T) (b[5]-b[7]);
    F[0][2] = (T) (b[6]-b[2]);
    F[0][3] = (T) (b[1]-b[3]);
    // The lower triangle is copied rather than recomputed, which keeps F exactly symmetric. JAMA
    // tests for exact symmetry and then uses its symmetric solver, which yields real eigenvalues
    // in ascending order.
    F[1][0] = F[0][1];
    F[1][1] = (T) (b[0]-b[4]-b[8]);
    F[1][2] = (T) (b[1]+b[3]);
    F[1][3] = (T) (b[2]+b[6]);
    F[2][0] = F[0][2];
    F[2][1] = F[1][2];
    F[2][2] = (T) (-b[0]+b[4]-b[8]);
    F[2][3] = (T) (b[5]+b[7]);
    F[3][0] = F[0][3];
    F[3][1] = F[1][3];
    F[3][2] = F[2][3];
    F[3][3] = (T) (-b[0]-b[4]+b[8]);
    JAMA::Eigenvalue<double> eigen(F);
    TNT::Array1D<double> values;
    eigen.getRealEigenvalues(values);
    TNT::Array2D<double> vectors;
    eigen.getV(vectors);
    // With ascending order, index 3 is the largest eigenvalue, and column 3 of the vectors is its
    // unit quaternion.
    const double lambda = values[3];
    const double q[4] = {vectors[0][3], vectors[1][3], vectors[2][3], vectors[3][3]};
    // The smallest summed squared distance over all rotations is the two squared norms minus twice
    // the eigenvalue. With norms 10 and 10, lambda 9.8 and 5 particles, this gives (20-19.6)/5 =
    // 0.08, an RMSD of about 0.283.
    const double msd = (sumNormRef+b[9]-2*lambda)/numParticles;
    // For a near-perfect match, rounding can even make this value negative. Returning early avoids
    // the square root of a negative number and adds no forces, as the gradient of the RMSD is
    // undefined at zero.
    if (msd < 1e-20)
        return 0.0;
    const double rmsd = std::sqrt(msd);
    b[9] = (T) rmsd;
    // The sums are overwritten by the rotation matrix, row by row; q = (1,0,0,0) gives the
    // identity. The quaternion's sign is irrelevant because each term is a product of two
    // components. Elements 10 to 12, the centre, go back unchanged.
    b[0] = (T) (q[0]*q[0]+q[1]*q[1]-q[2]*q[2]-q[3]*q[3]);
    b[1] = (T) (2*(q[1]*q[2]-q[0]*q[3]));
    b[2] = (T) (2*(q[1]*q[3]+q[0]*q[2]));
    b[3] = (T) (2*(q[1]*q[2]+q[0]*q[3]));
    b[4] = (T) (q[0]*q[0]-q[1]*q[1]+q[2]*q[2]-q[3]*q[3]);
    b[5] = (T) (2*(q[2]*q[3]-q[0]*q[1]));
    b[6] = (T) (2*(q[1]*q[3]-q[0]*q[2]));
    b[7] = (T) (2*(q[2]*q[3]+q[0]*q[1]));
    b[8] = (T) (q[0]*q[0]-q[1]*q[1]-q[2]*q[2]+q[3]*q[3]);
    buffer.upload(b.data(), true);
    forceKernel->setPrimitiveArg(0, numParticles);
    forceKernel->execute(numParticles);
    return rmsd;
}

void CommonCalcRMSDForceKernel::copyParametersToContext(ContextImpl& context, const RMSDForce& force) {
    (void) context;
    // Tested before anything is modified, so a refused update leaves the old parameters in force.
    if (referencePos.getSize() != force.getReferencePositions().size())
        throw RaduVOException("updateParametersInContext: The number of reference positions has changed");
    ContextGuard guard(cc);
    const int numUsed = (force.getParticles().empty() ? cc.getNumAtoms() : (int) force.getParticles().size());
    if ((int) particles.getSize() != numUsed) {
        particles.resize(numUsed);
        cellOffsets.resize(numUsed);
    }
    recordParameters(force);
    // The set is refreshed before the molecules are invalidated, so that later identity checks see
    // the new particles.
    info->updateParticles();
    cc.invalidateMolecules(info);
}

CommonCalcRMSDForceKernel::ForceInfo::ForceInfo(const RMSDForce& force) : force(force) {
}

bool CommonCalcRMSDForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    // An empty set stands for all particles, in which case no two different particles are
    // identical.
    const bool all = updatedParticles.empty();
    const bool used1 = all || updatedParticles.count(particle1) != 0;
    const bool used2 = all || updatedParticles.count(particle2) != 0;
    return particle1 == particle2 || (!used1 && !used2);
}

void CommonCalcRMSDForceKernel::ForceInfo::updateParticles() {
    updatedParticles.clear();
    updatedParticles.insert(force.getParticles().begin(), force.getParticles().end());
}

} // namespace RaduVO
