#include "root_privilege.h"

#include <mutex>
#include <unistd.h>

namespace qd {
namespace sim {

namespace {
std::mutex g_mutex;
int g_depth = 0;
uid_t g_saved_uid = 0;
gid_t g_saved_gid = 0;
bool g_switched = false; // the raise changed the ids (a process that is root already keeps them)
} // namespace

RootPrivilege::RootPrivilege() : held_(true) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth++ == 0) {
        g_saved_uid = ::geteuid();
        g_saved_gid = ::getegid();
        // Every change of the ids interrupts the blocking calls of all threads
        // (the C library signals each of them), so a process that is root already
        // changes nothing.
        g_switched = g_saved_uid != 0 || g_saved_gid != 0;
        // The user id first: changing the group needs root.
        if (g_switched && ::seteuid(0) != 0) { /* keep the ids; the privileged call will fail */ }
        if (g_switched && ::setegid(0) != 0) { /* as above */ }
    }
}

RootPrivilege::~RootPrivilege() { restore(); }

void RootPrivilege::restore() {
    if (!held_)
        return;
    held_ = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_depth == 0 && g_switched) {
        // The group while still root, then the user.
        if (::setegid(g_saved_gid) != 0) { /* nothing more can be done */ }
        if (::seteuid(g_saved_uid) != 0) { /* as above */ }
    }
}

int RootPrivilege::depth() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_depth;
}

} // namespace sim
} // namespace qd
