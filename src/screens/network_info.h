// F06 to F13 of the function menu (screens/main_menu.h): the phone's network
// identity, one value a screen, read only.
//
//   F06 H Addr      F07 dHCP      F08 IP           (F09 Sub, F10 GAtE, F11 ntP,
//   0012AB34CD56    On            192.168.  1. 20   F12 tFtP, F13 SIP)
//
// The addresses are shown as four octets of three columns with the display's
// decimal points after columns 3, 6 and 9 of row 1 (turned off again when the
// window loses the display); an empty setting as "  -  -  -  -". A host name is
// resolved through the UI's resolver client, row 1 staying empty until the
// answer (a DnResolveEvent for this window's client) arrives. Keys go to the
// menu first; only the call and line keys (isNonMenuKey) pass, everything else
// is swallowed. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "sip/dn_resolver.h"
#include "ui/ui_window.h"

#include <cstdint>

namespace QD {

class MacAddr : public UIWindow {
public:
    explicit MacAddr(Screen* screen);
    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onDestroy() override;
    virtual void draw();
};

class DhcpMode : public UIWindow {
public:
    explicit DhcpMode(Screen* screen);
    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onDestroy() override;
    virtual void draw();
};

class IpComm : public UIWindow {
public:
    enum { ITEMS = 6 };
    // The longest the UI thread waits for a host name's answer.
    static constexpr unsigned long RESOLVE_WAIT_LIMIT_MS = 5000;

    // item 0 own address, 1 subnet mask, 2 gateway, 3 time server, 4 TFTP
    // server, 5 SIP proxy; clamped to 0..5.
    IpComm(Screen* screen, int item);
    ~IpComm() override;

    bool handleEvent(QDEvent* event) override;
    // Turns the decimal points of row 1 off.
    void deactivate() override;
    void activate(Window* previous) override;
    void onDestroy() override;
    // The answer of this window's host-name look-up.
    void notifyEvent(QDEvent* event) override;
    // Label and value of the item, from the settings.
    virtual void load();
    virtual void draw();

    int item() const { return item_; }
    const String& label() const { return label_; }
    const String& value() const { return value_; }
    int resolverClientId() { return resolver_.GetClientId(); }
    TDnResolverClient_TovUI* resolverClient() { return &resolver_; }

    // Row 1 for an address text: the four octets "%3d%3d%3d%3d" (a text the
    // dotted-address parser refuses as 255.255.255.255); "  -  -  -  -" for
    // the empty text.
    static String AddressRow(const String& address);
    // An address rather than a host name: not empty, a digit first, digits and
    // dots only.
    static bool LooksLikeAddress(const String& text);

private:
    void setDots(bool on);

    int32_t item_;
    TDnResolverClient_TovUI resolver_;
    String label_;
    String value_;
};

} // namespace QD
