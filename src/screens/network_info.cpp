#include "screens/network_info.h"

#include "config/config_guards.h"
#include "core/host_address.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "drivers/display.h"
#include "esl/esl_singleton.h"
#include "screens/main_menu.h"
#include "system/net_interface.h"
#include "ui/ui_text.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <typeinfo>

namespace QD {

namespace {

MainMenu* menu() { return ESL_Singleton<MainMenu>::instance(); }

// The menu first; then only the call and line keys pass.
bool info_window_key(QDEvent* event, bool* consumed) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key)
        return false;
    *consumed = menu()->onKey(key) || !isNonMenuKey(key->GetFunction());
    return true;
}

const int kDotColumns[] = {3, 6, 9};

} // namespace

// ---------------------------------------------------------------- F06 hardware address

MacAddr::MacAddr(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) { diag("MacAddr created"); }

bool MacAddr::handleEvent(QDEvent* event) {
    bool consumed = false;
    return info_window_key(event, &consumed) && consumed;
}

void MacAddr::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("MacAddr activated");
    UIWindow::activate(previous);
    hideCursor();
    draw();
}

void MacAddr::onDestroy() {
    menu()->windowGone(this);
    UIWindow::onDestroy();
}

void MacAddr::draw() {
    uint8_t mac[6];
    std::memset(mac, 0, sizeof mac);
    get_mac_address("eth0", mac);
    erase();
    printf(0, 0, translated_format("F%02d H Addr").c_str(), menu()->getSelNum());
    printf(0, 1, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    refresh(false);
}

// ---------------------------------------------------------------- F07 DHCP

DhcpMode::DhcpMode(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) { diag("DhcpMode created"); }

bool DhcpMode::handleEvent(QDEvent* event) {
    bool consumed = false;
    return info_window_key(event, &consumed) && consumed;
}

void DhcpMode::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("DhcpMode activated");
    UIWindow::activate(previous);
    hideCursor();
    draw();
}

void DhcpMode::onDestroy() {
    menu()->windowGone(this);
    UIWindow::onDestroy();
}

void DhcpMode::draw() {
    bool dhcp = false;
    {
        net_config_RA net;
        dhcp = net->GetUseDhcp();
    }
    erase();
    printf(0, 0, translated_format("F%02d dHCP").c_str(), menu()->getSelNum());
    print(0, 1, Locale::translate(dhcp ? "On" : "OFF").c_str());
    refresh(false);
}

// ---------------------------------------------------------------- F08 .. F13 addresses

IpComm::IpComm(Screen* screen, int item)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), item_(item < 0 ? 0 : (item >= ITEMS ? ITEMS - 1 : item)),
      resolver_(RESOLVE_WAIT_LIMIT_MS) {
    load();
    addListener(typeid(DnResolveEvent));
    diag("IpComm created");
}

IpComm::~IpComm() = default;

void IpComm::load() {
    static const char* const labels[ITEMS] = {"IP", "Sub", "GAtE", "ntP", "tFtP", "SIP"};
    label_ = labels[item_];
    if (item_ == 5) {
        sip_config_RA sip;
        value_ = sip->current_proxy_addr;
        return;
    }
    net_config_RA net;
    switch (item_) {
    case 0: value_ = net->ip_addr; break;
    case 1: value_ = net->subnet_mask; break;
    case 2: value_ = net->default_gateway; break;
    case 3: value_ = net->sntp_server_addr; break;
    default: value_ = net->GetTftpAddrFixed() ? net->tftp_server_addr : net->dhcp_tftp_server; break;
    }
}

bool IpComm::LooksLikeAddress(const String& text) {
    const char* c = text.c_str();
    if (!*c || *c < '0' || *c > '9')
        return false;
    for (; *c; ++c)
        if ((*c < '0' || *c > '9') && *c != '.')
            return false;
    return true;
}

String IpComm::AddressRow(const String& address) {
    String row;
    if (address.empty())
        return row = "  -  -  -  -";
    uint32_t host = 0xFFFFFFFFu;
    QD::ReadIpv4Text(address.c_str(), &host);
    row.format("%3d%3d%3d%3d", int((host >> 24) & 0xFF), int((host >> 16) & 0xFF), int((host >> 8) & 0xFF),
               int(host & 0xFF));
    return row;
}

bool IpComm::handleEvent(QDEvent* event) {
    bool consumed = false;
    return info_window_key(event, &consumed) && consumed;
}

void IpComm::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("IpComm activated");
    UIWindow::activate(previous);
    hideCursor();
    draw();
}

void IpComm::deactivate() {
    setDots(false);
    UIWindow::deactivate();
    diag("IpComm deactivated");
}

void IpComm::onDestroy() {
    menu()->windowGone(this);
    UIWindow::onDestroy();
}

void IpComm::setDots(bool on) {
    if (!lcd_driver)
        return;
    for (int column : kDotColumns)
        lcd_driver->SetDot(column, 1, on);
}

void IpComm::draw() {
    erase();
    printf(0, 0, translated_format("F%02d").c_str(), menu()->getSelNum());
    String row;
    if (value_.empty()) {
        row = AddressRow(value_);
    } else if (!LooksLikeAddress(value_)) {
        resolver_.Resolve(value_);
        diag("########### m_dnResolverClient_TovUI.Resolve(%s) called", value_.c_str());
    } else {
        row = AddressRow(value_);
    }
    print(4, 0, Locale::translate(label_.c_str()).c_str());
    // Whatever a setting holds, it is text here, cut to the row.
    row = row.substr(0, SCREEN_COLS);
    print(0, 1, row.c_str());
    setDots(true);
    refresh(false);
}

void IpComm::notifyEvent(QDEvent* event) {
    auto* answer = dynamic_cast<DnResolveEvent*>(event);
    if (!answer)
        return;
    diag("####### IpComm::notifyEvent for DnResolveEvent");
    if (answer->IsInProgress() || answer->GetClientId() != resolver_.GetClientId())
        return;
    resolver_.GetResolvedAddress(value_);
    diag("############## Resolving finished, resolved IP = %s", value_.c_str());
    // Covered, the window draws when it is shown again.
    if (isActive())
        draw();
}

} // namespace QD
