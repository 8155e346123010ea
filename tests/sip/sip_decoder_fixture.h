// Fixture of the decoder and callback tests: the phone's SIP socket on a free
// loopback port with the profiles built from the settings, the toolkit started
// with the program's transaction callbacks, the call-object table, the decoder fed
// from the socket as the dispatch thread feeds it, and in place of call control a
// fake that sends its answers through the toolkit and records what the SIP layer
// asked of it.
#pragma once

#include "config/config_guards.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "sip/call_object_table.h"
#include "sip/sip_app_hooks.h"
#include "sip/sip_decoder.h"
#include "sip/sip_headers.h"
#include "sip/sip_session_ops.h"
#include "sip/sip_txn_callbacks.h"
#include "sip_network_fixture.h"
#include "support/call_table.h"
#include "support/sdf_test_timers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace siptest {

// A UDP socket on 127.0.0.1 that also tells where a datagram came from.
class LoopSocket {
public:
    explicit LoopSocket(uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~LoopSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

    bool send_to(uint16_t port, const std::string& bytes, const char* host = "127.0.0.1") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One datagram within timeout_ms, with its sender; false when none came.
    bool receive(std::string* bytes, int timeout_ms, sockaddr_in* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[8192];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0)
            return false;
        bytes->assign(buf, static_cast<size_t>(n));
        if (from)
            *from = a;
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Call control of the tests.
class FakeCallControl : public SipSessionOperations {
public:
    SdfInitData* profile = nullptr; // for rejections
    bool blocked = false;
    bool primary = true;
    bool notify_handled = false;
    std::string primary_proxy;
    std::string backup_proxy;
    int line_state = -1;
    std::vector<std::string> calls; // what was asked, in order

    void note(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        calls.push_back(text);
    }
    bool asked(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& c : calls)
            if (c == text)
                return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string out;
        for (const std::string& c : calls)
            out += c + "; ";
        return out;
    }

    static bool send_server(SdfCallObject* call, SipError* err) {
        return sdf_ivk_uaSendCallToPeer(call, call->uasTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, err);
    }

    bool AddCall(SdfCallObject* call) { return qdtest::add_to_call_table(call); }

    bool SendAck(SdfCallObject* call, SipError* err) override {
        note("SendAck");
        return sdf_ivk_uaFormRequest("ACK", call, err) &&
               sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, err);
    }
    bool SendBye(SdfCallObject*) override { return false; }
    bool SendRefer(SdfCallObject*, const char*) override { return false; }
    bool RejectRequest(SdfCallObject* call, unsigned short status, SipError* err) override {
        note("RejectRequest " + std::to_string(status));
        SipError e = SDF_ERR_NONE;
        if (sdf_ivk_uaRejectRequest(call, profile, status, &e) && send_server(call, &e))
            return true;
        note("RejectRequest failed " + std::to_string(e));
        sdf_fn_uaSetError(err, e);
        return false;
    }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        note("DeleteCallFromHash");
        qdtest::remove_from_call_table(call);
        return true;
    }
    bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err, bool,
                         const char*) override {
        note("Send2XXResponse " + std::string(method) + " " + std::to_string(status));
        return sdf_ivk_uaFormResponse(status, method, call, err) && send_server(call, err);
    }
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err) override {
        note("SendResponse " + std::string(method) + " " + std::to_string(status));
        return sdf_ivk_uaFormResponse(status, method, call, err) && send_server(call, err);
    }
    bool AreCallsBlocked() const override { return blocked; }
    void ReportRegistrationResult(int32_t status, const char* reason, bool isPrimary, const char* proxy) override {
        note("OnRegistrationResult " + std::to_string(status) + " " + reason + (isPrimary ? " primary" : " backup") +
             " " + (proxy ? proxy : "(null)"));
    }
    bool IsPrimaryRegistrationCall(SdfCallObject*) override { return primary; }
    void ClearPrimaryRegistrationCall() override { note("ClearPrimaryRegistrationCall"); }
    void ClearBackupRegistrationCall() override { note("ClearBackupRegistrationCall"); }
    void SetPrimaryThirdPartyProxy(bool t) override { note("SetPrimaryThirdPartyProxy " + std::to_string(t)); }
    void SetBackupThirdPartyProxy(bool t) override { note("SetBackupThirdPartyProxy " + std::to_string(t)); }
    bool AdjustExpiration(SdfCallObject*, const char* method, uint16_t status) override {
        note("AdjustExpiration " + std::string(method) + " " + std::to_string(status));
        return true;
    }
    QD::String GetRegisteredProxyAddress(bool isPrimary) override {
        return QD::String(isPrimary ? primary_proxy.c_str() : backup_proxy.c_str());
    }
    bool SubscribeToPbxEvents() override {
        note("SubscribeToPbxEvents");
        return true;
    }
    bool SubscribeAfterRefusal() override {
        note("SubscribeAfterRefusal");
        return true;
    }
    void ResetSubscription() override { note("ResetSubscription"); }
    void SetSubscriptionState(int state) override { note("SetSubscriptionState " + std::to_string(state)); }
    bool ProcessPendingNotify(SdfCallObject*, int kind, bool auth) override {
        note("ProcessPendingNotify " + std::to_string(kind) + " " + std::to_string(auth));
        return true;
    }
    bool ProcessNotifyReq(SdfCallObject*) override {
        note("ProcessNotifyReq");
        return notify_handled;
    }
    void SetMessageWaiting(bool waiting) override { note("SetMessageWaiting " + std::to_string(waiting)); }
    int GetLineSessionState(int) override { return line_state; }
private:
    std::mutex lock_;
};

// The network host of the tests, keeping the SIP events call control would get.
class DecoderHost : public TestHost {
public:
    std::vector<std::string> sip_events; // "QD_Sip_Bye" or "QD_Sip_Refer_Accepted 1"

    void PostEvent(QDEvent* event, bool) override {
        if (auto* sip = dynamic_cast<SipEvent*>(event)) {
            std::string text = sip->SipEventTypeName().c_str();
            if (sip->GetType() == QD_Sip_Refer_Accepted)
                text += " " + std::to_string(sip->extra());
            if (sip->GetType() == QD_Sip_Refer && sip->GetReferTarget())
                text += std::string(" ") + sip->GetReferTarget()->target.c_str();
            delete sip->GetReferTarget();
            // The callback took a reference on the call for this event.
            if (sip->GetType() == QD_Sip_Notify_On_Refer)
                sdf_ivk_uaFreeCallObject(sip->GetCallObject());
            std::lock_guard<std::mutex> guard(lock_);
            sip_events.push_back(text);
        }
        event->release();
    }
    bool has(const std::string& e) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& x : sip_events)
            if (x == e)
                return true;
        return false;
    }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (auto& x : sip_events)
            n += x == e;
        return n;
    }

private:
    std::mutex lock_;
};

class DecoderTest : public SipNetworkTest {
protected:
    static DecoderTest* current;

    void SetUp() override {
        SipNetworkTest::SetUp();
        SetSipNetworkHost(&dhost);
        decoder_.reset(new QDSipMsgDecoder);
        phone_.reset(new LoopSocket(0));
        ASSERT_TRUE(phone_->ok());
        port_ = phone_->port();
        {
            sip_config_WA sip;
            sip->phone_sip_port = port_;
            sip->device_id = "1001";
            sip->validate_sip_msg = true;
            sip->auth_password = "secret";
        }
        ASSERT_TRUE(sdf_ivk_uaInitToolkit(nullptr));
        ASSERT_TRUE(InitCallObjectTable(nullptr));
        dhost.profiles.reset(new QDProfileManager);
        control.profile = dhost.profiles->GetProfile(0);
        SetSipSessionOperations(&control);
        current = this;
        SdfCallbacks cb{};
        InstallTransactionCallbacks(&cb);
        cb.newCallReceived = new_call;
        sdf_ivk_uaSetCallbacks(&cb);
        SdfPortingFunctions pf{send_udp, drop_timeout};
        sdf_ivk_uaSetPortingFunctions(&pf);
        sdf_ivk_uaSetTimerFunctions(qdtest::SdfTestTimers::start, qdtest::SdfTestTimers::stop);
        qdtest::SdfTestTimers::get().run_thread();
        SipAppHooks hooks{};
        hooks.invoke_shutdown = invoke_shutdown;
        SetSipAppHooks(&hooks);
    }
    void TearDown() override {
        SetSipAppHooks(nullptr);
        qdtest::SdfTestTimers::get().end_thread();
        for (SdfCallObject* c : kept_)
            sdf_ivk_uaFreeCallObject(c);
        kept_.clear();
        FreeCallObjectTable();
        sdf_fn_uaResetTransactions();
        sdf_ivk_uaSetCallbacks(nullptr);
        sdf_ivk_uaSetPortingFunctions(nullptr);
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        SetSipSessionOperations(nullptr);
        dhost.profiles.reset();
        sdf_ivk_uaCloseToolkit(nullptr);
        SetSipNetworkHost(&host);
        current = nullptr;
        phone_.reset();
        decoder_.reset();
        SipNetworkTest::TearDown();
    }

    // Hands every datagram that reached the phone's socket within wait_ms to the
    // decoder, as the dispatch thread does; the number handed over.
    int pump(int wait_ms = 1000, int most = 1) {
        int n = 0;
        std::string bytes;
        sockaddr_in from{};
        while (n < most && phone_->receive(&bytes, wait_ms, &from)) {
            NetworkEvent event(bytes.data(), bytes.size(), -1, from.sin_addr, port_, ntohs(from.sin_port), 0);
            decoder_->DecodeSipMessage(&event);
            ++n;
        }
        return n;
    }

    // Sends bytes from the peer to the phone and decodes them; the first answer the
    // peer got within answer_ms ("" when none).
    std::string exchange(LoopSocket& peer, const std::string& bytes, int answer_ms = 300) {
        EXPECT_TRUE(peer.send_to(port_, bytes));
        EXPECT_EQ(1, pump());
        std::string answer;
        if (!peer.receive(&answer, answer_ms))
            return "";
        return answer;
    }

    static std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

    // A request of the peer (port) to the phone; ruri_port 0 leaves the port out.
    std::string request(const std::string& method, uint16_t peer, uint16_t ruri_port, const std::string& extra = "",
                        const std::string& callId = "c1", const std::string& body = "") const {
        std::string ruri = "sip:1001@127.0.0.1" + (ruri_port ? ":" + std::to_string(ruri_port) : std::string());
        return method + " " + ruri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer) +
               ";branch=z9hG4bK" + callId + method + "\r\n" + "From: <sip:peer@127.0.0.1:" + std::to_string(peer) +
               ">;tag=pt1\r\n" + "To: <sip:1001@127.0.0.1>\r\n" + "Call-ID: " + callId + "\r\n" + "CSeq: 1 " +
               method + "\r\n" + "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer) + ">\r\n" +
               "Max-Forwards: 70\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The phone's own call toward the peer: a request of method formed by the
    // toolkit, stored in the call table and sent; the peer receives it (its text).
    SdfCallObject* phone_request(LoopSocket& peer, const std::string& method, std::string* sent) {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, control.profile, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetTo(call, nullptr, "peer@127.0.0.1", peer.port(), "sip", nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetDestTransport(call, "127.0.0.1", peer.port(), "UDP", nullptr));
        EXPECT_TRUE(sdf_ivk_uaStartTransaction(call, method.c_str(), nullptr));
        if (method == "REGISTER")
            EXPECT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", nullptr, nullptr));
        else
            EXPECT_TRUE(sdf_ivk_uaMakeTransaction(method.c_str(), call, nullptr));
        EXPECT_TRUE(control.AddCall(call));
        EXPECT_TRUE(sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr,
                                             nullptr));
        EXPECT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
        kept_.push_back(call);
        EXPECT_TRUE(peer.receive(sent, 2000));
        return call;
    }

    // The peer's answer to a request it received (text): status line and extra
    // header lines, with the request's Via, From, To (tagged), Call-ID and CSeq.
    static std::string answer(const std::string& req, const std::string& status, const std::string& extra = "") {
        std::string out = "SIP/2.0 " + status + "\r\n";
        size_t at = req.find("\r\n") + 2;
        while (at < req.size()) {
            size_t end = req.find("\r\n", at);
            std::string line = req.substr(at, end - at);
            if (line.empty())
                break;
            std::string name = line.substr(0, line.find(':'));
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq")
                out += line + "\r\n";
            else if (name == "To")
                out += line + ";tag=peer77\r\n";
            at = end + 2;
        }
        return out + extra + "Content-Length: 0\r\n\r\n";
    }

    static bool new_call(SdfCallObject** call, SdfEventContext*, SipError*) {
        current->control.note("NewCallReceived");
        current->control.AddCall(*call);
        current->kept_.push_back(*call); // the decoder's reference, handed over
        return true;
    }
    static bool send_udp(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t, SipError* err) {
        bool sent = current && current->phone_->send_to(addr->dPort, std::string(text, length), addr->dIpv4);
        sdf_fn_uaSetError(err, sent ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
        return sent;
    }
    static void drop_timeout(SdfEventContext* ctx) { sdf_ivk_uaFreeEventContext(ctx); }
    static bool invoke_shutdown() {
        current->control.note("InvokeShutdown");
        return true;
    }

    DecoderHost dhost;
    FakeCallControl control;
    std::unique_ptr<QDSipMsgDecoder> decoder_;
    std::unique_ptr<LoopSocket> phone_;
    uint16_t port_ = 0;
    std::vector<SdfCallObject*> kept_;
};

inline DecoderTest* DecoderTest::current = nullptr;

} // namespace siptest
