// Fixture of the session manager tests: a simulation root with the settings, the
// SIP trace group at the debug level, the toolkit's callbacks, and a manager built
// with a recording session controller (and, when asked, a recording decoder) so
// that a test sees which handler "SIP_dispatch" chose for each event.
#pragma once

#include "config/config_fixture.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_sip_event.h"
#include "esl/esl_exception.h"
#include "sip/call_object_table.h"
#include "sip/sip_decoder.h"
#include "support/rtp_manager_pool.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace controltest {

// What the recording controller and decoder saw; outlives both (the manager
// deletes its controller at the shut-down).
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool gate_open = true;   // a BN_HOLD press waits while false
    bool holding = false;    // a BN_HOLD press is waiting
    bool lines_idle = true;
    bool sessions_idle = true;
    bool destroyed = false;
    bool hold_drop = false;          // the next DropAllCalls waits for release_drop
    bool dropping = false;           // a held DropAllCalls is waiting
    bool drop_released = false;
    bool destroyed_while_dropping = false;
    int sip_call_refs = 0;   // references on the call of the last SIP event handled
    std::vector<std::string> drop_threads; // the thread of each DropAllCalls, by name

    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        changed.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
    // Waits (at most 5 s) until n calls were recorded.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    }
    // Holds the dispatcher inside the handler of a BN_HOLD press.
    void close_gate() {
        std::lock_guard<std::mutex> guard(lock);
        gate_open = false;
    }
    void open_gate() {
        std::lock_guard<std::mutex> guard(lock);
        gate_open = true;
        changed.notify_all();
    }
    bool wait_holding() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return holding; });
    }
    // Holds the next DropAllCalls until release_drop (at most 10 s).
    void hold_next_drop() {
        std::lock_guard<std::mutex> guard(lock);
        hold_drop = true;
        drop_released = false;
    }
    bool wait_dropping() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return dropping; });
    }
    void release_drop() {
        std::lock_guard<std::mutex> guard(lock);
        drop_released = true;
        changed.notify_all();
    }
};

// A session timer event whose handler throws.
class ThrowingSessionEvent : public SessionEvent {};

class RecordingController : public QDSessionController {
public:
    explicit RecordingController(Record* record) : record_(record) {}
    ~RecordingController() override {
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->destroyed = true;
        record_->destroyed_while_dropping = record_->dropping;
    }

    void Initialize() override { record_->add("Initialize"); }
    void DispatchHWEvent(QDEvent* event) override {
        if (auto* button = dynamic_cast<ButtonEvent*>(event)) {
            record_->add(std::string("HW ") + ButtonName(button->GetButton()));
            if (button->GetButton() == BN_HOLD) {
                std::unique_lock<std::mutex> guard(record_->lock);
                record_->holding = true;
                record_->changed.notify_all();
                record_->changed.wait_for(guard, std::chrono::seconds(10), [&] { return record_->gate_open; });
                record_->holding = false;
            }
        } else if (auto* hook = dynamic_cast<HookEvent*>(event)) {
            record_->add(std::string("HOOK ") + ButtonName(hook->GetType()));
        }
    }
    void QDDispatchSipEvent(SipEvent* event) override {
        {
            std::lock_guard<std::mutex> guard(record_->lock);
            record_->sip_call_refs = sdf_ivk_uaGetRefCount(event->GetCallObject());
        }
        record_->add("SIP " + std::string(event->SipEventTypeName().c_str()));
        QDSessionController::QDDispatchSipEvent(event);
    }
    void ProcessInvalidatedTransaction(SipEvent* event) override {
        record_->add("INVALIDATED " + std::string(event->SipEventTypeName().c_str()));
        QDSessionController::ProcessInvalidatedTransaction(event);
    }
    void ProcessTimerEvent(SessionEvent* event) override {
        record_->add("TIMER");
        if (dynamic_cast<ThrowingSessionEvent*>(event))
            throw ESL_Exception("timer handler failed");
    }
    void NotifySessionsMute(bool mute) override {
        record_->add(mute ? "MUTE true" : "MUTE false");
        QDSessionController::NotifySessionsMute(mute);
    }
    void DropAllCalls(bool force) override {
        // A held drop touches the record alone: the fault it shows deletes the
        // controller meanwhile.
        Record* record = record_;
        char thread[16] = {};
        ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->drop_threads.push_back(thread);
        }
        record->add(force ? "DROP true" : "DROP false");
        std::unique_lock<std::mutex> guard(record->lock);
        if (!record->hold_drop)
            return;
        record->hold_drop = false;
        record->dropping = true;
        record->changed.notify_all();
        record->changed.wait_for(guard, std::chrono::seconds(10), [&] { return record->drop_released; });
        record->dropping = false;
    }
    bool IsIdle() override {
        std::lock_guard<std::mutex> guard(record_->lock);
        return record_->sessions_idle;
    }
    bool AreAllLinesIdle() override {
        std::lock_guard<std::mutex> guard(record_->lock);
        return record_->lines_idle;
    }

private:
    Record* record_;
};

class RecordingDecoder : public QDSipMsgDecoder {
public:
    explicit RecordingDecoder(Record* record) : record_(record) {}
    int DecodeSipMessage(NetworkEvent* event) override {
        record_->add("DECODE " + std::string(event->GetData(), event->GetLength()).substr(0, 40));
        return QDSipMsgDecoder::DecodeSipMessage(event);
    }

private:
    Record* record_;
};

class SessionManagerFixture : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("DnRes", {true, 3, 35}, true);
        rtp_pool_ = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        ASSERT_NE(0, rtp_pool_->base());
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        sdf_ivk_uaSetCallbacks(&callbacks);
    }
    void TearDown() override {
        owned_.reset();
        rtp_pool_.reset();
        sdf_ivk_uaSetCallbacks(nullptr);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        ConfigTest::TearDown();
    }

    // Builds the manager (after the settings the test wrote) with the recording
    // controller; with decoder also the recording decoder.
    QDSessionManager& make(bool decoder = true) {
        owned_.reset(new QDSessionManager(new RecordingController(&record_)));
        if (decoder)
            owned_->SetMsgDecoder(new RecordingDecoder(&record_));
        return *owned_;
    }
    QDSessionManager& mgr() { return *owned_; }

    // A call of the given Call-ID (one reference for the test).
    static SdfCallObject* make_call(const std::string& callId) {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, callId.c_str(), &err));
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_FROM, "ltag", &err));
        call->commonInfo->key->caller = true;
        return call;
    }

    // A SIP event as the SIP layer posts it: besides the event's own reference on
    // the call, a new call's INVITE and a NOTIFY in a dialog carry one for their
    // handlers.
    static SipEvent* sip_event(int type, SdfCallObject* call) {
        SipError err;
        if (call && (type == QD_Sip_Invite || type == QD_Sip_Notify_On_Refer))
            sdf_ivk_uaAddRefCallObject(call, &err);
        return new SipEvent(type, call);
    }

    // Holds "SIP_dispatch" inside the handler of a BN_HOLD press, so that what is
    // posted next waits in the queue.
    void hold_dispatcher() {
        record_.close_gate();
        mgr().PostEvent(new ButtonEvent(BN_HOLD, -1));
        ASSERT_TRUE(record_.wait_holding());
    }

    // Waits (bounded) until the trace holds the text n times.
    bool wait_traced(const std::string& text, int n = 1) {
        for (int i = 0; i < 500; ++i) {
            if (traced_count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Record record_;
    // The RTP manager's sockets on free ports whenever a manager starts it.
    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool_;
    std::unique_ptr<QDSessionManager> owned_;

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

} // namespace controltest
