/*
 * Parses an energy written with distance, angle and dihedral of named points and turns it into an
 * expression of plain coordinates. preparePointExpression first parses with placeholders that only
 * fix the argument counts, then rewrite replaces each such call by a point function over x, y and
 * z variables, so distance(p1, p2) with prefix p becomes pointdistance(x1, y1, z1, x2, y2, z2).
 * The point functions supply values and analytic first derivatives, which makes the result
 * differentiable by coordinate. No placeholder may survive the rewriting, because evaluating one
 * throws.
 */
#include "raduvo/internal/CustomPointExpressions.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"
#include <cmath>
#include <memory>
#include <vector>

namespace RaduVO {

namespace {

/** Only declares its argument count, so that the parser accepts the geometric calls before they are rewritten. */
class GeometryPlaceholder : public Dirado::CustomFunction {
public:
    explicit GeometryPlaceholder(int numArguments) : numArguments(numArguments) {
    }
    int getNumArguments() const override {
        return numArguments;
    }
    double evaluate(const double*) const override {
        throw RaduVOException("Internal error: a geometric function was not rewritten");
    }
    double evaluateDerivative(const double*, const int*) const override {
        throw RaduVOException("Internal error: a geometric function was not rewritten");
    }
    CustomFunction* clone() const override {
        return new GeometryPlaceholder(numArguments);
    }
private:
    int numArguments;
};

// Here k counts from zero and the coordinates are packed point by point, so point 1 occupies
// args[3] to args[5].
Vec3 point(const double* args, int k) {
    return Vec3(args[3*k], args[3*k+1], args[3*k+2]);
}

/**
 * A function of n points (3n coordinates) with its gradient; evaluateDerivative
 * supports exactly one first-order derivative.
 */
class PointFunction : public Dirado::CustomFunction {
public:
    explicit PointFunction(int numPoints) : numPoints(numPoints) {
    }
    int getNumArguments() const override {
        return 3*numPoints;
    }
    // The single argument with order 1 selects one component of the full gradient: argument 7 is
    // point 7/3 = 2, component 7%3 = 1, its y. All orders zero returns the plain value; second and
    // mixed derivatives throw.
    double evaluateDerivative(const double* args, const int* derivOrder) const override {
        int which = -1;
        for (int i = 0; i < 3*numPoints; i++) {
            if (derivOrder[i] == 0)
                continue;
            if (derivOrder[i] != 1 || which != -1)
                throw RaduVOException("Unsupported derivative order for a point function");
            which = i;
        }
        if (which == -1)
            return evaluate(args);
        std::vector<Vec3> gradient(numPoints);
        computeGradient(args, gradient);
        return gradient[which/3][which%3];
    }
protected:
    virtual void computeGradient(const double* args, std::vector<Vec3>& gradient) const = 0;
    int numPoints;
};

class PointDistance : public PointFunction {
public:
    PointDistance() : PointFunction(2) {
    }
    double evaluate(const double* args) const override {
        const Vec3 d = point(args, 0)-point(args, 1);
        return std::sqrt(d.dot(d));
    }
    CustomFunction* clone() const override {
        return new PointDistance();
    }
protected:
    void computeGradient(const double* args, std::vector<Vec3>& gradient) const override {
        const Vec3 d = point(args, 0)-point(args, 1);
        const double r = std::sqrt(d.dot(d));
        // The direction is undefined for coinciding points, so the gradient is set to zero there
        // instead of dividing by zero.
        gradient[0] = (r > 0 ? d*(1/r) : Vec3());
        gradient[1] = -gradient[0];
    }
};

class PointAngle : public PointFunction {
public:
    PointAngle() : PointFunction(3) {
    }
    double evaluate(const double* args) const override {
        const Vec3 u = point(args, 0)-point(args, 1), v = point(args, 2)-point(args, 1);
        const Vec3 c = u.cross(v);
        // The middle point is the vertex. The result lies in [0, pi], and atan2 stays accurate
        // near both ends, where an arccosine loses digits. Perpendicular unit vectors give
        // atan2(1, 0) = pi/2.
        return std::atan2(std::sqrt(c.dot(c)), u.dot(v));
    }
    CustomFunction* clone() const override {
        return new PointAngle();
    }
protected:
    // d theta/du = -(v - (u.v) u/|u|^2)/|u x v|, and symmetrically for v.
    void computeGradient(const double* args, std::vector<Vec3>& gradient) const override {
        const Vec3 u = point(args, 0)-point(args, 1), v = point(args, 2)-point(args, 1);
        const Vec3 c = u.cross(v);
        const double sine = std::sqrt(c.dot(c));
        // This length is zero for collinear points and also when an outer point coincides with the
        // vertex, so the divisions below by it, u.u and v.v are all covered.
        if (sine == 0) {
            gradient.assign(3, Vec3());
            return;
        }
        const Vec3 du = -(v-u*(u.dot(v)/u.dot(u)))*(1/sine);
        const Vec3 dv = -(u-v*(u.dot(v)/v.dot(v)))*(1/sine);
        gradient[0] = du;
        gradient[2] = dv;
        // Moving all points together leaves the angle unchanged, so the three gradients must add
        // up to zero.
        gradient[1] = -(du+dv);
    }
};

class PointDihedral : public PointFunction {
public:
    PointDihedral() : PointFunction(4) {
    }
    double evaluate(const double* args) const override {
        const Vec3 v0 = point(args, 0)-point(args, 1), v1 = point(args, 2)-point(args, 1), v2 = point(args, 2)-point(args, 3);
        const Vec3 n1 = v0.cross(v1), n2 = v1.cross(v2);
        const double angle = std::atan2(std::sqrt(n1.cross(n2).dot(n1.cross(n2))), n1.dot(n2));
        // atan2 gives only the size of the angle; the side of the plane on which v0 lies gives the
        // sign. Points (1,0,0), (0,0,0), (0,0,1), (0,1,1) have v0.n2 = 1 and yield +pi/2. A flat
        // trans arrangement, where v0.n2 is zero, yields +pi.
        return (v0.dot(n2) >= 0 ? angle : -angle);
    }
    CustomFunction* clone() const override {
        return new PointDihedral();
    }
protected:
    // The gradient of the dihedral by its four points (Blondel and Karplus).
    void computeGradient(const double* args, std::vector<Vec3>& gradient) const override {
        const Vec3 v0 = point(args, 0)-point(args, 1), v1 = point(args, 2)-point(args, 1), v2 = point(args, 2)-point(args, 3);
        const Vec3 n1 = v0.cross(v1), n2 = v1.cross(v2);
        const double len2 = v1.dot(v1), len = std::sqrt(len2);
        // If three consecutive points are collinear, a plane normal vanishes and the dihedral is
        // undefined; a zero gradient avoids dividing by zero.
        if (n1.dot(n1) == 0 || n2.dot(n2) == 0 || len == 0) {
            gradient.assign(4, Vec3());
            return;
        }
        const Vec3 f1 = n1*(-len/n1.dot(n1)), f4 = n2*(len/n2.dot(n2));
        // f1 and f4 are the negated gradients of the outer points. s shares out the remainder
        // between the two axis points so that all four gradients cancel.
        const Vec3 s = f1*(v0.dot(v1)/len2)-f4*(v2.dot(v1)/len2);
        gradient[0] = -f1;
        gradient[1] = -(s-f1);
        gradient[2] = -(-s-f4);
        gradient[3] = -f4;
    }
};

// Rebuilds the tree recursively. A geometric call is replaced whole without descending further,
// since its arguments must be bare point names; other nodes are cloned around their rewritten
// children.
Dirado::ExpressionTreeNode rewrite(const Dirado::ExpressionTreeNode& node, const std::string& prefix, int numPoints,
        const std::string& forceName) {
    std::vector<Dirado::ExpressionTreeNode> children;
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::CUSTOM) {
        const std::string& name = op.getName();
        if (name == "distance" || name == "angle" || name == "dihedral") {
            for (const Dirado::ExpressionTreeNode& child : node.getChildren()) {
                const Dirado::Operation& arg = child.getOperation();
                int k = 0;
                const std::string argName = (arg.getId() == Dirado::Operation::VARIABLE ? arg.getName() : std::string());
                // Accepts the prefix followed by digits alone, at most eight of them so that stoi
                // cannot overflow. Anything else, such as p1x or p1+p2, leaves k at 0 and is
                // rejected below along with numbers above numPoints.
                if (argName.size() > prefix.size() && argName.compare(0, prefix.size(), prefix) == 0 &&
                        argName.find_first_not_of("0123456789", prefix.size()) == std::string::npos && argName.size()-prefix.size() < 9)
                    k = std::stoi(argName.substr(prefix.size()));
                if (k < 1 || k > numPoints)
                    throw RaduVOException(forceName+": invalid argument to "+name);
                for (const char* axis : {"x", "y", "z"})
                    children.emplace_back(new Dirado::Operation::Variable(axis+std::to_string(k)));
            }
            const std::string pointName = "point"+name;
            return Dirado::ExpressionTreeNode(new Dirado::Operation::Custom(pointName, createPointFunction(pointName)), std::move(children));
        }
    }
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        children.push_back(rewrite(child, prefix, numPoints, forceName));
    return Dirado::ExpressionTreeNode(op.clone(), std::move(children));
}

} // namespace

// Returns a newly allocated function that the caller has to take over; an unknown name throws
// instead of returning null.
Dirado::CustomFunction* createPointFunction(const std::string& name) {
    if (name == "pointdistance")
        return new PointDistance();
    if (name == "pointangle")
        return new PointAngle();
    if (name == "pointdihedral")
        return new PointDihedral();
    throw RaduVOException("Internal error: unknown point function "+name);
}

Dirado::ParsedExpression preparePointExpression(const std::string& energy, const std::map<std::string, Dirado::CustomFunction*>& functions,
        const std::string& pointPrefix, int numPoints, const std::string& forceName) {
    GeometryPlaceholder two(2), three(3), four(4);
    // Works on a copy so that the caller's map is left alone. The three geometric names replace
    // any caller functions of the same name.
    std::map<std::string, Dirado::CustomFunction*> all = functions;
    all["distance"] = &two;
    all["angle"] = &three;
    all["dihedral"] = &four;
    const Dirado::ParsedExpression parsed = Dirado::Parser::parse(energy, all);
    return Dirado::ParsedExpression(rewrite(parsed.getRootNode(), pointPrefix, numPoints, forceName));
}

} // namespace RaduVO
