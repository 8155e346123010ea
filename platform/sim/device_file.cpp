#include "device_file.h"
#include "sim_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qd {
namespace dev {

ssize_t DeviceHandle::read(void*, size_t) { errno = EINVAL; return -1; }
ssize_t DeviceHandle::write(const void*, size_t) { errno = EINVAL; return -1; }
off_t DeviceHandle::lseek(off_t, int) { errno = ESPIPE; return -1; }
int DeviceHandle::ioctl(unsigned long, void*) { errno = ENOTTY; return -1; }
void* DeviceHandle::mmap(void*, size_t, int, int, off_t) { errno = ENODEV; return MAP_FAILED; }
int DeviceHandle::munmap(void*, size_t) { errno = EINVAL; return -1; }
int DeviceHandle::poll(short events, int) { return events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM); }
int DeviceHandle::fsync() { errno = EINVAL; return -1; }

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<DeviceEmulator>> emulators;
    // Emulated descriptors; each holds a real descriptor on /dev/null (opened in the
    // C library, never mapped) so the number is unique in the process.
    std::map<int, std::shared_ptr<DeviceHandle>> open_handles;
    std::map<std::string, SocketControl> socket_controls;
};

Registry& registry() {
    // Never destroyed: device descriptors may still be closed from exit handlers.
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<DeviceHandle> handle_of(int fd) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open_handles.find(fd);
    return it == r.open_handles.end() ? nullptr : it->second;
}

} // namespace

void register_emulator(const std::string& path, std::shared_ptr<DeviceEmulator> emulator) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.emulators[path] = std::move(emulator);
}

void unregister_emulator(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.emulators.erase(path);
}

void unregister_all_emulators() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.emulators.clear();
}

int open(const char* path, int flags, mode_t mode) {
    std::shared_ptr<DeviceEmulator> emu;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.emulators.find(path);
        if (it != r.emulators.end())
            emu = it->second;
    }
    if (!emu)
        return ::open(sim::map_path(path).c_str(), flags, mode);

    std::unique_ptr<DeviceHandle> h = emu->open(flags);
    if (!h)
        return -1;
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        h->close();
        return -1;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.open_handles[fd] = std::shared_ptr<DeviceHandle>(std::move(h));
    return fd;
}

ssize_t read(int fd, void* buf, size_t len) {
    if (auto h = handle_of(fd))
        return h->read(buf, len);
    return ::read(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
    if (auto h = handle_of(fd))
        return h->write(buf, len);
    return ::write(fd, buf, len);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (auto h = handle_of(fd))
        return h->lseek(offset, whence);
    return ::lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto h = handle_of(fd))
        return h->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    if (auto h = handle_of(fd))
        return h->mmap(addr, len, prot, flags, offset);
    return ::mmap(addr, len, prot, flags, fd, offset);
}

int munmap(int fd, void* addr, size_t len) {
    if (auto h = handle_of(fd))
        return h->munmap(addr, len);
    return ::munmap(addr, len);
}

int close(int fd) {
    std::shared_ptr<DeviceHandle> h;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.open_handles.find(fd);
        if (it != r.open_handles.end()) {
            h = it->second;
            r.open_handles.erase(it);
        }
    }
    if (!h)
        return ::close(fd);
    int rc = h->close();
    ::close(fd);
    return rc;
}

int fsync(int fd) {
    if (auto h = handle_of(fd))
        return h->fsync();
    return ::fsync(fd);
}

int poll(int fd, short events, int timeout_ms) {
    if (auto h = handle_of(fd))
        return h->poll(events, timeout_ms);
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (n <= 0)
        return n;
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return p.revents;
}

bool is_emulated(int fd) { return handle_of(fd) != nullptr; }

void register_socket_control(const std::string& interface, SocketControl control) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.socket_controls[interface] = std::move(control);
}

void unregister_socket_control(const std::string& interface) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.socket_controls.erase(interface);
}

int socket_ioctl(int fd, unsigned long request, void* ifreq) {
    if (ifreq) {
        char name[17];
        std::memcpy(name, ifreq, 16);
        name[16] = 0;
        SocketControl control;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            auto it = r.socket_controls.find(name);
            if (it != r.socket_controls.end())
                control = it->second;
        }
        if (control)
            return control(request, ifreq);
    }
    return ::ioctl(fd, request, ifreq);
}

} // namespace dev
} // namespace qd
