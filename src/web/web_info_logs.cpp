#include "web/web_info_logs.h"

#include "core/qd_exception.h"
#include "esl/esl_time_zone.h"
#include "net/time_service.h"
#include "system/home_address.h"
#include "web/web_dispatch.h"
#include "web/web_forms.h"
#include "web/web_info.h"
#include "web/web_pages.h"
#include "web/web_start.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ctime>

int lastLogsPage = 0;

namespace {

using qdweb::Trace;

QD::String dotted(uint32_t network_order) {
    in_addr address{};
    address.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return QD::String(text);
}

} // namespace

LogsRTPData::LogsRTPData(const std::vector<RtpInfo>& records, bool history)
    : records_(records), history_(history), localAddress_(dotted(htonl(GetLocalIpAddress()))) {}

QD::String LogsRTPData::timeText(uint32_t seconds) {
    if (g_time_service->is_time_set()) {
        // Local time in the fixed 24-character form, with its line end.
        const time_t t = time_t(seconds);
        char text[64] = "";
        return QD::String(qd::tz::local_ctime(t, text) ? text : "");
    }
    return elapsedText((long long)g_time_service->time(nullptr) - (long long)seconds, true);
}

QD::String LogsRTPData::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, history_ ? "Info_Logs_RTPhist" : "Info_Logs_RTPcurr");
    if (common.length())
        return common;
    if (name == "loc_addr")
        return localAddress_;
    // The record variables have a value only inside a pass of "RTPinfo".
    static const RtpInfo none;
    const bool current = passes_ >= 1 && cursor_ < records_.size();
    const RtpInfo& r = current ? records_[cursor_] : none;
    QD::String text;
    if (name == "tv_start")
        text = htmlEscape(timeText(r.tv_start.tv_sec));
    else if (name == "tv_ts")
        text = htmlEscape(timeText(r.tv_ts.tv_sec));
    else if (name == "line_")
        text.format("%hu", r.line_);
    else if (name == "sin_addr")
        text = dotted(r.remote_addr_.sin_addr.s_addr);
    else if (name == "sin_port")
        text.format("%u", unsigned(ntohs(r.remote_addr_.sin_port)));
    else if (name == "local_port_")
        text.format("%u", r.local_port_);
    else if (name == "sent_")
        text.format("%u", r.sent_);
    else if (name == "received_")
        text.format("%u", r.received_);
    else if (name == "jitter_")
        text.format("%u", r.jitter_);
    else if (name == "remote_jitter_")
        text.format("%u", r.remote_jitter_);
    else if (name == "max_jitter_")
        text.format("%u", r.max_jitter_);
    else if (name == "lost_")
        text.format("%d", r.lost_);
    else if (name == "remote_lost_")
        text.format("%u", r.remote_lost_);
    else if (name == "overflow_")
        text.format("%u", r.overflow_);
    else if (name == "underflow_")
        text.format("%u", r.underflow_);
    else
        return qdweb::UnknownVariable(name);
    return current ? text : QD::String("");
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
    lastInfoPage = 3;
}

void pageInfo_Logs_RTPcurr(HTTP& request) {
    std::vector<RtpInfo> records;
    try {
        records = QD::RTP_Monitor::instance()->GetCurrent();
    } catch (const QD::RTPException& e) {
        Trace(1, "RTPcurr: %s\n", e.message());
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
    Trace(3, "formInfo_Logs_RTPhist: QUERY =%s\n", request.query().c_str());
    if (request.getVar("Clear", "") == "Clear")
        QD::RTP_Monitor::instance()->ClearHistory();
    redirectNext(request);
}
