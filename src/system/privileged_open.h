// Opening a device node with root privileges held for the open alone: the
// descriptor keeps its access, the process goes back to its own ids at once.
#pragma once

#include <cstdint>

// Opens path through the device layer (qd::dev::open). Returns the descriptor, or
// -1; *error receives the errno of the open either way.
int32_t open_device_as_root(const char* path, int flags, int* error);
