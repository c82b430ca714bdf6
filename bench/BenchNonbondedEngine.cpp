// Time per evaluation of the pair engine versus atom count: a Lennard-Jones
// fluid (sigma 0.34 nm, reduced density 0.8, about 20 atoms/nm^3) in a
// periodic cubic box with a 1 nm cutoff, from 1k to 64k atoms, in "single"
// precision unless a precision is given as the first argument.
//
// Atoms are numbered along a Morton curve of their lattice cells so that
// every block of 32 is compact, as the atom reordering would make them.
// "kept" evaluations reuse the neighbour list (the common case in a
// simulation); "rebuilt" evaluations shift every atom by more than half the
// padding first, which forces the list to be rebuilt. With "detail" as the
// second argument, each size also reports the time of the buffer clearing,
// prepareInteractions, computeInteractions and the energy sum alone.
//
// With "water" as the second argument it times the standard nonbonded
// force's direct space instead: the demo's SPC/E box (PME, 17 496 atoms,
// cutoffs 0.9 and 1.0 nm) after a short equilibration, with the pair kernel
// alone (forces, and forces with energy), its pair slots per second
// (32 x 32 per tile of the list and per exclusion tile), and the neighbour
// list rebuilt after a uniform shift of every atom. With "energy" as the
// only argument it prints the box's potential energy at its lattice start in
// the three precisions, for comparing builds.

#include "MortonLattice.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "WaterBox.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

const char* LennardJones =
    "if (!isExcluded && r2 < CUTOFF_SQUARED) {\n"
    "    real sr2 = 0.1156f*invR*invR;\n"
    "    real sr6 = sr2*sr2*sr2;\n"
    "    tempEnergy += 4*0.996f*(sr6*sr6-sr6);\n"
    "    dEdR += 4*0.996f*(12*sr6*sr6-6*sr6)*invR*invR;\n"
    "}\n";

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Mean wall time (ms) of body, run repeats times after one untimed run, with the queue drained. */
template <class F>
double timeMs(VarnContext& cc, int repeats, F body) {
    body();
    cc.getQueue().finish();
    double start = seconds();
    for (int r = 0; r < repeats; r++)
        body();
    cc.getQueue().finish();
    return 1e3*(seconds()-start)/repeats;
}

/**
 * Shortest wall time (ms) of one run of body, each run drained on its own. On a
 * shared machine the mean moves with the load; the minimum is the figure to
 * compare two forms of a kernel by.
 */
template <class F>
double minTimeMs(VarnContext& cc, int repeats, F body) {
    body();
    cc.getQueue().finish();
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
        const double start = seconds();
        body();
        cc.getQueue().finish();
        best = std::min(best, seconds()-start);
    }
    return 1e3*best;
}

/** The standard nonbonded force's direct space on the demo's water box. */
void benchWater(const std::string& precision) {
    std::printf("# direct space of the SPC/E box (PME), %s precision\n", precision.c_str());
    std::printf("# %8s %8s %8s %10s %12s %12s %12s %14s %12s\n", "atoms", "cutoff", "tiles", "pair (ms)", "pair min",
            "pair+E (ms)", "G slots/s", "list (ms)", "ns/atom");
    for (double cutoff : {0.9, 1.0}) {
        WaterBox::Options options;
        options.molecules = 5832;
        options.cutoff = cutoff;
        WaterBox::Box box = WaterBox::build(options);
        LangevinMiddleIntegrator integrator(300.0, 1.0, 0.002);
        integrator.setRandomNumberSeed(7);
        Platform& platform = WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
        Context context(box.system, integrator, platform, {{"Precision", precision}});
        context.setPositions(box.positions);
        WaterBox::equilibrate(integrator, 60);
        ContextImpl& impl = Platform::getContextImpl(context);
        VarnContext& cc = *static_cast<VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0];
        VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
        const int direct = 1<<options.directGroup;
        impl.calcForcesAndEnergy(true, true, direct);
        cc.getQueue().finish();
        const int repeats = 40;
        double pair = timeMs(cc, repeats, [&]() { nb.computeInteractions(direct, true, false); });
        double pairMin = minTimeMs(cc, repeats, [&]() { nb.computeInteractions(direct, true, false); });
        double pairEnergy = timeMs(cc, repeats, [&]() { nb.computeInteractions(direct, true, true); });
        // A uniform shift by more than half the padding forces a rebuild and
        // leaves the list's content unchanged.
        const size_t numValues = 4*(size_t) cc.getPaddedNumAtoms();
        std::vector<double> wide(numValues);
        std::vector<float> narrow(numValues);
        int flip = 0;
        double list = timeMs(cc, 10, [&]() {
            const double shift = (flip++ % 2 == 0 ? 0.06 : -0.06);
            if (cc.getUseDoublePrecision()) {
                cc.getPosq().download(wide.data(), true);
                for (size_t i = 0; i < numValues; i += 4)
                    for (int k = 0; k < 3; k++)
                        wide[i+k] += shift;
                cc.getPosq().upload(wide.data(), true);
            }
            else {
                cc.getPosq().download(narrow.data(), true);
                for (size_t i = 0; i < numValues; i += 4)
                    for (int k = 0; k < 3; k++)
                        narrow[i+k] += (float) shift;
                cc.getPosq().upload(narrow.data(), true);
            }
            nb.prepareInteractions(direct);
            cc.getQueue().finish();
        });
        std::vector<unsigned int> count;
        nb.getInteractionCount().download(count);
        const double tiles = count[0]+(double) nb.getExclusionTiles().getSize();
        std::printf("  %8d %8.2f %8u %10.3f %12.3f %12.3f %12.3f %14.3f %12.1f\n", box.atoms(), cutoff, count[0], pair, pairMin,
                pairEnergy,
                1e-9*tiles*1024/(1e-3*pair), list, 1e6*pair/box.atoms());
        std::fflush(stdout);
    }
}

/**
 * Potential energy of the SPC/E box at its lattice start, all groups and the
 * direct space alone, in the three precisions: for comparing builds.
 */
void energyWater() {
    std::printf("# SPC/E box (PME 0.9 nm), lattice start: potential energy (kJ/mol)\n");
    std::printf("# %9s %22s %22s\n", "precision", "all groups", "direct space");
    for (const char* precision : {"single", "mixed", "double"}) {
        WaterBox::Options options;
        options.molecules = 5832;
        WaterBox::Box box = WaterBox::build(options);
        LangevinMiddleIntegrator integrator(300.0, 1.0, 0.002);
        Platform& platform = WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
        Context context(box.system, integrator, platform, {{"Precision", precision}});
        context.setPositions(box.positions);
        const double all = context.getPotentialEnergy();
        const double direct = context.getPotentialEnergy(1<<options.directGroup);
        std::printf("  %9s %22.10e %22.10e\n", precision, all, direct);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    const bool detail = (argc > 2 && std::string(argv[2]) == "detail");
    if (argc > 1 && std::string(argv[1]) == "energy") {
        energyWater();
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "water") {
        benchWater(precision);
        return 0;
    }
    const double sigma = 0.34, density = 0.8/(sigma*sigma*sigma), cutoff = 1.0;
    std::printf("# pair engine, Lennard-Jones fluid, %s precision, cutoff %.1f nm, %.1f atoms/nm^3\n", precision.c_str(), cutoff, density);
    std::printf("# %8s %10s %12s %14s %14s %14s\n", "atoms", "box (nm)", "tiles", "kept (ms)", "rebuilt (ms)", "kept ns/atom");
    for (int n = 1024; n <= 65536; n *= 2) {
        const double box = std::cbrt(n/density);
        const std::vector<Vec3> sites = VarnBench::mortonLattice(n, box, n);

        System system;
        for (int i = 0; i < n; i++)
            system.addParticle(39.9);
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        VarnPlatform::PlatformData data(system, "", "", precision, "false", "false", 1, nullptr);
        VarnContext& cc = *data.contexts[0];
        cc.setPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
        std::vector<std::vector<int> > exclusions(n);
        for (int i = 0; i < n; i++)
            exclusions[i].push_back(i);
        nb.addInteraction(true, true, true, cutoff, exclusions, LennardJones, 0);
        cc.initializeContexts();

        auto upload = [&](double shift) {
            std::vector<double> values(4*(size_t) cc.getPaddedNumAtoms(), 0.0);
            for (int i = 0; i < n; i++)
                for (int k = 0; k < 3; k++)
                    values[4*i+k] = sites[i][k]+shift;
            if (cc.getUseDoublePrecision())
                cc.getPosq().upload(values.data(), true);
            else {
                std::vector<float> narrow(values.begin(), values.end());
                cc.getPosq().upload(narrow.data(), true);
            }
        };
        auto evaluate = [&]() {
            for (int attempt = 0; attempt < 3; attempt++) {
                cc.setForcesValid(true);
                cc.clearAutoclearBuffers();
                nb.prepareInteractions(1);
                nb.computeInteractions(1, true, true);
                cc.reduceEnergy();
                if (cc.getForcesValid())
                    break;
            }
        };
        upload(0.0);
        evaluate();     // compiles, builds and sizes the list
        evaluate();
        const int repeats = std::max(5, 200000/n);
        double start = seconds();
        for (int r = 0; r < repeats; r++)
            evaluate();
        const double kept = (seconds()-start)/repeats;
        const int rebuilds = std::max(3, repeats/4);
        start = seconds();
        for (int r = 0; r < rebuilds; r++) {
            upload(0.06*(r%2 == 0 ? 1 : 0));
            evaluate();
        }
        const double rebuilt = (seconds()-start)/rebuilds;
        if (detail) {
            double t0 = seconds();
            for (int r = 0; r < repeats; r++) {
                cc.clearAutoclearBuffers();
                cc.getQueue().finish();
            }
            double t1 = seconds();
            for (int r = 0; r < repeats; r++) {
                nb.prepareInteractions(1);
                cc.getQueue().finish();
            }
            double t2 = seconds();
            for (int r = 0; r < repeats; r++) {
                nb.computeInteractions(1, true, true);
                cc.getQueue().finish();
            }
            double t3 = seconds();
            for (int r = 0; r < repeats; r++)
                cc.reduceEnergy();
            double t4 = seconds();
            std::printf("    clear %.3f prepare %.3f compute %.3f energy %.3f ms\n", 1e3*(t1-t0)/repeats, 1e3*(t2-t1)/repeats,
                    1e3*(t3-t2)/repeats, 1e3*(t4-t3)/repeats);
        }
        std::vector<unsigned int> count;
        nb.getInteractionCount().download(count);
        std::printf("  %8d %10.3f %12u %14.3f %14.3f %14.1f\n", n, box, count[0], 1e3*kept, 1e3*rebuilt, 1e9*kept/n);
        std::fflush(stdout);
    }
    return 0;
}
