#include "drivers/real_hardware.h"

#include "drivers/keypad_led_devices.h"
#include "drivers/root_privilege_guard.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/device_file.h"
#include "sim/sim_path.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

const char kResetReport[] = "/proc/kv";
const char kResetMarker[] = "/tmp/reset.conf";

// The network driver's private controls.
const unsigned long kMiiPhy = 0x89F0;
const unsigned long kMiiRead = 0x89F1;
const unsigned long kMiiWrite = 0x89F2;
const unsigned long kSwitchRead = 0x89F3;
const unsigned long kSwitchWrite = 0x89F4;

// An interface request: the name, then the data area (host-order fields).
struct Request {
    char name[16];
    uint8_t data[16];
};
static_assert(sizeof(Request) == 32, "the interface request is 32 bytes");

void set_name(Request& r, const char* name) {
    if (name)
        std::memcpy(r.name, name, strnlen(name, sizeof r.name));
}

void put16(Request& r, int at, uint16_t v) { std::memcpy(r.data + at, &v, 2); }
uint16_t get16(const Request& r, int at) {
    uint16_t v;
    std::memcpy(&v, r.data + at, 2);
    return v;
}
void put32(Request& r, int at, uint32_t v) { std::memcpy(r.data + at, &v, 4); }
uint32_t get32(const Request& r, int at) {
    uint32_t v;
    std::memcpy(&v, r.data + at, 4);
    return v;
}

// True when the report holds a line "POWER_ON_RESET=1" (the first such line counts).
bool read_power_on_reset() {
    FILE* f = std::fopen(qd::sim::map_path(kResetReport).c_str(), "re");
    if (!f) {
        HARDWARE_LOG(0, "open failed: file '%s'\n", kResetReport);
        return false;
    }
    bool power_on = false;
    char line[256];
    bool line_start = true;
    while (std::fgets(line, sizeof line, f)) {
        // Only the start of a line counts; the rest of an overlong one is skipped.
        const bool starts = line_start;
        line_start = std::strchr(line, '\n') != nullptr;
        int value = 0;
        if (starts && std::sscanf(line, "POWER_ON_RESET=%d", &value) == 1) {
            power_on = value == 1;
            break;
        }
    }
    std::fclose(f);
    return power_on;
}

// Leaves the marker of a started program; true when it was there already. The
// marker is never followed when it is a link, and never truncated.
bool marker_present() {
    const std::string path = qd::sim::map_path(kResetMarker);
    if (::access(path.c_str(), F_OK) == 0)
        return true;
    int err = errno;
    if (err != ENOENT)
        throw ESL_Exception("access(%s): %s (e=%d)\n", kResetMarker, error_text(err), err);
    if (qd::sim::active()) {
        std::string dir = path.substr(0, path.rfind('/'));
        ::mkdir(dir.c_str(), 0755);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        err = errno;
        if (err == EEXIST) // made meanwhile, or a link planted there
            return true;
        throw ESL_Exception("open(%s): %s\n", kResetMarker, error_text(err));
    }
    ::fchmod(fd, 0664);
    ssize_t n = ::write(fd, "soft=yes", 8);
    (void)n;
    ::close(fd);
    HARDWARE_LOG(1, "file %s created\n", kResetMarker);
    return false;
}

TovIncaDspMgr* dsp() { return TovIncaDspMgr::instance(); }

} // namespace

TRealHardware* TRealHardware::instance() { return ESL_Singleton<TRealHardware>::instance(); }

TRealHardware::TRealHardware() : codec(CODEC_HANDSET), power_on_reset(false) {
    for (int32_t& v : volume)
        v = 9;
    const bool report = read_power_on_reset();
    power_on_reset = !marker_present() && report;
}

TRealHardware::~TRealHardware() = default;

void TRealHardware::Initialize() {
    HARDWARE_LOG(1, "Initializing Hardware...\n");
    Incaip_kbd::instance()->open();
    Incaip_led::instance()->open();
    dsp()->Initialize();
}

void TRealHardware::Shutdown() {
    HARDWARE_LOG(2, "TRealHardware: before shutdown\n");
    dsp()->Shutdown();
    Incaip_kbd::instance()->close();
    Incaip_led::instance()->shutdown();
    HARDWARE_LOG(2, "TRealHardware: after shutdown\n");
}

uint8_t TRealHardware::KeyCode(int raw) { return raw >= 0 && raw < 35 ? static_cast<uint8_t>(raw + 1) : 0; }

uint8_t TRealHardware::GetKey() { return KeyCode(Incaip_kbd::instance()->read_key()); }

bool TRealHardware::SetBacklight(uint8_t level) { return proc_sys_dev_write("kv/lcd_backlight", level); }

void TRealHardware::SetLed(int led, uint8_t pattern) { Incaip_led::instance()->set(led, pattern); }

bool TRealHardware::IsOffHook() { return proc_sys_dev_read("kv/hook", 1) == 0; }

int TRealHardware::Reserved12(int, int) {
    ESL_ASSERT(false);
    return 0;
}

int TRealHardware::Reserved13(int, int) {
    ESL_ASSERT(false);
    return 0;
}

void TRealHardware::CodecSelect(int c) {
    QD::MonitorLock lock(this);
    if (c < 0 || c >= CODEC_PATHS) {
        HARDWARE_LOG(0, "CodecSelect No %d out of rage\n", c);
        return;
    }
    HARDWARE_LOG(2, "Real:CodecSet %d\n", c);
    codec = c;
    dsp()->Connect(c);
    dsp()->SetVolume(volume[c]);
}

void TRealHardware::CodecVolume(int c, int level) {
    QD::MonitorLock lock(this);
    if (c < 0 || c >= CODEC_PATHS) {
        HARDWARE_LOG(0, "CodecVolume: No %d out of rage\n", c);
        return;
    }
    if (level < 0 || level >= 21) {
        HARDWARE_LOG(0, "CodecVolume: No %d out of range\n", c);
        return;
    }
    HARDWARE_LOG(2, "CodecVolume: %d %d\n", c, level);
    volume[c] = level;
    if (c == codec)
        dsp()->SetVolume(level);
}

int TRealHardware::GetCodec() {
    QD::MonitorLock lock(this);
    return codec;
}

int TRealHardware::GetCodecVolume() {
    QD::MonitorLock lock(this);
    return volume[codec];
}

void TRealHardware::SetMicOn(bool on) {
    QD::MonitorLock lock(this);
    dsp()->set_mic_on(on, TovIncaDspMgr::NONE);
}

namespace {

// A PHY register access on an interface: the address control, then `request` with
// the register (and for a write the value) in the request. The value read, 0 when
// no socket could be had; throws ESL_Exception when a control fails, with the
// socket closed and the effective identities restored.
uint16_t phy_access(const char* interface, unsigned long request, const char* name_of_request, uint16_t reg,
                    uint16_t value) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    Request r;
    std::memset(&r, 0, sizeof r);
    set_name(r, interface);
    char name[17] = {};
    std::memcpy(name, r.name, 16);
    RootPrivilegeGuard guard;
    const char* failed = nullptr;
    if (qd::dev::socket_ioctl(fd, kMiiPhy, &r) < 0) {
        failed = "SIOCGMIIPHY";
    } else {
        put16(r, 2, reg);
        put16(r, 4, value);
        if (qd::dev::socket_ioctl(fd, request, &r) < 0)
            failed = name_of_request;
    }
    if (failed) {
        int err = errno;
        ::close(fd);
        guard.restore();
        throw ESL_Exception("%s on %s failed: %s\n", failed, name, error_text(err));
    }
    ::close(fd);
    return get16(r, 6);
}

} // namespace

uint16_t TRealHardware::mii_read_reg(const char* interface, uint16_t reg) {
    return phy_access(interface, kMiiRead, "SIOCGMIIREG", reg, 0);
}

void TRealHardware::mii_write_reg(const char* interface, uint16_t reg, uint16_t value) {
    phy_access(interface, kMiiWrite, "SIOCSMIIREG", reg, value);
}

uint32_t TRealHardware::sw_read_reg(uint32_t reg) {
    RootPrivilegeGuard guard;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    Request r;
    std::memset(&r, 0, sizeof r);
    set_name(r, "incaip_lan");
    put32(r, 0, reg);
    if (fd < 0 || qd::dev::socket_ioctl(fd, kSwitchRead, &r) < 0) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        guard.restore();
        throw ESL_Exception("sw_read_reg ioctl failed: %s\n", error_text(err));
    }
    ::close(fd);
    return get32(r, 4);
}

void TRealHardware::sw_write_reg(uint32_t reg, uint32_t value) {
    RootPrivilegeGuard guard;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    Request r;
    std::memset(&r, 0, sizeof r);
    set_name(r, "incaip_lan");
    put32(r, 0, reg);
    put32(r, 4, value);
    if (fd < 0 || qd::dev::socket_ioctl(fd, kSwitchWrite, &r) < 0) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        guard.restore();
        throw ESL_Exception("sw_write_reg ioctl failed: %s\n", error_text(err));
    }
    ::close(fd);
}
