#include "ui/led_manager.h"

#include "core/qd_button.h"
#include "core/qd_telephony_event.h"
#include "drivers/led.h"
#include "esl/esl_assert.h"
#include "esl/esl_singleton.h"
#include "session/session.h"
#include "session/session_services.h"
#include "ui/ui_manager.h"
#include "ui/window_events.h"

#include <cstring>

namespace QD {

namespace {

const char kOff[] = "OOOO";
const char kRunningLight[LEDManager::LINE_LEDS][5] = {"YOOO", "OYOO", "OOYO", "OOOY"};
constexpr int kMessageLed = 2;
constexpr int kFeatureLed = 3;
constexpr int kSpeakerLed = 4;
constexpr int kPageMuteLed = 5;

// The speaker column pairs: the pattern with the speaker off and its partner with
// the speaker on (a short red flash in the last phase).
const char* const kSpeakerPairs[][2] = {
    {"GGGG", "GGGR"},
    {"OOGG", "GGOR"},
    {"YYYY", "YYYR"},
    {"OOYY", "YYOR"},
};

// The pattern of the line LED for a proceeding event's progress code; null leaves
// the LED as it is.
const char* proceeding_pattern(int code) {
    if (code == 0)
        return "GGGO";
    if (code == 1)
        return "GGGR";
    if (code == 2 || code == 3 || (code >= 5 && code <= 13))
        return "GRGR";
    return nullptr;
}

} // namespace

LedsDebugGroup::LedsDebugGroup() : ESL_Debug_Group("leds", true, 1, 35) {}

LEDManager::LEDManager(UIManager* ui, TLed* driver)
    : KLog(ESL_Singleton<LedsDebugGroup>::instance()), ui_(ui ? ui : UIManager::instance()),
      driver_(driver ? driver : TLed::instance()), speaker_pattern_(kOff), mute_pattern_(kOff),
      page_pattern_(kOff), dnd_pattern_(kOff), forward_pattern_(kOff), message_pattern_(kOff) {
    for (String& s : saved_)
        s = kOff;
    for (String& s : encryption_pattern_)
        s = kOff;
    ui_->AddListener(this, nullptr);
    diag("LEDManager created");
}

LEDManager::~LEDManager() { ui_->RemoveListener(this); }

void LEDManager::SetLed(int led, const char* pattern) {
    MonitorLock guard(this);
    ESL_ASSERT(led >= 0);
    if (led < 0)
        return;
    if (led >= MAX_LED_INDEX) {
        warning("TODO: unimplemented led: %d", led);
        return;
    }
    if (saving_ && led < LINE_LEDS) {
        saved_[led] = pattern;
        diag("LED saved: %d, color: %s notify: %d", led, pattern, 1);
        return;
    }
    diag("LED set: %d, color: %s notify: %d", led, pattern, 1);
    driver_->SetLed(led, pattern);
}

String LEDManager::GetLed(int led) {
    MonitorLock guard(this);
    ESL_ASSERT(led >= 0 && led < MAX_LED_INDEX);
    if (led < 0 || led >= MAX_LED_INDEX)
        return String(kOff);
    const char* pattern = driver_->GetLed(led);
    return String(pattern ? pattern : kOff);
}

void LEDManager::notifyEvent(QDEvent* event) {
    if (!event)
        return;
    if (dynamic_cast<ButtonStateEvent*>(event)) {
        onButtonState(event);
    } else if (dynamic_cast<TelephonyEvent*>(event)) {
        onTelephony(event);
    } else if (dynamic_cast<WindowChangedEvent*>(event)) {
        SetLed(kSpeakerLed, speaker_pattern_.c_str());
    } else if (auto* dialing = dynamic_cast<DialingEvent*>(event)) {
        const int line = boundLine(event, dialing->GetLine());
        if (line)
            onDialing(line);
    } else if (auto* system = dynamic_cast<SystemEvent*>(event)) {
        if (system->reason() == 0)
            onBoot();
    } else if (auto* window = dynamic_cast<SysWindowEvent*>(event)) {
        onSysWindow(window->GetFlag());
    }
}

int LEDManager::boundLine(QDEvent* event, int line) {
    if (line == 1 || line == 2)
        return line;
    // Only the lines' sessions post these; anything else would address an LED or
    // an encryption mark that no line owns.
    warning("event without line 1 or 2 ignored: %s", event->dump().c_str());
    return 0;
}

void LEDManager::onButtonState(QDEvent* event) {
    auto* button = static_cast<ButtonStateEvent*>(event);
    diag("** button event: %s", button->dump().c_str());
    if (button->GetButton() != BN_SPEAKER)
        return;
    speaker_on_ = button->GetState() > 0;
    speaker_pattern_ = speaker_on_ ? "RRRR" : kOff;
    SetLed(kSpeakerLed, speaker_pattern_.c_str());
    markSpeakerOnLines();
}

void LEDManager::onTelephony(QDEvent* event) {
    auto* tel = static_cast<TelephonyEvent*>(event);
    diag("event: %s  active line: %d", tel->dump().c_str(), static_cast<int>(active_line_));
    const int type = tel->GetType();
    QDSessionBase* session = tel->GetSession();
    int line = session ? session->GetLine() : 0;

    switch (type) {
    case QD_Tel_Line_Activated_Ev_Type:
    case QD_Tel_Proceeding_Ev_Type:
    case QD_Tel_Ringing_Ev_Type:
    case QD_Tel_Connected_Ev_Type:
    case QD_Tel_Disconnected_Ev_Type:
    case QD_Tel_OnHold_Ev_Type:
    case QD_Tel_OffHold_Ev_Type:
    case QD_Tel_FarEndDisconnect_Ev_Type:
    case QD_Tel_Conf_Started_Ev_Type:
    case QD_Tel_Encrypt_On_Ev_Type:
    case QD_Tel_Encrypt_Off_Ev_Type:
    case QD_Tel_Encrypt_Far_Off_Ev_Type:
    case QD_Tel_Encrypt_Rejected_Ev_Type:
        line = boundLine(event, line);
        if (!line)
            return;
        break;
    default:
        break;
    }
    const int line_led = line - 1;

    switch (type) {
    case QD_Tel_Idle_Ev_Type:
        active_line_ = 0;
        SetLed(kMessageLed, message_pattern_ != kOff ? message_pattern_.c_str() : encryption_pattern_[0].c_str());
        updatePageMuteLed(session);
        break;
    case QD_Tel_Line_Activated_Ev_Type:
        active_line_ = line;
        SetLed(line_led, "GOOO");
        updateEncryptionLed(line);
        updatePageMuteLed(session);
        break;
    case QD_Tel_Proceeding_Ev_Type:
        if (const char* pattern = proceeding_pattern(tel->GetFailureCode()))
            SetLed(line_led, pattern);
        updateEncryptionLed(line);
        updatePageMuteLed(session);
        break;
    case QD_Tel_Ringing_Ev_Type:
        SetLed(line_led, "RORO");
        updateEncryptionLed(line);
        updatePageMuteLed(session);
        break;
    case QD_Tel_Connected_Ev_Type:
        active_line_ = line;
        SetLed(line_led, "GGGG");
        markSpeakerOnLines();
        updateEncryptionLed(line);
        updatePageMuteLed(session);
        break;
    case QD_Tel_Disconnected_Ev_Type:
        SetLed(line_led, kOff);
        updatePageMuteLed(session);
        break;
    case QD_Tel_OnHold_Ev_Type:
        SetLed(line_led, conferencePattern(line, session) ? "OOYY" : "OOGG");
        markSpeakerOnLines();
        updateEncryptionLed(line);
        break;
    case QD_Tel_OffHold_Ev_Type:
        SetLed(line_led, conferencePattern(line, session) ? "YYYY" : "GGGG");
        markSpeakerOnLines();
        updateEncryptionLed(line);
        break;
    case QD_Tel_BusyOn_Ev_Type:
        dnd_pattern_ = "RRRR";
        SetLed(kFeatureLed, dnd_pattern_.c_str());
        break;
    case QD_Tel_BusyOff_Ev_Type:
        dnd_pattern_ = kOff;
        SetLed(kFeatureLed, forward_pattern_.c_str());
        break;
    case QD_Tel_FrwdOn_Ev_Type:
        forward_pattern_ = "GGGG";
        if (dnd_pattern_ == kOff)
            SetLed(kFeatureLed, forward_pattern_.c_str());
        break;
    case QD_Tel_FrwdOff_Ev_Type:
        forward_pattern_ = kOff;
        if (dnd_pattern_ == kOff)
            SetLed(kFeatureLed, dnd_pattern_.c_str());
        break;
    case QD_Tel_FarEndDisconnect_Ev_Type:
        SetLed(line_led, "RRRR");
        updatePageMuteLed(session);
        break;
    case QD_Tel_Muted_Ev_Type:
        mute_pattern_ = page_pattern_ == kOff ? "RROO" : "RORO";
        SetLed(kPageMuteLed, mute_pattern_.c_str());
        markSpeakerOnLines();
        break;
    case QD_Tel_UnMuted_Ev_Type:
        mute_pattern_ = kOff;
        SetLed(kPageMuteLed, page_pattern_.c_str());
        markSpeakerOnLines();
        break;
    case QD_Tel_Conf_Started_Ev_Type:
        if (linkedSessionException(session))
            break;
        SetLed(line_led, "YYYY");
        markSpeakerOnLines();
        updateEncryptionLed(line);
        updatePageMuteLed(session);
        break;
    case QD_Tel_Encrypt_On_Ev_Type:
        encryption_pattern_[line] = "GGGG";
        if (line == active_line_) {
            SetLed(kMessageLed, encryption_pattern_[line].c_str());
            encryption_pattern_[0] = encryption_pattern_[line];
        }
        updateEncryptionLed(line);
        break;
    case QD_Tel_Encrypt_Off_Ev_Type:
    case QD_Tel_Encrypt_Far_Off_Ev_Type:
    case QD_Tel_Encrypt_Rejected_Ev_Type:
        encryption_pattern_[line] = type == QD_Tel_Encrypt_Rejected_Ev_Type ? "GRGR" : kOff;
        if (line == active_line_ || active_line_ == 0) {
            SetLed(kMessageLed, message_pattern_.c_str());
            encryption_pattern_[0] = kOff;
        }
        break;
    case QD_Tel_Msg_On_Ev_Type:
    case QD_Tel_Msg_Off_Ev_Type:
    case QD_Tel_IM_On_Ev_Type:
    case QD_Tel_IM_Off_Ev_Type: {
        char pattern[5];
        std::memcpy(pattern, message_pattern_.c_str(), 4);
        pattern[4] = '\0';
        const bool voicemail = type == QD_Tel_Msg_On_Ev_Type || type == QD_Tel_Msg_Off_Ev_Type;
        const char letter = (type == QD_Tel_Msg_On_Ev_Type) ? 'R' : (type == QD_Tel_IM_On_Ev_Type) ? 'Y' : 'O';
        const int first = voicemail ? 0 : 2;
        pattern[first] = pattern[first + 1] = letter;
        message_pattern_ = pattern;
        refreshMessageLed();
        break;
    }
    default:
        // Idle-free types: missed calls, conference end, park, encryption set-up,
        // presence and the rest change no LED.
        break;
    }
}

void LEDManager::refreshMessageLed() {
    // The active call's encryption mark keeps the LED.
    if (active_line_ != 0 && encryption_pattern_[active_line_] != kOff)
        return;
    SetLed(kMessageLed, message_pattern_.c_str());
}

void LEDManager::onDialing(int line) {
    SetLed(line - 1, "OGOG");
    updateEncryptionLed(line);
}

void LEDManager::onBoot() {
    for (int led = 0; led < LINE_LEDS; ++led)
        SetLed(led, kOff);
}

void LEDManager::onSysWindow(bool created) {
    if (created) {
        if (saving_)
            return; // already running the light; keep what was saved
        for (int led = 0; led < LINE_LEDS; ++led)
            saved_[led] = GetLed(led);
        for (int led = 0; led < LINE_LEDS; ++led)
            SetLed(led, kRunningLight[led]);
        MonitorLock guard(this);
        saving_ = true;
        return;
    }
    {
        MonitorLock guard(this);
        if (!saving_)
            return;
        saving_ = false;
    }
    for (int led = 0; led < LINE_LEDS; ++led) {
        const String pattern = saved_[led];
        SetLed(led, pattern.c_str());
    }
}

String LEDManager::greenCopy(const char* letters, const char* mask) {
    char pattern[5];
    for (int p = 0; p < 4; ++p)
        pattern[p] = mask[p] == 'O' ? 'O' : letters[p];
    pattern[4] = '\0';
    return String(pattern);
}

void LEDManager::updateEncryptionLed(int line) {
    if (line == active_line_) {
        if (encryption_pattern_[line] == kOff) {
            SetLed(kMessageLed, message_pattern_.c_str());
            return;
        }
        encryption_pattern_[line] = greenCopy("GGGG", GetLed(line - 1).c_str());
        SetLed(kMessageLed, encryption_pattern_[line].c_str());
        encryption_pattern_[0] = encryption_pattern_[line];
        return;
    }
    if (encryption_pattern_[line] != kOff)
        encryption_pattern_[line] = greenCopy("GGGG", GetLed(line - 1).c_str());
}

void LEDManager::markSpeakerOnLines() {
    const int from = speaker_on_ ? 0 : 1;
    for (int line = 1; line <= 2; ++line) {
        const String pattern = GetLed(line - 1);
        for (const auto& pair : kSpeakerPairs) {
            if (pattern == pair[from]) {
                SetLed(line - 1, pair[1 - from]);
                break;
            }
        }
    }
}

void LEDManager::updatePageMuteLed(QDSessionBase* session) {
    auto* base = dynamic_cast<QDbaseSession*>(session);
    if (base && base->IsPageCall()) {
        page_pattern_ = "RRRR";
        if (mute_pattern_ == kOff) {
            SetLed(kPageMuteLed, page_pattern_.c_str());
        } else {
            mute_pattern_ = "RORO";
            SetLed(kPageMuteLed, mute_pattern_.c_str());
        }
        return;
    }
    page_pattern_ = kOff;
    if (mute_pattern_ != kOff) {
        mute_pattern_ = "RROO";
        SetLed(kPageMuteLed, mute_pattern_.c_str());
    } else {
        SetLed(kPageMuteLed, page_pattern_.c_str());
    }
}

// True when the conference pattern applies to the line (hold and off hold).
bool LEDManager::conferencePattern(int line, QDSessionBase* session) {
    QDSessionServices* services = QDSessionServices::get();
    if (!services->IsLineInConference(line))
        return false;
    QDSession* linked = services->FindLinkedSession();
    const bool plain = linked && static_cast<QDSessionBase*>(linked->GetPeerSession()) == session &&
                       !linked->GetConfLegFlag() && services->GetInConfLinesCount() < 3;
    return !plain;
}

bool LEDManager::linkedSessionException(QDSessionBase* session) {
    QDSession* linked = QDSessionServices::get()->FindLinkedSession();
    return linked && static_cast<QDSessionBase*>(linked) == session && !linked->GetConfLegFlag();
}

} // namespace QD
