// The maintenance pages of the protected settings: the remembered page, the page
// shown by "Maintenance", and the firmware update.
//
// Firmware update: the page arms the upload parser for the field "fname"; each
// piece of the file goes at once to the firmware device "/dev/fwu" (the first
// one only when it begins with the magic "TVB2"), a watchdog of 60 s on "GTimer"
// re-armed by every piece; the form handler run after the body commits the
// package with fsync, closes the device and sends the browser to "Reboot" with
// the full-reboot flag set. A failure is kept in a message the page shows once;
// while it is not shown, every piece of a further upload is refused.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include "web/web_upload.h"

#include <cstdint>
#include <initializer_list>
#include <string>

// The maintenance page shown last (7 password, 8 firmware, 9 backup, 10 restore;
// 7 at start) and the protected-settings page shown last (6: maintenance).
extern int lastMaintPage;
extern int lastPSettingsPage;

// Shows the page lastMaintPage names; lastPSettingsPage = 6.
void pageMaint(HTTP& request);

// A maintenance page: renders "/template/<page>.html" with the data, arms the
// upload parser with the callback when there is one, and remembers the page.
void showMaintPage(HTTP& request, const char* page, TemplateData& data, int value,
                   Mparser::Callback upload = nullptr);

// The query with the values of the named variables masked, for a trace.
QD::String maskedQuery(const QD::String& query, std::initializer_list<const char*> names);

// The value of a maintenance page's variable: the common ones of the page's
// side-menu entry first, then "message" (the text, escaped, shown once), else "?" + name.
QD::String maintPageValue(const QD::String& name, const char* page, std::string* message);

class FirmwareUpdateTemplateData : public TemplateData {
public:
    ~FirmwareUpdateTemplateData() override = default;
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

// The upload watchdog: 60 s after the last piece of an upload it reports the
// failure on the display and asks for a restart.
class TFwUpdWdog {
public:
    static constexpr unsigned long kTimeoutMs = 60000;
    void Start();
    void Stop(bool log);
    void OnTimeout();
    bool armed() const { return id_ != 0; }

private:
    long id_ = 0;         // the pending event on "GTimer", 0 while disarmed
    int64_t due_us_ = 0;  // its due time on the monotonic timer clock
};

// The restart after a written and committed package (fwUpdRestart), a stored
// settings file (restoreRestart) or a reset to factory defaults
// (factoryRestart): the answer sends the browser to the reboot page, which
// restarts the phone; when no browser loads it (a closed tab, a dropped
// connection, a scripted post) the phone restarts by itself kDelayMs after the
// commit, the store or the reset. While the package's is pending a further
// firmware upload is refused, and every block of an upload in the session puts
// each off to kDelayMs after that block, so that the upload's answer (and the
// page with the refusal) reaches the browser before the phone goes.
class TFwUpdRestart {
public:
    static constexpr unsigned long kDelayMs = 10000;
    // what: the upload's name in the trace ("update", "restore").
    explicit TFwUpdRestart(const char* what) : what_(what) {}
    void Start();
    void Stop();
    // Starts it again when it is pending; nothing otherwise.
    void PutOff();
    void OnTimeout();
    bool armed() const { return id_ != 0; }

private:
    const char* what_;
    long id_ = 0;        // the pending event on "GTimer", 0 while disarmed
    int64_t due_us_ = 0; // its due time on the monotonic timer clock
};

extern std::string fwUpdMessage;
extern int32_t fwUpdFd;
extern int32_t fwUpdBlocks;
extern int64_t fwUpdBytes; // of the upload in hand
extern TFwUpdWdog fwUpdWatchdog;
extern TFwUpdRestart fwUpdRestart;
extern TFwUpdRestart restoreRestart;
extern TFwUpdRestart factoryRestart;

// The device's magic, which the first piece of a package must begin with.
constexpr const char* kFirmwareMagic = "TVB2";
constexpr const char* kFirmwareDevice = "/dev/fwu";

void pageMaint_FWupd(HTTP& request);

// Password change: the new password twice, digits only and at least four, with
// the current one; the result shows once on the page.
class PasswordTemplateData : public TemplateData {
public:
    ~PasswordTemplateData() override = default;
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};
extern std::string passwordMessage;
// Every character a decimal digit (true for "").
bool isDigitsOnly(const QD::String& text);
void pageMaint_ChangePwd(HTTP& request);
void formMaint_Pwd(HTTP& request);
bool fwUpdWriteBlock(const char* data, int length);
void formMaint_FWupd(HTTP& request);
