// Fixture of the SIP profile and transport tests: the configuration store on a
// simulation root with the "SIP" trace at every level, a host of the test in place
// of call control (its run state, its queue and the addresses it reports), and
// every toolkit object released exactly once.
#pragma once

#include "config/config_fixture.h"
#include "core/qd_event.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_transport.h"
#include "support/udp_listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace siptest {

class TestHost : public SipNetworkHost {
public:
    std::atomic<bool> active{true};
    // Plain strings: the host exists before the library starts.
    std::string local_ip = "127.0.0.1";
    bool stun = false;
    std::string public_ip;
    uint16_t public_port = 0;
    std::unique_ptr<QDProfileManager> profiles;

    bool IsActive() const override { return active; }
    void PostEvent(QDEvent* event, bool) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.emplace_back(event);
        posted_.notify_all();
    }
    QD::String GetLocalIpText() override { return QD::String(local_ip.c_str()); }
    bool UseStunForSip() override { return stun; }
    QD::String GetPublicIpText() override { return QD::String(public_ip.c_str()); }
    uint16_t GetPublicSipPort() override { return public_port; }
    QDProfileManager* GetProfileManager() override { return profiles.get(); }
    QDSipNetworkManager* GetNetworkManager() override { return nullptr; }

    // Waits until at least n events were posted (at most 5 s); the events so far.
    std::vector<NetworkEvent*> wait_events(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        posted_.wait_for(guard, std::chrono::seconds(5), [&] { return events_.size() >= n; });
        std::vector<NetworkEvent*> out;
        for (auto& e : events_)
            out.push_back(dynamic_cast<NetworkEvent*>(e.get()));
        return out;
    }

private:
    struct Release {
        void operator()(QDEvent* e) const { e->release(); }
    };
    std::mutex lock_;
    std::condition_variable posted_;
    std::vector<std::unique_ptr<QDEvent, Release>> events_;
};

class SipNetworkTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        SetSipNetworkHost(&host);
    }
    void TearDown() override {
        SetSipNetworkHost(nullptr);
        host.profiles.reset();
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        ConfigTest::TearDown();
    }

    // A UDP port on 127.0.0.1 that was free a moment ago.
    static uint16_t free_port() { return qdtest::free_loopback_udp_port(); }

    TestHost host;

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

} // namespace siptest
