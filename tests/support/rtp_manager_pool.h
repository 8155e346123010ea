// RTP sockets for tests that run outside a network namespace, where the phone's
// own ports ("RTP_START_PORT" and the paging pair 3771/3772) may belong to a phone
// running beside the suite.
//
// RtpPoolOnFreePorts gives the RTP manager, whenever it starts, a socket pool that
// binds any address (so the streams record the phone's own address) on a plain
// base and 1000 above it that were free, and the paging pair on paging_port (0:
// any free ports, which paging_port() names). "RTP_START_PORT" becomes that base.
// The destructor takes the pool factory away again; the manager must be shut
// down before.
//
// StartedRtpManager also starts the process-wide RTP manager on such a pool and
// shuts it down in its destructor.
#pragma once

#include "config/config_guards.h"
#include "esl/esl_exception.h"
#include "rtp/rtp_manager.h"
#include "rtp/rtp_socket_pool.h"

#include <memory>
#include <mutex>
#include <random>
#include <unistd.h>

namespace qdtest {

class RtpPoolOnFreePorts {
public:
    explicit RtpPoolOnFreePorts(uint16_t paging_port = 0) : state_(std::make_shared<State>()) {
        static std::mt19937 random{uint32_t(getpid()) * 2654435761u};
        for (int attempt = 0; attempt < 200 && !state_->pool; ++attempt) {
            const uint16_t base = uint16_t(20000 + 2 * (random() % 12000));
            try {
                state_->pool = std::make_unique<QD::KoRTPSocketPool>(base, uint16_t(base + kEncryptedOffset),
                                                                     paging_port, 0);
                base_ = base;
            } catch (const ESL_Exception&) {
            }
        }
        if (!state_->pool)
            return;
        QD::RTP_Socket rtp, rtcp;
        if (state_->pool->GetPagingPair(rtp, rtcp)) {
            paging_port_ = uint16_t(rtp.port);
            state_->pool->Release(rtp, rtcp);
        }
        {
            sip_config_WA sip;
            sip->rtp_start_port = base_;
        }
        // The first start takes the pool opened here; a later one (the manager
        // started again) opens the same ports anew, the paging pair on free ones.
        const uint16_t base = base_;
        std::shared_ptr<State> state = state_;
        QD::KoRTPManager::SetPoolFactory([state, base](uint16_t, uint16_t, uint16_t, uint32_t) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->pool)
                return std::move(state->pool);
            return std::make_unique<QD::KoRTPSocketPool>(base, uint16_t(base + kEncryptedOffset), uint16_t(0), 0);
        });
    }
    ~RtpPoolOnFreePorts() {
        if (base_)
            QD::KoRTPManager::SetPoolFactory(nullptr);
    }
    RtpPoolOnFreePorts(const RtpPoolOnFreePorts&) = delete;
    RtpPoolOnFreePorts& operator=(const RtpPoolOnFreePorts&) = delete;

    // The plain base port; 0 when no pool could be opened.
    uint16_t base() const { return base_; }
    // The port the paging pair's RTP socket was bound to first; 0 without one.
    uint16_t paging_port() const { return paging_port_; }

private:
    static constexpr uint16_t kEncryptedOffset = QD::KoRTPManager::kEncryptedPortOffset;
    struct State {
        std::mutex lock;
        std::unique_ptr<QD::KoRTPSocketPool> pool;
    };
    std::shared_ptr<State> state_;
    uint16_t base_ = 0;
    uint16_t paging_port_ = 0;
};

class StartedRtpManager {
public:
    explicit StartedRtpManager(uint16_t paging_port = 0) : pool_(paging_port) {
        if (!pool_.base())
            return;
        QD::RTPManager::instance()->Start();
        QD::RTPManager::instance()->SetBasePort(pool_.base());
    }
    ~StartedRtpManager() { QD::RTPManager::instance()->Shutdown(); }
    StartedRtpManager(const StartedRtpManager&) = delete;
    StartedRtpManager& operator=(const StartedRtpManager&) = delete;

    // The plain base port; 0 when no pool could be opened.
    uint16_t base() const { return pool_.base(); }
    // The port the paging pair's RTP socket was bound to; 0 without one.
    uint16_t paging_port() const { return pool_.paging_port(); }

private:
    RtpPoolOnFreePorts pool_;
};

} // namespace qdtest
