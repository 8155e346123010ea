// Scoped switch to root privileges around one privileged call or device open.
//
// Header-only so that lower layers (flash, I2C, memory devices, process priority)
// can hold one without linking the drivers library. It goes through the
// process-wide counted raise: the effective user id belongs to the whole process,
// so concurrent guards must not restore it under each other.
#pragma once

#include "sim/root_privilege.h"

#include <cstdint>
#include <unistd.h>

class RootPrivilegeGuard {
public:
    RootPrivilegeGuard()
        : saved_uid_(static_cast<uint32_t>(::geteuid())), saved_gid_(static_cast<uint32_t>(::getegid())),
          raise_(new qd::sim::RootPrivilege) {}
    ~RootPrivilegeGuard() { restore(); }

    // Gives root back; calling it again (or the destructor afterwards) is harmless.
    void restore() {
        delete raise_;
        raise_ = nullptr;
    }

    uint32_t saved_uid() const { return saved_uid_; }
    uint32_t saved_gid() const { return saved_gid_; }

    RootPrivilegeGuard(const RootPrivilegeGuard&) = delete;
    RootPrivilegeGuard& operator=(const RootPrivilegeGuard&) = delete;

private:
    uint32_t saved_uid_;
    uint32_t saved_gid_;
    qd::sim::RootPrivilege* raise_;
};
