// The phone object's time and location: the time service with the phone's time
// zone, the location with its time zone, and the web server thread.
#include "app/qd7phone.h"
#include "app/web_server_thread.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "core/qd_timer.h"
#include "esl/esl_exception.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"
#include "esl/esl_time_zone.h"
#include "net/time_service.h"
#include "system/port_holder.h"
#include "web/web_start.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The web server's thread object: a thread runs its body once, so each start
// after a stop gets a new one.
std::mutex g_web_lock;
std::unique_ptr<WebServerThread> g_web_thread;

// A zone of the location table: minutes east of UTC in decimal ("-480"), or a
// TZ text ("PST8PDT,M3.2.0,M11.1.0").
bool set_location_zone(const QD::String& zone) {
    const char* text = zone.c_str();
    const char* p = (*text == '+' || *text == '-') ? text + 1 : text;
    bool decimal = *p != 0;
    for (; *p; ++p)
        decimal = decimal && *p >= '0' && *p <= '9';
    if (decimal) {
        const long minutes = std::strtol(text, nullptr, 10);
        return minutes >= -24 * 60 && minutes <= 24 * 60 &&
               time_service_set_utc_offset(int(minutes), QD::TZ_SOURCE_LOCATION) == 0;
    }
    // Only a POSIX zone text becomes the phone's zone.
    long east = 0;
    return qd::tz::posix_offset(text, ::time(nullptr), &east) &&
           QD::TimeServiceImpl::set_timezone(zone, QD::TZ_SOURCE_LOCATION) == 0;
}

// The web site's port that the server could not open, in the log (which the
// console shows), as a SIP or RTP port another program holds is: the port and
// what holds it. The phone goes on: its calls need no web site, and the site
// is on the next free port, or is missing while the holder keeps the ports.
// Written by the global timer's thread: the web server thread keeps none of
// the rights that looking into another program's descriptors takes.
class WebPortReport : public QD::TimerEvent {
public:
    WebPortReport(uint16_t wanted, uint16_t last, int error, uint16_t opened)
        : QD::TimerEvent(0), wanted_(wanted), last_(last), error_(error), opened_(opened) {}

    void execute() override {
        char why[160];
        if (error_ == EADDRINUSE) {
            const std::string holder = QD::TcpPortHolder(wanted_);
            std::snprintf(why, sizeof why, "is in use by %s", holder.empty() ? "another program" : holder.c_str());
        } else {
            std::snprintf(why, sizeof why, "cannot be opened (%s)", std::strerror(error_));
        }
        if (opened_ != 0)
            QD7phone::instance()->error("The web site's port %u (TCP) %s: the site is on port %u instead",
                                        unsigned(wanted_), why, unsigned(opened_));
        else
            QD7phone::instance()->error("The web site's port %u (TCP) %s, and the ports up to %u could not be opened "
                                        "either: the phone has no web site; end that program, or free one of the "
                                        "ports",
                                        unsigned(wanted_), why, unsigned(last_));
    }

private:
    uint16_t wanted_;
    uint16_t last_;
    int error_;
    uint16_t opened_;
};

void report_web_port(uint16_t wanted, uint16_t last, int error, uint16_t opened) {
    auto report = std::make_unique<WebPortReport>(wanted, last, error, opened);
    if (ESL_Singleton<QD::Timer>::instance()->add(report.get()) != -1)
        report.release();
    else
        QD7phone::instance()->error("The web site's port %u (TCP) could not be opened", unsigned(wanted));
}

} // namespace

void QD7phone::StartTimeAndLocation() {
    QD::String server;
    {
        net_config_RA net;
        server = net->sntp_server_addr;
    }
    g_time_service->init(server.c_str());
    if (stop_)
        return;
    // A zone that does not read runs as the default one (said in the log).
    const QD::String zone = UsableTimezone();
    if (!zone.empty()) {
        time_service_set_utc_offset(int(std::strtol(zone.c_str(), nullptr, 10)), QD::TZ_SOURCE_PROFILE);
    } else if (dhcp_.valid & DHCP_Config::VALID_UTC_OFFSET) {
        time_service_set_utc_offset(int(dhcp_.utc_offset / 60), QD::TZ_SOURCE_DHCP);
    }
}

void QD7phone::StopTimeService() { g_time_service->shutdown(); }

bool QD7phone::SetLocation(const char* location, const char* timezone) {
    if (!location || !*location) {
        error("SetLocation: empty location passed");
        return false;
    }
    {
        general_info_WA general;
        general->sel_location = location;
    }
    QD::String zone;
    if (timezone && *timezone) {
        zone = timezone;
    } else {
        locations_RA locations;
        auto it = locations->table.find(QD::String(location));
        if (it != locations->table.end())
            zone = it->second;
    }
    if (zone.empty()) {
        error("SetLocation: no timezone for location %s", location);
        return false;
    }
    if (!set_location_zone(zone)) {
        error("SetLocation: unable to set timezone \"%s\"", zone.c_str());
        return false;
    }
    const int offset = time_service_utc_offset();
    {
        char text[16];
        std::snprintf(text, sizeof text, "%d", offset);
        general_info_WA general;
        general->timezone = text;
    }
    info("SetLocation: location \"%s\", time zone \"%s\" offset %d", location, zone.c_str(), offset);
    return true;
}

void QD7phone::StartWebServer() {
    std::lock_guard<std::mutex> guard(g_web_lock);
    if (g_web_thread && g_web_thread->running()) {
        error("Web server already running");
        return;
    }
    info("Starting Web Server thread...");
    g_web_thread.reset(new WebServerThread());
    g_web_thread->set_running(true);
    webServerFinished = 0;
    g_web_thread->start();
}

void QD7phone::StopWebServer() {
    std::lock_guard<std::mutex> guard(g_web_lock);
    if (!g_web_thread || !g_web_thread->running()) {
        warning("Web server not running");
        return;
    }
    info("Stopping Web Server thread...");
    webServerFinished = 1;
    g_web_thread->stop();
    g_web_thread->set_running(false);
    g_web_thread.reset();
}

TemporaryDirectoryChanger::TemporaryDirectoryChanger(const char* directory) {
    char buffer[256];
    if (::getcwd(buffer, sizeof buffer))
        previous_ = buffer;
    if (!directory || ::chdir(directory) != 0)
        throw ESL_Exception("Cannot chdir to '%s'", directory ? directory : "");
}

TemporaryDirectoryChanger::~TemporaryDirectoryChanger() {
    // A directory longer than the buffer was not remembered: the program stays.
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0)
        std::fprintf(stderr, "cannot change back to %s: %s\n", previous_.c_str(), std::strerror(errno));
}

namespace {

QD::String executable_directory() {
    return QD::String(ESL_OS::get_directory(ESL_OS::get_executable_path().c_str()).c_str());
}

} // namespace

StartDirectoryGuard::StartDirectoryGuard() : TemporaryDirectoryChanger(executable_directory().c_str()) {}

WebServerThread::WebServerThread() : ESL_Thread("WebServer"), running_(false) {}

bool WebServerThread::DropPrivileges() {
    // Capabilities are per thread in the kernel; the C library's set*id calls
    // would change every thread of the process, so the raw calls are used.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned word = CAP_NET_BIND_SERVICE / 32;
    const uint32_t bit = 1u << (CAP_NET_BIND_SERVICE % 32);
    const bool bind = (data[word].permitted & bit) != 0;
    struct __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3] = {};
    if (bind) {
        reduced[word].permitted = bit;
        reduced[word].effective = bit;
    }
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return ::syscall(SYS_capset, &header, reduced) == 0;
}

void WebServerThread::execute() {
    QD7phone* phone = QD7phone::instance();
    if (!DropPrivileges()) {
        phone->error("cannot drop the web server's privileges: %s", std::strerror(errno));
        return;
    }
    // A directory that cannot be entered throws out of the body: no web server.
    StartDirectoryGuard directory;
    SetWebPortHook(report_web_port);
    if (webServerMain(0) == -1)
        phone->error("cannot start web server");
    else
        phone->info("SUCCESSFUL EXIT FROM web server thread \n");
}
