// The LED manager: decides what every LED of the phone shows.
//
// LEDs 0 and 1 are the line keys (line = LED + 1), 2 the message LED (voicemail
// and instant messages; while the active call is encrypted, that call's
// encryption mark), 3 do not disturb (red) or forwarding (green), 4 the speaker
// and 5 paging and mute (both kept in the driver's table only). A pattern is four
// letters, one per 250 ms phase: 'O' off, 'R' red, 'G' green, 'Y' yellow.
//
// The manager listens to every event the UI thread hands to listeners and turns
// telephony events, the speaker's button state, window changes, the first dial
// character, the boot event and system windows into patterns, which it hands to
// the LED driver (TLed); it reads them back from the driver. While a system
// window is shown (save mode) LEDs 0-3 run a yellow light and the rules only
// store what those LEDs are to show when the window goes.
//
// Everything runs on the UI thread; SetLed and GetLed each hold the manager's
// monitor.
#pragma once

#include "core/qd_event.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstdint>

class TLed;
class QDSessionBase;

namespace QD {

class UIManager;

// The debug group "leds" (enabled, maximum level 1, format 35).
class LedsDebugGroup : public ESL_Debug_Group {
public:
    LedsDebugGroup();
};

class LEDManager : public KLog, public EventListener, public Monitor {
public:
    static constexpr int MAX_LED_INDEX = 6;
    static constexpr int LINE_LEDS = 4; // LEDs 0-3 take part in save mode

    // Registers with the UI manager (null: the process's) for every event type;
    // drives the LED driver given (null: the process's). Touches no LED.
    explicit LEDManager(UIManager* ui = nullptr, TLed* driver = nullptr);
    ~LEDManager() override;

    LEDManager(const LEDManager&) = delete;
    LEDManager& operator=(const LEDManager&) = delete;

    // Shows the pattern on the LED, or stores it for when save mode ends (LEDs
    // 0-3 only). An LED of 6 or more is logged and ignored.
    void SetLed(int led, const char* pattern);
    // The pattern the driver holds for the LED (the running light in save mode).
    String GetLed(int led);

    // The event rules (UI thread).
    void notifyEvent(QDEvent* event) override;

    // The state the rules keep, for the test terminal and tests.
    int GetActiveLine() const { return active_line_; }
    bool IsSaving() const { return saving_; }

private:
    void onButtonState(QDEvent* event);
    void onTelephony(QDEvent* event);
    void onDialing(int line);
    void onSysWindow(bool created);
    void onBoot();

    static String greenCopy(const char* letters, const char* mask);
    void updateEncryptionLed(int line);
    void markSpeakerOnLines();
    void updatePageMuteLed(QDSessionBase* session);
    void refreshMessageLed();
    bool conferencePattern(int line, QDSessionBase* session);
    bool linkedSessionException(QDSessionBase* session);
    // Line 1 or 2 of a line-bound event; 0 (with a warning) otherwise.
    int boundLine(QDEvent* event, int line);

    UIManager* ui_;
    TLed* driver_;
    bool saving_ = false;
    String speaker_pattern_;
    String mute_pattern_;
    String page_pattern_;
    String dnd_pattern_;
    String forward_pattern_;
    String message_pattern_;
    String saved_[LINE_LEDS];
    String encryption_pattern_[3];
    int32_t active_line_ = 0;
    bool speaker_on_ = false;
};

} // namespace QD
