#include "core/shell_exec.h"

#include <cerrno>
#include <climits>
#include <sys/wait.h>
#include <unistd.h>

void exec_shell_child(const char* command) {
    // Inherited descriptors (sockets, devices, pipes of other threads) must not
    // live on in the command.
    ::close_range(3u, UINT_MAX, 0);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    ::execv("/bin/sh", argv);
    ::_exit(127);
}

int wait_for_process(int pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0)
            return status;
        if (errno != EINTR)
            return -1;
    }
}
