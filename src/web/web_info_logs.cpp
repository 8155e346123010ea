#include "web/web_info_logs.h"

#include "esl/esl_exception.h"
#include "net/time_service.h"
#include "system/home_address.h"
#include "ui/ui_manager.h"
#include "web/web_dispatch.h"
#include "web/web_pages.h"
#include "web/web_start.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>

int lastLogsPage = 0;

namespace {

template <class... A>
void trace(int level, const char* format, A... args) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, args...);
}

QD::String dotted(uint32_t network_order) {
    in_addr address{};
    address.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return QD::String(text);
}

QD::String number(const char* format, long long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return QD::String(text);
}

} // namespace

LogsRTPData::LogsRTPData(const std::vector<RtpInfo>& records, bool history)
    : records_(records), history_(history), localAddress_(dotted(htonl(GetLocalIpAddress()))) {}

QD::String LogsRTPData::timeText(uint32_t seconds) {
    QD::TimeService* service = g_time_service;
    if (service && service->is_time_set()) {
        QD::String date, time;
        QD::UIManager::instance()->GetDateTimeText(date, time, time_t(seconds));
        QD::String text = date;
        text += " ";
        text += time;
        return text;
    }
    if (service) {
        long long ago = (long long)service->time(nullptr) - (long long)seconds;
        if (ago < 0)
            ago = 0;
        QD::String text = service->uptime_text(int(ago), true);
        text += " ago";
        return text;
    }
    const time_t t = time_t(seconds);
    char text[64] = "";
    return QD::String(::ctime_r(&t, text) ? text : "");
}

QD::String LogsRTPData::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, history_ ? "Info_Logs_RTPhist" : "Info_Logs_RTPcurr");
    if (common.length())
        return common;
    if (name == "loc_addr")
        return localAddress_;
    // The record variables have a value only inside a pass of "RTPinfo".
    if (passes_ < 1 || cursor_ >= records_.size())
        return QD::String("");
    const RtpInfo& r = records_[cursor_];
    if (name == "tv_start")
        return htmlEscape(timeText(r.tv_start.tv_sec));
    if (name == "tv_ts")
        return htmlEscape(timeText(r.tv_ts.tv_sec));
    if (name == "line_")
        return number("%llu", r.line_);
    if (name == "sin_addr")
        return dotted(r.remote_addr_.sin_addr.s_addr);
    if (name == "sin_port")
        return number("%llu", ntohs(r.remote_addr_.sin_port));
    if (name == "local_port_")
        return number("%llu", r.local_port_);
    if (name == "sent_")
        return number("%llu", r.sent_);
    if (name == "received_")
        return number("%llu", r.received_);
    if (name == "jitter_")
        return number("%llu", r.jitter_);
    if (name == "remote_jitter_")
        return number("%llu", r.remote_jitter_);
    if (name == "max_jitter_")
        return number("%llu", r.max_jitter_);
    if (name == "lost_")
        return number("%lld", r.lost_);
    if (name == "remote_lost_")
        return number("%llu", r.remote_lost_);
    if (name == "overflow_")
        return number("%llu", r.overflow_);
    if (name == "underflow_")
        return number("%llu", r.underflow_);
    return QD::String("?") + htmlEscape(name);
}

bool LogsRTPData::repeat(const QD::String& name) {
    if (name == "RTPinfo") {
        if (records_.empty())
            return false;
        if (++passes_ > 1)
            ++cursor_;
        return cursor_ < records_.size();
    }
    if (name == "noRTPinfo") {
        if (!records_.empty())
            return false;
        return ++passes_ == 1;
    }
    return false;
}

void pageInfo_Logs(HTTP& request) {
    if (lastLogsPage == 1)
        pageInfo_Logs_RTPhist(request);
    else
        pageInfo_Logs_RTPcurr(request);
}

void pageInfo_Logs_RTPcurr(HTTP& request) {
    std::vector<RtpInfo> records;
    try {
        records = QD::RTP_Monitor::instance()->GetCurrent();
    } catch (const ESL_Exception& e) {
        trace(1, "RTPcurr: %s\n", e.message());
        records.clear();
    }
    LogsRTPData data(records, false);
    renderPage(request, "Info_Logs_RTPcurr", data);
    lastLogsPage = 0;
}

void pageInfo_Logs_RTPhist(HTTP& request) {
    const std::vector<RtpInfo> records = QD::RTP_Monitor::instance()->GetHistory();
    LogsRTPData data(records, true);
    renderPage(request, "Info_Logs_RTPhist", data);
    lastLogsPage = 1;
}

void formInfo_Logs_RTPhist(HTTP& request) {
    trace(3, "formInfo_Logs_RTPhist: QUERY =%s\n", request.query().c_str());
    if (request.getVar("Clear", "") == "Clear")
        QD::RTP_Monitor::instance()->ClearHistory();
    redirectNext(request);
}
