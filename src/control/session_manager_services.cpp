// The session manager's small services: the call log, the address-book name of a
// party, message waiting, the talk-time counter, the PBX's paging groups and the
// readers of the "Korvan-Data", Alert-Info and other extension headers.
#include "control/session_manager.h"

#include "config/config_guards.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "net/time_service.h"
#include "sip/sip_headers.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The longest extension-header body the readers look at; the rest is ignored.
constexpr size_t kMaxHeaderBody = 1024;

} // namespace

// ---- talk time

TalkTimeCalculator::TalkTimeCalculator(QD::KLog* log) : log_(log), start_time_(0), active_lines_(0)
{
    SipError err;
    sdf_fn_uaInitMutex(&lock_, &err);
}

TalkTimeCalculator::~TalkTimeCalculator()
{
    SipError err;
    sdf_fn_uaDestroyMutex(&lock_, &err);
}

void TalkTimeCalculator::start_calc()
{
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    ++active_lines_;
    if (active_lines_ > 4) {
        if (log_)
            log_->error("TalkTimeCalculator::start_calc: number of active lines > 4");
        active_lines_ = 4;
    }
    if (active_lines_ < 2)
        start_time_ = static_cast<int32_t>(Now());
    sdf_fn_uaUnlockMutex(&lock_, &err);
}

void TalkTimeCalculator::stop_calc()
{
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    --active_lines_;
    if (active_lines_ < 0) {
        if (log_)
            log_->error("TalkTimeCalculator::stop_calc: number of active lines < 0");
        active_lines_ = 0;
    } else if (active_lines_ == 0) {
        g_time_service->add_talk_time(int(Now() - start_time_));
        start_time_ = 0;
    }
    sdf_fn_uaUnlockMutex(&lock_, &err);
}

int32_t TalkTimeCalculator::GetActiveLines()
{
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    const int32_t lines = active_lines_;
    sdf_fn_uaUnlockMutex(&lock_, &err);
    return lines;
}

int32_t TalkTimeCalculator::GetStartTime()
{
    SipError err;
    sdf_fn_uaLockMutex(&lock_, &err);
    const int32_t start = start_time_;
    sdf_fn_uaUnlockMutex(&lock_, &err);
    return start;
}

int64_t TalkTimeCalculator::Now()
{
    timeval now{};
    time_service_gettimeofday(&now);
    return now.tv_sec;
}

TTOVPresence::~TTOVPresence() = default;

// ---- call log

static void StampNow(number_entry& entry, timeval* timeOut)
{
    time_service_gettimeofday(&entry.call_time);
    if (timeOut)
        *timeOut = entry.call_time;
}

void QDSessionManager::LogDialedCall(number_entry& entry, timeval* timeOut)
{
    StampNow(entry, timeOut);
    entry.ctype = CALL_LOG_DIALED;
    AddCallLogEntry(entry);
}

void QDSessionManager::LogReceivedCall(number_entry& entry, timeval* timeOut)
{
    StampNow(entry, timeOut);
    entry.ctype = CALL_LOG_RECEIVED;
    AddCallLogEntry(entry);
}

void QDSessionManager::LogMissedCall(number_entry& entry)
{
    StampNow(entry, nullptr);
    entry.ctype = CALL_LOG_MISSED;
    AddCallLogEntry(entry);
}

void QDSessionManager::LogTransferredCall(number_entry& entry)
{
    StampNow(entry, nullptr);
    entry.ctype = CALL_LOG_PARKED;
    AddCallLogEntry(entry);
}

void QDSessionManager::LogCallObject(SdfCallObject* call, int32_t kind)
{
    number_entry entry;
    entry.ctype = kind;
    StampNow(entry, nullptr);
    SdfNameInfo* from = nullptr;
    SipError err;
    if (!call || !sdf_ivk_uaGetFromInfoFromCallObject(call, &from, &err))
        from = nullptr;
    LogCallFromNameInfo(entry, from);
    if (from)
        sdf_ivk_uaFreeNameInfo(from);
}

void QDSessionManager::LogMissedCallObject(SdfCallObject* call)
{
    LogCallObject(call, CALL_LOG_MISSED);
}

void QDSessionManager::LogRejectedCall(SdfCallObject* call)
{
    LogCallObject(call, CALL_LOG_REJECTED);
}

// The party's display name without surrounding quotes and escapes, %XX-decoded.
static QD::String PartyName(const SdfNameInfo* info)
{
    if (!info->displayName)
        return QD::String();
    return UnescapeUriString(sdf_fn_uaDisplayNameText(info->displayName).c_str());
}

void QDSessionManager::LogCallFromNameInfo(number_entry& entry, SdfNameInfo* nameInfo)
{
    if (!nameInfo)
        return;
    entry.SetNumber(UnescapeUriString(nameInfo->address ? nameInfo->address : ""));
    entry.name = PartyName(nameInfo);
    if (!FindAddressBookName(entry) && entry.name.empty())
        entry.name = entry.GetNumber();
    AddCallLogEntry(entry);
}

void QDSessionManager::AddCallLogEntry(const number_entry& entry)
{
    switch (entry.ctype) {
    case CALL_LOG_MISSED:
    case CALL_LOG_REJECTED:
        QD::PostToUI(new TelephonyEvent(QD_Tel_CallMissed_Ev_Type, nullptr, 0));
        // fall through
    case CALL_LOG_RECEIVED:
    case CALL_LOG_PARKED: {
        recved_numbers_WA list;
        list->Add(entry);
        break;
    }
    case CALL_LOG_DIALED: {
        dialed_numbers_WA list;
        list->Add(entry);
        break;
    }
    default:
        break; // not a kind of the call log
    }
}

void QDSessionManager::RecordCallEnd(int32_t, const timeval&, const timeval&) {}

bool QDSessionManager::FindAddressBookName(number_entry& entry)
{
    address_book_RA book;
    number_entry found;
    const QD::String name = entry.name;
    const QD::String number = entry.GetNumber();
    bool match = book->FindName(found, name.c_str()) >= 0 || book->FindEntry(found, name.c_str()) >= 0;
    if (!match)
        match = book->FindName(found, number.c_str()) >= 0 || book->FindEntry(found, number.c_str()) >= 0;
    if (match) {
        entry.name = found.name;
        entry.SetNumber(found.GetNumber());
    }
    return match;
}

// ---- message waiting, talk time, paging groups

void QDSessionManager::SetMessageWaiting(bool on)
{
    message_waiting_ = on;
    QD::PostToUI(new TelephonyEvent(on ? QD_Tel_Msg_On_Ev_Type : QD_Tel_Msg_Off_Ev_Type, nullptr, 0));
    if (QD::UtIsConnected())
        QD::UtLog(19, "%s", on ? "MSG_WAITING:ON" : "MSG_WAITING:OFF");
}

void QDSessionManager::StartTalkTime()
{
    talk_time_.start_calc();
}

void QDSessionManager::StopTalkTime()
{
    talk_time_.stop_calc();
}

void QDSessionManager::SetPagingGroups(const std::list<PagingGroup>& groups)
{
    QD::MonitorLock guard(&paging_lock_);
    paging_groups_ = groups;
}

std::list<PagingGroup> QDSessionManager::GetPagingGroups()
{
    QD::MonitorLock guard(&paging_lock_);
    return paging_groups_;
}

QD::String QDSessionManager::FindPagingGroupExtension(const char* name)
{
    const std::string wanted(name ? name : "");
    {
        QD::MonitorLock guard(&paging_lock_);
        for (const PagingGroup& group : paging_groups_) {
            if (wanted == group.name.c_str()) {
                debug("Found paging group extension %s by name %s", group.extension.c_str(), wanted.c_str());
                return group.extension;
            }
        }
    }
    warning("Paging group not found by name %s", wanted.c_str());
    return QD::String();
}

// ---- header readers

int getUnknownHeaderBody(SipMessage* message, const char* name, QD::String* body, SipError* error)
{
    if (!error)
        return 0;
    if (!message || !name || !body) {
        *error = SDF_ERR_INVALID_PARAM;
        return 0;
    }
    uint32_t count = 0;
    SipError err;
    if (!sip_getHeaderCount(message, SipHdrTypeUnknown, &count, &err))
        count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        SipHeader* header = nullptr;
        const char* header_name = nullptr;
        if (!sip_getHeaderAtIndex(message, SipHdrTypeUnknown, i, &header, &err))
            continue;
        if (!sip_getNameFromUnknownHdr(header, &header_name, &err) || !header_name ||
            strcasecmp(header_name, name) != 0) {
            sip_freeSipHeader(header);
            continue;
        }
        const char* text = nullptr;
        const bool copied = sip_getBodyFromUnknownHdr(header, &text, &err) && text;
        if (copied)
            *body = QD::String(std::string(text, strnlen(text, kMaxHeaderBody)).c_str());
        sip_freeSipHeader(header);
        *error = copied ? SDF_ERR_NONE : err;
        return copied ? 1 : 0;
    }
    *error = SDF_ERR_NONE;
    return 0;
}

QD::String getKorvanDataKeyValue(QD::KLog* log, SipMessage* message, const char* key)
{
    if (!message || !key)
        return QD::String();
    if (log)
        log->debug("Extract %s from the message", key);
    QD::String body;
    SipError err = SDF_ERR_NONE;
    if (!getUnknownHeaderBody(message, "Korvan-Data", &body, &err)) {
        if (log)
            log->diag("getKorvanDataKeyValue - no such key");
        return QD::String();
    }
    // A plain search: a key that ends a longer key matches inside it.
    const std::string text(body.c_str(), body.length());
    const std::string wanted = std::string(key) + "=";
    const size_t at = text.find(wanted);
    if (at == std::string::npos)
        return QD::String();
    const size_t start = at + wanted.size();
    const size_t end = text.find(';', start);
    const std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (log)
        log->debug("new : %s = %s", key, value.c_str());
    return QD::String(value.c_str());
}

QD::String getAlertInfoHeader(QD::KLog* log, SipMessage* message)
{
    if (!message)
        return QD::String();
    if (log)
        log->debug("Extract body from Alert-Info header");
    SipHeader* header = nullptr;
    SipError err;
    if (!sip_getHeaderAtIndex(message, SipHdrTypeAlertInfo, 0, &header, &err) || !header) {
        if (log)
            log->debug("getAlertInfoHeader - no such header");
        return QD::String();
    }
    char* line = nullptr;
    QD::String result;
    if (!sip_getHeaderAsString(header, &line, &err) || !line) {
        if (log)
            log->debug("getAlertInfoHeader - empty header");
        sip_freeSipHeader(header);
        return result;
    }
    // The header's value as the stack writes it: the URL with its parameters.
    const char* value = std::strchr(line, ':');
    value = value ? value + 1 : line;
    while (*value == ' ' || *value == '\t')
        ++value;
    if (!*value) {
        if (log)
            log->debug("getAlertInfoHeader - empty header");
    } else {
        if (std::strstr(value, "info=alert-autoanswer"))
            result = "default";
        if (log)
            log->debug("Alert-Info header body: %s, value string: %s", value, result.c_str());
    }
    std::free(line);
    sip_freeSipHeader(header);
    return result;
}
