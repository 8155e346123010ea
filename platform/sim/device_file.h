// Device-file layer: the one way the phone opens and drives device nodes that need
// ioctl or mmap (flash, I2C, memory windows, the DSP, keypad, LEDs, display).
//
// By default each call goes to the C library on the mapped path (see sim_path.h).
// A simulation or a test registers emulators by the phone's own path
// ("/dev/mtd0"); opening such a path then gives a descriptor whose reads, writes,
// seeks, ioctls and mappings are served by the emulator. The calling code is the
// same in both cases; only what answers differs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace qd {
namespace dev {

// One open of an emulated device. Results follow the C library: a negative
// result means failure and the handler sets errno.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual ssize_t read(void* buf, size_t len);
    virtual ssize_t write(const void* buf, size_t len);
    virtual off_t lseek(off_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    // Returns the mapped address or MAP_FAILED.
    virtual void* mmap(void* addr, size_t len, int prot, int flags, off_t offset);
    virtual int munmap(void* addr, size_t len);
    // Waits up to timeout_ms (negative: without limit, 0: only asks) until one of
    // the poll(2) events asked for is ready; answers the ready events, 0 when the
    // time ran out, or -1 with errno. A device that does not wait is always ready.
    virtual int poll(short events, int timeout_ms);
    // Commits what was written (fsync(2)); a device without it answers EINVAL.
    virtual int fsync();
    // Called once when the descriptor is closed.
    virtual int close() { return 0; }
};

// A device node served in memory. open() returns a new handle, or null with errno
// set to refuse the open.
class DeviceEmulator {
public:
    virtual ~DeviceEmulator() = default;
    virtual std::unique_ptr<DeviceHandle> open(int flags) = 0;
};

// Registers an emulator for a phone path (replacing any earlier one for it).
void register_emulator(const std::string& path, std::shared_ptr<DeviceEmulator> emulator);
void unregister_emulator(const std::string& path);
void unregister_all_emulators();

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buf, size_t len);
ssize_t write(int fd, const void* buf, size_t len);
off_t lseek(int fd, off_t offset, int whence);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(int fd, void* addr, size_t len);
int close(int fd);
// fsync(2) of the descriptor, or the emulator's commit of what was written.
int fsync(int fd);
// Readiness of one descriptor, as poll(2) with a single entry: the ready events
// (POLLIN, POLLOUT, ...), 0 when timeout_ms (negative: no limit) ran out, -1 with
// errno. Emulated descriptors are answered by their emulator: they sit on
// /dev/null, which poll(2) and select(2) would always call ready.
int poll(int fd, short events, int timeout_ms);

// True when fd was opened through an emulator.
bool is_emulated(int fd);

// Device-private socket controls of a network driver (an interface request: 16
// bytes of interface name, then its data), served in simulation by a handler
// registered for the interface's name; other names go to the C library.
typedef std::function<int(unsigned long request, void* ifreq)> SocketControl;
void register_socket_control(const std::string& interface, SocketControl control);
void unregister_socket_control(const std::string& interface);
int socket_ioctl(int fd, unsigned long request, void* ifreq);

} // namespace dev
} // namespace qd
