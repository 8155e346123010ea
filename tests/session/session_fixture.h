// Fixture of the call-session tests: a simulation root with the settings, the real
// audio manager and RTP manager (on free loopback ports), and recording stand-ins
// for what lies above the sessions: call control's services, the UI queue and
// the unit-test link.
#pragma once

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "core/program_options.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_services.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sessiontest {

// Call control's services as a test sets them, recording what sessions ask.
class FakeServices : public QDSessionServices {
public:
    bool IsLineInConference(int line) override {
        std::lock_guard<std::mutex> lock(mutex);
        return conference.count(line) != 0;
    }
    bool IsConferenceEncrypted() override {
        std::lock_guard<std::mutex> lock(mutex);
        return conference_encrypted;
    }
    void CompleteLineReset(int line) override {
        std::lock_guard<std::mutex> lock(mutex);
        resets.push_back(line);
    }
    void StartTalkTime() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++talk_starts;
    }
    void StopTalkTime() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++talk_stops;
    }
    void RecordCallEnd(int32_t kind, const timeval&, const timeval& connectTime) override {
        std::lock_guard<std::mutex> lock(mutex);
        call_ends.emplace_back(kind, connectTime.tv_sec);
    }
    void UpdateCallStatus(bool hold) override {
        std::lock_guard<std::mutex> lock(mutex);
        status_updates.push_back(hold);
    }

    std::mutex mutex;
    std::set<int> conference;
    bool conference_encrypted = false;
    std::vector<int> resets;
    int talk_starts = 0;
    int talk_stops = 0;
    std::vector<std::pair<int32_t, long>> call_ends; // (kind, connect second)
    std::vector<bool> status_updates;
};

// The UI queue: keeps the telephony event types and releases every event.
class UiRecorder : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool front) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto* tel = dynamic_cast<TelephonyEvent*>(event))
            types.push_back(tel->GetType());
        else
            types.push_back(-1);
        if (auto* park = dynamic_cast<ParkEvent*>(event))
            park_ids.push_back(park->GetParkId().c_str());
        fronts.push_back(front);
        event->release();
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return types;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        types.clear();
        fronts.clear();
        park_ids.clear();
    }
    // The parking ids of the park events, in order.
    std::vector<std::string> parks() {
        std::lock_guard<std::mutex> lock(mutex);
        return park_ids;
    }
    int count(int type) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int t : types)
            n += t == type;
        return n;
    }
    std::mutex mutex;
    std::vector<int> types;
    std::vector<bool> fronts;
    std::vector<std::string> park_ids;
};

// The unit-test link: connected unless a test says otherwise; keeps "channel:text".
class UtRecorder : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return connected; }
    void Send(unsigned channel, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::to_string(channel) + ":" + text);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    bool connected = true;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A session whose inner values a test may set and read.
class TestSession : public QDSession {
public:
    explicit TestSession(signed char line) : QDSession(line) {}
    using QDSession::call_end_time_;
    using QDSession::call_log_kind_;
    using QDSession::call_timer_;
    using QDSession::connect_time_;
    using QDSession::hold_time_;
    using QDSession::local_party_;
    using QDSession::media_encrypted_;
    using QDSession::mikey_;
    using QDSession::remote_media_;
    using QDSession::ring_start_time_;
    using QDSession::rtp_stopped_;
    using QDSession::talk_time_running_;

    void PlaySecondCallRing() override { ++second_call_rings; }
    int second_call_rings = 0;
};

class SessionTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SS", "am", "KoRTP", "rtp_mon"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        {
            sip_config_WA sip;
            sip->device_id = "1001";
        }
        home_address_overrides().ip_address = "10.1.2.3";
        rtp_manager = std::make_unique<qdtest::StartedRtpManager>();
        start_port = rtp_manager->base();
        ASSERT_NE(0, start_port);
        audio = AudioManager::instance();
        audio->Initialize();
        previous_services = QDSessionServices::install(&services);
        previous_sink = QD::SetUIEventSink(&ui);
        previous_ut = QD::SetUnitTestLogSink(&ut);
    }
    void TearDown() override {
        QD::SetUnitTestLogSink(previous_ut);
        QD::SetUIEventSink(previous_sink);
        QDSessionServices::install(previous_services);
        rtp_manager.reset();
        home_address_overrides().ip_address = "";
        configtest::ConfigTest::TearDown();
    }

    // Every port of the audio matrix without a source (a page ended first).
    void clear_audio_ports() {
        audio->DiscRtpSrc(2);
        for (int32_t p = ANALOG; p <= RTP_PAGE; ++p)
            audio->DiscDst(p, 0);
    }
    static void set_muted(bool muted) {
        sip_config_WA sip;
        sip->mute_status = muted;
    }
    void set_conference(int line, bool in) {
        std::lock_guard<std::mutex> lock(services.mutex);
        if (in)
            services.conference.insert(line);
        else
            services.conference.erase(line);
    }

    uint16_t start_port = 0;
    std::unique_ptr<qdtest::StartedRtpManager> rtp_manager;
    AudioManager* audio = nullptr;
    FakeServices services;
    UiRecorder ui;
    UtRecorder ut;
    QDSessionServices* previous_services = nullptr;
    QD::UIEventSink* previous_sink = nullptr;
    QD::UnitTestLogSink* previous_ut = nullptr;
};

} // namespace sessiontest
