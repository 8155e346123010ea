// Starts the process-wide RTP manager for tests that run outside a network
// namespace: its socket pool binds any address (so the streams record the
// phone's own address) on a plain base and 1000 above it that were free, and the
// paging pair on paging_port (0: any free ports, which paging_port() names; a test
// outside a network namespace never takes the phone's own 3771). "RTP_START_PORT" and the
// manager's base port become that base. The destructor shuts the manager down.
#pragma once

#include "config/config_guards.h"
#include "esl/esl_exception.h"
#include "rtp/rtp_manager.h"
#include "rtp/rtp_socket_pool.h"

#include <memory>
#include <random>
#include <unistd.h>

namespace qdtest {

class StartedRtpManager {
public:
    explicit StartedRtpManager(uint16_t paging_port = 0) {
        std::mt19937 random{uint32_t(getpid()) * 2654435761u};
        auto pool = std::make_shared<std::unique_ptr<QD::KoRTPSocketPool>>();
        for (int attempt = 0; attempt < 200 && !*pool; ++attempt) {
            const uint16_t base = uint16_t(20000 + 2 * (random() % 12000));
            try {
                *pool = std::make_unique<QD::KoRTPSocketPool>(base, uint16_t(base + 1000), paging_port, 0);
                base_ = base;
            } catch (const ESL_Exception&) {
            }
        }
        if (!*pool)
            return;
        QD::RTP_Socket rtp, rtcp;
        if ((*pool)->GetPagingPair(rtp, rtcp)) {
            paging_port_ = uint16_t(rtp.port);
            (*pool)->Release(rtp, rtcp);
        }
        {
            sip_config_WA sip;
            sip->rtp_start_port = base_;
        }
        QD::KoRTPManager::SetPoolFactory([pool](uint16_t, uint16_t, uint16_t, uint32_t) { return std::move(*pool); });
        QD::RTPManager::instance()->Start();
        QD::RTPManager::instance()->SetBasePort(base_);
    }
    ~StartedRtpManager() {
        QD::RTPManager::instance()->Shutdown();
        QD::KoRTPManager::SetPoolFactory(nullptr);
    }
    StartedRtpManager(const StartedRtpManager&) = delete;
    StartedRtpManager& operator=(const StartedRtpManager&) = delete;

    // The plain base port; 0 when no pool could be opened.
    uint16_t base() const { return base_; }
    // The port the paging pair's RTP socket was bound to; 0 without one.
    uint16_t paging_port() const { return paging_port_; }

private:
    uint16_t base_ = 0;
    uint16_t paging_port_ = 0;
};

} // namespace qdtest
