#include "privileged_open.h"

#include "drivers/root_privilege_guard.h"
#include "sim/device_file.h"

#include <cerrno>

int32_t open_device_as_root(const char* path, int flags, int* error) {
    RootPrivilegeGuard root;
    int32_t fd = qd::dev::open(path, flags);
    *error = errno;
    root.restore();
    return fd;
}
