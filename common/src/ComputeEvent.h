#ifndef RADUVO_COMPUTEEVENT_H_
#define RADUVO_COMPUTEEVENT_H_

#include <memory>

namespace RaduVO {

/**
 * A marker on the context's current command queue. enqueue() places a new
 * marker (replacing the previous one); wait() blocks until all work enqueued
 * on that queue before the latest marker has completed.
 */
class ComputeEventImpl {
public:
    virtual ~ComputeEventImpl();
    virtual void enqueue() = 0;
    virtual void wait() = 0;
};

typedef std::shared_ptr<ComputeEventImpl> ComputeEvent;

} // namespace RaduVO

#endif
