#include "core/tov_log_device.h"

#include "core/qd_power_mgr.h"
#include "core/qd_regex.h"
#include "core/shell.h"
#include "core/emergency_log.h"
#include "core/syslog_sender.h"
#include "core/syslog_settings.h"
#include "core/terminal.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_sys_basics.h"
#include "sim/sim_path.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace QD {

namespace {

const int kDefaultPort = 514;
const size_t kHistoryMax = 300;
const size_t kLineMax = 1023;   // characters of one line handed to syslog
const size_t kReceiveMax = 1024; // bytes of one received message
// The receive loop waits this long per round; a stop wakes it at once.
const int kReceiveWaitMs = 250;

std::atomic<Tov_Log_Device*> g_device{nullptr};
bool g_handed_out = false;

// The line being written; one writer at a time (the debug manager's mutex and
// the device lock).
char g_line[kLineMax + 1];
size_t g_line_length = 0;

void append_line(const char* text, size_t length) {
    size_t room = kLineMax - g_line_length;
    if (length > room)
        length = room;
    std::memcpy(g_line + g_line_length, text, length);
    g_line_length += length;
    g_line[g_line_length] = '\0';
}

// The whole content of a (simulated) file; false when it cannot be read.
bool read_whole_file(const char* path, String& out) {
    FILE* file = std::fopen(qd::sim::map_path(path).c_str(), "r");
    if (!file)
        return false;
    std::string text;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    out = text.c_str();
    return true;
}

// The kernel was booted with a console on its command line, or the root file
// system is mounted over NFS.
bool console_wanted() {
    String text;
    if (read_whole_file("/proc/mounts", text) &&
        RegEx("/dev/root[[:space:]]/[[:space:]]nfs", REG_EXTENDED).match(text.c_str(), 0))
        return true;
    if (read_whole_file("/proc/boot_cmdline", text)) {
        String line = trim(text.c_str(), " \r\n\t");
        if (RegEx("([[:space:]]|^)console([[:space:]]|$)", REG_EXTENDED).match(line.c_str(), 0))
            return true;
    }
    if (read_whole_file("/proc/cmdline", text) && std::strstr(text.c_str(), "console=ttyS"))
        return true;
    return false;
}

const char kFunction[] = "syslog_loop";
const char kPath[] = "/dev/log";

// A failure of the syslog socket on /dev/log: the function, the path, the error.
void report_socket_error(const char* format_text, int error) {
    std::fprintf(stderr, format_text, kFunction, kPath, error_text(error), error);
}

// A failure of the receive loop: the function and the error.
void report_loop_error(const char* format_text, int error) {
    std::fprintf(stderr, format_text, kFunction, error_text(error), error);
}

// The phone's syslog socket. Symbolic links are followed only as far as they stay
// inside the simulation root, so the host's own socket is never touched.
std::string syslog_socket_path() {
    const std::string mapped = qd::sim::map_path("/dev/log");
    char resolved[PATH_MAX];
    char root[PATH_MAX];
    if (::realpath(mapped.c_str(), resolved) && ::realpath(qd::sim::root().c_str(), root)) {
        const size_t n = std::strlen(root);
        if (std::strncmp(resolved, root, n) == 0 && resolved[n] == '/')
            return resolved;
    }
    return mapped;
}

} // namespace

Tov_Log_Device::Tov_Log_Device()
    : console_(new ESL_File_Debug_Device(stderr)), socket_(-1), running_(false), thread_(nullptr), level_(0),
      remote_(false), console_on_(false), enabled_(false), socket_ready_(false) {
    std::memset(&server_, 0, sizeof server_);
    wake_[0] = wake_[1] = -1;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    g_device.store(this);
    SetEmergencyLogSink(&Tov_Log_Device::emergency_line);
}

Tov_Log_Device::~Tov_Log_Device() {
    SetEmergencyLogSink(nullptr);
    CloseSyslog();
    stop_thread();
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    delete console_;
    Tov_Log_Device* self = this;
    g_device.compare_exchange_strong(self, nullptr);
}

Tov_Log_Device* Tov_Log_Device::instance() { return g_device.load(); }

void Tov_Log_Device::emergency_line(int level, const char* line) {
    Tov_Log_Device* device = g_device.load();
    const bool enabled = device && device->enabled_.load();
    // A silent device (not initialised yet) still lets a crash report reach the
    // process log.
    if (!enabled || device->console_on_.load())
        EmergencyWriteStderr(line);
    if (enabled)
        SendSyslogFromSignal(syslog_priority(level), line);
}

int Tov_Log_Device::syslog_priority(int level) {
    switch (level) {
    case 0:
        return LOG_ERR;
    case 1:
        return LOG_WARNING;
    case 2:
        return LOG_NOTICE;
    case 3:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

void Tov_Log_Device::lock(int level) {
    console_->lock(level);
    level_ = level;
}

void Tov_Log_Device::unlock() { console_->unlock(); }

void Tov_Log_Device::vprintf(const char* fmt, va_list args) {
    String text;
    text.vformat(fmt, args);
    if (console_on_.load())
        console_->printf("%s", text.c_str());
    const size_t length = text.length();
    if (length == 0)
        return;
    if (text.c_str()[length - 1] == '\n') {
        append_line(text.c_str(), length - 1);
        SendSyslog(syslog_priority(level_), g_line);
        g_line_length = 0;
        g_line[0] = '\0';
    } else {
        append_line(text.c_str(), length);
    }
}

bool Tov_Log_Device::is_enabled() const { return enabled_.load(); }

void Tov_Log_Device::set_enabled(bool on) { enabled_.store(on); }

void Tov_Log_Device::shutdown() {}

void Tov_Log_Device::set_console(bool on) { console_on_.store(on); }

bool Tov_Log_Device::console() const { return console_on_.load(); }

int Tov_Log_Device::initialize() {
    Tov_Log_Device* device = g_device.load();
    return device ? device->initialize_() : -1;
}

int Tov_Log_Device::initialize_() {
    // A second initialisation starts over.
    stop_thread();
    if (socket_ >= 0)
        ::close(socket_);

    level_ = 1;
    enabled_.store(true);
    console_on_.store(console_wanted());

    running_.store(false);
    socket_ = -1;
    std::memset(&server_, 0, sizeof server_);

    String address;
    int32_t port = 0;
    ReadSyslogServer(address, port);
    if (port <= 0)
        port = kDefaultPort;
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(port));
    // A port beyond 65535 would silently become another one: no forwarding then.
    remote_ = address.length() > 0 && port <= 65535 && ::inet_pton(AF_INET, address.c_str(), &server_.sin_addr) == 1;

    if (remote_) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) {
            const int error = errno;
            std::fprintf(stderr, "Tov_Log_Device::%s(): failed to create socket. %s(%d)\n\n", "initialize_",
                         error_text(error), error);
            return -1;
        }
    }

    OpenSyslog("tovc", LOG_PID, LOG_USER);

    thread_ = new Thread_Adaptor<Tov_Log_Device>(this, &Tov_Log_Device::syslog_loop, "Syslog");
    running_.store(true);
    {
        // The daemon's socket is there (or has failed) before the start-up goes on,
        // so that the lines that follow are not lost.
        MonitorLock guard(&history_lock_);
        socket_ready_ = false;
        thread_->start();
        for (int round = 0; round < 20 && !socket_ready_; ++round)
            guard.wait(100);
    }

    std::fprintf(stderr, "Tov_Log_Device::%s(): console=%s  syslog=%s:%d\n", "initialize_",
                 console_on_.load() ? "on" : "off", address.c_str(), static_cast<int>(port));
    return 0;
}

void Tov_Log_Device::stop_thread() {
    if (!thread_)
        return;
    running_.store(false);
    if (wake_[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(wake_[1], &byte, 1);
        (void)ignored;
    }
    thread_->stop();
    delete thread_;
    thread_ = nullptr;
    char drain[16];
    while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
    }
}

void Tov_Log_Device::syslog_loop() {
    int fd = -1;
    bool bound = false;
    std::string path;

    if (!qd::sim::active()) {
        // On a PC the host's /dev/log is never removed or taken over.
        report_socket_error("Tov_Log_Device::%s(): could not connect to socket %s. %s(%d)\n", EPERM);
    } else {
        path = syslog_socket_path();
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            ::unlink(path.c_str()); // a stale socket

        sockaddr_un local;
        std::memset(&local, 0, sizeof local);
        local.sun_family = AF_UNIX;
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report_socket_error("Tov_Log_Device::%s(): couldn't get file descriptor for socket %s. %s(%d)\n", errno);
        } else if (path.size() >= sizeof local.sun_path) {
            report_socket_error("Tov_Log_Device::%s(): could not connect to socket %s. %s(%d)\n", ENAMETOOLONG);
        } else {
            std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
            const socklen_t length = static_cast<socklen_t>(sizeof local.sun_family + path.size());
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
                report_socket_error("Tov_Log_Device::%s(): could not connect to socket %s. %s(%d)\n", errno);
            } else {
                bound = true;
                if (::chmod(path.c_str(), 0666) != 0)
                    report_socket_error("Tov_Log_Device::%s(): could not set permission on %s. %s(%d)\n", errno);
            }
        }
    }

    {
        MonitorLock guard(&history_lock_);
        socket_ready_ = true;
        guard.notifyAll();
    }

    bool ok = bound;
    char buffer[kReceiveMax + 1];
    while (ok && running_.load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The stop writes the wake-up pipe; without one the loop looks again now and then.
        int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : kReceiveWaitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            report_loop_error("Tov_Log_Device::%s(): select failed. %s(%d)\n", errno);
            break;
        }
        if (ready == 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        ssize_t n = ::recv(fd, buffer, kReceiveMax, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            report_loop_error("Tov_Log_Device::%s(): recv failed. %s(%d)\n", errno);
            break;
        }
        if (n == 0)
            continue; // an empty datagram carries no message
        buffer[n] = '\0';
        if (char* lf = static_cast<char*>(std::memchr(buffer, '\n', static_cast<size_t>(n))))
            *lf = ' ';
        if (socket_ >= 0) {
            // Singletons made while the object manager stops would leak.
            if (ESL_Object_Manager::active())
                PowerMgr::instance()->notify_network_use();
            ssize_t sent;
            do
                sent = ::sendto(socket_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
            while (sent < 0 && errno == EINTR);
        }
        remember(buffer);
    }

    running_.store(false);
    if (fd >= 0)
        ::close(fd);
    if (bound)
        ::unlink(path.c_str());
}

void Tov_Log_Device::remember(const char* message) {
    MonitorLock guard(&history_lock_);
    history_.push_back(String(message));
    if (history_.size() > kHistoryMax)
        history_.erase(history_.begin());
}

String& Tov_Log_Device::get_history(String& out, int n) {
    out = "";
    Tov_Log_Device* device = g_device.load();
    if (!device)
        return out;
    int appended = 0;
    {
        MonitorLock guard(&device->history_lock_);
        const size_t count = device->history_.size();
        size_t first = (n < 1 || static_cast<size_t>(n) >= count) ? 0 : count - static_cast<size_t>(n);
        std::string text;
        for (size_t i = first; i < count; ++i, ++appended) {
            text += device->history_[i].c_str();
            text += '\n';
        }
        out = text.c_str();
    }
    RegEx("^(<[0-9]+>[[:alpha:]]+[[:blank:]]+[0-9]+)[[:blank:]]+", REG_EXTENDED | REG_ICASE | REG_NEWLINE)
        .replace(out, "", 0, appended);
    return out;
}

bool Tov_Log_Device::clear_history() {
    Tov_Log_Device* device = g_device.load();
    if (!device)
        return false;
    MonitorLock guard(&device->history_lock_);
    device->history_.clear();
    return true;
}

bool Tov_Log_Device::is_running() {
    Tov_Log_Device* device = g_device.load();
    return device && device->running_.load();
}

} // namespace QD

ESL_Debug_Device* log_device_factory(const char* name) {
    if (!QD::g_handed_out) {
        QD::g_handed_out = true;
        return new QD::Tov_Log_Device();
    }
    if (std::strcmp(name, "os_debug") == 0)
        return new ESL_OS_Debug_Device();
    if (std::strcmp(name, "stdout") == 0)
        return new ESL_File_Debug_Device(stdout);
    if (std::strcmp(name, "stderr") == 0)
        return new ESL_File_Debug_Device(stderr);
    return new ESL_File_Debug_Device(name);
}

// ---- the shell command "tl" -------------------------------------------------------

void tl_command(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    TTerminal* term = TTerminal::active();
    QD::Tov_Log_Device* device = QD::Tov_Log_Device::instance();
    if (!device) {
        term->printf("Tov_Log_Device not initialized!\n");
        return;
    }
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const char* word = argv[1];
    if (std::strcmp(word, "syslog") == 0) {
        QD::String address;
        int32_t port = 0;
        if (argc > 2) {
            // Stored for the next start; the running device keeps its server.
            QD::WriteSyslogServer(QD::String(argv[2]), argc > 3 ? static_cast<int32_t>(std::atoi(argv[3])) : 0);
            QD::ReadSyslogServer(address, port);
            term->printf("done: %s:%d\n", address.c_str(), static_cast<int>(port));
        } else {
            QD::ReadSyslogServer(address, port);
            term->printf("remote server: %s:%d\n", address.c_str(), static_cast<int>(port));
        }
    } else if (std::strcmp(word, "console") == 0) {
        if (argc > 2) {
            // Fewer than three characters: "on", "y", "no" turn it on, "off" off.
            device->set_console(std::strlen(argv[2]) < 3);
            term->printf("done\n");
        } else {
            term->printf("console: %s\n", device->console() ? "on" : "off");
        }
    } else if (std::strcmp(word, "show") == 0) {
        QD::String text;
        QD::Tov_Log_Device::get_history(text, argc > 2 ? std::atoi(argv[2]) : 0);
        term->printf("%s", text.c_str());
        // Lines the sender had to drop while the Syslog thread fell behind.
        if (uint32_t dropped = QD::SyslogDroppedCount())
            term->printf("dropped: %u\n", static_cast<unsigned>(dropped));
    }
}

namespace {

const Shell_Cmnd tl_commands[] = {
    {"tl", tl_command,
     "Tov log commands:\n  tl syslog [<remote ip>] - remote syslog server IP addres\n"
     "  tl console [<on/off>]   - turn on/off console logging\n  tl show [N] - show N last messages from log buffer",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

Shell_Cmnd_Registrar tl_registrar(tl_commands);

} // namespace
