// Compares two forms of the PME device text on CPU devices, kernel by kernel,
// in one process: the CPU spreading with its forward plane passes
// (gridSpreadChargePlanesForward) and the CPU interpolation
// (gridInterpolateForce into the pair force copies), and the FFT's backward
// plane passes (fftPlanesBackward), on a 17 496-atom water
// box with a 45^3 grid, single precision (the PME precision of "mixed").
// The copies keep one epoch throughout (their blocks are zeroed in the
// first launch only, for both forms alike). Launches of the two forms alternate, so that the load of a shared machine
// falls on both alike; it prints the shortest and the median launch of each
// kernel and form in ms. Not a test.
//
// Usage: BenchPmeForms [textA textB [rounds [grid [fftA fftB]]]]: textA and
// textB are files holding the PME text, fftA and fftB the CPU FFT text
// (default: the built-in texts).

#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "VarnKernelSources.h"
#include "raduvo/System.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read "+path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Form {
    cl::Kernel spread, interpolate, planesBackward;
    std::vector<double> spreadTimes, interpolateTimes, planesBackwardTimes;
};

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[(size_t) (q*(double) (values.size()-1))];
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string builtIn = VarnKernelSources::pme;
        const std::string textA = (argc > 2 ? readText(argv[1]) : builtIn);
        const std::string textB = (argc > 2 ? readText(argv[2]) : builtIn);
        const int rounds = (argc > 3 ? std::atoi(argv[3]) : 200);
        const int grid = (argc > 4 ? std::atoi(argv[4]) : 45);
        const std::string fftA = (argc > 6 ? readText(argv[5]) : std::string(VarnKernelSources::fft3D_cpu));
        const std::string fftB = (argc > 6 ? readText(argv[6]) : std::string(VarnKernelSources::fft3D_cpu));
        // Waters on a cubic lattice at liquid density, in lattice order (the
        // spatially coherent order the context keeps), randomly oriented.
        const int perSide = 18, waters = perSide*perSide*perSide, atoms = 3*waters;
        const double edge = std::cbrt(waters/33.4);
        System system;
        for (int i = 0; i < atoms; i++)
            system.addParticle(1.0);
        system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
        VarnPlatform::PlatformData data(system, "", "", "single", "false", "false", 1, nullptr);
        VarnContext& cc = *data.contexts[0];
        const int padded = cc.getPaddedNumAtoms();
        std::mt19937 random(3);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::vector<mm_float4> posq(padded, mm_float4(0, 0, 0, 0));
        std::vector<float> charges(padded, 0.0f);
        const double spacing = edge/perSide;
        for (int w = 0; w < waters; w++) {
            const double o[3] = {spacing*(w%perSide+0.5), spacing*((w/perSide)%perSide+0.5), spacing*(w/(perSide*perSide)+0.5)};
            posq[3*w] = mm_float4((float) o[0], (float) o[1], (float) o[2], -0.8476f);
            charges[3*w] = -0.8476f;
            for (int h = 1; h <= 2; h++) {
                double d[3] = {unit(random), unit(random), unit(random)};
                const double n = std::sqrt(d[0]*d[0]+d[1]*d[1]+d[2]*d[2]);
                posq[3*w+h] = mm_float4((float) (o[0]+0.1*d[0]/n), (float) (o[1]+0.1*d[1]/n), (float) (o[2]+0.1*d[2]/n), 0.4238f);
                charges[3*w+h] = 0.4238f;
            }
        }
        cc.getPosq().upload(posq);
        VarnArray chargeArray(cc, padded, 4, "charges");
        chargeArray.upload(charges);
        const int elements = grid*grid*5*((grid+4)/5);
        VarnArray realGrid(cc, 2*elements, 4, "pmeGrid1"), spectrum(cc, 2*elements, 4, "pmeGrid2");
        VarnArray atomGridIndex(cc, atoms, 8, "pmeAtomGridIndex");
        VarnArray& forces = cc.getLongForceBuffer();
        cc.clearBuffer(realGrid);
        cc.clearBuffer(spectrum);
        cc.clearBuffer(atomGridIndex);
        VarnFFT3D fft(cc, grid, grid, grid, true);
        const int units = (int) cc.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
        const int slabs = std::max(1, std::min((units+2)/3, grid));
        std::map<std::string, std::string> defines = {{"PME_ORDER", "5"}, {"NUM_ATOMS", cc.intToString(atoms)},
                {"PADDED_NUM_ATOMS", cc.intToString(padded)}, {"RECIP_EXP_FACTOR", "1"},
                {"GRID_SIZE_X", cc.intToString(grid)}, {"GRID_SIZE_Y", cc.intToString(grid)}, {"GRID_SIZE_Z", cc.intToString(grid)},
                {"EPSILON_FACTOR", "1"}, {"M_PI", cc.doubleToString(M_PI)}, {"PME_SPREAD_SLABS", cc.intToString(slabs)},
                {"PME_FORCE_COPIES", cc.intToString(cc.getNumPairForceCopies())},
                {"PME_FORCE_BLOCKS", cc.intToString(cc.getNumAtomBlocks())},
                {"PME_FORCE_BLOCK_SIZE", cc.intToString(VarnContext::TileSize)}};
        fft.addFusedLinesXDefines(defines);
        const float recip = (float) (1.0/edge);
        auto makeForm = [&](const std::string& text, const std::string& fftText) {
            Form form;
            cl::Program program = cc.createProgram(cc.replaceStrings(text, {{"CHARGE", "charges[atom]"}})+"\n"+
                    fftText+"\n"+VarnKernelSources::pmeConvolution_cpu, defines);
            form.spread = cl::Kernel(program, "gridSpreadChargePlanesForward");
            form.interpolate = cl::Kernel(program, "gridInterpolateForce");
            // The backward plane passes of the FFT text alone, spectrum to real grid.
            std::map<std::string, std::string> fftDefines = defines;
            fftDefines.erase("FFT_FUNCTIONS_ONLY");
            cl::Program fftProgram = cc.createProgram(fftText, fftDefines);
            form.planesBackward = cl::Kernel(fftProgram, "fftPlanesBackward");
            fft.setPlanesForwardArgs(form.planesBackward, 1, realGrid);
            form.planesBackward.setArg<cl::Buffer>(0, spectrum.getDeviceBuffer());
            for (cl::Kernel* kernel : {&form.spread, &form.interpolate}) {
                const bool spreading = (kernel == &form.spread);
                const int boxIndex = (spreading ? 2 : 3);
                kernel->setArg<cl::Buffer>(0, cc.getPosq().getDeviceBuffer());
                if (!spreading)
                    kernel->setArg<cl::Buffer>(1, forces.getDeviceBuffer());
                kernel->setArg<cl::Buffer>(spreading ? 1 : 2, realGrid.getDeviceBuffer());
                setPeriodicBoxArgs(cc, *kernel, boxIndex);
                kernel->setArg<mm_float4>(boxIndex+5, mm_float4(recip, 0, 0, 0));
                kernel->setArg<mm_float4>(boxIndex+6, mm_float4(0, recip, 0, 0));
                kernel->setArg<mm_float4>(boxIndex+7, mm_float4(0, 0, recip, 0));
                kernel->setArg<cl::Buffer>(boxIndex+8, atomGridIndex.getDeviceBuffer());
                kernel->setArg<cl::Buffer>(boxIndex+9, chargeArray.getDeviceBuffer());
            }
            fft.setPlanesForwardArgs(form.spread, 12, spectrum);
            form.interpolate.setArg<cl::Buffer>(13, cc.getPairForceCopies().getDeviceBuffer());
            form.interpolate.setArg<cl::Buffer>(14, cc.getPairForceCopyLocks().getDeviceBuffer());
            form.interpolate.setArg<cl::Buffer>(15, cc.getPairForceCopyEpochs().getDeviceBuffer());
            return form;
        };
        Form forms[2] = {makeForm(textA, fftA), makeForm(textB, fftB)};
        const int interpolateUnits = 2*units;
        auto timeLaunch = [&](cl::Kernel& kernel, int items, std::vector<double>& times) {
            cc.getQueue().finish();
            const double start = now();
            cc.executeKernel(kernel, items, 1);
            cc.getQueue().finish();
            times.push_back(now()-start);
        };
        for (int r = 0; r < rounds+5; r++)
            for (Form& form : forms) {
                timeLaunch(form.spread, slabs, form.spreadTimes);
                form.interpolate.setArg<cl_uint>(16, cc.getPairForceCopyEpoch());
                timeLaunch(form.interpolate, interpolateUnits, form.interpolateTimes);
                timeLaunch(form.planesBackward, units, form.planesBackwardTimes);
                if (r < 5) {
                    form.spreadTimes.clear();
                    form.interpolateTimes.clear();
                    form.planesBackwardTimes.clear();
                }
            }
        // Whether the two forms give the same spectrum and the same real grid
        // back, bit for bit.
        std::vector<float> spectra[2], grids[2];
        for (int f = 0; f < 2; f++) {
            cc.executeKernel(forms[f].spread, slabs, 1);
            spectrum.download(spectra[f]);
            cc.executeKernel(forms[f].planesBackward, units, 1);
            realGrid.download(grids[f]);
        }
        std::printf("spectra %s, backward grids %s\n", (spectra[0] == spectra[1] ? "identical" : "DIFFER"),
                (grids[0] == grids[1] ? "identical" : "DIFFER"));
        std::printf("%d atoms, grid %d^3, %d slabs, %d interpolation items, %d rounds; ms per launch\n", atoms, grid, slabs,
                interpolateUnits, rounds);
        std::printf("%-16s %10s %10s %10s %10s\n", "kernel", "A min", "B min", "A median", "B median");
        std::printf("%-16s %10.4f %10.4f %10.4f %10.4f\n", "spreading", 1e3*quantile(forms[0].spreadTimes, 0),
                1e3*quantile(forms[1].spreadTimes, 0), 1e3*quantile(forms[0].spreadTimes, 0.5), 1e3*quantile(forms[1].spreadTimes, 0.5));
        std::printf("%-16s %10.4f %10.4f %10.4f %10.4f\n", "interpolation", 1e3*quantile(forms[0].interpolateTimes, 0),
                1e3*quantile(forms[1].interpolateTimes, 0), 1e3*quantile(forms[0].interpolateTimes, 0.5),
                1e3*quantile(forms[1].interpolateTimes, 0.5));
        std::printf("%-16s %10.4f %10.4f %10.4f %10.4f\n", "backward planes", 1e3*quantile(forms[0].planesBackwardTimes, 0),
                1e3*quantile(forms[1].planesBackwardTimes, 0), 1e3*quantile(forms[0].planesBackwardTimes, 0.5),
                1e3*quantile(forms[1].planesBackwardTimes, 0.5));
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "BenchPmeForms: %s\n", e.what());
        return 1;
    }
    return 0;
}
