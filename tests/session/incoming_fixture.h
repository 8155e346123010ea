// Fixture of the incoming-call and session-timer tests: the session fixture with
// call control's services recording what the session asks of the session manager
// and the line table (responses, requests, the queue, the due-time timer, the call
// log), "GTimer" running on a clock the test drives, and call objects of the SIP
// toolkit registered in the call-object table.
#pragma once

#include "session_fixture.h"

#include "audio/tone_generator.h"
#include "core/manual_timer_clock.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "esl/esl_singleton.h"
#include "session/session_timers.h"
#include "sip/delayed_requests.h"
#include "support/call_table.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

// What the session sent or asked for, in order: "603 INVITE #2", "BYE #1",
// "CANCEL #1", "200 #2", "487 INVITE #1 logged" (#n: the call's number as the test
// registered it, #? an unknown call).
class CallServices : public FakeServices {
public:
    ~CallServices() override { clear(); }

    // Drops what was posted or armed (the events name sessions that must still live).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        for (QDEvent* event : posted)
            event->release();
        posted.clear();
        posted_front.clear();
        for (QD::TimerEvent* timer : due_timers)
            delete timer;
        due_timers.clear();
        for (SipDelayedReq* request : delayed)
            delete request;
        delayed.clear();
        actions.clear();
    }

    int GetActiveLinesCount() override { return active_lines; }
    void ClearRingingLine(int line) override { record("clear ringing " + std::to_string(line)); }
    int GetLineButton(int line) override { return BN_CALL1 + line - 1; }
    void PostEvent(QDEvent* event, bool front) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(event);
        posted_front.push_back(front);
    }
    long AddDueTimer(QD::TimerEvent* event) override {
        std::lock_guard<std::mutex> lock(mutex);
        due_timers.push_back(event);
        return long(due_timers.size());
    }
    void AddDelayedRequest(SipDelayedReq* request) override {
        record(std::string("delayed ") + request->GetName() + " " + name(request->GetCallObject()));
        std::lock_guard<std::mutex> lock(mutex);
        delayed.push_back(request);
    }
    bool IsMessageWaiting() override { return message_waiting; }
    bool UseStunForRtp() override { return false; }
    void LogMissedCall(const number_entry&) override { record("missed"); }
    void LogRejectedCall(SdfCallObject* call) override { record("rejected " + name(call)); }
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status) override {
        record(std::to_string(status) + " " + method + " " + name(call));
        return send_ok;
    }
    bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status) override {
        record(std::to_string(status) + " " + method + " " + name(call) + " logged");
        return send_ok;
    }
    bool Send200ToInvite(SdfCallObject* call, bool hold) override {
        record(std::string("200 ") + name(call) + (hold ? " held" : ""));
        return send_ok;
    }
    bool SendBye(SdfCallObject* call) override {
        record("BYE " + name(call));
        return send_ok;
    }
    bool SendCancel(SdfCallObject* call) override {
        record("CANCEL " + name(call));
        return send_ok;
    }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return actions;
    }
    // The posted events of that class (still owned here).
    template <class E>
    std::vector<E*> posted_of() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<E*> found;
        for (QDEvent* event : posted)
            if (auto* e = dynamic_cast<E*>(event))
                found.push_back(e);
        return found;
    }
    size_t posted_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted.size();
    }

    std::string name(SdfCallObject* call) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == call)
                return "#" + std::to_string(i + 1);
        return "#?";
    }
    void record(const std::string& action) {
        std::lock_guard<std::mutex> lock(mutex);
        actions.push_back(action);
    }

    int active_lines = 0;
    bool message_waiting = false;
    bool send_ok = true;
    std::vector<SdfCallObject*> calls; // numbered #1, #2, ... in the records
    std::vector<std::string> actions;
    std::vector<QDEvent*> posted;
    std::vector<bool> posted_front;
    std::vector<QD::TimerEvent*> due_timers;
    std::vector<SipDelayedReq*> delayed;
};

// A line session whose inner values the tests read and set.
class LineSession : public QDSession {
public:
    explicit LineSession(signed char line) : QDSession(line) {}
    using QDSession::dial_tone_generation_;
    using QDSession::external_call_;
    using QDSession::final_response_sent_;
    using QDSession::media_encrypted_;
    using QDSession::mikey_;
    using QDSession::remote_media_;
    using QDSession::requested_encryption_;
    using QDSession::ring_serial_;
    using QDSession::special_dial_tone_active_;
    bool HasTone() const { return (GetMediaFlags() & MEDIA_TONE) != 0; }
};

class IncomingTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        SipError err;
        ASSERT_TRUE(InitCallObjectTable(&err));
        QDSessionServices::install(&calls);
        ESL_Singleton<QD::Timer>::instance()->start(2, "GTimer");
        // The second-call tone plays once for 200 ms.
        ToneSlot second_call;
        const std::vector<uint8_t> bytes(1600, 0x80);
        second_call.buffer.SetData(bytes.data(), int32_t(bytes.size()), 0);
        ToneGenerator::instance()->InstallTone(SecondCallTone, second_call);
        s1.reset(new LineSession(1));
        s2.reset(new LineSession(2));
    }
    void TearDown() override {
        // Timer events name the sessions: they go first.
        ESL_Singleton<QD::Timer>::instance()->stop();
        calls.clear();
        s1.reset();
        s2.reset();
        QDSessionServices::install(&services);
        for (SdfCallObject* call : calls.calls) {
            qdtest::remove_from_call_table(call);
            sdf_ivk_uaFreeCallObject(call);
        }
        calls.calls.clear();
        FreeCallObjectTable();
        SessionTest::TearDown();
    }

    // A call as an INVITE makes it: From and To parties (null: no display name),
    // a Call-ID, and an entry in the call-object table. The test keeps one
    // reference, freed at the end.
    SdfCallObject* make_call(const char* fromName, const char* toName = "Desk") {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        if (!call)
            return nullptr;
        SdfCallObjectKey* key = call->commonInfo->key;
        std::string id = "call-" + std::to_string(calls.calls.size() + 1) + "@127.0.0.1";
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, id.c_str(), &err));
        EXPECT_TRUE(sdf_ivk_uaSetNameInfo(key->from, fromName, "2002@127.0.0.1", 5071, "sip", &err));
        EXPECT_TRUE(sdf_ivk_uaSetNameInfo(key->to, toName, "1001@127.0.0.1", 5062, "sip", &err));
        EXPECT_TRUE(qdtest::add_to_call_table(call));
        calls.calls.push_back(call);
        return call;
    }

    // Moves the clocks of the timer services on and gives the workers time to run
    // what fell due.
    void advance_ms(int64_t ms) {
        clock->advance_ms(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waits (bounded) until n events were posted.
    bool wait_posted(size_t n) {
        for (int i = 0; i < 200 && calls.posted_count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return calls.posted_count() >= n;
    }

    // What was traced while the action ran.
    template <class F>
    std::string logged(F action) {
        size_t before = trace_text().size();
        action();
        std::string all = trace_text();
        return all.size() > before ? all.substr(before) : std::string();
    }

    static void set_audio(int ext, int internal, int kvpc, bool distinctive, bool stutter = false) {
        audio_info_WA audio;
        audio->ext_call_answer = ext;
        audio->int_call_answer = internal;
        audio->kvpc_call_answer = kvpc;
        audio->distinctive_ring = distinctive;
        audio->stutter_tone = stutter;
    }

    qdtest::ScopedManualClock clock;
    CallServices calls;
    std::unique_ptr<LineSession> s1, s2;
};

} // namespace sessiontest
