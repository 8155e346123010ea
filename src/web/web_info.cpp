#include "web/web_info.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/hardware_info.h"
#include "drivers/ip_switch.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "system/net_interface.h"
#include "ui/ui_manager.h"
#include "web/web_dispatch.h"
#include "web/web_forms.h"
#include "web/web_info_logs.h"
#include "web/web_pages.h"
#include "web/web_phone.h"

#include <cstdio>
#include <ctime>

int lastInfoPage = 0;

namespace {

using qdweb::Trace;

QD::String common(const QD::String& name, const char* page) { return commonPageValue(name, page); }

// What the times page shows for what the phone does not have.
constexpr const char* kNone = "[None]";

// The model whose communication page shows both switch ports.
constexpr int32_t kModelWithPcPort = 4;

} // namespace

QD::String elapsedText(long long seconds, bool withSeconds) {
    if (seconds < 0)
        seconds = 0;
    if (seconds > 0x7fffffffLL)
        seconds = 0x7fffffffLL;
    QD::String text = g_time_service->uptime_text(int(seconds), withSeconds);
    text += " ago";
    return text;
}

// ------------------------------------------------------------------ times

QD::String ITimesTemplateData::formatTime(int value, bool elapsed, bool withSeconds) {
    if (elapsed)
        return elapsedText(value, withSeconds);
    QD::String date, time;
    QD::UIManager::instance()->GetDateTimeText(date, time, time_t(value));
    QD::String text = date;
    text += " ";
    text += time;
    return text;
}

QD::String ITimesTemplateData::getValue(const QD::String& name) {
    QD::String answer = common(name, "Info_Times");
    if (answer.length())
        return answer;
    const bool elapsed = !g_time_service->is_time_set();
    if (name == "timezone") {
        QD::String text;
        return format_utc_offset(text, time_service_utc_offset());
    }
    if (name == "sel_location") {
        QD::String location;
        {
            general_info_RA general;
            location = general->sel_location;
        }
        return location.length() ? htmlEscape(location) : QD::String(kNone);
    }
    if (name == "power_on")
        return htmlEscape(formatTime(g_time_service->since_power_on(elapsed), elapsed, false));
    // A moment that never came has no time and no age: shown as the page shows
    // other things it does not have.
    if (name == "connected")
        return g_time_service->has_connected()
                   ? htmlEscape(formatTime(g_time_service->since_connected(elapsed), elapsed, false))
                   : QD::String(kNone);
    if (name == "registered")
        return g_time_service->has_registered()
                   ? htmlEscape(formatTime(g_time_service->since_registered(elapsed), elapsed, false))
                   : QD::String(kNone);
    if (name == "talk_time")
        return htmlEscape(g_time_service->uptime_text(g_time_service->talk_time(), true));
    return qdweb::UnknownVariable(name);
}

void pageInfo_Times(HTTP& request) {
    ITimesTemplateData data;
    renderPage(request, "Info_Times", data);
    lastInfoPage = 0;
}

// ------------------------------------------------------------------ communication

QD::String ICommTemplateData::portStatus(int32_t port) {
    PortStatus status{};
    try {
        status = TIpSwitch::instance()->get_port_status(port);
    } catch (const ESL_Exception& e) {
        // A port whose registers cannot be read shows as one without link.
        Trace(1, "portStatus %d: %s\n", int(port), e.message());
        return QD::String("----");
    }
    if (!status.link)
        return QD::String("----");
    QD::String text(status.speed100 ? "100" : " 10");
    text += status.full_duplex ? "F" : "H";
    return text;
}

QD::String ICommTemplateData::getValue(const QD::String& name) {
    QD::String answer = common(name, "Info_Comm");
    if (answer.length())
        return answer;
    if (name == "P1")
        return portStatus(TIpSwitch::PORT_PC);
    if (name == "PL")
        return portStatus(TIpSwitch::PORT_LAN);
    if (name == "tftp_addr" || name == "config_file") {
        QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider();
        if (!phone) {
            Trace(1, "Info_Comm: no phone for %s\n", name.c_str());
            return QD::String("");
        }
        return htmlEscape(name == "tftp_addr" ? phone->GetTftpServerText() : phone->GetProvisioningText());
    }
    return qdweb::UnknownVariable(name);
}

void pageInfo_Comm(HTTP& request) {
    ICommTemplateData data;
    const bool pc_port = ESL_Singleton<HardwareInfo>::instance()->model_index() == kModelWithPcPort;
    renderPage(request, pc_port ? "Info_Comm" : "Info_Comm1", data);
    lastInfoPage = 1;
}

// ------------------------------------------------------------------ manufacturing data

QD::String IManufTemplateData::getValue(const QD::String& name) {
    QD::String answer = common(name, "Info_Manuf");
    if (answer.length())
        return answer;
    if (name == "mac_address") {
        uint8_t mac[6];
        get_mac_address("eth0", mac); // six 0xFF bytes when unreadable
        QD::String text;
        text.format("%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        return text;
    }
    QDConfigManager* manager = ESL_Singleton<QDConfigManager>::instance();
    if (name == "sw_version")
        return htmlEscape(manager->GetFirmwareVersion());
    if (name == "boot_version")
        return htmlEscape(manager->GetBootVersion());
    if (name == "hw_version")
        return htmlEscape(manager->GetHwRevision());
    if (name == "manuf_date")
        return htmlEscape(manager->GetManufactureDate());
    return qdweb::UnknownVariable(name);
}

void pageInfo_Manuf(HTTP& request) {
    IManufTemplateData data;
    renderPage(request, "Info_Manuf", data);
    lastInfoPage = 2;
}

// ------------------------------------------------------------------ section

void pageInfo(HTTP& request) {
    switch (lastInfoPage) {
    case 1: pageInfo_Comm(request); break;
    case 2: pageInfo_Manuf(request); break;
    case 3: pageInfo_Logs(request); break;
    default: pageInfo_Times(request); break;
    }
}
