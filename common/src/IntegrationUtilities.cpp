/*
 * Sorts the constraints and virtual sites of a system into device arrays, binds them to kernels,
 * and manages the random numbers, step size and time-shifted velocities that integrators share.
 * The constructor offers the constraints to SETTLE, then SHAKE, then CCMA; an atom claimed by one
 * solver is skipped by the next, so that order decides who solves what. Afterwards an array that
 * was initialized doubles as the sign that its solver has work. The posDelta array is shared too:
 * besides serving the position solvers, it holds the saved velocities while shifted ones are being
 * read. Random numbers need initRandomNumberGenerator before prepareRandomNumbers, and their state
 * can be written to and read back from a checkpoint.
 */
#include "IntegrationUtilities.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "ComputeContext.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"
#include "raduvo/internal/ReferenceCCMAAlgorithm.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <set>
#include <utility>

using namespace std;

namespace RaduVO {

namespace {


/** An array of max(1, count) elements, uploaded with conversion when it has contents. */
template <class T>
void initAndUpload(ComputeContext& cc, ComputeArray& array, const vector<T>& data, int elementSize, const string& name) {
    // The virtual site arrays are bound as kernel arguments whether or not the system has sites of
    // that kind, so an empty list still needs an allocated buffer. Its one element is left
    // unwritten; the element counts tell a reader that there is nothing in it.
    array.initialize(cc, max((size_t) 1, data.size()), elementSize, name);
    // elementSize describes the device element, which can be narrower than T: weights are
    // collected as doubles and stored as floats when real is float, hence the conversion.
    if (!data.empty())
        array.upload(data, true);
}

} // namespace

// Makes a cluster without a centre; -1 marks every atom slot as unused.
IntegrationUtilities::ShakeCluster::ShakeCluster() : centre(-1), peripherals{-1, -1, -1}, count(0), valid(true), length(0.0),
        centreInverseMass(0.0), peripheralInverseMass(0.0) {
}

// Length and peripheral mass stay 0 until the first addAtom supplies them, so they mean nothing
// while count is 0.
IntegrationUtilities::ShakeCluster::ShakeCluster(int centre, double centreInverseMass) : centre(centre), peripherals{-1, -1, -1},
        count(0), valid(true), length(0.0), centreInverseMass(centreInverseMass), peripheralInverseMass(0.0) {
}

// Accepts an atom if it is the first, or if there is room and its distance and inverse mass match
// the atom accepted before it to a relative 1e-8. After a bond of 0.1, one of 0.1000000005 differs
// by 5e-9 and is accepted, while 0.11 invalidates the cluster. A rejected atom is not recorded, so
// count and peripherals keep describing just the accepted ones.
void IntegrationUtilities::ShakeCluster::addAtom(int atom, double distance, double inverseMass) {
    // Testing count > 0 first keeps the divisions away from the initial zero length and zero
    // inverse mass.
    if (count == 3 || (count > 0 && (fabs(distance-length)/length > 1e-8 ||
            fabs(inverseMass-peripheralInverseMass)/peripheralInverseMass > 1e-8)))
        valid = false;
    else {
        peripherals[count++] = atom;
        length = distance;
        peripheralInverseMass = inverseMass;
    }
}

// Bars the centre and the recorded peripherals from SHAKE and carries this on to clusters centred
// on those peripherals, since clusters that share an atom cannot be solved independently. An atom
// that addAtom rejected is not in the list, so the constructor deals with its cluster separately.
void IntegrationUtilities::ShakeCluster::markInvalid(map<int, ShakeCluster>& clusters, vector<bool>& invalid) {
    // Cleared before the recursion starts: two clusters that name each other would otherwise call
    // back and forth without end.
    valid = false;
    invalid[centre] = true;
    for (int i = 0; i < count; i++) {
        invalid[peripherals[i]] = true;
        map<int, ShakeCluster>::iterator other = clusters.find(peripherals[i]);
        if (other != clusters.end() && other->second.valid)
            other->second.markInvalid(clusters, invalid);
    }
}

IntegrationUtilities::ConstraintOrderer::ConstraintOrderer(const vector<int>& atom1, const vector<int>& atom2, const vector<int>& constraints) :
        atom1(atom1), atom2(atom2), constraints(constraints) {
}

// Orders two positions in the constraint list by first atom, then by second atom. x and y are not
// constraint numbers themselves: they are looked up in constraints first, and the result indexes
// atom1 and atom2. Two constraints on the same ordered pair compare as equivalent, which sort
// permits.
bool IntegrationUtilities::ConstraintOrderer::operator()(int x, int y) const {
    int ix = constraints[x];
    int iy = constraints[y];
    if (atom1[ix] != atom1[iy])
        return atom1[ix] < atom1[iy];
    return atom2[ix] < atom2[iy];
}

// Works in numbered stages that build on each other: the kept constraints feed the three solvers,
// the solvers and sites give the counts, and the counts become defines before the program is
// compiled. Arguments are bound last, when the arrays exist. numSettleFreeAtoms starts at -1
// because that list is built on first use.
IntegrationUtilities::IntegrationUtilities(ComputeContext& context, const System& system) : context(context), numSettleFreeAtoms(-1), nextRandomIndex(0),
        rngSeed(0), virtualSiteCount(0), overlappingSites(false), hostStepSize(0.0, 0.0) {
    const int numAtoms = system.getNumParticles();
    const int paddedNumAtoms = context.getPaddedNumAtoms();
    // Two device types are in play. The mixed type is 8 bytes in both double and mixed precision,
    // while the real type is 8 bytes in double precision alone; in mixed mode the step data is
    // therefore double but the site weights are float.
    const bool mixedIsDouble = (context.getUseDoublePrecision() || context.getUseMixedPrecision());
    const bool realIsDouble = context.getUseDoublePrecision();
    const int mixedSize = (mixedIsDouble ? 8 : 4);
    const int realSize = (realIsDouble ? 8 : 4);

    // 1. Workspace.
    if (mixedIsDouble) {
        // Four components per atom, so 32 bytes with 8-byte values and 16 in the single precision
        // branch. The size follows the padded atom count.
        posDelta.initialize(context, paddedNumAtoms, 32, "posDelta");
        posDelta.upload(vector<mm_double4>(paddedNumAtoms, mm_double4(0, 0, 0, 0)));
        stepSize.initialize(context, 1, 16, "stepSize");
        stepSize.upload(vector<mm_double2>(1, hostStepSize));
    }
    else {
        posDelta.initialize(context, paddedNumAtoms, 16, "posDelta");
        posDelta.upload(vector<mm_float4>(paddedNumAtoms, mm_float4(0, 0, 0, 0)));
        stepSize.initialize(context, 1, 8, "stepSize");
        stepSize.upload(vector<mm_float2>(1, mm_float2(0.0f, 0.0f)));
    }

    // 2. Kept constraints: a constraint between two massless particles moves nothing.
    vector<int> atom1, atom2;
    // atom1, atom2 and distance run in parallel; from here on a constraint number means a position
    // in these lists, not the number used by the system.
    vector<double> distance;
    vector<int> constraintCount(numAtoms, 0);
    for (int i = 0; i < system.getNumConstraints(); i++) {
        int p1, p2;
        double d;
        system.getConstraintParameters(i, p1, p2, d);
        if (system.getParticleMass(p1) != 0.0 || system.getParticleMass(p2) != 0.0) {
            atom1.push_back(p1);
            atom2.push_back(p2);
            distance.push_back(d);
            // Counts the kept constraints of each atom. Dropped ones do not count, so they cannot
            // disqualify an atom from the tests below, which ask for exactly two (SETTLE) or
            // exactly one (a SHAKE peripheral).
            constraintCount[p1]++;
            constraintCount[p2]++;
        }
    }
    const int numConstraints = (int) atom1.size();

    // 3. SETTLE clusters: rigid triangles whose atoms carry no other constraint.
    vector<map<int, float> > settleConstraints(numAtoms);
    // Records for each candidate atom its partners and their distances. If the same pair is
    // constrained twice, both atoms have a count of 2 but one map entry, so the size test in the
    // next loop rejects them.
    for (int i = 0; i < numConstraints; i++) {
        if (constraintCount[atom1[i]] == 2 && constraintCount[atom2[i]] == 2) {
            settleConstraints[atom1[i]][atom2[i]] = (float) distance[i];
            settleConstraints[atom2[i]][atom1[i]] = (float) distance[i];
        }
    }
    vector<int> settleClusters;
    for (int i = 0; i < numAtoms; i++) {
        // An atom with two partners belongs to a triangle if both partners also have two and are
        // joined to each other. For a triangle of atoms 3, 4 and 5 all three pass, but just atom 3
        // is smaller than both its partners, so the triangle is listed once.
        if (settleConstraints[i].size() == 2) {
            int partner1 = settleConstraints[i].begin()->first;
            int partner2 = (++settleConstraints[i].begin())->first;
            // Clearing the entry of an atom outside a triangle leaves the three maps of a real
            // triangle untouched, because its atoms all pass this test.
            if (settleConstraints[partner1].size() != 2 || settleConstraints[partner2].size() != 2 ||
                    settleConstraints[partner1].find(partner2) == settleConstraints[partner1].end())
                settleConstraints[i].clear();
            else if (i < partner1 && i < partner2)
                settleClusters.push_back(i);
        }
        else
            settleConstraints[i].clear();
    }
    vector<bool> isHandled(numAtoms, false);
    vector<mm_int4> settleAtomsVec;
    vector<mm_float2> settleParamsVec;
    for (int atomA : settleClusters) {
        // The map is ordered by atom index, so atomB is the smaller partner and atomC the larger
        // one.
        int atomB = settleConstraints[atomA].begin()->first;
        int atomC = (++settleConstraints[atomA].begin())->first;
        float dist12 = settleConstraints[atomA].find(atomB)->second;
        float dist13 = settleConstraints[atomA].find(atomC)->second;
        float dist23 = settleConstraints[atomB].find(atomC)->second;
        mm_int4 cluster;
        mm_float2 params;
        // Finds the atom where two equal sides meet and puts it first; the parameters are the
        // equal side and then the opposite side. With dist12 = 0.16 and dist13 = dist23 = 0.1 the
        // third case applies: atomC comes first and the parameters are (0.1, 0.16). The sides are
        // compared after rounding to float, so differences below float precision do not matter. A
        // triangle with three different sides falls through and stays unclaimed.
        if (dist12 == dist13) {
            cluster = mm_int4(atomA, atomB, atomC, 0);
            params = mm_float2(dist12, dist23);
        }
        else if (dist12 == dist23) {
            cluster = mm_int4(atomB, atomA, atomC, 0);
            params = mm_float2(dist12, dist13);
        }
        else if (dist13 == dist23) {
            cluster = mm_int4(atomC, atomA, atomB, 0);
            params = mm_float2(dist13, dist12);
        }
        else
            continue;
        // The analytic solution places the centre of mass on the triangle's
        // symmetry axis, which holds only when the two peripheral atoms have
        // equal masses; any other triangle is left to CCMA.
        if (system.getParticleMass(cluster.y) != system.getParticleMass(cluster.z))
            continue;
        settleAtomsVec.push_back(cluster);
        settleParamsVec.push_back(params);
        // Marking atoms is enough to mark constraints: each of these atoms has exactly two kept
        // constraints, and both are sides of this triangle.
        isHandled[cluster.x] = true;
        isHandled[cluster.y] = true;
        isHandled[cluster.z] = true;
    }
    // With no cluster both arrays stay uninitialized, which later code takes to mean that SETTLE
    // has nothing to do.
    if (!settleAtomsVec.empty()) {
        settleAtoms.initialize(context, settleAtomsVec.size(), 16, "settleAtoms");
        settleParams.initialize(context, settleParamsVec.size(), 8, "settleParams");
        settleAtoms.upload(settleAtomsVec);
        settleParams.upload(settleParamsVec);
    }

    // 4. SHAKE clusters: a centre with one to three equal bonds to atoms of equal mass.
    map<int, ShakeCluster> clusters;
    // Atoms barred from SHAKE. The record is per atom because a conflict found late in the list
    // has to reach clusters that were built earlier.
    vector<bool> invalidForShake(numAtoms, false);
    for (int i = 0; i < numConstraints; i++) {
        int p1 = atom1[i];
        int p2 = atom2[i];
        // Looking at one end suffices: a SETTLE atom has no constraint leading out of its
        // triangle, so both ends are claimed or neither is.
        if (isHandled[p1])
            continue;
        int centre, peripheral;
        // The atom with several constraints becomes the centre: in a carbon with three constrained
        // hydrogens, the carbon has a count of 3 and each hydrogen 1. For an isolated pair the
        // lower index is taken. If both ends have several constraints, p1 is chosen and the count
        // test below then invalidates the cluster.
        if (constraintCount[p1] > 1) {
            centre = p1;
            peripheral = p2;
        }
        else if (constraintCount[p2] > 1) {
            centre = p2;
            peripheral = p1;
        }
        else {
            centre = min(p1, p2);
            peripheral = max(p1, p2);
        }
        map<int, ShakeCluster>::iterator found = clusters.find(centre);
        if (found == clusters.end())
            found = clusters.insert(make_pair(centre, ShakeCluster(centre, 1.0/system.getParticleMass(centre)))).first;
        ShakeCluster& cluster = found->second;
        cluster.addAtom(peripheral, distance[i], 1.0/system.getParticleMass(peripheral));
        // A peripheral must have no other constraint. In the chain 0-1, 1-2, 2-3 the second
        // constraint makes 2 a peripheral of 1 although 2 has two constraints, so atoms 0, 1 and 2
        // are barred; the third then finds 2 barred and bars 3 as well. The whole chain ends up in
        // CCMA.
        if (constraintCount[peripheral] != 1 || invalidForShake[p1] || invalidForShake[p2]) {
            cluster.markInvalid(clusters, invalidForShake);
            // Needed as well as the recursion, because addAtom may have refused this peripheral
            // and markInvalid would then not have seen it.
            map<int, ShakeCluster>::iterator other = clusters.find(peripheral);
            if (other != clusters.end() && other->second.valid)
                other->second.markInvalid(clusters, invalidForShake);
        }
    }
    vector<mm_int4> shakeAtomsVec;
    vector<mm_float4> shakeParamsVec;
    for (map<int, ShakeCluster>::iterator iter = clusters.begin(); iter != clusters.end(); ++iter) {
        ShakeCluster& cluster = iter->second;
        // A second check after all constraints have been seen, since an atom may have been barred
        // after its cluster was filled. The cluster must also hold all the constraints of its
        // centre; otherwise one of them would be left unsolved when the centre is marked as
        // handled.
        if (cluster.valid) {
            cluster.valid = !invalidForShake[cluster.centre] && cluster.count == constraintCount[cluster.centre];
            for (int j = 0; j < cluster.count; j++)
                if (invalidForShake[cluster.peripherals[j]])
                    cluster.valid = false;
        }
        if (!cluster.valid)
            continue;
        // Unused peripheral slots are passed on as -1.
        shakeAtomsVec.push_back(mm_int4(cluster.centre, cluster.peripherals[0], cluster.count > 1 ? cluster.peripherals[1] : -1,
                cluster.count > 2 ? cluster.peripherals[2] : -1));
        // Holds the centre's inverse mass, half the reduced mass, the squared length and the
        // peripheral inverse mass. For masses 12 and 1 and a length of 0.109 the second value is
        // 0.5/(1/12+1) = 0.4615 and the third is 0.011881.
        shakeParamsVec.push_back(mm_float4((float) cluster.centreInverseMass,
                (float) (0.5/(cluster.centreInverseMass+cluster.peripheralInverseMass)),
                (float) (cluster.length*cluster.length), (float) cluster.peripheralInverseMass));
        isHandled[cluster.centre] = true;
        for (int j = 0; j < cluster.count; j++)
            isHandled[cluster.peripherals[j]] = true;
    }
    if (!shakeAtomsVec.empty()) {
        shakeAtoms.initialize(context, shakeAtomsVec.size(), 16, "shakeAtoms");
        shakeParams.initialize(context, shakeParamsVec.size(), 16, "shakeParams");
        shakeAtoms.upload(shakeAtomsVec);
        shakeParams.upload(shakeParamsVec);
    }

    // 5. CCMA: every remaining constraint, solved together.
    vector<int> ccmaConstraints;
    // One end is enough here too: SETTLE and SHAKE claim an atom together with all its kept
    // constraints, so the two ends are always claimed together.
    for (int i = 0; i < numConstraints; i++)
        if (!isHandled[atom1[i]])
            ccmaConstraints.push_back(i);
    const int numCCMA = (int) ccmaConstraints.size();
    int numCCMAAtoms = 0;
    if (numCCMA > 0) {
        // From here constraints are renumbered from 0 to numCCMA-1; ccmaConstraints translates
        // such a number back to a position in atom1, atom2 and distance.
        vector<pair<int, int> > pairs(numCCMA);
        vector<double> ccmaDistances(numCCMA);
        for (int i = 0; i < numCCMA; i++) {
            int c = ccmaConstraints[i];
            pairs[i] = make_pair(atom1[c], atom2[c]);
            ccmaDistances[i] = distance[c];
        }
        vector<double> masses(numAtoms);
        for (int i = 0; i < numAtoms; i++)
            masses[i] = system.getParticleMass(i);
        // The harmonic angles are passed along with the constraints as input for the matrix; the
        // other kinds of force are skipped by the failed cast.
        vector<ReferenceCCMAAlgorithm::AngleInfo> angles;
        for (int i = 0; i < system.getNumForces(); i++) {
            const HarmonicAngleForce* force = dynamic_cast<const HarmonicAngleForce*>(&system.getForce(i));
            if (force == nullptr)
                continue;
            for (int j = 0; j < force->getNumAngles(); j++) {
                int a1, a2, a3;
                double angle, k;
                force->getAngleParameters(j, a1, a2, a3, angle, k);
                angles.push_back(ReferenceCCMAAlgorithm::AngleInfo(a1, a2, a3, angle));
            }
        }
        vector<vector<pair<int, double> > > matrix;
        {
            ReferenceCCMAAlgorithm ccma(numAtoms, numCCMA, pairs, ccmaDistances, masses, angles, 0.1);
            matrix = ccma.getMatrix();
        }
        // The longest row fixes the width of the device matrix, which gets one extra column for
        // the end marker.
        int maxRowElements = 0;
        for (const vector<pair<int, double> >& row : matrix)
            maxRowElements = max(maxRowElements, (int) row.size());

        vector<vector<int> > atomConstraints(numAtoms);
        for (int i = 0; i < numCCMA; i++) {
            // Each constraint is entered under both its atoms, so an atom can later gather the
            // corrections of all its constraints.
            atomConstraints[atom1[ccmaConstraints[i]]].push_back(i);
            atomConstraints[atom2[ccmaConstraints[i]]].push_back(i);
        }
        int maxAtomConstraints = 0;
        for (const vector<int>& list : atomConstraints)
            maxAtomConstraints = max(maxAtomConstraints, (int) list.size());

        // Store the constraints in the order of their atoms.
        vector<int> order(numCCMA), rank(numCCMA);
        for (int i = 0; i < numCCMA; i++)
            order[i] = i;
        sort(order.begin(), order.end(), ConstraintOrderer(atom1, atom2, ccmaConstraints));
        // order gives the old number for a new place, and rank is its inverse. With order {2, 0,
        // 1}, rank becomes {1, 2, 0}: old constraint 2 now stands at place 0.
        for (int i = 0; i < numCCMA; i++)
            rank[order[i]] = i;
        // The column numbers are translated to the new places here, while the rows keep their old
        // order and are fetched through order[i] when the host table is filled. Doing just one of
        // the two would pair constraints with the wrong coefficients.
        for (vector<pair<int, double> >& row : matrix)
            for (pair<int, double>& element : row)
                element.first = rank[element.first];

        // The set removes repeated atoms and leaves them in ascending order, giving the list of
        // atoms that CCMA can move.
        set<int> atomSet;
        for (int i = 0; i < numCCMA; i++) {
            atomSet.insert(atom1[ccmaConstraints[i]]);
            atomSet.insert(atom2[ccmaConstraints[i]]);
        }
        vector<int> atomsVec(atomSet.begin(), atomSet.end());
        numCCMAAtoms = (int) atomsVec.size();

        ccmaAtoms.initialize(context, numCCMAAtoms, 4, "ccmaAtoms");
        ccmaConstraintAtoms.initialize(context, numCCMA, 8, "ccmaConstraintAtoms");
        ccmaAtomConstraints.initialize(context, (size_t) numAtoms*maxAtomConstraints, 4, "CcmaAtomConstraints");
        ccmaNumAtomConstraints.initialize(context, numAtoms, 4, "CcmaAtomConstraintsIndex");
        // Both matrix arrays share one layout, with entry j of constraint i at i+j*numCCMA, so the
        // column and value arrays must always be sized and filled alike.
        ccmaConstraintMatrixColumn.initialize(context, (size_t) numCCMA*(maxRowElements+1), 4, "ConstraintMatrixColumn");
        ccmaConverged.initialize(context, 2, 4, "ccmaConverged");
        ccmaDistance.initialize(context, numCCMA, 4*mixedSize, "CcmaDistance");
        ccmaDelta1.initialize(context, numCCMA, mixedSize, "CcmaDelta1");
        ccmaDelta2.initialize(context, numCCMA, mixedSize, "CcmaDelta2");
        ccmaReducedMass.initialize(context, numCCMA, mixedSize, "CcmaReducedMass");
        ccmaConstraintMatrixValue.initialize(context, (size_t) numCCMA*(maxRowElements+1), mixedSize, "ConstraintMatrixValue");

        // Floating point host data is prepared in double whatever the precision, and narrowed if
        // necessary by the converting uploads below.
        vector<mm_int2> atomsHost(numCCMA);
        vector<mm_double4> distanceHost(numCCMA);
        vector<double> reducedMassHost(numCCMA);
        vector<int> columnHost((size_t) numCCMA*(maxRowElements+1), 0);
        vector<double> valueHost((size_t) numCCMA*(maxRowElements+1), 0.0);
        for (int i = 0; i < numCCMA; i++) {
            // Two lookups: the new place i gives the old CCMA number p, which selects the matrix
            // row, and p gives the kept constraint c, which selects atoms and distance.
            int p = order[i];
            int c = ccmaConstraints[p];
            atomsHost[i] = mm_int2(atom1[c], atom2[c]);
            // The target length sits in the fourth component. The kernel that computes the
            // constraint directions is given this same array.
            distanceHost[i].w = distance[c];
            // Half the reduced mass of the pair: masses 12 and 1 give 0.5/(1+1/12) = 0.4615.
            reducedMassHost[i] = 0.5/(1.0/system.getParticleMass(atom2[c])+1.0/system.getParticleMass(atom1[c]));
            const vector<pair<int, double> >& row = matrix[p];
            for (size_t j = 0; j < row.size(); j++) {
                // With numCCMA = 5, entry 1 of constraint 2 lands at 2+1*5 = 7.
                columnHost[i+j*numCCMA] = row[j].first;
                valueHost[i+j*numCCMA] = row[j].second;
            }
            // numCCMA is one more than the largest valid column, so it marks the end of the row.
            // The extra column guarantees room for it in the longest row, and an empty row starts
            // with it.
            columnHost[i+row.size()*numCCMA] = numCCMA;
        }
        vector<int> atomConstraintsHost((size_t) numAtoms*maxAtomConstraints, 0);
        vector<int> numAtomConstraintsHost(numAtoms);
        for (int a = 0; a < numAtoms; a++) {
            numAtomConstraintsHost[a] = (int) atomConstraints[a].size();
            // The list entries are one-based and signed: positive if the atom is the first of its
            // pair, negative if it is the second, so the pair's correction can be applied in
            // opposite directions. Place 0 becomes 1 or -1, which a zero-based number could not
            // tell apart; place 4 seen from the second atom becomes -5.
            for (size_t j = 0; j < atomConstraints[a].size(); j++) {
                int k = atomConstraints[a][j];
                bool forward = (atom1[ccmaConstraints[k]] == a);
                atomConstraintsHost[a+j*numAtoms] = (forward ? rank[k]+1 : -(rank[k]+1));
            }
        }
        ccmaDistance.upload(distanceHost, true);
        ccmaReducedMass.upload(reducedMassHost, true);
        ccmaConstraintMatrixValue.upload(valueHost, true);
        ccmaAtoms.upload(atomsVec);
        ccmaConstraintAtoms.upload(atomsHost);
        if (!atomConstraintsHost.empty())
            ccmaAtomConstraints.upload(atomConstraintsHost);
        ccmaNumAtomConstraints.upload(numAtomConstraintsHost);
        ccmaConstraintMatrixColumn.upload(columnHost);
    }

    // 6. Virtual sites.
    vector<mm_int4> vsite2AvgAtomVec, vsite3AvgAtomVec, vsiteOutOfPlaneAtomVec;
    // The sites are split by kind into parallel lists. The site's own index comes first in the
    // atom lists, followed by its defining particles; sites with local coordinates have a variable
    // number of particles and use separate lists.
    vector<mm_double2> vsite2AvgWeightVec;
    vector<mm_double4> vsite3AvgWeightVec, vsiteOutOfPlaneWeightVec, vsiteLocalCoordsPosVec;
    vector<int> vsiteLocalCoordsIndexVec, vsiteLocalCoordsAtomVec, vsiteLocalCoordsStartVec;
    vector<double> vsiteLocalCoordsWeightVec;
    for (int i = 0; i < numAtoms; i++) {
        if (!system.isVirtualSite(i))
            continue;
        const VirtualSite& site = system.getVirtualSite(i);
        if (const TwoParticleAverageSite* s = dynamic_cast<const TwoParticleAverageSite*>(&site)) {
            vsite2AvgAtomVec.push_back(mm_int4(i, s->getParticle(0), s->getParticle(1), 0));
            vsite2AvgWeightVec.push_back(mm_double2(s->getWeight(0), s->getWeight(1)));
        }
        else if (const ThreeParticleAverageSite* s = dynamic_cast<const ThreeParticleAverageSite*>(&site)) {
            vsite3AvgAtomVec.push_back(mm_int4(i, s->getParticle(0), s->getParticle(1), s->getParticle(2)));
            vsite3AvgWeightVec.push_back(mm_double4(s->getWeight(0), s->getWeight(1), s->getWeight(2), 0.0));
        }
        else if (const OutOfPlaneSite* s = dynamic_cast<const OutOfPlaneSite*>(&site)) {
            vsiteOutOfPlaneAtomVec.push_back(mm_int4(i, s->getParticle(0), s->getParticle(1), s->getParticle(2)));
            vsiteOutOfPlaneWeightVec.push_back(mm_double4(s->getWeight12(), s->getWeight13(), s->getWeightCross(), 0.0));
        }
        else if (const LocalCoordinatesSite* s = dynamic_cast<const LocalCoordinatesSite*>(&site)) {
            vsiteLocalCoordsIndexVec.push_back(i);
            // Records where the particles of this site begin in the shared atom list. Sites with 3
            // and 4 particles yield the starts 0 and 3, and the value added after the loop, 7,
            // closes the last range.
            vsiteLocalCoordsStartVec.push_back((int) vsiteLocalCoordsAtomVec.size());
            const vector<double>& originWeights = s->getOriginWeights();
            const vector<double>& xWeights = s->getXWeights();
            const vector<double>& yWeights = s->getYWeights();
            for (int j = 0; j < s->getNumParticles(); j++) {
                // Three weights are stored per particle, so entry k of the atom list has its
                // origin, x and y weights at 3k, 3k+1 and 3k+2.
                vsiteLocalCoordsAtomVec.push_back(s->getParticle(j));
                vsiteLocalCoordsWeightVec.push_back(originWeights[j]);
                vsiteLocalCoordsWeightVec.push_back(xWeights[j]);
                vsiteLocalCoordsWeightVec.push_back(yWeights[j]);
            }
            Vec3 local = s->getLocalPosition();
            vsiteLocalCoordsPosVec.push_back(mm_double4(local[0], local[1], local[2], 0.0));
        }
    }
    // This end value lets a reader find the particles of site n between entries n and n+1 without
    // a special case for the last site. It is added even when there are no such sites.
    vsiteLocalCoordsStartVec.push_back((int) vsiteLocalCoordsAtomVec.size());
    const int num2Avg = (int) vsite2AvgAtomVec.size();
    const int num3Avg = (int) vsite3AvgAtomVec.size();
    const int numOutOfPlane = (int) vsiteOutOfPlaneAtomVec.size();
    const int numLocalCoords = (int) vsiteLocalCoordsIndexVec.size();
    virtualSiteCount = num2Avg+num3Avg+numOutOfPlane+numLocalCoords;
    initAndUpload(context, vsite2AvgAtoms, vsite2AvgAtomVec, 16, "vsite2AvgAtoms");
    initAndUpload(context, vsite2AvgWeights, vsite2AvgWeightVec, 2*realSize, "vsite2AvgWeights");
    initAndUpload(context, vsite3AvgAtoms, vsite3AvgAtomVec, 16, "vsite3AvgAtoms");
    initAndUpload(context, vsite3AvgWeights, vsite3AvgWeightVec, 4*realSize, "vsite3AvgWeights");
    initAndUpload(context, vsiteOutOfPlaneAtoms, vsiteOutOfPlaneAtomVec, 16, "vsiteOutOfPlaneAtoms");
    initAndUpload(context, vsiteOutOfPlaneWeights, vsiteOutOfPlaneWeightVec, 4*realSize, "vsiteOutOfPlaneWeights");
    initAndUpload(context, vsiteLocalCoordsIndex, vsiteLocalCoordsIndexVec, 4, "vsiteLocalCoordsIndex");
    initAndUpload(context, vsiteLocalCoordsAtoms, vsiteLocalCoordsAtomVec, 4, "vsiteLocalCoordsAtoms");
    initAndUpload(context, vsiteLocalCoordsWeights, vsiteLocalCoordsWeightVec, realSize, "vsiteLocalCoordsWeights");
    initAndUpload(context, vsiteLocalCoordsPos, vsiteLocalCoordsPosVec, 4*realSize, "vsiteLocalCoordsPos");
    if (numLocalCoords > 0)
        initAndUpload(context, vsiteLocalCoordsStartIndex, vsiteLocalCoordsStartVec, 4, "vsiteLocalCoordsStartIndex");
    else
        vsiteLocalCoordsStartIndex.initialize(context, 1, 4, "vsiteLocalCoordsStartIndex");
    // Detects a particle that is used more than once, by two sites or twice by the same one.
    // Forces from several sites then land on the same atom, and the device program is told through
    // HAS_OVERLAPPING_VSITES.
    vector<int> particleUses(numAtoms, 0);
    for (int i = 0; i < numAtoms; i++) {
        if (!system.isVirtualSite(i))
            continue;
        const VirtualSite& site = system.getVirtualSite(i);
        for (int j = 0; j < site.getNumParticles(); j++)
            if (++particleUses[site.getParticle(j)] > 1)
                overlappingSites = true;
    }

    // 7. The device program.
    defines["NUM_CCMA_ATOMS"] = context.intToString(numCCMAAtoms);
    // The counts are compiled into the program as constants, so they must be final before
    // compileProgram; changing the constraints or sites means building a new object.
    defines["NUM_CCMA_CONSTRAINTS"] = context.intToString(numCCMA);
    defines["NUM_ATOMS"] = context.intToString(numAtoms);
    defines["NUM_2_AVERAGE"] = context.intToString(num2Avg);
    defines["NUM_3_AVERAGE"] = context.intToString(num3Avg);
    defines["NUM_OUT_OF_PLANE"] = context.intToString(numOutOfPlane);
    defines["NUM_LOCAL_COORDS"] = context.intToString(numLocalCoords);
    defines["PADDED_NUM_ATOMS"] = context.intToString(paddedNumAtoms);
    if (overlappingSites)
        defines["HAS_OVERLAPPING_VSITES"] = "1";
    ComputeProgram program = context.compileProgram(CommonKernelSources::integrationUtilities, defines);
    settlePosKernel = program->createKernel("applySettleToPositions");
    settleVelKernel = program->createKernel("applySettleToVelocities");
    shakePosKernel = program->createKernel("applyShakeToPositions");
    shakeVelKernel = program->createKernel("applyShakeToVelocities");
    ccmaDirectionsKernel = program->createKernel("computeCCMAConstraintDirectionsKernel");
    ccmaPosForceKernel = program->createKernel("computeCCMAPositionConstraintForceKernel");
    ccmaVelForceKernel = program->createKernel("computeCCMAVelocityConstraintForceKernel");
    ccmaMultiplyKernel = program->createKernel("multiplyByCCMAConstraintMatrixKernel");
    ccmaUpdateKernel = program->createKernel("updateCCMAAtomPositionsKernel");
    ccmaFullKernel = program->createKernel("runCCMA");
    vsitePositionKernel = program->createKernel("computeVirtualSites");
    vsiteForceKernel = program->createKernel("distributeVirtualSiteForces");
    vsiteSaveForcesKernel = program->createKernel("saveDistributedForces");
    if (context.getIsCPU()) {
        // CPU devices: the same stream from 16 generator states per vector
        // (see randomNumbers_cpu.cl); it knows the launch shape of the
        // one-state-per-item form that defines the stream.
        map<string, string> randomDefines;
        randomDefines["RANDOM_STATES_PER_GROUP"] = context.intToString(RandomStatesPerGroup);
        randomDefines["RANDOM_MAX_GROUPS"] = context.intToString(context.getNumThreadBlocks());
        randomKernel = context.compileProgram(CommonKernelSources::randomNumbers_cpu, randomDefines)->createKernel("generateRandomNumbers");
    }
    else
        randomKernel = program->createKernel("generateRandomNumbers");
    timeShiftKernel = program->createKernel("timeShiftVelocities");

    // The position correction exists as an argument in mixed precision alone. For the constraint
    // kernels it is appended last, so the indices of the other arguments are the same in all
    // precisions.
    const bool mixed = context.getUseMixedPrecision();
    ArrayInterface& posq = context.getPosq();
    ArrayInterface& velm = context.getVelm();
    if (settleAtoms.isInitialized()) {
        // The position and velocity kernels take identical arguments. Index 1 is reserved here and
        // must be set before a launch.
        for (ComputeKernel kernel : {settlePosKernel, settleVelKernel}) {
            kernel->addPrimitiveArg((int) settleAtoms.getSize());
            kernel->addEmptyArg();
            kernel->addArrayArg(posq);
            kernel->addArrayArg(posDelta);
            kernel->addArrayArg(velm);
            kernel->addArrayArg(settleAtoms);
            kernel->addArrayArg(settleParams);
            if (mixed)
                kernel->addArrayArg(context.getPosqCorrection());
        }
    }
    if (shakeAtoms.isInitialized()) {
        // The two SHAKE kernels differ in argument 3, which is posDelta for positions and velm for
        // velocities.
        shakePosKernel->addPrimitiveArg((int) shakeAtoms.getSize());
        shakePosKernel->addEmptyArg();
        shakePosKernel->addArrayArg(posq);
        shakePosKernel->addArrayArg(posDelta);
        shakePosKernel->addArrayArg(shakeAtoms);
        shakePosKernel->addArrayArg(shakeParams);
        if (mixed)
            shakePosKernel->addArrayArg(context.getPosqCorrection());
        shakeVelKernel->addPrimitiveArg((int) shakeAtoms.getSize());
        shakeVelKernel->addEmptyArg();
        shakeVelKernel->addArrayArg(posq);
        shakeVelKernel->addArrayArg(velm);
        shakeVelKernel->addArrayArg(shakeAtoms);
        shakeVelKernel->addArrayArg(shakeParams);
        if (mixed)
            shakeVelKernel->addArrayArg(context.getPosqCorrection());
    }
    // These kernels get arguments just when CCMA has constraints, so they must not be launched
    // otherwise. The reserved slots hold per-launch values, and their indices are part of the
    // contract with the device code: inserting an argument shifts those behind it.
    if (numCCMA > 0) {
        ccmaDirectionsKernel->addArrayArg(ccmaConstraintAtoms);
        ccmaDirectionsKernel->addArrayArg(ccmaDistance);
        ccmaDirectionsKernel->addArrayArg(posq);
        ccmaDirectionsKernel->addArrayArg(ccmaConverged);
        if (mixed)
            ccmaDirectionsKernel->addArrayArg(context.getPosqCorrection());
        ccmaPosForceKernel->addArrayArg(ccmaConstraintAtoms);
        ccmaPosForceKernel->addArrayArg(ccmaDistance);
        ccmaPosForceKernel->addArrayArg(posDelta);
        ccmaPosForceKernel->addArrayArg(ccmaReducedMass);
        ccmaPosForceKernel->addArrayArg(ccmaDelta1);
        ccmaPosForceKernel->addArrayArg(ccmaConverged);
        ccmaPosForceKernel->addEmptyArg();
        ccmaPosForceKernel->addEmptyArg();
        ccmaPosForceKernel->addEmptyArg();
        // Matches the position version slot for slot, except that velm replaces posDelta at index
        // 2, so the reserved slots 6 to 8 can be set in the same way for both.
        ccmaVelForceKernel->addArrayArg(ccmaConstraintAtoms);
        ccmaVelForceKernel->addArrayArg(ccmaDistance);
        ccmaVelForceKernel->addArrayArg(velm);
        ccmaVelForceKernel->addArrayArg(ccmaReducedMass);
        ccmaVelForceKernel->addArrayArg(ccmaDelta1);
        ccmaVelForceKernel->addArrayArg(ccmaConverged);
        ccmaVelForceKernel->addEmptyArg();
        ccmaVelForceKernel->addEmptyArg();
        ccmaVelForceKernel->addEmptyArg();
        ccmaMultiplyKernel->addArrayArg(ccmaDelta1);
        ccmaMultiplyKernel->addArrayArg(ccmaDelta2);
        ccmaMultiplyKernel->addArrayArg(ccmaConstraintMatrixColumn);
        ccmaMultiplyKernel->addArrayArg(ccmaConstraintMatrixValue);
        ccmaMultiplyKernel->addArrayArg(ccmaConverged);
        ccmaMultiplyKernel->addEmptyArg();
        ccmaUpdateKernel->addArrayArg(ccmaAtoms);
        ccmaUpdateKernel->addArrayArg(ccmaNumAtomConstraints);
        ccmaUpdateKernel->addArrayArg(ccmaAtomConstraints);
        ccmaUpdateKernel->addArrayArg(ccmaDistance);
        ccmaUpdateKernel->addEmptyArg();
        ccmaUpdateKernel->addArrayArg(velm);
        ccmaUpdateKernel->addArrayArg(ccmaDelta1);
        ccmaUpdateKernel->addArrayArg(ccmaDelta2);
        ccmaUpdateKernel->addArrayArg(ccmaConverged);
        ccmaUpdateKernel->addEmptyArg();
        // runCCMA receives all the arrays that the separate step kernels work on, apart from
        // ccmaConverged. Its reserved slots are 0 and 14.
        ccmaFullKernel->addEmptyArg();
        ccmaFullKernel->addArrayArg(ccmaAtoms);
        ccmaFullKernel->addArrayArg(ccmaNumAtomConstraints);
        ccmaFullKernel->addArrayArg(ccmaAtomConstraints);
        ccmaFullKernel->addArrayArg(ccmaConstraintAtoms);
        ccmaFullKernel->addArrayArg(ccmaDistance);
        ccmaFullKernel->addArrayArg(posq);
        ccmaFullKernel->addArrayArg(velm);
        ccmaFullKernel->addArrayArg(posDelta);
        ccmaFullKernel->addArrayArg(ccmaReducedMass);
        ccmaFullKernel->addArrayArg(ccmaDelta1);
        ccmaFullKernel->addArrayArg(ccmaDelta2);
        ccmaFullKernel->addArrayArg(ccmaConstraintMatrixColumn);
        ccmaFullKernel->addArrayArg(ccmaConstraintMatrixValue);
        ccmaFullKernel->addEmptyArg();
        if (mixed)
            ccmaFullKernel->addArrayArg(context.getPosqCorrection());
    }
    // The order of this list is the argument order of both virtual site kernels and has to agree
    // with their device signatures.
    ComputeArray* vsiteArrays[] = {&vsite2AvgAtoms, &vsite2AvgWeights, &vsite3AvgAtoms, &vsite3AvgWeights, &vsiteOutOfPlaneAtoms,
            &vsiteOutOfPlaneWeights, &vsiteLocalCoordsIndex, &vsiteLocalCoordsAtoms, &vsiteLocalCoordsWeights,
            &vsiteLocalCoordsPos, &vsiteLocalCoordsStartIndex};
    // Outside mixed precision a null pointer of 8 bytes takes the place of the correction array,
    // so the arguments behind it keep their positions.
    const long long nullBuffer = 0;
    vsitePositionKernel->addArrayArg(posq);
    vsiteForceKernel->addArrayArg(posq);
    if (mixed) {
        vsitePositionKernel->addArrayArg(context.getPosqCorrection());
        vsiteForceKernel->addArrayArg(context.getPosqCorrection());
    }
    else {
        vsitePositionKernel->addPrimitiveArg(&nullBuffer, (int) sizeof(nullBuffer));
        vsiteForceKernel->addPrimitiveArg(&nullBuffer, (int) sizeof(nullBuffer));
    }
    // Just the force kernel has this slot, at index 2, so its site arrays start one place later
    // than those of the position kernel.
    vsiteForceKernel->addEmptyArg();
    for (ComputeArray* array : vsiteArrays) {
        vsitePositionKernel->addArrayArg(*array);
        vsiteForceKernel->addArrayArg(*array);
    }
    vsiteSaveForcesKernel->addEmptyArg();
    vsiteSaveForcesKernel->addEmptyArg();
    // shiftVelocities sets these three slots on each call: velocities, force buffer and time
    // shift.
    timeShiftKernel->addEmptyArg();
    timeShiftKernel->addEmptyArg();
    timeShiftKernel->addEmptyArg();
}

IntegrationUtilities::~IntegrationUtilities() {
}

// Looks an array up by the name given at initialization, which can differ from the member's name:
// ccmaNumAtomConstraints is found as "CcmaAtomConstraintsIndex". Arrays created on demand, such as
// random and settleFreeAtoms, are not found before their first use. The result points to a member
// of this object, so the caller must not delete it.
ComputeArray* IntegrationUtilities::findArray(const string& name) {
    ComputeArray* arrays[] = {&posDelta, &settleAtoms, &settleParams, &settleFreeAtoms, &shakeAtoms, &shakeParams, &random, &randomSeed, &stepSize,
            &ccmaAtoms, &ccmaConstraintAtoms, &ccmaDistance, &ccmaReducedMass, &ccmaAtomConstraints, &ccmaNumAtomConstraints,
            &ccmaConstraintMatrixColumn, &ccmaConstraintMatrixValue, &ccmaDelta1, &ccmaDelta2, &ccmaConverged, &vsite2AvgAtoms,
            &vsite2AvgWeights, &vsite3AvgAtoms, &vsite3AvgWeights, &vsiteOutOfPlaneAtoms, &vsiteOutOfPlaneWeights,
            &vsiteLocalCoordsIndex, &vsiteLocalCoordsAtoms, &vsiteLocalCoordsWeights, &vsiteLocalCoordsPos,
            &vsiteLocalCoordsStartIndex};
    for (ComputeArray* array : arrays)
        if (array->isInitialized() && array->getName() == name)
            return array;
    return nullptr;
}

// Also true for a system with no constraints and no virtual sites, so it does not imply that a
// SETTLE cluster exists.
bool IntegrationUtilities::getConstraintsAreSettleOnly() const {
    return !shakeAtoms.isInitialized() && !ccmaConstraintAtoms.isInitialized() && virtualSiteCount == 0;
}

int IntegrationUtilities::getNumSettleClusters() const {
    return (settleAtoms.isInitialized() ? (int) settleAtoms.getSize() : 0);
}

// Without clusters the list of free atoms is returned, so the caller still gets an allocated array
// to bind. Its contents are then not clusters; getNumSettleClusters() returns 0 in that case and
// must be consulted.
ArrayInterface& IntegrationUtilities::getSettleAtoms() {
    return (settleAtoms.isInitialized() ? (ArrayInterface&) settleAtoms : getSettleFreeAtoms());
}

// Falls back to the same integer array when there are no clusters, so the element type also
// differs from the usual float pairs.
ArrayInterface& IntegrationUtilities::getSettleParams() {
    return (settleParams.isInitialized() ? (ArrayInterface&) settleParams : getSettleFreeAtoms());
}

// Builds the ascending list of atoms outside all SETTLE clusters on the first call and keeps it.
// The clusters are read back from the device because the host copy was local to the constructor.
// If all atoms are in clusters, the array still has one unwritten element, and the stored count of
// 0 is what tells.
ArrayInterface& IntegrationUtilities::getSettleFreeAtoms() {
    if (!settleFreeAtoms.isInitialized()) {
        const int numAtoms = context.getNumAtoms();
        vector<bool> inCluster(numAtoms, false);
        if (settleAtoms.isInitialized()) {
            vector<mm_int4> clusters;
            settleAtoms.download(clusters);
            for (const mm_int4& cluster : clusters) {
                inCluster[cluster.x] = true;
                inCluster[cluster.y] = true;
                inCluster[cluster.z] = true;
            }
        }
        vector<int> freeAtoms;
        for (int i = 0; i < numAtoms; i++)
            if (!inCluster[i])
                freeAtoms.push_back(i);
        numSettleFreeAtoms = (int) freeAtoms.size();
        initAndUpload(context, settleFreeAtoms, freeAtoms, 4, "settleFreeAtoms");
    }
    return settleFreeAtoms;
}

// The list has to be requested first, because the count is still -1 until it has been built.
int IntegrationUtilities::getNumSettleFreeAtoms() {
    getSettleFreeAtoms();
    return numSettleFreeAtoms;
}

// Positions and velocities share one implementation; the flag is false for positions and true for
// velocities.
void IntegrationUtilities::applyConstraints(double tol) {
    applyConstraintsImpl(false, tol);
}

void IntegrationUtilities::applyVelocityConstraints(double tol) {
    applyConstraintsImpl(true, tol);
}

// Site positions are derived from other particles, so this must run again whenever those have
// moved. The launch size is the total over all four kinds of site.
void IntegrationUtilities::computeVirtualSites() {
    ContextGuard guard(context);
    if (virtualSiteCount > 0)
        vsitePositionKernel->execute(virtualSiteCount);
}

// The first call fixes the seed. Later calls with the same seed do nothing, which lets several
// users of the context ask for the generator, and a different seed throws. The early return also
// keeps the kernel arguments from being added twice.
void IntegrationUtilities::initRandomNumberGenerator(unsigned int seed) {
    if (random.isInitialized()) {
        if ((int) seed != rngSeed)
            throw RaduVOException("IntegrationUtilities::initRandomNumberGenerator(): Requested two different values for the random number seed");
        return;
    }
    // Stored before a zero is replaced, so a second request with seed 0 still matches even though
    // the actual seed was drawn from the system.
    rngSeed = (int) seed;
    random.initialize(context, 4*context.getPaddedNumAtoms(), 16, "random");
    randomSeed.initialize(context, 64*context.getNumThreadBlocks(), 16, "randomSeed");
    // Pointing past the end declares the buffer used up, so the first prepareRandomNumbers that
    // asks for values fills it.
    nextRandomIndex = (int) random.getSize();
    randomKernel->addPrimitiveArg((int) random.getSize());
    randomKernel->addArrayArg(random);
    randomKernel->addArrayArg(randomSeed);
    if (seed == 0)
        seed = (unsigned int) osrngseed();
    vector<mm_int4> seeds(randomSeed.getSize());
    unsigned int r = seed;
    // One sequence runs through all components, with the last value of one state feeding the first
    // of the next; unsigned arithmetic wraps modulo 2^32. Seed 1 gives 1664525+1013904223 =
    // 1015568748 as the first component. Equal non-zero seeds and equal array sizes thus give
    // equal states.
    for (mm_int4& s : seeds) {
        r = 1664525u*r+1013904223u;
        s.x = (int) r;
        r = 1664525u*r+1013904223u;
        s.y = (int) r;
        r = 1664525u*r+1013904223u;
        s.z = (int) r;
        r = 1664525u*r+1013904223u;
        s.w = (int) r;
    }
    randomSeed.upload(seeds);
}

// Reserves numValues four-component entries of random and returns the index of the first. If too
// few are left, the remainder is dropped and the whole buffer is regenerated. With 4000 entries
// and 3000 used, a request for 1500 refills, returns 0 and leaves the index at 1500; the next such
// request returns 1500. A refill overwrites blocks handed out before, so they must be used by
// then.
int IntegrationUtilities::prepareRandomNumbers(int numValues) {
    // The sum is formed in 64 bits so that a large request cannot overflow int.
    if (nextRandomIndex+(long long) numValues <= (long long) random.getSize()) {
        int start = nextRandomIndex;
        nextRandomIndex += numValues;
        return start;
    }
    // The kernel takes the number of values as an argument, so it must be updated along with the
    // size, before the launch below.
    if ((int) random.getSize() < numValues) {
        random.resize(numValues);
        randomKernel->setPrimitiveArg(0, numValues);
    }
    // The group count is the buffer size divided by RandomStatesPerGroup, rounded up, and is
    // capped at the number of thread blocks, the figure that also sizes randomSeed.
    if (context.getIsCPU()) {
        // One item per 16 states (any count covers them all).
        const int groups = min(((int) random.getSize()+RandomStatesPerGroup-1)/RandomStatesPerGroup, context.getNumThreadBlocks());
        randomKernel->execute(groups*RandomStatesPerGroup/16, 1);
    }
    else
        randomKernel->execute((int) random.getSize(), RandomStatesPerGroup);
    nextRandomIndex = numValues;
    return 0;
}

// Both components receive the new value. An unchanged step is not uploaded again; the comparison
// uses the host copy, which starts at zero like the device array.
void IntegrationUtilities::setNextStepSize(double dt) {
    if (dt == hostStepSize.x && dt == hostStepSize.y)
        return;
    hostStepSize = mm_double2(dt, dt);
    if (context.getUseDoublePrecision() || context.getUseMixedPrecision())
        stepSize.upload(vector<mm_double2>(1, hostStepSize));
    else
        stepSize.upload(vector<mm_float2>(1, mm_float2((float) dt, (float) dt)));
}

// Reads the device value and refreshes the host copy that setNextStepSize compares against. In
// single precision the result is rounded: a step of 0.002 comes back as the nearest float, so
// setting 0.002 again counts as a change and causes one more upload.
double IntegrationUtilities::getLastStepSize() {
    if (context.getUseDoublePrecision() || context.getUseMixedPrecision()) {
        vector<mm_double2> value;
        stepSize.download(value);
        hostStepSize = value[0];
    }
    else {
        vector<mm_float2> value;
        stepSize.download(value);
        hostStepSize = mm_double2(value[0].x, value[0].y);
    }
    return hostStepSize.y;
}

// Moves the velocities by timeShift using the current forces. The originals are saved in posDelta,
// whose previous contents are lost, so this must not run while a position update is pending there.
// The caller has to copy posDelta back once it has read the shifted velocities.
void IntegrationUtilities::shiftVelocities(double timeShift) {
    context.getVelm().copyTo(posDelta);
    timeShiftKernel->setArrayArg(0, context.getVelm());
    timeShiftKernel->setArrayArg(1, context.getLongForceBuffer());
    // The shift has the real type on the device, so mixed precision takes the float branch here,
    // unlike the step size.
    if (context.getUseDoublePrecision())
        timeShiftKernel->setPrimitiveArg(2, timeShift);
    else
        timeShiftKernel->setPrimitiveArg(2, (float) timeShift);
    timeShiftKernel->execute(context.getNumAtoms());
    // The forces may push velocities along constrained bonds, so the shifted velocities are
    // constrained again before anyone reads them.
    applyConstraintsImpl(true, 1e-4);
}

// Sums on the host over the real atoms, leaving out the padding. The fourth velocity component is
// the inverse mass, hence the division: velocity (3, 0, 0) with w = 0.5 contributes 9/0.5 = 18, or
// 9 after the final halving. Atoms with w = 0 are skipped, which avoids dividing by zero. A zero
// shift uses the velocities as they are.
double IntegrationUtilities::computeKineticEnergy(double timeShift) {
    ContextGuard guard(context);
    const int numAtoms = context.getNumAtoms();
    if (timeShift != 0)
        shiftVelocities(timeShift);
    double energy = 0.0;
    if (context.getUseDoublePrecision() || context.getUseMixedPrecision()) {
        mm_double4* v = (mm_double4*) context.getPinnedBuffer();
        context.getVelm().download(v, true);
        for (int i = 0; i < numAtoms; i++)
            if (v[i].w != 0)
                energy += (v[i].x*v[i].x+v[i].y*v[i].y+v[i].z*v[i].z)/v[i].w;
    }
    else {
        mm_float4* v = (mm_float4*) context.getPinnedBuffer();
        context.getVelm().download(v, true);
        for (int i = 0; i < numAtoms; i++)
            if (v[i].w != 0)
                energy += (v[i].x*v[i].x+v[i].y*v[i].y+v[i].z*v[i].z)/v[i].w;
    }
    // The saved velocities go back after the download, so the simulation continues as if nothing
    // had been shifted.
    if (timeShift != 0)
        posDelta.copyTo(context.getVelm());
    return 0.5*energy;
}

// Follows the same shift, download and restore sequence as computeKineticEnergy, but returns the
// velocities themselves, including those of atoms with zero inverse mass. The output vector is
// resized to the number of real atoms.
void IntegrationUtilities::computeShiftedVelocities(double timeShift, vector<Vec3>& velocities) {
    ContextGuard guard(context);
    const int numAtoms = context.getNumAtoms();
    if (timeShift != 0)
        shiftVelocities(timeShift);
    velocities.resize(numAtoms);
    if (context.getUseDoublePrecision() || context.getUseMixedPrecision()) {
        mm_double4* v = (mm_double4*) context.getPinnedBuffer();
        context.getVelm().download(v, true);
        for (int i = 0; i < numAtoms; i++)
            velocities[i] = Vec3(v[i].x, v[i].y, v[i].z);
    }
    else {
        mm_float4* v = (mm_float4*) context.getPinnedBuffer();
        context.getVelm().download(v, true);
        for (int i = 0; i < numAtoms; i++)
            velocities[i] = Vec3(v[i].x, v[i].y, v[i].z);
    }
    if (timeShift != 0)
        posDelta.copyTo(context.getVelm());
}

// Writes three ints (number of random values, number of states, next index) and then both arrays
// in raw form with 16 bytes per element. With 1000 values and 128 states that is 12+16*1128 =
// 18060 bytes. Without a generator the header is three zeros and nothing follows. loadCheckpoint
// must read exactly this layout.
void IntegrationUtilities::createCheckpoint(ostream& stream) {
    int randomCount = (random.isInitialized() ? (int) random.getSize() : 0);
    int seedCount = (random.isInitialized() ? (int) randomSeed.getSize() : 0);
    int index = (random.isInitialized() ? nextRandomIndex : 0);
    stream.write((const char*) &randomCount, sizeof(int));
    stream.write((const char*) &seedCount, sizeof(int));
    stream.write((const char*) &index, sizeof(int));
    if (randomCount == 0)
        return;
    // The generated values are saved as well as the states, because those from the index onward
    // are still to be handed out; with the states alone, a resumed run would skip them.
    vector<mm_float4> randomData;
    vector<mm_int4> seedData;
    random.download(randomData);
    randomSeed.download(seedData);
    stream.write((const char*) randomData.data(), 16*(streamsize) randomData.size());
    stream.write((const char*) seedData.data(), 16*(streamsize) seedData.size());
}

// Reads and checks the whole section before changing anything, so the exceptions thrown here leave
// the generator as it was.
void IntegrationUtilities::loadCheckpoint(istream& stream) {
    static const string incomplete = "Checkpoint is damaged: the random number section is incomplete";
    static const string invalid = "Checkpoint is damaged: the random number section is invalid";
    static const string mismatch = "Checkpoint does not match this Context: the random number state has a different size";
    int header[3];
    stream.read((char*) header, sizeof(header));
    if (!stream || stream.gcount() != (streamsize) sizeof(header))
        throw RaduVOException(incomplete);
    const int randomCount = header[0], seedCount = header[1], index = header[2];
    // Sizes far beyond anything a context makes mean a damaged stream, not an allocation to try.
    const int maxRandom = max(64*context.getPaddedNumAtoms(), 1<<24);
    // An index equal to randomCount is allowed and means that no values are pending. The two
    // counts must be both zero or both positive, as createCheckpoint writes them.
    if (randomCount < 0 || randomCount > maxRandom || seedCount < 0 || seedCount > maxRandom || index < 0 || index > randomCount ||
            (randomCount == 0) != (seedCount == 0))
        throw RaduVOException(invalid);
    // The data is read even if this context has no generator, so that the stream is left at the
    // end of the section for whatever is read next.
    vector<mm_float4> randomData(randomCount);
    vector<mm_int4> seedData(seedCount);
    if (randomCount > 0) {
        stream.read((char*) randomData.data(), 16*(streamsize) randomCount);
        if (!stream || stream.gcount() != 16*(streamsize) randomCount)
            throw RaduVOException(incomplete);
        stream.read((char*) seedData.data(), 16*(streamsize) seedCount);
        if (!stream || stream.gcount() != 16*(streamsize) seedCount)
            throw RaduVOException(incomplete);
    }
    // The values not yet handed out (from the index on) are the generator's
    // pending output; those before it were used (or never written).
    for (int i = index; i < randomCount; i++) {
        const mm_float4& value = randomData[i];
        if (!isfinite(value.x) || !isfinite(value.y) || !isfinite(value.z) || !isfinite(value.w))
            throw RaduVOException(invalid);
    }
    if (!random.isInitialized())
        return;     // this context draws no random numbers: the stored state is not needed
    // The number of states depends on the thread blocks of the context and cannot be adapted, so
    // it must match exactly. The number of random values may differ, since prepareRandomNumbers
    // can enlarge that buffer during a run.
    if (randomCount == 0 || seedCount != (int) randomSeed.getSize())
        throw RaduVOException(mismatch);
    // Takes over the stored size, larger or smaller, and tells the kernel, so that later refills
    // happen at the same points as in the saved run.
    if (randomCount != (int) random.getSize()) {
        random.resize(randomCount);
        randomKernel->setPrimitiveArg(0, randomCount);
    }
    random.upload(randomData);
    randomSeed.upload(seedData);
    nextRandomIndex = index;
}

} // namespace RaduVO
