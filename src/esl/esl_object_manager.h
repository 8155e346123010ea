// The object manager: owner of the foundation library's process-wide state.
//
// The entry calls ESL_Object_Manager::initialize() before it uses the library
// (only the debug manager's device factory is installed earlier) and
// ESL_Object_Manager::finalize() as the last thing before it returns. In between
// the manager is active: it has started, in this order, the synchronisation
// objects, the string manager, the thread manager and the debug manager, and it
// keeps the exit queue, functions it calls in reverse order of registration
// when it stops. Process-wide objects are ESL_Singleton<T> instances
// (esl_singleton.h) registered in that queue, so they are destroyed in the
// reverse order of their creation.
//
// Starting also takes away set-user-ID and set-group-ID rights: the effective
// ids become the real ones; the saved set-user-ID stays, so code that needs root
// for one call can switch to it and back.
//
// The manager's mutex also serialises changes of the environment variable "TZ"
// and walks of the hosts database (process-wide C library state).
#pragma once

#include "esl/esl_sync.h"
#include "esl/esl_vector.h"

#include <cstdint>

typedef void (*at_exit_func)();

class ESL_Object_Manager {
public:
    // Counts the call; the first one starts the library.
    static void initialize();
    // Counts the call down; the last one stops the library.
    static void finalize();
    // True while the manager is active.
    static bool active();
    // The running manager; asserts that it is active.
    static ESL_Object_Manager* instance();

    // Appends f to the exit queue; f runs once per registration when the manager
    // stops. Asserts that the manager is active.
    void at_exit(at_exit_func f);

    // The manager's recursive mutex (guards the exit queue; see above).
    ESL_Mutex& mutex() { return *mutex_; }

    ESL_Object_Manager(const ESL_Object_Manager&) = delete;
    ESL_Object_Manager& operator=(const ESL_Object_Manager&) = delete;

private:
    template <class T> friend class ESL_Uninitialized;
    ESL_Object_Manager();
    ~ESL_Object_Manager();

    ESL_Mutex* mutex_;
    ESL_Pointer_Vector_Base* exit_queue_;

    // The manager while it is running; null before and after.
    static ESL_Object_Manager* instance_;
};
