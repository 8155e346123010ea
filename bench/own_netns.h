// The calling thread in a network namespace of its own, loopback up, while the
// object lives (threads and processes it starts meanwhile are in it too); then
// back in the namespace it came from. Servers on fixed ports started inside
// leave the host's ports alone. Needs root; without it, or when loopback cannot
// be raised, the thread stays where it was and ok() is false.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

class OwnNetns {
public:
    OwnNetns() {
        old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0)
            return;
        ok_ = std::system("ip link set lo up") == 0;
        if (!ok_)
            leave();
    }
    ~OwnNetns() { leave(); }
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;

    bool ok() const { return ok_; }

private:
    void leave() {
        if (old_ >= 0) {
            ::setns(old_, CLONE_NEWNET);
            ::close(old_);
            old_ = -1;
        }
    }

    int old_ = -1;
    bool ok_ = false;
};
