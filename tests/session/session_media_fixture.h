// Fixture of the tests of a session's media and mid-call handling: the session
// fixture with call control's services recording the requests, responses, table
// removals, queued events and line-table calls the session asks for; predictable
// random draws; a session whose encryption, failure and hold completions are spies;
// and helpers that build media descriptions and call objects carrying SIP messages.
#pragma once

#include "session_fixture.h"

#include "core/qd_event.h"
#include "session/session_random.h"
#include "sip/sdp_media.h"
#include "support/fake_protector.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sessiontest {

// Call control as the media and mid-call handlers see it.
class MediaServices : public FakeServices {
public:
    ~MediaServices() override {
        for (QDEvent* event : posted)
            event->release();
    }
    bool SendAck(SdfCallObject* call) override {
        sent.push_back("ACK");
        calls.push_back(call);
        return true;
    }
    bool SendBye(SdfCallObject* call) override {
        sent.push_back("BYE");
        calls.push_back(call);
        return true;
    }
    bool Send200ToInvite(SdfCallObject* call, bool hold) override {
        sent.push_back(hold ? "200 hold" : "200");
        calls.push_back(call);
        return true;
    }
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status) override {
        sent.push_back(std::to_string(status) + " " + method);
        calls.push_back(call);
        return true;
    }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        deleted.push_back(call);
        return true;
    }
    void PostEvent(QDEvent* event, bool) override {
        if (event)
            posted.push_back(event);
    }
    void LogReceivedCall(number_entry& entry, timeval* timeOut) override {
        received_log.push_back(entry.GetNumber().c_str());
        if (timeOut)
            *timeOut = timeval{1234, 5};
    }
    bool FindAddressBookName(number_entry& entry) override {
        auto found = book.find(entry.GetNumber().c_str());
        if (found == book.end())
            return false;
        entry.name = found->second.c_str();
        return true;
    }
    bool GetUnknownHeaderBody(SipMessage*, const char* name, QD::String* body) override {
        auto found = headers.find(name);
        if (found == headers.end())
            return false;
        *body = found->second.c_str();
        return true;
    }
    bool UseStunForRtp() override { return stun_for_rtp; }
    int GetTransferredLine() override { return transferred_line; }
    int GetConsultLine() override { return consult_line; }
    bool IsLineOnHold(int line) override { return held_lines.count(line) != 0; }
    void ToggleLineHold(int line) override { toggled_holds.push_back(line); }
    void CancelConsultCall() override { ++consult_cancels; }
    int GetActiveLine() override { return active_line; }
    int GetInConfLinesCount() override { return conf_lines; }
    QDSession* GetSessionForLine(int line) override {
        auto found = sessions.find(line);
        return found == sessions.end() ? nullptr : found->second;
    }
    QDSession* FindLinkedSession() override { return linked; }
    void SetControllerIdle() override { ++controller_idles; }
    void NotifyConfEncryptTrans(int, bool success) override { conf_encrypt_steps.push_back(success); }

    std::vector<std::string> sent;
    std::vector<SdfCallObject*> calls;
    std::vector<SdfCallObject*> deleted;
    std::vector<QDEvent*> posted;
    std::vector<std::string> received_log;
    std::map<std::string, std::string> book;
    std::map<std::string, std::string> headers;
    bool stun_for_rtp = false;
    int transferred_line = 0;
    int consult_line = 0;
    std::set<int> held_lines;
    std::vector<int> toggled_holds;
    int consult_cancels = 0;
    int active_line = 0;
    int conf_lines = 0;
    std::map<int, QDSession*> sessions;
    QDSession* linked = nullptr;
    int controller_idles = 0;
    std::vector<bool> conf_encrypt_steps;
};

// Random draws: bytes counting up from 1, rand values from 1000 up.
class CountingRandom : public SessionRandomSource {
public:
    bool Urandom(void* buffer, int n) override {
        if (fail)
            return false;
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (int i = 0; i < n; ++i)
            bytes[i] = ++next_byte;
        return true;
    }
    int Rand() override { return next_rand++; }
    unsigned char next_byte = 0;
    int next_rand = 1000;
    bool fail = false;
};

// A session whose inner values tests reach and whose encryption, failure and
// completion handlers only record.
class MediaSession : public TestSession {
public:
    explicit MediaSession(signed char line) : TestSession(line) {}
    using QDSession::aux_call_key_;
    using QDSession::call_log_time_;
    using QDSession::call_type_;
    using QDSession::encryption_change_failed_;
    using QDSession::hook_line_status_;
    using QDSession::last_failure_code_;
    using QDSession::local_mikey_;
    using QDSession::local_params_drawn_;
    using QDSession::local_seq_;
    using QDSession::local_ssrc_;
    using QDSession::remote_key_;
    using QDSession::remote_sdp_origin_;
    using QDSession::requested_encryption_;
    using QDSession::ringing_reported_;

    void NotifyEncrypted(bool on, bool byFarEnd) override {
        encrypted_reports.push_back({on, byFarEnd});
        media_encrypted_.store(on);
        if (fail_encryption)
            encryption_change_failed_ = 1;
        if (clear_requested_on_report)
            requested_encryption_ = 0;
    }
    bool RequestEncryptMode(bool on) override {
        encrypt_requests.push_back(on);
        return true;
    }
    void NotifyCallFailed(int code, SdfCallObject* call) override {
        failures.push_back(code);
        failure_calls.push_back(call);
    }
    void CompleteHold() override {
        ++holds_completed;
        SetState(S_State_On_Hold);
    }
    void CompleteRetrieve(SdpMediaInfo* media) override {
        retrieves_completed.push_back(media != nullptr);
        SetState(S_State_In_Call);
    }
    QD::String CreateMikeyRequest() override {
        ++mikey_requests;
        local_mikey_ = "UkVRVUVTVA==";
        return local_mikey_;
    }
    QD::String CreateMikeyResponse() override {
        ++mikey_responses;
        local_mikey_ = "UkVTUE9OU0U=";
        return local_mikey_;
    }

    std::vector<std::pair<bool, bool>> encrypted_reports;
    bool fail_encryption = false;
    bool clear_requested_on_report = false;
    std::vector<bool> encrypt_requests;
    std::vector<int> failures;
    std::vector<SdfCallObject*> failure_calls;
    int holds_completed = 0;
    std::vector<bool> retrieves_completed;
    int mikey_requests = 0;
    int mikey_responses = 0;
};

// A media description: address, port, payload, encryption, MIKEY text, origin.
inline SdpMediaInfo MakeMedia(const char* ip, uint16_t port, int payload = 0, bool encrypted = false,
                              const char* mikey = "", const char* origin = "o=- 1 1 IN IP4 10.0.0.5",
                              int direction = 3, int dtmf = 101) {
    SdpMediaInfo media;
    media.address.sin_family = AF_INET;
    media.address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &media.address.sin_addr);
    media.payload = payload;
    media.dtmf_payload = dtmf;
    media.encrypted = encrypted;
    media.mikey = mikey;
    media.origin = origin;
    media.direction = direction;
    return media;
}

// An SDP body text.
inline std::string SdpText(const std::string& origin = "o=- 1 1 IN IP4 10.0.0.5", const char* ip = "10.0.0.5",
                           uint16_t port = 4000, const char* proto = "RTP/AVP", const char* direction = "") {
    std::string sdp = "v=0\r\n" + origin + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " +
                      std::to_string(port) + " " + proto + " 0 101\r\na=rtpmap:0 PCMU/8000\r\n" +
                      "a=rtpmap:101 telephone-event/8000\r\n";
    if (direction[0])
        sdp += std::string("a=") + direction + "\r\n";
    return sdp;
}

// A call object; its server transaction's current message is an INVITE carrying
// the SDP (none for an empty text) and its body list holds a copy of that SDP as
// the answer to be sent. The client transaction gets the same when client is set.
inline SdfCallObject* MakeCall(const std::string& sdp, bool client = false) {
    SdfCallObject* call = nullptr;
    SipError err;
    if (!sdf_ivk_uaInitCall(&call, &err))
        return nullptr;
    std::string text = "INVITE sip:1001@10.1.2.3 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1\r\n"
                       "From: \"Bob\" <sip:2001@10.0.0.5>;tag=a\r\n"
                       "To: <sip:1001@10.1.2.3>\r\n"
                       "Call-ID: c1@10.0.0.5\r\n"
                       "CSeq: 2 INVITE\r\n"
                       "Contact: <sip:2001@10.0.0.5>\r\n";
    if (sdp.empty()) {
        text += "Content-Length: 0\r\n\r\n";
    } else {
        text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    for (SdfTransaction* txn : {call->uasTransaction, client ? call->uacTransaction : nullptr}) {
        if (!txn)
            continue;
        SipMessage* msg = nullptr;
        if (sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err) != SIP_DECODE_OK)
            return call;
        txn->message = msg;
        SdpMessage* parsed = nullptr;
        std::string answer = sdp.empty() ? SdpText() : sdp;
        if (!sdp_decodeMessage(answer.data(), answer.size(), &parsed, &err))
            continue;
        SipMsgBody* body = nullptr;
        sip_initSipMsgBody(&body, SipSdpBody, &err);
        sip_setSdpInMsgBody(body, parsed, &err);
        sip_freeSdpMessage(parsed);
        sdf_listAppend(&txn->bodies, body, &err);
    }
    return call;
}

// The media description written into the first body of a transaction.
inline SdpMediaInfo AnswerMedia(SdfTransaction* txn) {
    SdpMediaInfo info;
    void* element = nullptr;
    SipError err;
    if (txn && sdf_listGetAt(&txn->bodies, 0, &element, &err) && element)
        FillSdpMediaInfoFromMsgBody(&info, static_cast<SipMsgBody*>(element), 0);
    return info;
}

class MediaTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        QDSessionServices::install(&media_services);
        previous_random = SessionRandomSource::install(&random);
        previous_protectors = QD::SetProtectorFactory(&protectors);
    }
    void TearDown() override {
        QD::SetProtectorFactory(previous_protectors);
        SessionRandomSource::install(previous_random);
        QDSessionServices::install(&services);
        SessionTest::TearDown();
    }

    // The conference membership the installed services report.
    void set_conference(int line, bool in) {
        std::lock_guard<std::mutex> lock(media_services.mutex);
        if (in)
            media_services.conference.insert(line);
        else
            media_services.conference.erase(line);
    }

    MediaServices media_services;
    CountingRandom random;
    SessionRandomSource* previous_random = nullptr;
    // Encrypted media is protected by the test's stand-in protectors.
    qdtest::FakeProtectorFactory protectors;
    QD::ProtectorFactory* previous_protectors = nullptr;
};

} // namespace sessiontest
