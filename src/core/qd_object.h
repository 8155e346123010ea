// Root class of the application's objects (events, timer events, windows).
#pragma once

namespace QD {

class Object {
public:
    Object() = default;
    virtual ~Object() = default;

    // Name of the dynamic class: the run-time type name after its last decimal
    // digit ("QDEvent" for a class at namespace scope, "TimerE" for QD::Timer,
    // "MemoryMonitorEE" for QD::TimerEventT<MemoryMonitor>). The text lives in the
    // type information and is never freed.
    virtual const char* className() const;
};

} // namespace QD
