// Temporary root privilege, counted process-wide.
//
// The effective user id is a property of the whole process, so two threads that
// each raise and drop privileges on their own would drop them under each other's
// feet. Every raise in the program goes through this guard: the first raise saves
// the effective user and group ids and switches to root; nested or concurrent raises
// only count; the last release restores the saved ids. A process that may not switch
// simply keeps its ids (the privileged call then fails on its own).
#pragma once

#include <sys/types.h>

namespace qd {
namespace sim {

class RootPrivilege {
public:
    RootPrivilege();
    ~RootPrivilege();
    // Gives the raise back early; a second call (and the destructor after it) does
    // nothing.
    void restore();

    RootPrivilege(const RootPrivilege&) = delete;
    RootPrivilege& operator=(const RootPrivilege&) = delete;

    // Number of raises currently held in the process (for tests and diagnostics).
    static int depth();

private:
    bool held_;
};

} // namespace sim
} // namespace qd
