/*
 * Checks a CustomHbondForce against its System, drives the kernel that evaluates it, and prepares
 * its energy expression. initialize validates groups, exclusions and cutoff before it creates the
 * kernel, and the energy and update calls then rely on that kernel. prepareExpression is separate
 * from this path: it parses the energy text and turns each distance, angle or dihedral call into a
 * plain variable. The three maps it fills tell the caller which points each of those variables is
 * measured from.
 */
#include "raduvo/internal/CustomHbondForceImpl.h"
#include "dirado/ExpressionTreeNode.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>
#include <memory>
#include <set>

namespace RaduVO {

namespace {

/** A parse-time stand-in for distance(), angle() and dihedral(): every call is replaced before evaluation. */
class GeometryPlaceholder : public Dirado::CustomFunction {
public:
    // The argument count is 2, 3 or 4 in prepareExpression, one for each kind of measurement.
    explicit GeometryPlaceholder(int numArguments) : numArguments(numArguments) {
    }
    int getNumArguments() const override {
        return numArguments;
    }
    double evaluate(const double*) const override {
        return 0.0;
    }
    double evaluateDerivative(const double*, const int*) const override {
        return 0.0;
    }
    Dirado::CustomFunction* clone() const override {
        return new GeometryPlaceholder(numArguments);
    }
private:
    int numArguments;
};

// Numbers the acceptor points 0 to 2 and the donor points 3 to 5, so a2 is 1 and d1 is 3. Other
// names give -1, which replaceGeometry turns into an error.
int pointSlot(const std::string& name) {
    static const char* names[] = {"a1", "a2", "a3", "d1", "d2", "d3"};
    for (int i = 0; i < 6; i++)
        if (name == names[i])
            return i;
    return -1;
}

// Builds a new tree from the old one, leaving the input untouched. Geometry calls become variables
// and are recorded in the matching map; other nodes are copied with their children converted
// first, so calls nested inside larger expressions are found too.
Dirado::ExpressionTreeNode replaceGeometry(const Dirado::ExpressionTreeNode& node,
        std::map<std::string, std::vector<int>>& distances, std::map<std::string, std::vector<int>>& angles,
        std::map<std::string, std::vector<int>>& dihedrals) {
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::CUSTOM) {
        const std::string& name = dynamic_cast<const Dirado::Operation::Custom&>(op).getFunctionName();
        std::map<std::string, std::vector<int>>* target = nullptr;
        if (name == "distance")
            target = &distances;
        else if (name == "angle")
            target = &angles;
        else if (name == "dihedral")
            target = &dihedrals;
        // A custom function with another name, such as a tabulated one, leaves target null and is
        // copied below like an ordinary operation.
        if (target != nullptr) {
            // For distance(a1,d2) the slots are 0 and 4, and the text rebuilt from the names
            // becomes both the map key and the variable name. Repeating the same call gives the
            // same key, so it shares one entry, while distance(d2,a1) gets its own.
            std::vector<int> slots;
            std::string text = name+"(";
            for (size_t i = 0; i < node.getChildren().size(); i++) {
                const Dirado::ExpressionTreeNode& child = node.getChildren()[i];
                int slot = -1;
                if (child.getOperation().getId() == Dirado::Operation::VARIABLE)
                    slot = pointSlot(dynamic_cast<const Dirado::Operation::Variable&>(child.getOperation()).getVariableName());
                // Arguments must be bare point names. An expression such as a1+1 is not a variable
                // node, so its slot stays -1 and it is refused like an unknown name.
                if (slot < 0)
                    throw RaduVOException("CustomHbondForce: invalid argument to "+name);
                slots.push_back(slot);
                text += (i > 0 ? "," : "")+child.getOperation().getName();
            }
            text += ")";
            (*target)[text] = slots;
            return Dirado::ExpressionTreeNode(new Dirado::Operation::Variable(text));
        }
    }
    std::vector<Dirado::ExpressionTreeNode> children;
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        children.push_back(replaceGeometry(child, distances, angles, dihedrals));
    return Dirado::ExpressionTreeNode(op.clone(), children);
}

// The first particle is required, while -1 is let through for the second and third. With 10
// particles, 4,-1,-1 passes, but -1,2,3 and 4,10,-1 throw.
void checkGroup(const char* kind, int index, int p1, int p2, int p3, int numParticles) {
    if (p1 < 0 || p1 >= numParticles || p2 < -1 || p2 >= numParticles || p3 < -1 || p3 >= numParticles)
        throw RaduVOException(std::string("CustomHbondForce: ")+kind+" "+std::to_string(index)+
                              " has an illegal particle index");
}

} // namespace

CustomHbondForceImpl::CustomHbondForceImpl(const CustomHbondForce& owner) : owner(owner) {
}

CustomHbondForceImpl::~CustomHbondForceImpl() = default;

const CustomHbondForce& CustomHbondForceImpl::getOwner() const {
    return owner;
}

Dirado::ParsedExpression CustomHbondForceImpl::prepareExpression(const CustomHbondForce& force,
        const std::map<std::string, Dirado::CustomFunction*>& functions,
        std::map<std::string, std::vector<int>>& distances, std::map<std::string, std::vector<int>>& angles,
        std::map<std::string, std::vector<int>>& dihedrals) {
    // These locals must outlive the parse, because the map below holds bare pointers to them.
    GeometryPlaceholder distance(2), angle(3), dihedral(4);
    // Works on a copy, so the caller's map gains no pointers to locals. An entry of the caller's
    // named distance, angle or dihedral is overridden.
    std::map<std::string, Dirado::CustomFunction*> all = functions;
    all["distance"] = &distance;
    all["angle"] = &angle;
    all["dihedral"] = &dihedral;
    Dirado::ParsedExpression expression = Dirado::Parser::parse(force.getEnergyFunction(), all);
    return Dirado::ParsedExpression(replaceGeometry(expression.getRootNode(), distances, angles, dihedrals));
}

void CustomHbondForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    std::vector<double> parameters;
    for (int i = 0; i < owner.getNumDonors(); i++) {
        int p1, p2, p3;
        owner.getDonorParameters(i, p1, p2, p3, parameters);
        checkGroup("donor", i, p1, p2, p3, numParticles);
        if ((int) parameters.size() != owner.getNumPerDonorParameters())
            throw RaduVOException("CustomHbondForce: donor "+std::to_string(i)+" has the wrong number of parameters");
    }
    for (int i = 0; i < owner.getNumAcceptors(); i++) {
        int p1, p2, p3;
        owner.getAcceptorParameters(i, p1, p2, p3, parameters);
        checkGroup("acceptor", i, p1, p2, p3, numParticles);
        if ((int) parameters.size() != owner.getNumPerAcceptorParameters())
            throw RaduVOException("CustomHbondForce: acceptor "+std::to_string(i)+" has the wrong number of parameters");
    }
    // Pairs are kept in donor, acceptor order without sorting: 2,5 and 5,2 name different groups
    // and may both be present.
    std::set<std::pair<int, int>> excluded;
    for (int i = 0; i < owner.getNumExclusions(); i++) {
        int donor, acceptor;
        owner.getExclusionParticles(i, donor, acceptor);
        if (donor < 0 || donor >= owner.getNumDonors() || acceptor < 0 || acceptor >= owner.getNumAcceptors())
            throw RaduVOException("CustomHbondForce: exclusion "+std::to_string(i)+" names a donor or acceptor that does not exist");
        if (!excluded.insert(std::make_pair(donor, acceptor)).second)
            throw RaduVOException("CustomHbondForce: exclusion "+std::to_string(i)+" repeats an earlier one");
    }
    if (owner.getNonbondedMethod() != CustomHbondForce::NoCutoff) {
        const double cutoff = owner.getCutoffDistance();
        // Refuses NaN and infinity as well as zero and negative values.
        if (!(std::isfinite(cutoff) && cutoff > 0))
            throw RaduVOException("CustomHbondForce: the cutoff distance must be positive");
        if (owner.getNonbondedMethod() == CustomHbondForce::CutoffPeriodic) {
            Vec3 a, b, c;
            system.getDefaultPeriodicBoxVectors(a, b, c);
            // The limit comes from the System's default box, using the diagonal components. A box
            // of 4 by 5 by 6 allows a cutoff of 2 but not 2.1.
            if (cutoff > 0.5*a.x || cutoff > 0.5*b.y || cutoff > 0.5*c.z)
                throw RaduVOException("CustomHbondForce: The cutoff distance cannot be greater than half the periodic box size.");
        }
    }
    // Created last, so a force that fails a check above never gets a kernel.
    kernel = context.getPlatform().createKernel(CalcCustomHbondForceKernel::Name(), context);
    kernel.getAs<CalcCustomHbondForceKernel>().initialize(system, owner);
}

double CustomHbondForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // Skips the kernel when the bit for this force's group is not set in groups; group 0 is tested
    // with mask 1, group 3 with mask 8.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCustomHbondForceKernel>().execute(context, includeForces, includeEnergy);
}

// The map is keyed by name, so if a name was added twice the later default wins.
std::map<std::string, double> CustomHbondForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters[owner.getGlobalParameterName(i)] = owner.getGlobalParameterDefaultValue(i);
    return parameters;
}

std::vector<std::string> CustomHbondForceImpl::getKernelNames() {
    return {CalcCustomHbondForceKernel::Name()};
}

void CustomHbondForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcCustomHbondForceKernel>().copyParametersToContext(context, owner);
    // The cached forces belong to the previous parameters and must be computed again.
    context.setForcesValid(false);
}

} // namespace RaduVO
