#include "sip/page_receiver.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/qd_power_mgr.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "system/ip_address.h"

#include <atomic>

namespace QD {

namespace {
std::atomic<ActiveLineProvider*> g_active_line{nullptr};
} // namespace

ActiveLineProvider* ActiveLineProvider::get() { return g_active_line.load(); }

ActiveLineProvider* ActiveLineProvider::install(ActiveLineProvider* provider) {
    return g_active_line.exchange(provider);
}

} // namespace QD

namespace {

class PageDebugGroup : public ESL_Debug_Group {
public:
    PageDebugGroup() : ESL_Debug_Group("page", true, 1, 35) {}
};

// The codec path pages are played on.
constexpr int32_t kPageCodecPath = 3;
// A refused sender is logged again after this long.
constexpr uint32_t kRefusedLogMs = 5000;

int32_t active_line() {
    QD::ActiveLineProvider* provider = QD::ActiveLineProvider::get();
    return provider ? provider->GetActiveLine() : 0;
}

} // namespace

ESL_Debug_Group* page_debug_group() { return ESL_Singleton<PageDebugGroup>::instance(); }

QDPageReceiver::QDPageReceiver()
    : QD::KLog(page_debug_group()), session_id_(-1), started_(false), refused_ip_(0), refused_logged_ms_(0) {
    QD::RTPManager* rtp = QD::RTPManager::instance();
    session_id_ = rtp->CreateSession(this);
    rtp->SetSourceFilter(session_id_, [this](uint32_t ip, uint16_t) { return accept_sender(ip); });
    info("Pager created; id=%d", session_id_);
}

// The RTP session stays open: the manager closes it when it shuts down.
QDPageReceiver::~QDPageReceiver() = default;

void QDPageReceiver::NotifyDtmf(char) {}

void QDPageReceiver::NotifySilence() {}

void QDPageReceiver::NotifyRtpStream(bool on) {
    if (on)
        Start();
    else
        Stop();
}

bool QDPageReceiver::accept_sender(uint32_t ip) {
    QD::String server;
    {
        sip_config_RA sip;
        server = sip->page_server_addr;
    }
    if (server.length() == 0)
        return true;
    IP_Address allowed;
    if (ip_from_string(&allowed, server.c_str()) && allowed.version == 4 && allowed.ipv4() == ip)
        return true;
    uint32_t now = get_time_ms();
    if (ip != refused_ip_ || uint32_t(now - refused_logged_ms_) >= kRefusedLogMs) {
        warning("Page from %pa dropped: pages are taken only from %s", unsigned(ip), server.c_str());
        refused_ip_ = ip;
        refused_logged_ms_ = now;
    }
    return false;
}

void QDPageReceiver::Start() {
    if (active_line() != 0) {
        int32_t page_mode;
        {
            sip_config_RA sip;
            page_mode = sip->page_mode;
        }
        if (page_mode == 0) {
            warning("Ignoring paging... There is an active call...");
            return;
        }
    }
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    if (started_) {
        info("Restarting paging...");
        Stop();
    }
    started_ = true;
    int32_t paging_volume;
    {
        hw_config_RA hw;
        paging_volume = hw->paging_volume;
    }
    TAbstractHardware::instance()->CodecVolume(kPageCodecPath, paging_volume);
    AudioManager* audio = AudioManager::instance();
    if (!audio->IsConnected(ANALOG, 0))
        audio->Connect(RTP0, session_id_, ANALOG, 0);
    else
        audio->ReplaceSrcByDst(ANALOG, 0, RTP0, session_id_, 0);
    diag("Paging started.");
}

void QDPageReceiver::Stop() {
    if (!started_) {
        warning("Ignore stop paging request. It's not started.");
        return;
    }
    QD::RTPManager::instance()->SetPayload(session_id_, -1, -1);
    started_ = false;
    AudioManager::instance()->DiscRtpSrc(session_id_);
    diag("Paging stopped.");
    int32_t ring_volume;
    {
        hw_config_RA hw;
        ring_volume = hw->ring_volume;
    }
    TAbstractHardware::instance()->CodecVolume(kPageCodecPath, ring_volume);
}
