#ifndef RADUVO_FORCE_H_
#define RADUVO_FORCE_H_

namespace RaduVO {

class Context;
class ForceImpl;

/**
 * The base of every force. A Force is a plain copyable value; a System owns
 * the forces added to it, and each Context creates one ForceImpl per Force.
 */
class Force {
public:
    Force() = default;
    virtual ~Force();
    /** The force group, 0..31 (default 0). */
    int getForceGroup() const;
    /** group outside 0..31 throws "Force group must be between 0 and 31". */
    void setForceGroup(int group);
    /** Whether the force applies periodic boundary conditions. */
    virtual bool usesPeriodicBoundaryConditions() const = 0;
    /** A polymorphic deep copy (new <Class>(*this)). */
    virtual Force* clone() const = 0;
protected:
    friend class ContextImpl;
    friend class CustomCVForceImpl;
    /** A new impl for this force; the context owns it. */
    virtual ForceImpl* createImpl() const = 0;
    /** The impl of this very force object in context; else throws. */
    ForceImpl& implInContext(Context& context);
    const ForceImpl& implInContext(const Context& context) const;
private:
    int forceGroup = 0;
};

} // namespace RaduVO

#endif
