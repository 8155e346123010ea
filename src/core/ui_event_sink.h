// Posting events to the user interface from below it.
//
// The UI manager's queue lives in the UI layer, above the layers that report to
// the user (configuration, SIP, call control). The runtime core cannot link
// against the UI, so the UI manager installs itself as the sink when it is
// created, and lower layers post through PostToUI.
#pragma once

class QDEvent;

namespace QD {

class UIEventSink {
public:
    // Queues the event for the UI thread (at the front when front is true); the
    // sink owns the event from then on.
    virtual void PostUIEvent(QDEvent* event, bool front) = 0;

protected:
    ~UIEventSink() = default;
};

// Installs the sink (null removes it) and returns the one installed before. The
// sink must stay alive while it is installed. Safe from any thread.
UIEventSink* SetUIEventSink(UIEventSink* sink);

// Hands the event to the installed sink and returns true. Without a sink (no UI
// manager yet, or already gone) the event is released and false returned. A null
// event is ignored (false).
bool PostToUI(QDEvent* event, bool front = false);

} // namespace QD
