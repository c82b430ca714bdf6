/*
 * Host-side waiting for queued work: a marker is placed on the queue, then waited on.
 */
#include "VarnEvent.h"
#include "VarnContext.h"

using namespace RaduVO;
using namespace std;

VarnEvent::VarnEvent(VarnContext& context) : context(context) {
}

VarnEvent::~VarnEvent() {
}

void VarnEvent::enqueue() {
    cl::Event marker;
    // A null wait list makes the marker complete only after all commands enqueued before it.
    context.getQueue().enqueueMarkerWithWaitList(nullptr, &marker);
    // Replacing the wrapper releases the previous marker.
    event = marker;
}

void VarnEvent::wait() {
    event.wait();
}
