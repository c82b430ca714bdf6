/*
 * Links the definition of a many-particle force to the kernel that computes it. initialize checks
 * the definition against the System and then creates the kernel, so it must run before
 * calcForcesAndEnergy or updateParametersInContext. Two helpers stand apart from that sequence and
 * work from the force alone. prepareExpression rewrites geometric functions of points as functions
 * of coordinates, and buildFilterArrays turns the type filters into a table that leads from a
 * combination of types to an order of particles.
 */
#include "raduvo/internal/CustomManyParticleForceImpl.h"
#include "dirado/ExpressionTreeNode.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace RaduVO {

namespace {

/**
 * A function of `numArguments` arguments that exists only to be named in an
 * expression tree: distance()/angle()/dihedral() while parsing, and the point
 * functions afterwards, which the device's expression compiler expands by name.
 */
class NamedOnlyFunction : public Dirado::CustomFunction {
public:
    explicit NamedOnlyFunction(int numArguments) : numArguments(numArguments) {
    }
    int getNumArguments() const override {
        return numArguments;
    }
    // Throws instead of returning a number, so an attempt to evaluate the tree on the host cannot
    // pass off a made-up value as geometry.
    double evaluate(const double*) const override {
        throw RaduVOException("CustomManyParticleForce: geometric functions are evaluated on the device only");
    }
    double evaluateDerivative(const double*, const int*) const override {
        throw RaduVOException("CustomManyParticleForce: geometric functions are evaluated on the device only");
    }
    Dirado::CustomFunction* clone() const override {
        return new NamedOnlyFunction(numArguments);
    }
private:
    int numArguments;
};

// Returns a rebuilt tree in which calls on points have become calls on coordinates; the input is
// not modified. For example, distance(p1,p3) becomes pointdistance(x1,y1,z1,x3,y3,z3), so a
// distance has 6 arguments, an angle 9 and a dihedral 12.
Dirado::ExpressionTreeNode replaceGeometry(const Dirado::ExpressionTreeNode& node, int numPoints) {
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::CUSTOM) {
        const std::string& name = dynamic_cast<const Dirado::Operation::Custom&>(op).getFunctionName();
        if (name == "distance" || name == "angle" || name == "dihedral") {
            std::vector<Dirado::ExpressionTreeNode> coordinates;
            for (const Dirado::ExpressionTreeNode& child : node.getChildren()) {
                // Stays 0, and is refused below, unless the argument is a plain variable of the
                // form p<N>. An expression such as p1+p2 is therefore no valid point.
                int point = 0;
                if (child.getOperation().getId() == Dirado::Operation::VARIABLE) {
                    const std::string& variable = child.getOperation().getName();
                    // A first digit of 0 is refused, so "p0" and "p01" fail. The length limit
                    // leaves at most 8 digits, which stoi can hold in an int; the real bound,
                    // numPoints, is applied afterwards.
                    if (variable.size() > 1 && variable[0] == 'p' && variable[1] != '0' &&
                            variable.find_first_not_of("0123456789", 1) == std::string::npos && variable.size() < 10)
                        point = std::stoi(variable.substr(1));
                }
                if (point < 1 || point > numPoints)
                    throw RaduVOException("CustomManyParticleForce: invalid argument to "+name);
                for (const char* c : {"x", "y", "z"})
                    coordinates.push_back(Dirado::ExpressionTreeNode(new Dirado::Operation::Variable(c+std::to_string(point))));
            }
            const std::string pointName = "point"+name;
            // The arguments of a geometric call are consumed here, so the recursion does not go
            // below it.
            return Dirado::ExpressionTreeNode(new Dirado::Operation::Custom(pointName,
                    new NamedOnlyFunction((int) coordinates.size())), coordinates);
        }
    }
    // Other nodes keep their operation and get rewritten children, which finds geometric calls at
    // any depth, as in the sum of two distances.
    std::vector<Dirado::ExpressionTreeNode> children;
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        children.push_back(replaceGeometry(child, numPoints));
    return Dirado::ExpressionTreeNode(op.clone(), children);
}

} // namespace

CustomManyParticleForceImpl::CustomManyParticleForceImpl(const CustomManyParticleForce& owner) : owner(owner) {
}

CustomManyParticleForceImpl::~CustomManyParticleForceImpl() = default;

const CustomManyParticleForce& CustomManyParticleForceImpl::getOwner() const {
    return owner;
}

Dirado::ParsedExpression CustomManyParticleForceImpl::prepareExpression(const CustomManyParticleForce& force,
        const std::map<std::string, Dirado::CustomFunction*>& functions) {
    // These three serve the parsing alone. The rewrite replaces each call to them by a point
    // function with its own heap object, so the returned tree does not refer to these locals.
    NamedOnlyFunction distance(2), angle(3), dihedral(4);
    std::map<std::string, Dirado::CustomFunction*> all = functions;
    // The geometric names take precedence over entries of the same name in the caller's map, and
    // the caller's map itself is unchanged.
    all["distance"] = &distance;
    all["angle"] = &angle;
    all["dihedral"] = &dihedral;
    Dirado::ParsedExpression expression = Dirado::Parser::parse(force.getEnergyFunction(), all);
    return Dirado::ParsedExpression(replaceGeometry(expression.getRootNode(), force.getNumParticlesPerSet()));
}

// Fills orderIndex with one entry per combination of types: an index into particleOrder, or -1 if
// no permitted order satisfies the filters. Two types and filters {1} and {0} on a set of two give
// {-1, 0, 1, -1} under SinglePermutation, with orders {0,1} and {1,0}. Under UniqueCentralParticle
// the third entry is -1 too, because the first member may not move.
void CustomManyParticleForceImpl::buildFilterArrays(const CustomManyParticleForce& force, int& numTypes,
        std::vector<int>& particleTypes, std::vector<int>& orderIndex, std::vector<std::vector<int>>& particleOrder) {
    const int n = force.getNumParticlesPerSet();
    particleTypes.resize(force.getNumParticles());
    // Starting from 1 keeps the table non-empty even without particles. Otherwise it is the
    // highest type plus 1, so unused types in between still take up entries.
    numTypes = 1;
    std::vector<double> parameters;
    for (int i = 0; i < force.getNumParticles(); i++) {
        force.getParticleParameters(i, parameters, particleTypes[i]);
        numTypes = std::max(numTypes, particleTypes[i]+1);
    }
    std::vector<std::set<int>> filters(n);
    for (int i = 0; i < n; i++)
        force.getTypeFilter(i, filters[i]);
    const bool central = (force.getPermutationMode() == CustomManyParticleForce::UniqueCentralParticle);
    long long numCombinations = 1;
    for (int i = 0; i < n; i++) {
        numCombinations *= numTypes;
        // Tested after each multiplication, so the product stays well inside long long before the
        // limit of 2^26 stops it. Three types in sets of three give 27 combinations.
        if (numCombinations > (1LL << 26))
            throw RaduVOException("CustomManyParticleForce: too many combinations of particle types");
    }
    particleOrder.clear();
    orderIndex.assign((size_t) numCombinations, -1);
    std::map<std::vector<int>, int> known;
    std::vector<int> types(n);
    for (long long c = 0; c < numCombinations; c++) {
        long long rest = c;
        // Reads c as a number in base numTypes, first member in the lowest digit. With 3 types and
        // 3 members, c = 5 gives types {2, 1, 0}. Code that looks up orderIndex has to number
        // combinations the same way.
        for (int j = 0; j < n; j++) {
            types[j] = (int) (rest%numTypes);
            rest /= numTypes;
        }
        std::vector<int> order(n);
        // next_permutation visits all orders only from the sorted one. It also means that the
        // identity is tried first and wins whenever it fits.
        std::iota(order.begin(), order.end(), 0);
        do {
            if (central && order[0] != 0)
                break;      // lexicographic order: every later permutation moves the first member too
            bool accepted = true;
            // order[i] is the member that takes position i, so filter i is tested against that
            // member's type.
            for (int i = 0; i < n && accepted; i++)
                accepted = filters[i].empty() || filters[i].count(types[order[i]]) > 0;
            if (accepted) {
                // Different combinations often need the same order; the map lets them share one
                // entry in particleOrder.
                auto found = known.find(order);
                if (found == known.end()) {
                    found = known.insert(std::make_pair(order, (int) particleOrder.size())).first;
                    particleOrder.push_back(order);
                }
                orderIndex[c] = found->second;
                break;
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    if (particleOrder.empty()) {
        // No combination fits: the identity still heads the list, so the
        // platform sees that filtering is in force only through orderIndex.
        std::vector<int> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        particleOrder.push_back(identity);
    }
}

// Checks come first and the kernel last, so no kernel is created for a definition that fails them.
void CustomManyParticleForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("CustomManyParticleForce must have exactly as many particles as the System it belongs to.");
    std::vector<double> parameters;
    int type;
    for (int i = 0; i < owner.getNumParticles(); i++) {
        owner.getParticleParameters(i, parameters, type);
        if ((int) parameters.size() != owner.getNumPerParticleParameters())
            throw RaduVOException("CustomManyParticleForce: particle "+std::to_string(i)+" has the wrong number of parameters");
    }
    std::set<std::pair<int, int>> excluded;
    for (int i = 0; i < owner.getNumExclusions(); i++) {
        int p1, p2;
        owner.getExclusionParticles(i, p1, p2);
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles || p1 == p2)
            throw RaduVOException("CustomManyParticleForce: exclusion "+std::to_string(i)+" has an illegal particle index");
        // Ordering each pair makes (3,1) and (1,3) the same key, so a repeat is found whichever
        // way round it was given.
        if (!excluded.insert(std::make_pair(std::min(p1, p2), std::max(p1, p2))).second)
            throw RaduVOException("CustomManyParticleForce: exclusion "+std::to_string(i)+" repeats an earlier one");
    }
    if (owner.getNonbondedMethod() != CustomManyParticleForce::NoCutoff) {
        const double cutoff = owner.getCutoffDistance();
        // Written as a negated condition with isfinite, so NaN and infinity are refused along with
        // zero and negative values.
        if (!(std::isfinite(cutoff) && cutoff > 0))
            throw RaduVOException("CustomManyParticleForce: the cutoff distance must be positive");
        if (owner.getNonbondedMethod() == CustomManyParticleForce::CutoffPeriodic) {
            Vec3 a, b, c;
            system.getDefaultPeriodicBoxVectors(a, b, c);
            // Uses the diagonal elements of the default box: one of 3 by 4 by 5 allows a cutoff of
            // up to 1.5.
            if (cutoff > 0.5*a.x || cutoff > 0.5*b.y || cutoff > 0.5*c.z)
                throw RaduVOException("CustomManyParticleForce: The cutoff distance cannot be greater than half the periodic box size.");
        }
    }
    kernel = context.getPlatform().createKernel(CalcCustomManyParticleForceKernel::Name(), context);
    kernel.getAs<CalcCustomManyParticleForceKernel>().initialize(system, owner);
}

double CustomManyParticleForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // groups is a bit mask, so 5 selects groups 0 and 2. The unsigned types let bit 31 be tested
    // without signed overflow. An unselected force adds no energy and does not reach the kernel.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCustomManyParticleForceKernel>().execute(context, includeForces, includeEnergy);
}

std::map<std::string, double> CustomManyParticleForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    // If two global parameters share a name, the later default replaces the earlier one in the
    // map.
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters[owner.getGlobalParameterName(i)] = owner.getGlobalParameterDefaultValue(i);
    return parameters;
}

std::vector<std::string> CustomManyParticleForceImpl::getKernelNames() {
    return {CalcCustomManyParticleForceKernel::Name()};
}

void CustomManyParticleForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcCustomManyParticleForceKernel>().copyParametersToContext(context, owner);
    // Forces computed with the old parameters are stale once the kernel has the new ones, so they
    // must be marked invalid.
    context.setForcesValid(false);
}

} // namespace RaduVO
