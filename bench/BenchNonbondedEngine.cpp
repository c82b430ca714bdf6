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

#include "MortonLattice.h"
#include "VarnContext.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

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

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    const bool detail = (argc > 2 && std::string(argv[2]) == "detail");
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
