// The phone object's network operations: DHCP or static settings, the DHCP result
// written into the settings, the Linux interface set-up, the DHCP client's status
// changes after start-up, the Ethernet link watch and the manufacturing network
// test start-up.
#include "app/phone_network.h"

#include "app/qd7phone.h"
#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "control/session_manager.h"
#include "core/host_address.h"
#include "core/qd_timer.h"
#include "diag/manu_test.h"
#include "diag/test_tone_analyzer.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/dhcp_client.h"
#include "net/net_setup.h"
#include "sim/host_changes.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <atomic>
#include <string>

DHCPBusyReport* g_dhcp_busy_report = nullptr;

namespace {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr uint32_t kIdlePollMs = 200;

// The stored address in host order, its numbers read as decimal as the settings
// pages take them ("010.0.0.1" is 10.0.0.1, never octal); all ones when it is no
// address.
uint32_t to_address(const QD::String& text) {
    uint32_t address;
    return QD::ReadIpv4Text(text.c_str(), &address) ? address : kNoAddress;
}

// One of the three addresses the interface needs: read into `out`, or what is
// wrong with it. All ones is a mask (a /32 network, which DHCP hands out), but no
// host's address. `dhcp_option` names the lease's option that would have set it
// when the last lease gave none.
std::string read_needed(const char* key, const QD::String& text, bool is_mask, const char* dhcp_option,
                        uint32_t& out) {
    const bool read = QD::ReadIpv4Text(text.c_str(), &out);
    if (read && (is_mask || out != kNoAddress))
        return std::string();
    std::string problem = key;
    if (text.empty())
        problem += " is empty";
    else if (read)
        problem += std::string(" ") + text.c_str() + " is no host's address";
    else
        problem += std::string(" \"") + text.c_str() + "\" is no address (" + QD::kIpv4TextRule + ")";
    if (dhcp_option)
        problem += std::string(" and the DHCP lease gave no ") + dhcp_option;
    return problem;
}

std::atomic<QD7phone::CallDropper> g_call_dropper{nullptr};

// The manufacturing test's fixed network.
const char* const kTestAddress = "192.168.0.2";
const char* const kTestGateway = "192.168.0.1";
const char* const kTestMask = "255.255.255.0";

// The interface's address, route and resolver from the settings that `net`
// guards: LinuxPostInit's result.
int set_up_interface(QD7phone* phone, const net_config_RA& net, uint32_t address, uint32_t mask, uint32_t gateway) {
    const QD::String host = net->host_name.empty() ? net->ip_addr : net->host_name;
    const char* domain = net->domain.empty() ? nullptr : net->domain.c_str();
    uint32_t dns1 = to_address(net->primary_dns);
    uint32_t dns2 = to_address(net->secondary_dns);
    if (dns1 == kNoAddress)
        dns1 = 0;
    if (dns2 == kNoAddress)
        dns2 = 0;
    const QD::String interface = GetHomeInterfaceName();
    std::string failure;
    phone->info("Removing all settings from %s...\n", interface.c_str());
    if (!net_clear(interface.c_str(), &failure)) {
        phone->error("Couldn't remove all settings from %s: the system refused %s\n", interface.c_str(),
                     failure.c_str());
        return 2;
    }
    phone->info("Initializing interface %s...", interface.c_str());
    if (!net_init(address, mask, gateway, interface.c_str(), &failure)) {
        // A router off the address's network is reached on the link only with a
        // /32 mask, where no router can be on it.
        std::string why;
        if (gateway != 0 && ((gateway ^ address) & mask) != 0 && mask != kNoAddress) {
            // One at a time: each text is in the same buffer of the thread.
            why = std::string("; the router ") + ip_to_string(gateway);
            why += std::string(" is not on the network of ") + ip_to_string(address);
            why += std::string(" with mask ") + ip_to_string(mask);
        }
        phone->error("Couldn't initialize interface %s: the system refused %s%s", interface.c_str(),
                     failure.c_str(), why.c_str());
        return 2;
    }
    phone->info("Setting DNS specific parameters...");
    if (!setup_dns(host.c_str(), domain, dns1, dns2, 0, 0)) {
        phone->error("Couldn't set DNS specific parameters");
        return 2;
    }
    return 0;
}

// In simulation the phone changes a network only in a network namespace of its
// own that QD_SIM_NETNS=1 lets it change; anywhere else the network is the
// host's. A lease it may not put on its interface is said once, and the DHCP
// client stops: its renewals, from an address the interface does not hold,
// would fail until the lease ran out into a restart of the phone, each time
// again. The phone goes on with the address it has (the "-hip" value, or the
// interface's own), or stops at "Network init failed" when it has none.
int lease_not_applied(QD7phone* phone, uint32_t lease) {
    dhcp_stop_daemon();
    const QD::String interface = GetHomeInterfaceName();
    const std::string leased = ip_to_string(lease);
    const char* const why = "the phone changes a network only when run in a network namespace of its own "
                            "with QD_SIM_NETNS=1 (README, \"The phone on DHCP\")";
    const uint32_t own = GetHomeIpAddress();
    if (own == kNoAddress) {
        phone->error("simulation: the DHCP lease %s is not applied to %s: %s; with no address on %s it stops here",
                     leased.c_str(), interface.c_str(), why, interface.c_str());
        return 2;
    }
    phone->warning("simulation: the DHCP lease %s is not applied to %s: %s; it goes on with its address %s",
                   leased.c_str(), interface.c_str(), why, ip_to_string(own));
    return 0;
}

} // namespace

QD7phone::CallDropper QD7phone::SetCallDropper(CallDropper dropper) { return g_call_dropper.exchange(dropper); }

bool QD7phone::UseDhcp() {
    net_config_RA net;
    return net->GetUseDhcp();
}

int LinuxPostInit(QD7phone* phone) {
    uint32_t lease = 0;
    {
        net_config_RA net;
        // Values a lease left out keep what was stored before: say so.
        const bool on_dhcp = net->GetUseDhcp();
        const int32_t given = net->dhcp_fields;
        uint32_t address = 0, mask = 0, gateway = 0;
        std::string problems;
        for (const std::string& problem :
             {read_needed("IP_ADDR", net->ip_addr, false, nullptr, address),
              read_needed("SUBNET_MASK", net->subnet_mask, true,
                          on_dhcp && !(given & net_cfg::DHCP_MASK) ? "mask (option 1)" : nullptr, mask),
              read_needed("DEFAULT_GATEWAY", net->default_gateway, false,
                          on_dhcp && !(given & net_cfg::DHCP_ROUTER) ? "router (option 3)" : nullptr,
                          gateway)})
            if (!problem.empty())
                problems += (problems.empty() ? "" : "; ") + problem;
        if (!problems.empty()) {
            phone->error("The network settings are incomplete: %s", problems.c_str());
            return 1;
        }
        if (!phone->GetNetConfig())
            return 0;
        if (!net->GetUseDhcp() || qd::sim::host_change_permitted(qd::sim::HostChange::network))
            return set_up_interface(phone, net, address, mask, gateway);
        lease = address;
    }
    // Outside the settings' guard: the DHCP client's end reports to the phone.
    return lease_not_applied(phone, lease);
}

void QD7phone::ApplyDhcpConfig() {
    net_config_WA net;
    const DHCP_Config& d = dhcp_;
    net->dhcp_fields = int32_t(d.valid);
    if (d.valid & DHCP_Config::VALID_IP)
        net->ip_addr = ip_to_string(d.ip);
    if (d.valid & DHCP_Config::VALID_MASK)
        net->subnet_mask = ip_to_string(d.mask);
    if (d.valid & DHCP_Config::VALID_GATEWAY)
        net->default_gateway = ip_to_string(d.gateway);
    if (d.valid & DHCP_Config::VALID_DNS1)
        net->primary_dns = ip_to_string(d.dns[0]);
    if (d.valid & DHCP_Config::VALID_DNS2)
        net->secondary_dns = ip_to_string(d.dns[1]);
    if (d.valid & DHCP_Config::VALID_HOST_NAME) {
        net->host_name = d.host_name.c_str();
    } else {
        net->host_name = "";
        net->dhcp_fields |= int32_t(DHCP_Config::VALID_HOST_NAME);
    }
    if (d.valid & DHCP_Config::VALID_DOMAIN)
        net->domain = d.domain.c_str();
    if (d.valid & DHCP_Config::VALID_TFTP)
        net->dhcp_tftp_server = d.tftp.c_str();
    if (d.valid & DHCP_Config::VALID_NTP)
        net->sntp_server_addr = ip_to_string(d.ntp);
}

bool QD7phone::HasTftpServer() {
    net_config_RA net;
    return !(net->GetTftpAddrFixed() ? net->tftp_server_addr : net->dhcp_tftp_server).empty();
}

const char* QD7phone::DhcpStatusName(int status) { return dhcp_status_name(status); }

void DHCP_StatusCB(void*, int status) {
    QD7phone* phone = QD7phone::instance();
    if (phone->GetState() == QD7phone::QD7_START_NETCFG) {
        phone->diag("Ignored DHCP_StatusCB(%s)", QD7phone::DhcpStatusName(status));
        return;
    }
    phone->diag("Enter DHCP_StatusCB(%s)", QD7phone::DhcpStatusName(status));
    if (phone->IsStopRequested())
        return;
    switch (status) {
    case DHCP_CFG_READY: {
        if (g_dhcp_busy_report) {
            phone->diag("Removing DHCP progress bar..");
            delete g_dhcp_busy_report;
            g_dhcp_busy_report = nullptr;
            phone->PostSystemEvent(16, false);
        }
        if (DHCP_Client_Daemon::running() && dhcp_get_config(&phone->DhcpRecord(), false))
            phone->ApplyDhcpConfig();
        // Checked first so that the reboot flags are consumed either way.
        const bool reboot = ESL_Singleton<QDConfigManager>::instance()->CheckReboot();
        if (reboot || !phone->IsNetworkUp())
            phone->RequestReboot(true);
        break;
    }
    case DHCP_CFG_UNAVAILABLE:
        phone->SetNetworkUp(false);
        if (QDSessionManager::instance()->IsActive()) {
            if (QD7phone::CallDropper drop = g_call_dropper.load())
                drop(true);
        }
        if (phone->GetNetConfig())
            net_clear(GetHomeInterfaceName().c_str());
        if (!g_dhcp_busy_report) {
            phone->diag("Starting DHCP progress bar..");
            g_dhcp_busy_report = new DHCPBusyReport();
        }
        break;
    case DHCP_ERROR:
        if (phone->IsStopRequested())
            return;
        phone->SetNetworkUp(false);
        phone->RequestReboot(true);
        break;
    default:
        break;
    }
    phone->diag("Exit DHCP_StatusCB");
}

DHCPBusyReport::DHCPBusyReport() : ESL_Thread("DHCPBusyReport"), posted_(false) { start(); }

DHCPBusyReport::~DHCPBusyReport() {
    if (!is_stopped())
        stop();
    if (posted_) {
        QD7phone* phone = QD7phone::instance();
        phone->PostSystemEvent(16, false);
        phone->diag("DHCP progress bar removed");
    }
}

void DHCPBusyReport::execute() {
    QD7phone* phone = QD7phone::instance();
    // Waits like a waiting PostSystemEvent, but also ends when the report is
    // removed before it could be shown.
    while (!phone->CanShowSystemEvent()) {
        if (stop_requested() || phone->IsStopRequested())
            return;
        sleep_ms(kIdlePollMs);
    }
    if (phone->PostSystemEvent(15, false))
        posted_ = true;
    phone->diag("DHCP progress bar started");
}

void QD7phone::OnLinkChange(bool up) { instance()->OnEthernetLink(up); }

void QD7phone::OnEthernetLink(bool up) {
    QD::Timer* gtimer = ESL_Singleton<QD::Timer>::instance();
    if (!up) {
        const long previous = link_down_timer_.exchange(-1);
        if (previous > 0)
            gtimer->cancel(previous);
        auto* timer = new QD::TimerEventT<QD7phone>(LINK_DOWN_TIMEOUT_MS, this, &QD7phone::OnLinkDownTimeout);
        const long id = gtimer->add(timer);
        if (id < 0)
            delete timer; // the timer service is stopped: the program is ending
        else
            link_down_timer_ = id;
        warning("Ethernet DOWN");
    } else if (link_down_) {
        error("Ethernet UP after >2 sec DOWN, reboot");
        RequestReboot(false);
        link_down_ = false;
    } else {
        const long id = link_down_timer_.exchange(-1);
        if (id > 0)
            gtimer->cancel(id);
        warning("Ethernet UP after <2 sec DOWN, skip reboot");
    }
}

void QD7phone::OnLinkDownTimeout() {
    link_down_timer_ = -1;
    link_down_ = true;
    PostSystemEvent(4, false);
    SuppressSystemEvents();
    // Written once all is done: whoever reads it finds the event posted and the
    // screen closed to any other.
    error("Ethernet DOWN >2 sec, trigger event");
}

void QD7phone::StartupTestNetwork() {
    if (net_config_) {
        const uint32_t address = to_address(kTestAddress);
        const uint32_t gateway = to_address(kTestGateway);
        const uint32_t mask = to_address(kTestMask);
        const QD::String interface = GetHomeInterfaceName();
        info("Removing all settings from %s...\n", interface.c_str());
        if (!net_clear(interface.c_str()))
            error("Couldn't remove all settings from %s\n", interface.c_str());
        info("Initializing interface %s...", interface.c_str());
        if (!net_init(address, mask, gateway, interface.c_str()))
            error("Couldn't initialize interface %s", interface.c_str());
    }
    install_audio_test_instruments();
    QD::InstallManuTestWindows();
    AudioManager::instance()->Initialize();
    sleep_ms(1000);
    PostSystemEvent(28, false);
    info("Startup complete.");
}
