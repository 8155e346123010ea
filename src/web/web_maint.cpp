#include "web/web_maint.h"

#include "web/web_backup.h"

#include "config/config_guards.h"
#include "config/config_phone.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/device_file.h"
#include "web/web_dispatch.h"
#include "web/web_forms.h"
#include "web/web_pages.h"
#include "web/web_phone.h"
#include "web/web_start.h"
#include "web/web_upload.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <vector>

int lastMaintPage = 7;
int lastPSettingsPage = 0;

std::string fwUpdMessage;
int32_t fwUpdFd = -1;
int32_t fwUpdBlocks = 0;
int64_t fwUpdBytes = 0;
TFwUpdWdog fwUpdWatchdog;
TFwUpdRestart fwUpdRestart("update");
TFwUpdRestart restoreRestart("restore");
TFwUpdRestart factoryRestart("factory defaults");

namespace {

// Sets the message and traces it at level 0.
void fail(std::string* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fail(std::string* message, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *message = text;
    websTrace(0, "%s\n", text);
}

void post_event(int reason) {
    if (QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider())
        phone->PostSystemEvent(reason, false);
    else
        websTrace(0, "No phone for system event %d\n", reason);
}

// Events 31 and, once the display has shown it, 32.
void report_failure_on_display() {
    post_event(31);
    int32_t pause_ms;
    {
        general_info_RA general;
        pause_ms = general->display_events;
    }
    if (pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    post_event(32);
}

void close_device() {
    if (fwUpdFd != -1) {
        websTrace(2, "close(%d)\n", fwUpdFd);
        qd::dev::close(fwUpdFd);
    }
    fwUpdFd = -1;
}

} // namespace

QD::String maintPageValue(const QD::String& name, const char* page, std::string* message) {
    QD::String common = commonPageValue(name, page);
    if (common.length())
        return common;
    if (message && name == "message") {
        QD::String text(message->c_str());
        message->clear();
        return htmlEscape(text);
    }
    return QD::String("?") + htmlEscape(name);
}

QD::String maskedQuery(const QD::String& query, std::initializer_list<const char*> names) {
    std::vector<const char*> secrets(names);
    secrets.push_back(nullptr);
    return QD::String(qdweb::MaskedQuery(query, secrets.data()).c_str());
}

void showMaintPage(HTTP& request, const char* page, TemplateData& data, int value, Mparser::Callback upload) {
    renderPage(request, page, data);
    if (upload)
        uploadParser.Init("fname", upload);
    lastMaintPage = value;
}

void pageMaint(HTTP& request) {
    switch (lastMaintPage) {
    case 8:
        pageMaint_FWupd(request);
        break;
    case 9:
        pageMaint_BackCfg(request);
        break;
    case 10:
        pageMaint_RestCfg(request);
        break;
    default:
        pageMaint_ChangePwd(request);
        break;
    }
    lastPSettingsPage = 6;
}

// ---------------------------------------------------------------- firmware update

QD::String FirmwareUpdateTemplateData::getValue(const QD::String& name) {
    return maintPageValue(name, "Maint_FWupd", &fwUpdMessage);
}

void TFwUpdWdog::Start() {
    const bool was_disarmed = id_ == 0;
    Stop(false);
    QD::Timer* timer = ESL_Singleton<QD::Timer>::instance();
    auto* event = new QD::TimerEventT<TFwUpdWdog>(kTimeoutMs, this, &TFwUpdWdog::OnTimeout);
    due_us_ = event->due_us();
    long id = timer->add(event);
    if (id < 0) {
        delete event; // the service is stopped
        websTrace(0, "FwUpd timer not started\n");
        return;
    }
    id_ = id;
    if (was_disarmed)
        websTrace(3, "FwUpd timer started\n");
}

void TFwUpdWdog::Stop(bool log) {
    if (id_ == 0)
        return;
    ESL_Singleton<QD::Timer>::instance()->cancel(id_);
    id_ = 0;
    if (log)
        websTrace(3, "FwUpd timer stopped\n");
}

void TFwUpdWdog::OnTimeout() {
    {
        // Never beside a piece being written or the form handler.
        std::lock_guard<std::recursive_mutex> guard(handlerLock());
        // Stopped or re-armed while this event waited for the lock: not a time-out.
        // (The service runs an event up to 10 ms before it is due.)
        if (id_ == 0 || QD::TimerClock::current()->monotonic_us() + 10000 < due_us_)
            return;
        websTrace(0, "FwUpd timer fired\n");
        id_ = 0;
        fail(&fwUpdMessage, "Timeout while uploading data");
    }
    report_failure_on_display();
    if (QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider())
        phone->RequestReboot(true);
    else
        websTrace(0, "FwUpd: no phone to restart\n");
}

void TFwUpdRestart::Start() {
    Stop();
    auto* event = new QD::TimerEventT<TFwUpdRestart>(kDelayMs, this, &TFwUpdRestart::OnTimeout);
    due_us_ = event->due_us();
    long id = ESL_Singleton<QD::Timer>::instance()->add(event);
    if (id < 0) {
        delete event; // the service is stopped
        websTrace(0, "FwUpd restart timer not started\n");
        return;
    }
    id_ = id;
}

void TFwUpdRestart::Stop() {
    if (id_ == 0)
        return;
    ESL_Singleton<QD::Timer>::instance()->cancel(id_);
    id_ = 0;
}

void TFwUpdRestart::PutOff() {
    if (id_ != 0)
        Start();
}

void TFwUpdRestart::OnTimeout() {
    {
        // The reboot page runs under this lock: one of the two restarts the phone.
        std::lock_guard<std::recursive_mutex> guard(handlerLock());
        // Stopped, or started again, while this event waited for the lock.
        if (id_ == 0 || QD::TimerClock::current()->monotonic_us() + 10000 < due_us_)
            return;
        id_ = 0;
        websTrace(0, "Reboot page not requested within %lu ms of the %s: restarting phone\n", kDelayMs, what_);
    }
    requestPhoneRestart();
}

void pageMaint_FWupd(HTTP& request) {
    fwUpdWatchdog.Stop(true);
    // An upload that never reached its form handler.
    close_device();
    FirmwareUpdateTemplateData data;
    showMaintPage(request, "Maint_FWupd", data, 8, fwUpdWriteBlock);
}

bool fwUpdWriteBlock(const char* data, int length) {
    if (!fwUpdMessage.empty())
        return false;
    if (fwUpdFd == -1) {
        // The package written before is kept whole: the device is not opened
        // again before the restart that installs it.
        if (fwUpdRestart.armed()) {
            fail(&fwUpdMessage, "A firmware package is already written; the phone restarts with it shortly. "
                                "Upload again once it is back");
            return false;
        }
        websTrace(3, "Checking magic number...\n");
        if (length < 4 || std::memcmp(data, kFirmwareMagic, 4) != 0) {
            fail(&fwUpdMessage, "Selected file is not a firmware package");
            return false;
        }
        int fd = qd::dev::open(kFirmwareDevice, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            fail(&fwUpdMessage, "Unable to open firmware file descriptor %d - %s", error, error_text(error));
            return false;
        }
        fwUpdFd = fd;
        websTrace(2, "Opened firmware file descriptor %d\n", fwUpdFd);
        post_event(29);
        fwUpdBlocks = 0;
        fwUpdBytes = 0;
    }
    fwUpdWatchdog.Start();
    ssize_t written;
    do {
        written = qd::dev::write(fwUpdFd, data, size_t(length));
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        int error = errno;
        fail(&fwUpdMessage, "Write to %d failed: %d - %s", fwUpdFd, error, error_text(error));
        // The display learns of it too, not only the page.
        report_failure_on_display();
        return false;
    }
    ++fwUpdBlocks;
    fwUpdBytes += length;
    websTrace(4, "Wrote block %03d (%03d bytes)\n", fwUpdBlocks, length);
    return true;
}

void formMaint_FWupd(HTTP& request) {
    websTrace(3, "formMaint_FWupd: QUERY=%s\n", request.query().c_str());
    fwUpdWatchdog.Stop(true);
    uploadParser.Fini();
    websTrace(2, "\nUpload total size: %ld bytes\n", static_cast<long>(fwUpdBytes));
    if (fwUpdFd != -1) {
        if (fwUpdMessage.empty()) {
            post_event(30);
            websTrace(2, "Updating flash... fsync(%d)\n", fwUpdFd);
            if (qd::dev::fsync(fwUpdFd) != 0) {
                int error = errno;
                fail(&fwUpdMessage, "Unable to fsync firmware file descriptor %d - %s", error, error_text(error));
                report_failure_on_display();
            }
        }
        close_device();
        if (fwUpdMessage.empty()) {
            websTrace(3, "Restarting phone...\n");
            if (QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider())
                phone->SetSystemRebootFlag(true);
            fwUpdRestart.Start();
            redirectPage("Reboot", request);
            return;
        }
        redirectNext(request);
        return;
    }
    if (fwUpdMessage.empty())
        fail(&fwUpdMessage, "Couldn't open file or file is not a valid firmware package");
    redirectNext(request);
}
