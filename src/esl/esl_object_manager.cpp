#include "esl/esl_object_manager.h"

#include "esl/esl_assert.h"
#include "esl/esl_atomic.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_string_manager.h"
#include "esl/esl_thread.h"
#include "esl/esl_uninitialized.h"

#include <unistd.h>

namespace {

// initialize() calls not yet matched by finalize().
int32_t g_init_count = 0;
// Non-zero while the manager is active.
int32_t g_active = 0;
ESL_Uninitialized<ESL_Object_Manager> g_manager;
ESL_Uninitialized<ESL_Mutex> g_mutex;
ESL_Uninitialized<ESL_Pointer_Vector_Base> g_exit_queue;

// Gives up set-user-ID and set-group-ID rights: the effective ids become the
// real ones. seteuid leaves the saved set-user-ID alone, so a later switch to
// root for a single call stays possible. Failures are not reported.
void drop_setuid_rights() {
    uid_t uid = ::getuid(), euid = ::geteuid();
    if (uid != euid) {
        esl_printf("Setuid access is detected, uid = %u, euid = %u, disabling...\n", static_cast<unsigned>(uid),
                   static_cast<unsigned>(euid));
        if (::seteuid(uid) != 0) {
        }
    }
    gid_t gid = ::getgid(), egid = ::getegid();
    if (gid != egid) {
        esl_printf("Setgid access is detected, gid = %u, egid = %u, disabling...\n", static_cast<unsigned>(gid),
                   static_cast<unsigned>(egid));
        if (::setegid(gid) != 0) {
        }
    }
}

} // namespace

ESL_Object_Manager* ESL_Object_Manager::instance_ = nullptr;

void ESL_Object_Manager::initialize() {
    if (esl_atomic_increment(&g_init_count) == 1)
        g_manager.construct();
}

void ESL_Object_Manager::finalize() {
    if (esl_atomic_decrement(&g_init_count) == 0)
        g_manager.destroy();
}

bool ESL_Object_Manager::active() { return esl_atomic_read(&g_active) != 0; }

ESL_Object_Manager* ESL_Object_Manager::instance() {
    ESL_ASSERT(instance_);
    ESL_ASSERT(active());
    return instance_;
}

ESL_Object_Manager::ESL_Object_Manager() : mutex_(g_mutex.get()), exit_queue_(g_exit_queue.get()) {
    ESL_ASSERT(!active());
    ESL_ASSERT(!instance_);
    esl_printf("ESL_Object_Manager is starting...\n");
    g_exit_queue.construct(16);
    drop_setuid_rights();
    esl_init_sync_objects();
    g_mutex.construct();
    ESL_String_Manager::start();
    ESL_Thread_Manager::start();
    ESL_Debug_Manager::create();
    esl_atomic_write(&g_active, 1);
    instance_ = this;
    esl_printf("ESL_Object_Manager has been started!\n");
}

ESL_Object_Manager::~ESL_Object_Manager() {
    ESL_Debug_Manager::shutdown_device();
    esl_atomic_write(&g_active, 0);
    unsigned count = exit_queue_->size();
    esl_printf("ESL_Object_Manager is stopping, (exit queue: %d items) ...\n", static_cast<int>(count));
    // Not locked: registrations now fail their assertion instead of racing with
    // the run. An exit function may register nothing, so the size is fixed.
    for (unsigned i = count; i-- > 0;) {
        at_exit_func f = reinterpret_cast<at_exit_func>((*exit_queue_)[i]);
        try {
            f();
        } catch (const ESL_Exception& e) {
            esl_printf("ESL_Exception during at_exit_func: '%s'\n", e.message());
        } catch (...) {
            esl_printf("Unknown exception during at_exit_func\n");
        }
    }
    instance_ = nullptr;
    g_mutex.destroy();
    g_exit_queue.destroy();
    ESL_Debug_Manager::destroy();
    ESL_Thread_Manager::stop();
    ESL_String_Manager::stop();
    esl_fini_sync_objects();
    esl_printf("ESL_Object_Manager has been shut down\n");
}

void ESL_Object_Manager::at_exit(at_exit_func f) {
    ESL_Guard<ESL_Mutex> guard(*mutex_);
    ESL_ASSERT(active());
    exit_queue_->push_back(reinterpret_cast<void*>(f));
}
