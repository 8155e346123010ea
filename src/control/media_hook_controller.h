// The line and hook controller: the phone's model of its line keys and hooks.
//
// For each of the two lines it keeps a line state (idle, in use, held, ringing or
// unusable) and a special state (conference, transfer or park role); it keeps the
// off-hook state of the three hooks (handset, secondary hook, speaker), the list
// of held lines in the order they were held, and the analog audio mode that
// follows from all of this, with the stored volume of each mode. It does no
// signalling: it keeps state, selects the audio path and announces the speaker
// and secondary-hook LEDs to the UI.
//
// State changes happen on "SIP_dispatch"; the UI thread and the test terminal
// read line states, counts and the audio mode, and the UI sets volumes. Every
// field is a single atomic word, so readers see the old or the new value; the
// hold list has its own small lock.
//
// While it exists the controller is the paging receiver's QD::ActiveLineProvider
// and the call sessions' QDSessionServices (session/session_services.h).
#pragma once

#include "core/qd_log.h"
#include "sip/page_receiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class HookEvent;
class QDSession;

// State of a line.
enum LineState : uint8_t {
    LS_IDLE = 0,      // free for a new call
    LS_ACTIVE = 1,    // dialling, in a call, or joined to the conference
    LS_ON_HOLD = 2,   // held
    LS_RINGING = 3,   // offered to the user, not yet answered
    LS_INACTIVE = 15, // not usable (SIP is down), or no such line
};

// Role of a line besides its state.
enum LineSpecialState : uint8_t {
    LSS_IDLE = 0,            // no role
    LSS_IN_CONFERENCE = 1,   // member of the local conference
    LSS_TRANSFERRED = 2,     // the call being transferred
    LSS_CONSULT = 3,         // the consultation call of a transfer
    LSS_PARKED = 4,          // the call was parked
    LSS_CONF_PARKED = 5,     // a conference member that was parked
};

// Audio modes: the analog codec paths, and none.
enum AudioMode : int32_t {
    AM_HANDSET = 0,
    AM_HEADSET = 1,
    AM_SPEAKER = 2,
    AM_RINGER = 3,
    AM_NONE = 4,
};

// The session controller's set of lines (control/session_controller.h).
class LineSet;

class QDMediaHookController : public QD::KLog {
public:
    // Hook flags.
    enum : uint8_t { HOOK_PRIMARY = 1, HOOK_SPEAKER = 2, HOOK_SECONDARY = 4 };
    static constexpr uint8_t kLines = 2;

    // The process-wide controller, created on first use.
    static QDMediaHookController* instance();

    QDMediaHookController();
    ~QDMediaHookController() override;

    QDMediaHookController(const QDMediaHookController&) = delete;
    QDMediaHookController& operator=(const QDMediaHookController&) = delete;

    // Hooks.
    bool IsIdle() const;
    bool IsPrimaryOffHook() const;
    bool IsSpeakerOffHook() const;
    bool IsSecondaryOffHook() const;
    void SetPrimaryOffHook(bool off);
    // All three flags at once (the key and hook processing writes them).
    uint8_t GetHookFlags() const { return hook_flags_.load(std::memory_order_relaxed); }
    void SetHookFlags(uint8_t flags) { hook_flags_.store(flags, std::memory_order_relaxed); }
    int GetOffHookCount() const;

    // Line words. Only lines 1 and 2 are written; other lines read as INACTIVE and
    // special state 0.
    uint8_t GetLineState(uint8_t line) const;
    void SetLineState(uint8_t line, uint8_t state, bool updateAudio);
    uint8_t GetLineSpecialState(uint8_t line) const;
    void SetLineSpecialState(uint8_t line, uint8_t value);
    bool IsLineActive(uint8_t line) const;
    bool IsLineOnHold(uint8_t line) const;
    // The first line (1 then 2) in that state, or 0.
    uint8_t GetActiveLine() const;
    uint8_t GetFirstIdleLine();
    uint8_t GetFirstRingingLine();
    int GetActiveLinesCount() const;
    int GetHeldLinesCount() const;
    int GetRingingLinesCount() const;
    // RINGING lines whose session's call is placed by a third party.
    int GetRingingThirdPartyCount() const;
    // Chooses a line for an offered call and makes it RINGING; the line or 0.
    uint8_t SetFirstAvailableRinging(bool secondLineOnly);
    void ClearRingingLine(uint8_t line);
    void SetLineAvailable(uint8_t line, bool available);
    bool IsAllLinesIdle() const;
    void GetActiveLines(LineSet& lines) const;
    void ReleaseActiveLines();
    void CompleteLineReset(uint8_t line);
    // Call key of a line (1-4 give BN_CALL1-BN_CALL4, others BN_NONE) and back (0).
    static int GetLineButton(uint8_t line);
    static uint8_t GetButtonLine(int button);

    // The session of a line as the session controller holds it, or null.
    static QDSession* GetSessionForLine(uint8_t line);
    // The line's session still carries a call although the line may be idle (a
    // transferred consultation call waiting for its end): the line is not free
    // for another call.
    static bool CarriesCall(uint8_t line);
    typedef QDSession* (*SessionLookup)(uint8_t line);
    // The session controller installs its lookup (null removes it); returns the one before.
    static SessionLookup SetSessionLookup(SessionLookup lookup);

    // Hold list.
    void AddLineToHoldList(uint8_t line);
    bool DeleteLineFromHoldList(uint8_t line);
    uint8_t GetFirstHeldLine();
    std::vector<uint8_t> GetHoldList();
    void ToggleLineHold(uint8_t line);
    void ReleaseHeldLine(uint8_t line);

    // Conference.
    bool IsLineInConference(uint8_t line) const;
    int GetInConfLinesCount();
    void AddToConference(uint8_t line);
    void RemoveFromConference(uint8_t line);
    void DissolveConference();
    void ReleaseAllInConference();
    void ResumeConference();
    void HoldConference();
    bool IsConferenceOnHold() const;
    bool IsConferenceEncrypted() const;
    bool IsLineConnected(uint8_t line) const;
    bool AreConferenceLinesConnected() const;

    // Transfer.
    uint8_t GetTransferredLine() const;
    uint8_t GetConsultLine() const;
    bool IsTransferInProgress() const;
    bool StartTransfer();
    uint8_t ActivateTransferConsultCall();
    void CancelConsultCall();
    // Ends the roles of both lines, and with them the wait for a REFER's outcome.
    void ClearTransferStates();
    // The REFER that completes the transfer went out: from now on until the roles
    // end, the transfer waits for its outcome and no key completes it again.
    // Returns the number of this REFER, which tells it from a later one.
    uint32_t MarkTransferReferred();
    // The number of the REFER the transfer waits for; 0 when it waits for none.
    uint32_t GetTransferReferred() const;
    bool IsTransferReferred() const { return GetTransferReferred() != 0; }

    // Park.
    bool IsLineParked(uint8_t line) const;
    void ParkLine(uint8_t line);
    void UnparkLine(uint8_t line);

    // Audio path and volumes.
    void UpdateAudioMode(bool reset);
    void SetAudioMode(int mode);
    int GetAudioMode() const { return audio_mode_.load(std::memory_order_relaxed); }
    // UpdateAudioMode(false), then the codec volumes again from the settings.
    void RefreshAudio();
    int GetVolume();
    void SetVolume(int level);
    void EndVolumeAdjust();
    int GetVolumeAdjustTarget() const { return volume_target_.load(std::memory_order_relaxed); }
    // Set while a key or hook event takes the last hook down (the key processing).
    bool IsGoingOnHookFlag() const { return going_on_hook_.load(std::memory_order_relaxed); }
    void SetGoingOnHookFlag(bool on) { going_on_hook_.store(on, std::memory_order_relaxed); }

    // State dump: to the active test terminal, or to the log at info level.
    void Print(const HookEvent* event, bool toTerminal);
    void Print(bool toTerminal) { Print(nullptr, toTerminal); }
    void LogState(const HookEvent* event) { Print(event, false); }

    static const char* LineStateName(int state);
    static const char* LineSpecialStateName(int value);

    // Key and hook processing (line_key_processing.cpp).
    // Applies one key or hook event to the line table and the hook flags, then
    // selects the audio path and announces the speaker and secondary-hook LEDs.
    // It may clear the event's dialled text, so that the sessions see no number.
    void UpdateController(HookEvent* event);
    // Whether the event takes the last hook in use back on hook.
    bool IsGoingOnHook(int button, const char* dialled);
    // Lines outside the conference, RINGING or ON_HOLD, whose session's
    // encryption equals the argument (GetHeldConfEligibleCount: ON_HOLD only).
    int GetConfEligibleCount(bool encrypted);
    int GetHeldConfEligibleCount(bool encrypted);
    // Joins every eligible line to the conference; false when nothing joined.
    bool AddAllEligibleToConf();
    // Prepares a line for a further conference call; false when none is free.
    bool ActivateConsultCall();
    // A press of the active line's call key without a number, then the transfer
    // roles are cleared.
    void DropActiveLine();

    // Reports the conference's call status to the PBX (with or without the hold
    // state). The session manager installs the reporter; without one nothing is
    // reported.
    typedef void (*CallStatusReporter)(bool hold);
    static CallStatusReporter SetCallStatusReporter(CallStatusReporter reporter);
    static void ReportCallStatus(bool hold);

private:
    static bool valid(uint8_t line) { return line >= 1 && line <= kLines; }
    static uint8_t nibble(uint16_t word, uint8_t line) { return uint8_t((word >> (4 * (line - 1))) & 0xF); }
    static uint16_t with_nibble(uint16_t word, uint8_t line, uint8_t value);
    // Posts a ButtonStateEvent for a LED (on: state 1).
    static void Announce(int button, bool on);
    void set_special(uint8_t line, uint8_t value);

    class ActiveLine;
    class SessionServices;

    // One run of UpdateController (line_key_processing.cpp).
    struct KeyRun;
    bool ChooseLine(KeyRun& run);
    bool HookSwitchRules(KeyRun& run);
    bool DialledTextRules(KeyRun& run);
    bool CallKeyRules(KeyRun& run);
    bool ConferenceKeyRules(KeyRun& run);
    bool ApplyToLine(KeyRun& run);
    void UpdateHookFlags(const KeyRun& run);
    bool IsSessionEncrypted(uint8_t line) const;
    int CountConfEligible(bool encrypted, bool heldOnly) const;

    std::atomic<uint8_t> hook_flags_;
    std::atomic<uint16_t> line_states_;
    std::atomic<uint16_t> special_states_;
    std::mutex hold_mutex_;
    std::vector<uint8_t> hold_list_;
    std::atomic<int32_t> audio_mode_;
    std::atomic<int32_t> volume_target_;
    std::atomic<bool> going_on_hook_;
    std::atomic<uint32_t> transfer_refer_; // see MarkTransferReferred
    std::atomic<uint32_t> refers_sent_;
    std::unique_ptr<ActiveLine> active_line_;
    std::unique_ptr<SessionServices> session_services_;
    QD::ActiveLineProvider* previous_active_line_;
};
