#include "esl/esl_thread.h"

#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_string.h"
#include "sim/root_privilege.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

const unsigned char kWakeupByte = 0xEB;

// Formats pthread_t the way the library's lines print thread ids.
unsigned thread_id_value(pthread_t id) { return static_cast<unsigned>(static_cast<uintptr_t>(id)); }

void make_wakeup_end(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int fdf = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, fdf | FD_CLOEXEC);
}

// SIGCONT only breaks a blocking call when a handler is installed without
// SA_RESTART. The program installs its own signal handling later; until then (and
// in programs that install none) this empty one keeps library threads stoppable.
extern "C" void esl_wakeup_signal_handler(int) {}

void install_wakeup_signal_handler() {
    struct sigaction current;
    if (::sigaction(SIGCONT, nullptr, &current) != 0)
        return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = esl_wakeup_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGCONT, &sa, nullptr);
}

ESL_Uninitialized<ESL_Thread_Manager> manager_storage;

} // namespace

// ---------------------------------------------------------------------------
// ESL_Thread

ESL_Thread::ESL_Thread(const char* name)
    : id_(), state_(ts_waiting), wakeup_read_fd_(-1), wakeup_write_fd_(-1), auto_delete_(false) {
    name_[0] = 0;
    int fds[2];
    if (::pipe(fds) != 0) {
        ESL_Exception e("ESL_Thread: pipe() failed, error %d\n", errno);
        esl_printf("%s", e.message());
        throw e;
    }
    wakeup_read_fd_ = fds[0];
    wakeup_write_fd_ = fds[1];
    make_wakeup_end(wakeup_read_fd_);
    make_wakeup_end(wakeup_write_fd_);

    int r = ::pthread_create(&id_, nullptr, &ESL_Thread::thread_body, this);
    if (r != 0) {
        ESL_Exception e("Failed to create ESL_Thread, name = '%s', error = %d\n", name, r);
        esl_printf("%s", e.message());
        ::close(wakeup_read_fd_);
        ::close(wakeup_write_fd_);
        throw e;
    }
    // The new thread does not read the name before start().
    esl_safe_strncpy(name_, name, sizeof name_);
    // The kernel knows the thread by its name too (top -H, ps -L, perf, gdb),
    // cut to the 15 characters it keeps.
    if (name_[0]) {
        char kernel_name[16];
        esl_safe_strncpy(kernel_name, name_, sizeof kernel_name);
        ::pthread_setname_np(id_, kernel_name);
    }
}

ESL_Thread::~ESL_Thread() {
    bool join = false;
    {
        ESL_Guard<ESL_Condition> guard(condition_);
        if (state_ == ts_waiting) {
            // Never started: let the parked thread end without running its body.
            ESL_ASSERT(!auto_delete_);
            state_ = ts_stopping;
            condition_.signal();
            while (state_ != ts_stopped)
                condition_.wait();
            join = true;
        } else if (state_ == ts_stopped && !auto_delete_ && !joined_ && !::pthread_equal(id_, ::pthread_self())) {
            // The body has returned but nobody joined the thread: it may still be
            // finishing with this object. Join it before the object goes (a body
            // still running is the assertion below).
            join = true;
        }
    }
    if (join) {
        ::pthread_join(id_, nullptr);
        joined_ = true;
    }
    ::close(wakeup_read_fd_);
    ::close(wakeup_write_fd_);
    ESL_ASSERT(state_ == ts_stopped);
}

void* ESL_Thread::thread_body(void* arg) {
    static_cast<ESL_Thread*>(arg)->run_body();
    return nullptr;
}

void ESL_Thread::run_body() {
    int old_state;
    ESL_ASSERT(!::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state));

    sigset_t signal_set;
    sigemptyset(&signal_set);
    sigaddset(&signal_set, SIGINT);
    sigaddset(&signal_set, SIGTERM);
    ESL_ASSERT(!::pthread_sigmask(SIG_BLOCK, &signal_set, 0));

    ESL_Thread_Manager::instance()->register_thread(this);

    bool auto_delete;
    {
        ESL_Guard<ESL_Condition> guard(condition_);
        while (state_ == ts_waiting)
            condition_.wait();
        if (state_ == ts_running) {
            ESL_Unguard<ESL_Condition> unguard(condition_);
            try {
                execute();
            } catch (const ESL_Exception& e) {
                esl_printf("ESL_Thread.0x%x (%s), exception in execute() - '%s'\n", thread_id_value(id_), name_,
                           e.message());
            } catch (...) {
                esl_printf("ESL_Thread.0x%x (%s), unexpected exception in execute()\n", thread_id_value(id_),
                           name_);
            }
        }
        state_ = ts_stopped;
        auto_delete = auto_delete_;
    }

    ESL_Thread_Manager::instance()->unregister_thread(this);

    if (auto_delete) {
        delete this;
        ESL_ASSERT(!::pthread_detach(::pthread_self()));
    } else {
        condition_.signal();
    }
}

void ESL_Thread::wakeup() {
    ssize_t r = ::write(wakeup_write_fd_, &kWakeupByte, 1);
    (void)r; // a full pipe already holds a wake-up
    ::pthread_kill(id_, SIGCONT);
}

void ESL_Thread::start() {
    // Signalled before the lock is let go: once it is, the body may run to its end
    // and, for a thread that deletes itself, take the object with it.
    ESL_Guard<ESL_Condition> guard(condition_);
    ESL_ASSERT(state_ == ts_waiting);
    state_ = ts_running;
    condition_.signal();
}

void ESL_Thread::request_stop() {
    ESL_Guard<ESL_Condition> guard(condition_);
    switch (state_) {
    case ts_running: {
        state_ = ts_stopping;
        ESL_Unguard<ESL_Condition> unguard(condition_);
        wakeup();
        break;
    }
    case ts_waiting:
        state_ = ts_stopping;
        condition_.signal();
        break;
    case ts_stopping:
    case ts_stopped:
        break;
    default:
        ESL_ASSERT(0);
    }
}

void ESL_Thread::stop() {
    {
        ESL_Guard<ESL_Condition> guard(condition_);
        ESL_ASSERT(!auto_delete_ && (state_ != ts_waiting));
    }
    request_stop();
    ESL_ASSERT(!::pthread_join(id_, 0));
    joined_ = true;
}

void ESL_Thread::wait() {
    {
        ESL_Guard<ESL_Condition> guard(condition_);
        ESL_ASSERT(!auto_delete_ && (state_ != ts_waiting));
    }
    ESL_ASSERT(!::pthread_join(id_, 0));
    joined_ = true;
}

bool ESL_Thread::stop_requested() {
    ESL_Guard<ESL_Condition> guard(condition_);
    return state_ == ts_stopping;
}

bool ESL_Thread::is_stopped() {
    ESL_Guard<ESL_Condition> guard(condition_);
    ESL_ASSERT(!auto_delete_);
    return state_ == ts_stopped;
}

void ESL_Thread::stop_and_delete() {
    stop();
    delete this;
}

void ESL_Thread::request_stop_and_delete() {
    // The lock is held until the request is complete: the body cannot reach its
    // end (and delete the object) while this call still uses it.
    ESL_Guard<ESL_Condition> guard(condition_);
    ESL_ASSERT(state_ == ts_running || ESL_OS::current_thread_id() == id_);
    auto_delete_ = true;
    request_stop();
}

int ESL_Thread::max_priority() {
    int p = ::sched_get_priority_max(SCHED_FIFO);
    if (p == -1) {
        esl_printf("sched_get_priority_max(SCHED_FIFO) failed, errno = %d\n", errno);
        return 0;
    }
    return p;
}

int ESL_Thread::min_priority() {
    int p = ::sched_get_priority_min(SCHED_FIFO);
    if (p == -1) {
        esl_printf("sched_get_priority_min(SCHED_FIFO) failed, errno = %d\n", errno);
        return 0;
    }
    return p;
}

int ESL_Thread::priority() {
    int policy;
    sched_param param;
    int r = ::pthread_getschedparam(id_, &policy, &param);
    if (r != 0) {
        // POSIX thread calls report their error as the result, not in errno.
        esl_printf("pthread_getschedparam() failed, errno = %d\n", r);
        return 0;
    }
    return policy == SCHED_FIFO ? param.sched_priority : 0;
}

void ESL_Thread::set_priority(int prio) {
    sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = prio;
    qd::sim::RootPrivilege root;
    int r = ::pthread_setschedparam(id_, SCHED_FIFO, &param);
    root.restore();
    if (r != 0)
        esl_printf("pthread_setschedparam(%d) failed, errno = %d\n", prio, r);
}

// ---------------------------------------------------------------------------
// ESL_Thread_Manager

ESL_Thread_Manager* ESL_Thread_Manager::instance_ = nullptr;

void ESL_Thread_Manager::start() { manager_storage.construct(); }

void ESL_Thread_Manager::stop() {
    ESL_ASSERT(instance_);
    manager_storage.destroy();
}

ESL_Thread_Manager* ESL_Thread_Manager::instance() {
    ESL_ASSERT(instance_);
    return instance_;
}

ESL_Thread_Manager::ESL_Thread_Manager() : main_thread_(ESL_OS::current_thread_id()), thread_count_(0) {
    ESL_ASSERT(!instance_);
    instance_ = this;
    tss_data_.construct();
    install_wakeup_signal_handler();
    esl_printf("ESL_Thread_Manager has been started, main tid = 0x%x!\n", thread_id_value(main_thread_));
}

ESL_Thread_Manager::~ESL_Thread_Manager() {
    ESL_ASSERT(instance_);
    esl_printf("ESL_Thread_Manager is stopping...\n");
    tss_data_.destroy();
    instance_ = nullptr;
    {
        // Threads that deleted themselves are not joined: read their last count
        // atomically. The local keeps the report's condition text.
        const int32_t thread_count_ = esl_atomic_read(&this->thread_count_);
        ESL_ASSERT(thread_count_ == 0);
    }
    esl_printf("ESL_Thread_Manager has been shut down\n");
}

void ESL_Thread_Manager::register_thread(ESL_Thread* p) {
    ESL_ASSERT(p);
    esl_atomic_increment(&thread_count_);
    ESL_TSS_Adaptor_Base::thread_started();
    tss_data_->get()->thread = p;
}

void ESL_Thread_Manager::unregister_thread(ESL_Thread* p) {
    (void)p;
    ESL_TSS_Adaptor_Base::thread_exiting();
    {
        // One atomic read; the local keeps the report's condition text.
        const int32_t thread_count_ = esl_atomic_read(&this->thread_count_);
        ESL_ASSERT(thread_count_ > 0);
    }
    esl_atomic_decrement(&thread_count_);
}
