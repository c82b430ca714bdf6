#include "CommonCalcCustomExternalForceKernel.h"
#include "CommonKernelSources.h"
#include "raduvo/System.h"

namespace RaduVO {

CommonCalcCustomExternalForceKernel::ForceInfo::ForceInfo(const CustomExternalForce& force, int numParticles) : force(force), particleTerm(numParticles, -1) {
    for (int t = 0; t < force.getNumParticles(); t++) {
        int particle;
        std::vector<double> parameters;
        force.getParticleParameters(t, particle, parameters);
        particleTerm[particle] = t;
    }
}

bool CommonCalcCustomExternalForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    const int t1 = particleTerm[particle1], t2 = particleTerm[particle2];
    if (t1 == -1 || t2 == -1)
        return (t1 == t2);
    int p;
    std::vector<double> parameters1, parameters2;
    force.getParticleParameters(t1, p, parameters1);
    force.getParticleParameters(t2, p, parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomExternalForceKernel::CommonCalcCustomExternalForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomExternalForceKernel::~CommonCalcCustomExternalForceKernel() {
}

// Parameters of particles start ... start+n-1, as floats, and their atoms when asked for.
static std::vector<std::vector<float> > readParameters(const CustomExternalForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        int p[1];
        std::vector<double> parameters;
        force.getParticleParameters(start+i, p[0], parameters);
        rows[i] = toFloats(parameters);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+1);
    }
    return rows;
}

void CommonCalcCustomExternalForceKernel::initialize(const System& system, const CustomExternalForce& force) {
    ContextGuard guard(cc);
    const int start = startShare(force.getNumParticles());
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    const std::vector<std::vector<float> > rows = readParameters(force, start, numTerms, &atoms);
    std::vector<std::string> parameterNames;
    for (int j = 0; j < force.getNumPerParticleParameters(); j++)
        parameterNames.push_back(force.getPerParticleParameterName(j));
    const std::vector<std::string> derivativeNames;
    const Kind kind = {"customExternalParams", "particleParams", "customExternalGlobals", {{"x", "pos1.x"}, {"y", "pos1.y"}, {"z", "pos1.z"}}, {{"x", "real dEdX = "}, {"y", "real dEdY = "}, {"z", "real dEdZ = "}},
            &CommonKernelSources::customExternalForce, false, true};
    registerCustomTerms(force, kind, atoms, rows, parameterNames, derivativeNames, new ForceInfo(force, system.getNumParticles()));
    (void) system;
}

void CommonCalcCustomExternalForceKernel::copyParametersToContext(ContextImpl& context, const CustomExternalForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumParticles(), "updateParametersInContext: The number of particles has changed");
    if (numTerms == 0)
        return;
    updateRows(readParameters(force, start, numTerms, nullptr));
}

} // namespace RaduVO
