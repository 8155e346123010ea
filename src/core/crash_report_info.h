// What the fatal-signal report says and where it sends it, provided by the
// layers above the runtime core.
//
// The report runs inside a signal handler, possibly on a thread that holds any
// lock of the program, so it must not ask the session manager or the
// configuration store. Instead their owners push the values here when they are
// known and whenever they change; each value is copied into static buffers that
// the handler reads without a lock:
// - the device name (the entry, at start: GetDeviceName(GetDeviceType()), "QD7"
//   until then);
// - the firmware version (the configuration store: GetFirmwareVersion);
// - the crash-report target (the session manager: the address of the proxy in
//   use, GetCurrentProxyAddress, and whether it is a third-party proxy rather
//   than a KV PBX, IsThirdPartyProxy);
// - the stack dump the report writes to the log (the entry: print_stack_dump of
//   the system layer, which sits above the runtime core).
// Setters may be called from any thread; texts longer than the buffers are cut.
#pragma once

#include <cstdint>

namespace QD {

// The UDP port of the PBX's crash collector.
constexpr uint16_t kCrashReportPort = 7011;

class CrashReportInfo {
public:
    static void setDeviceName(const char* name);
    static void setFirmwareVersion(const char* version);
    // proxy_address: a dotted IPv4 address, or null/empty when none is known.
    // port: the collector's port (kCrashReportPort; tests give their own).
    static void setTarget(const char* proxy_address, bool third_party_proxy, uint16_t port = kCrashReportPort);
    static void setStackDump(void (*dump)());

    // Readers (safe inside a signal handler). Each copies into the caller's
    // buffer, always NUL-terminated.
    static void deviceName(char* out, unsigned size);
    static void firmwareVersion(char* out, unsigned size);
    // True when a report should go over UDP: the proxy is a KV PBX and its address
    // is known; then out holds the address and *port the collector's port.
    static bool reportTarget(char* out, unsigned size, uint16_t* port);
    static void (*stackDump())();

    // The device name as a constant text, for messages outside handlers.
    static const char* currentDeviceName();
};

} // namespace QD
