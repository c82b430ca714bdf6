#ifndef RADUVO_KERNEL_H_
#define RADUVO_KERNEL_H_

#include "raduvo/KernelImpl.h"
#include <memory>
#include <string>

namespace RaduVO {

/**
 * A shared handle to a KernelImpl. Copies refer to the same kernel; the last
 * copy to go deletes it. A default-constructed handle is empty.
 */
class Kernel {
public:
    Kernel();
    /** Takes ownership of impl (which may be null: an empty handle). */
    explicit Kernel(KernelImpl* impl);
    Kernel(const Kernel& other);
    Kernel& operator=(const Kernel& other);
    ~Kernel();
    /** The kernel's name; an empty handle throws "Kernel handle is empty". */
    std::string getName() const;
    /** The kernel object; an empty handle throws "Kernel handle is empty". */
    KernelImpl& getImpl();
    const KernelImpl& getImpl() const;
    /** The kernel as its interface class; std::bad_cast when it is not a T. */
    template <class T>
    T& getAs() {
        return dynamic_cast<T&>(getImpl());
    }
    template <class T>
    const T& getAs() const {
        return dynamic_cast<const T&>(getImpl());
    }
private:
    std::shared_ptr<KernelImpl> impl;
};

} // namespace RaduVO

#endif
