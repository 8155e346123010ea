// Process, memory, random and socket helpers shared by several subsystems.
#pragma once

#include "core/shell_exec.h" // wait_for_process

#include <atomic>
#include <cstddef>
#include <cstdint>

// True when n bytes of the kernel's random source were read into buf (n 0: true,
// nothing read).
bool read_urandom(void* buf, int n);

// Memory figures for the memory monitor: available = free + cached memory in bytes
// (left as the caller set it when "/proc/meminfo" cannot be read), then the heap's
// bytes from the system, bytes in use and number of free blocks. Always 0.
int get_memory_status(long* available, long* arena, long* in_use, long* free_chunks);

// Starts "/bin/sh -c cmd" as a child in a session of its own, its standard streams
// on /dev/null; the child's id, or -1 (null cmd, fork failed). Reap it with
// wait_for_process.
int run_shell_command(const char* cmd);

// True while the child pid has not ended (waitpid with WNOHANG gives 0).
bool process_running(int pid);

// Sends signal to pid, which must be this process or one of its children: 0 when
// sent, else 256 (the wait status of a kill command that failed).
int kill_process(int pid, int signal);
// Sends signal to this process when its command name is `name` (other programs of
// that name are left alone): 0 when sent, else 256.
int killall_process(const char* name, int signal);

// read() repeated while interrupted: the count read, or -1.
int read_retry(int fd, void* buf, size_t n);
// Writes all n bytes (continuing after partial writes and interruptions): n, or -1
// when a write fails or writes nothing.
int write_all(int fd, const void* buf, size_t n);

// Adds O_NONBLOCK to the descriptor: 0, or the errno of the failure.
int set_nonblocking(int fd);
// Send time-out of a socket (SO_SNDTIMEO, whole seconds), then non-blocking mode:
// 0, or the errno of the failure (the descriptor is then left as it was).
int set_socket_send_timeout(int fd, int seconds);

// Flag bytes of a requested reboot and of a held flash lock, for diagnostics; the
// first set bit from bit 0 names the reason.
extern std::atomic<uint8_t> reboot_reason_flags;
extern std::atomic<uint8_t> flash_lock_flags;
const char* reboot_reason_text();
const char* flash_lock_text();
