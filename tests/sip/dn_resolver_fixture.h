// Shared pieces of the resolver tests: a fixture with the library started on a
// simulation root and the "DnRes" trace written at every level, a client that
// counts how often it is told, and a UI listener that records DnResolveEvents.
#pragma once

#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "sip/dn_resolver.h"
#include "support/traced_sim_root.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace siptest {

class ResolverTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Group_Config all{true, 4, 35};
        ESL_Debug_Manager::instance()->set_group_config("DnRes", all, true);
    }

    static TDnResolver* resolver() { return ESL_Singleton<TDnResolver>::instance(); }

};

// A client that records every telling.
class CountingClient : public TDnResolverClient {
public:
    void ResolveCompleted(bool success, const QD::String& address) override {
        TDnResolverClient::ResolveCompleted(success, address);
        std::lock_guard<std::mutex> guard(lock_);
        ++tellings;
        last_success = success;
        changed_.notify_all();
    }
    // Waits (bounded) until the client has been told n times in all.
    bool wait_told(int n = 1, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return tellings >= n; });
    }
    int told() {
        std::lock_guard<std::mutex> guard(lock_);
        return tellings;
    }
    std::string address() {
        QD::String out;
        GetResolvedAddress(out);
        return out.c_str();
    }

    int tellings = 0;
    bool last_success = false;

private:
    std::mutex lock_;
    std::condition_variable changed_;
};

// Registers a listener with the UI manager for its lifetime, so that a test that
// ends early leaves no dead listener behind.
class ListenerRegistration {
public:
    ListenerRegistration(QD::EventListener* listener, const std::type_info& type) : listener_(listener) {
        QD::UIManager::instance()->AddListener(listener, type);
    }
    ~ListenerRegistration() { QD::UIManager::instance()->RemoveListener(listener_); }

private:
    QD::EventListener* listener_;
};

// Records the DnResolveEvents the UI thread hands out.
class ResolveEventRecorder : public QD::EventListener {
public:
    struct Seen {
        std::string host;
        int id;
        bool in_progress;
    };
    void notifyEvent(QDEvent* event) override {
        auto* e = static_cast<DnResolveEvent*>(event);
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back({e->GetHost().c_str(), e->GetClientId(), e->IsInProgress()});
        changed_.notify_all();
    }
    // The events of one client once its final event has come (bounded wait).
    std::vector<Seen> of_client(int id, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
            for (const Seen& s : seen_)
                if (s.id == id && !s.in_progress)
                    return true;
            return false;
        });
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.id == id)
                out.push_back(s);
        return out;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

} // namespace siptest
