// Application threads: QD::Thread, an ESL_Thread whose wake-up does nothing, and
// QD::Thread_Adaptor<T>, a thread that runs one member function of an object.
#pragma once

#include "esl/esl_thread.h"

namespace QD {

class Thread : public ESL_Thread {
public:
    // The system thread is created at once and waits for ESL_Thread::start.
    explicit Thread(const char* name);
    ~Thread() override;

    // Does nothing: stop() only moves the thread to stopping (and joins it); the
    // body notices that through its own flags and monitors.
    void wakeup() override;

protected:
    void execute() override = 0;
};

template <class T>
class Thread_Adaptor : public Thread {
public:
    typedef void (T::*Member)();

    // Runs nothing until ESL_Thread::start. The object is not owned.
    Thread_Adaptor(T* object, Member member, const char* name)
        : Thread(name), object_(object), member_(member) {}

protected:
    // Calls the member function on the object (virtually when it is virtual).
    void execute() override { (object_->*member_)(); }

private:
    T* object_;
    Member member_;
};

} // namespace QD
