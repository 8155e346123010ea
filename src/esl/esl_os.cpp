#include "esl/esl_os.h"

#include "sim/root_privilege.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstdlib>
#include <libgen.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const size_t kPathBufferSize = 4096;

// Reads the link that names the running program into buf; the byte count, or -1.
ssize_t read_exe_link(char* buf, size_t size) {
    return ::readlink(qd::sim::map_read_path("/proc/self/exe").c_str(), buf, size);
}

} // namespace

pthread_t ESL_OS::current_thread_id() { return ::pthread_self(); }

const char* ESL_OS::current_thread_name() { return ""; }

pthread_key_t ESL_OS::create_tss_key() {
    pthread_key_t key;
    if (::pthread_key_create(&key, nullptr) != 0)
        return static_cast<pthread_key_t>(~0u);
    return key;
}

bool ESL_OS::destroy_tss_key(pthread_key_t key) { return ::pthread_key_delete(key) == 0; }

bool ESL_OS::set_tss_value(pthread_key_t key, void* p) { return ::pthread_setspecific(key, p) == 0; }

void* ESL_OS::get_tss_value(pthread_key_t key) { return ::pthread_getspecific(key); }

void ESL_OS::current_time(timespec* out) {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    out->tv_sec = tv.tv_sec;
    out->tv_nsec = tv.tv_usec * 1000;
}

ESL_String ESL_OS::get_executable_path() {
    // A simulation run or a test may name the program explicitly.
    const std::string overridden = qd::sim::exe_path_override();
    if (!overridden.empty())
        return ESL_String(overridden.c_str());

    char buf[kPathBufferSize];
    ssize_t n = read_exe_link(buf, sizeof buf);
    if (n >= 1)
        return ESL_String(buf, static_cast<size_t>(n), 0);
    if (n < 0 && errno == EACCES) {
        // A set-user-ID program runs with its rights dropped by the object manager
        // and may not read its own link any more; its saved user id still may.
        uid_t ruid, euid, suid;
        if (::getresuid(&ruid, &euid, &suid) == 0 && suid != euid) {
            qd::sim::RootPrivilege root;
            n = read_exe_link(buf, sizeof buf);
            root.restore();
            if (n >= 1)
                return ESL_String(buf, static_cast<size_t>(n), 0);
        }
    }
    return ESL_String();
}

ESL_String ESL_OS::get_directory(const char* path) {
    char buf[kPathBufferSize];
    esl_safe_strncpy(buf, path, sizeof buf);
    ESL_String dir(::dirname(buf));
    dir += "/";
    return dir;
}
