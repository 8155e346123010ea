// Threads of the foundation library and their registry.
//
// ESL_Thread is the base of every long-lived thread. The POSIX thread is created
// with the object and parks until start(); it then runs the virtual execute() once.
// Stopping is cooperative: stop() marks the thread as stopping, wakes it through
// the virtual wakeup() and joins it, and the body polls stop_requested(). Library
// threads block SIGINT and SIGTERM (those belong to the main thread), never get
// cancelled, and report an exception that escapes execute() instead of ending the
// process. A thread may instead delete its own object when its body returns
// (request_stop_and_delete()).
//
// ESL_Thread_Manager counts the library threads alive in their body, records the
// main thread, owns the mutex under which the thread-specific storage adaptors are
// listed and keeps the library's own storage slot. The object manager starts it
// and stops it; at its stop no library thread may be left.
#pragma once

#include "esl/esl_atomic.h"
#include "esl/esl_sync.h"
#include "esl/esl_tss.h"
#include "esl/esl_uninitialized.h"

#include <cstdint>
#include <pthread.h>

class ESL_Thread {
public:
    enum State : int32_t { ts_waiting = 0, ts_running = 1, ts_stopping = 2, ts_stopped = 3 };

    // Ends a thread that was never started, and joins one whose body has returned
    // when nobody joined it (stop() or wait()); a body still running is an
    // assertion.
    virtual ~ESL_Thread();

protected:
    // The thread's body; runs once, on the thread, after start().
    virtual void execute() = 0;

public:
    // Breaks the body out of a blocking wait: writes one 0xEB byte into the wake-up
    // pipe (a full pipe loses it) and sends SIGCONT to the thread. Subclasses
    // replace it with their own wake-up where the body waits on something else.
    virtual void wakeup();

    // Lets the parked thread run execute(); only once.
    void start();
    // Asks the thread to stop and wakes it; returns at once.
    void request_stop();
    // Asks the thread to stop, wakes it and joins it.
    void stop();
    // Joins the thread without asking it to stop.
    void wait();
    // The body polls this: a stop was asked.
    bool stop_requested();
    // execute() has returned (or was skipped).
    bool is_stopped();
    // stop(), then deletes the object.
    void stop_and_delete();
    // Asks a running thread (or, from the thread itself, its own) to stop; the
    // thread deletes its object when its body returns and nobody joins it. The
    // object must not be used by others after this call.
    void request_stop_and_delete();

    // Bounds of the real-time (SCHED_FIFO) priorities; 0 when they cannot be read.
    static int max_priority();
    static int min_priority();
    // The thread's SCHED_FIFO priority, 0 under another policy or on failure.
    int priority();
    // Runs the thread under SCHED_FIFO with prio; a refusal is printed and the
    // thread goes on unchanged.
    void set_priority(int prio);

    ESL_Thread(const ESL_Thread&) = delete;
    ESL_Thread& operator=(const ESL_Thread&) = delete;

protected:
    // Creates the thread parked; the name is cut to 19 characters. Throws
    // ESL_Exception when the wake-up pipe or the thread cannot be made.
    explicit ESL_Thread(const char* name);

private:
    static void* thread_body(void* arg);
    void run_body();

    ESL_Condition condition_;
    pthread_t id_;
    char name_[20];
    int32_t state_;
    int wakeup_read_fd_;
    int wakeup_write_fd_;
    bool auto_delete_;
    bool joined_ = false; // stop(), wait() or the destructor joined the thread
};

// The record of the library's own storage slot: the thread's ESL_Thread (null
// until the thread registers; the main thread never registers).
struct __esl_tss_data {
    ESL_Thread* thread = nullptr;
};

class ESL_Thread_Manager {
public:
    // Called by the object manager.
    static void start();
    static void stop();

    static ESL_Thread_Manager* instance();

    // Guards the list of thread-specific storage adaptors.
    ESL_Mutex& mutex() { return mutex_; }

    // Called by each library thread as its body begins and ends.
    void register_thread(ESL_Thread* p);
    void unregister_thread(ESL_Thread* p);

    ESL_Thread_Manager(const ESL_Thread_Manager&) = delete;
    ESL_Thread_Manager& operator=(const ESL_Thread_Manager&) = delete;

private:
    friend class ESL_Uninitialized<ESL_Thread_Manager>;
    ESL_Thread_Manager();
    ~ESL_Thread_Manager();

    ESL_Mutex mutex_;
    ESL_Uninitialized<ESL_TSS_Adaptor<__esl_tss_data>> tss_data_;
    pthread_t main_thread_;
    int32_t thread_count_;

    static ESL_Thread_Manager* instance_;
};
