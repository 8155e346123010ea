#include "inca_cmd.h"

#include "dsp/oak_ioctl.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/device_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

const char kDevice[] = "/dev/oakcmd";
const char kFirmware[] = "inca_dsp.bin";
const off_t kMaxImageBytes = 64 * 1024 * 1024;

struct CacheEntry {
    bool valid;
    uint8_t bytes[IncaRegCache::ENTRY_BYTES];
};

// Touched only under the command channel's mutex.
CacheEntry g_cache[IncaRegCache::ENTRIES];

// The image file, closed on every way out.
class FirmwareFile {
public:
    FirmwareFile() : fd_(-1) {}
    ~FirmwareFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd_;
};

} // namespace

IncaCmdLog::IncaCmdLog() : ESL_Debug_Group("inca_cmd", true, 2, DEFAULT_FORMAT) {}

ESL_Debug_Group* IncaCmdLog::instance() { return ESL_Singleton<IncaCmdLog>::instance(); }

int32_t IncaRegCache::Update(uint32_t block, const void* bytes, int32_t len) {
    CacheEntry& e = g_cache[block & 0xFFU];
    if (len < 0)
        len = 0;
    int32_t n = len < ENTRY_BYTES ? len : ENTRY_BYTES;
    if (e.valid && len <= ENTRY_BYTES && std::memcmp(e.bytes, bytes, static_cast<size_t>(n)) == 0)
        return 0;
    std::memcpy(e.bytes, bytes, static_cast<size_t>(n));
    e.valid = true;
    return n;
}

int32_t IncaRegCache::Lookup(uint32_t block, void* buf, int32_t len) {
    const CacheEntry& e = g_cache[block & 0xFFU];
    if (!e.valid)
        return 0;
    int32_t n = len < 0 ? 0 : (len < ENTRY_BYTES ? len : ENTRY_BYTES);
    std::memcpy(buf, e.bytes, static_cast<size_t>(n));
    return n;
}

void IncaRegCache::Invalidate(uint32_t block) { g_cache[block & 0xFFU].valid = false; }

void IncaRegCache::Clear() {
    for (CacheEntry& e : g_cache)
        e.valid = false;
}

IncaCmd::IncaCmd() : QD::KLog(IncaCmdLog::instance()), m_fd(-1) {}

IncaCmd::~IncaCmd() = default;

bool IncaCmd::IsOpen() {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    return m_fd >= 0;
}

int32_t IncaCmd::initialize() {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    info("initialize: start");
    if (m_fd >= 0) {
        // Opened again (the DSP is started anew): the old descriptor goes.
        qd::dev::close(m_fd);
        m_fd = -1;
    }
    int fd = qd::dev::open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error("open_oakcmd: open() failed, err=%d(%s)", err, error_text(err));
        throw ESL_Exception("Can't open /dev/oakcmd");
    }
    m_fd = fd;
    int32_t res = DownloadFirmware();
    info("Initialize: done %d", res);
    sleep_ms(100);
    return res;
}

void IncaCmd::Shutdown() {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    info("Shutdown: start");
    if (m_fd >= 0) {
        qd::dev::close(m_fd);
        m_fd = -1;
    }
    info("Shutdown: done");
}

int32_t IncaCmd::WriteCmd(const void* bytes, int32_t len) {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    oak::Transfer t = {reinterpret_cast<uintptr_t>(bytes), 0, static_cast<uint32_t>(len), 0, 0};
    int res = qd::dev::ioctl(m_fd, oak::OAK_IOC_WRITE, &t);
    if (res < 0) {
        int err = errno;
        error("WriteCmd: write failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    return res;
}

int32_t IncaCmd::ReadCmd(void* buf, int32_t len, int32_t wait_ms) {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    const uint32_t start = get_time_ms();
    for (;;) {
        int timeout = -1;
        if (wait_ms >= 0) {
            uint32_t spent = get_time_ms() - start;
            timeout = spent >= static_cast<uint32_t>(wait_ms) ? 0 : wait_ms - static_cast<int32_t>(spent);
        }
        int ready = qd::dev::poll(m_fd, POLLIN, timeout);
        if (ready >= 0)
            break; // ready, or the wait ran out: ask anyway
        int err = errno;
        if (err == EINTR)
            continue;
        error("ReadCmd: select() failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    oak::Transfer t = {0, reinterpret_cast<uintptr_t>(buf), 0, static_cast<uint32_t>(len), 1};
    if (qd::dev::ioctl(m_fd, oak::OAK_IOC_READ, &t) < 0) {
        int err = errno;
        error("ReadCmd: ioctl() failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    int32_t got = static_cast<int32_t>(t.rd_len);
    debug("ReadCmd: nRead=%d", got);
    return got;
}

int32_t IncaCmd::Reset() {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    // Whatever the answer, the DSP may be at its reset values now.
    IncaRegCache::Clear();
    if (qd::dev::ioctl(m_fd, oak::OAK_IOC_RESET, nullptr) < 0) {
        int err = errno;
        error("Reset: ioctl() failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    return 0;
}

int32_t IncaCmd::Restart() {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    if (qd::dev::ioctl(m_fd, oak::OAK_IOC_RESTART, nullptr) < 0) {
        int err = errno;
        error("Restart: ioctl() failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    return 0;
}

int32_t IncaCmd::DownloadFirmware() {
    info("DownloadFirmware: start");
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    Reset();
    sleep_ms(1000);
    Restart();

    FirmwareFile file;
    file.fd_ = ::open(kFirmware, O_RDONLY | O_CLOEXEC);
    if (file.fd_ < 0)
        throw ESL_Exception("open(%s) failed:  %s", kFirmware, error_text(errno));
    off_t size = ::lseek(file.fd_, 0, SEEK_END);
    if (size < 0 || ::lseek(file.fd_, 0, SEEK_SET) < 0)
        throw ESL_Exception("lseek() failed: %s", error_text(errno));
    warning("Downloading %d bytes to dsp...\n", static_cast<int>(size));
    // The download record counts in 32 bits; a DSP program is far smaller.
    if (size > kMaxImageBytes)
        throw ESL_Exception("malloc() failed: %s", error_text(ENOMEM));
    std::unique_ptr<uint8_t, void (*)(void*)> image(
        static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1)), std::free);
    if (!image)
        throw ESL_Exception("malloc() failed: %s", error_text(errno));
    ssize_t got = ::read(file.fd_, image.get(), static_cast<size_t>(size));
    if (got != size)
        throw ESL_Exception("read() failed:  %s", error_text(got < 0 ? errno : EIO));
    ::close(file.fd_);
    file.fd_ = -1;

    oak::Download d = {reinterpret_cast<uintptr_t>(image.get()), static_cast<uint32_t>(size)};
    IncaRegCache::Clear();
    if (qd::dev::ioctl(m_fd, oak::OAK_IOC_DOWNLOAD, &d) < 0) {
        int err = errno;
        error("DownloadFirmware: ioctl() failed, err=%d(%s)", err, error_text(err));
        return -1;
    }
    info("DownloadFirmware: done");
    return 0;
}

int32_t IncaCmd::ReadRegister(uint32_t id, void* buf) {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    const uint32_t cmd = id | 0x86000000U;
    const int32_t len = static_cast<int32_t>(oak::cmd_bytes(cmd));
    const uint32_t block = oak::cmd_block(cmd);
    if (IncaRegCache::Lookup(block, buf, len) == len) {
        debug("ReadRegister : cache hit  0x%08X 0x%02X %3d", cmd, block, len);
        return 0;
    }
    debug("ReadRegister : cache miss 0x%08X 0x%02X %3d", cmd, block, len);
    if (WriteCmd(&cmd, 4) < 0) {
        error("ReadRegister: WriteCmd failed");
        return -1;
    }
    uint32_t answer[MAX_CMD_BYTES / 4];
    int32_t got = ReadCmd(answer, len, READ_WAIT_MS);
    if (got != len) {
        error("ReadRegister: ReadCmd failed. got=%d expected=%d", got, len);
        return -1;
    }
    std::memcpy(buf, answer, static_cast<size_t>(len));
    IncaRegCache::Update(block, answer, len);
    return 0;
}

int32_t IncaCmd::WriteRegister(void* buf) {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    uint32_t cmd;
    std::memcpy(&cmd, buf, 4);
    cmd = (cmd | 0x06000000U) & ~0x80000000U;
    std::memcpy(buf, &cmd, 4);
    const int32_t len = static_cast<int32_t>(oak::cmd_bytes(cmd));
    const uint32_t block = oak::cmd_block(cmd);
    if (IncaRegCache::Update(block, buf, len) == 0) {
        debug("WriteRegister: cache hit  0x%08X 0x%02X %3d", cmd, block, len);
        return 0;
    }
    debug("WriteRegister: cache upd  0x%08X 0x%02X %3d", cmd, block, len);
    if (WriteCmd(buf, len) < 0) {
        // The DSP kept its old value: the next write of this content must go out.
        IncaRegCache::Invalidate(block);
        error("WriteRegister: WriteCmd failed");
        return -1;
    }
    return 0;
}

int32_t IncaCmd::ModifyRegister(uint32_t id, int32_t word, uint32_t mask, uint32_t value, bool shift) {
    ESL_Guard<ESL_Mutex> guard(m_mutex);
    const int32_t len = static_cast<int32_t>(oak::cmd_bytes(id));
    int bits = 0;
    if (shift) {
        if (mask == 0) {
            error("Error: wrong mask: 0x%x", mask);
            return -1;
        }
        bits = __builtin_ctz(mask);
    }
    if (word < 1 || static_cast<int64_t>(word) * 4 >= len) {
        error("Error: wrong word number %d while expected cmd length is %d", word, len / 4);
        return -1;
    }
    uint32_t buf[MAX_CMD_BYTES / 4];
    std::memset(buf, 0, sizeof buf);
    int32_t res = ReadRegister(id, buf);
    if (res < 0)
        return res;
    uint32_t placed = shift ? value << bits : value;
    buf[word] = (buf[word] & ~mask) | (placed & mask);
    res = WriteRegister(buf);
    return res < 0 ? res : 0;
}
