// The phone's network bring-up outside the phone object: the Linux interface
// set-up from the network settings, the DHCP client's status callback, and the
// DHCP progress shown while the lease is lost.
#pragma once

#include "esl/esl_thread.h"

#include <atomic>

class QD7phone;

// Checks the static network settings and, with "-netcfg", sets the home
// interface up with them (address, mask, default route, host name, resolver).
// 0 the interface is up, 1 the settings are incomplete, 2 the system refused them.
int LinuxPostInit(QD7phone* phone);

// The DHCP client's status callback (context: the phone object, unused), called
// on the client's thread.
void DHCP_StatusCB(void* context, int status);

// Shows the DHCP progress while the lease is lost: its thread posts reason 15
// once no call is in progress and no menu is open; deleting it posts reason 16
// when 15 was posted. Its constructor starts the thread.
class DHCPBusyReport : public ESL_Thread {
public:
    DHCPBusyReport();
    ~DHCPBusyReport() override;
    bool posted() const { return posted_.load(); }

protected:
    void execute() override;

private:
    std::atomic<bool> posted_;
};

// The running progress report, null when none. Only DHCP_StatusCB changes it.
extern DHCPBusyReport* g_dhcp_busy_report;
