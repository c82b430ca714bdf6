#ifndef RADUVO_COMPUTEPARAMETERINFO_H_
#define RADUVO_COMPUTEPARAMETERINFO_H_

#include <string>

namespace RaduVO {

class ArrayInterface;

/**
 * Describes one device array handed to generated code as a kernel argument:
 * the array (not owned), the argument name, the scalar component type as
 * spelled in device code ("float", "double" ...), the element type
 * (componentType, followed by the decimal component count when that is
 * above 1: "float4", "double2"), the component count, and whether the array
 * may be passed as constant memory. A value type: copied into the lists of
 * the nonbonded and bonded utilities.
 */
class ComputeParameterInfo {
public:
    ComputeParameterInfo(ArrayInterface& array, const std::string& name, const std::string& componentType,
            int numComponents, bool constant) : array(&array), name(name), componentType(componentType),
            numComponents(numComponents), constant(constant) {
        type = (numComponents == 1 ? componentType : componentType+std::to_string(numComponents));
    }
    virtual ~ComputeParameterInfo() {
    }
    ArrayInterface& getArray() const {
        return *array;
    }
    const std::string& getName() const {
        return name;
    }
    const std::string& getComponentType() const {
        return componentType;
    }
    const std::string& getType() const {
        return type;
    }
    int getNumComponents() const {
        return numComponents;
    }
    bool isConstant() const {
        return constant;
    }
private:
    ArrayInterface* array;
    std::string name;
    std::string componentType;
    std::string type;
    int numComponents;
    bool constant;
};

} // namespace RaduVO

#endif
