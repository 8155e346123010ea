// What the web site asks of the phone object, which lies above it: the phone
// installs its provider at start (QD7phone). Without one the requests are
// logged and nothing happens.
#pragma once

#include "core/qd_string.h"

namespace QD {

class WebPhoneProvider {
public:
    // Restarts the phone without waiting for the user interface: the whole
    // system when the system-reboot flag is set, else the program.
    virtual void RequestReboot() = 0;
    // The flag that makes the next restart a system reboot.
    virtual void SetSystemRebootFlag(bool value) = 0;
    // Clears the stored settings (no reboot).
    virtual void RestoreFactoryDefaults() = 0;
    // Fetches a ring file (kind 0 internal, 1 external, 7 second call) from the
    // base address and installs it; true when installed.
    virtual bool DownloadTone(int kind, const QD::String& base_url, const QD::String& file_name) = 0;
    // Posts a system event to the user interface; false while the phone stops.
    virtual bool PostSystemEvent(int reason, bool wait) = 0;
    // The provisioning server and result texts of the information pages.
    virtual QD::String GetTftpServerText() = 0;
    virtual QD::String GetProvisioningText() = 0;

protected:
    ~WebPhoneProvider() = default;
};

// Installs the provider (null removes it); returns the one before.
WebPhoneProvider* SetWebPhoneProvider(WebPhoneProvider* provider);
WebPhoneProvider* GetWebPhoneProvider();

} // namespace QD
