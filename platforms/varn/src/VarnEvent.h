#ifndef RADUVO_VARNEVENT_H_
#define RADUVO_VARNEVENT_H_

#include "ComputeEvent.h"
#include <CL/opencl.hpp>

namespace RaduVO {

class VarnContext;

/**
 * A marker on the context's current command queue. The event is empty until
 * the first enqueue(); each enqueue() replaces it with a new marker.
 */
class VarnEvent : public ComputeEventImpl {
public:
    explicit VarnEvent(VarnContext& context);
    ~VarnEvent() override;
    void enqueue() override;
    /** Waiting on an event that was never enqueued raises cl::Error "clWaitForEvents". */
    void wait() override;
private:
    VarnContext& context;
    cl::Event event;
};

} // namespace RaduVO

#endif
