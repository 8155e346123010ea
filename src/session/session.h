// Call sessions: the session object of one line's call.
//
// QDbaseSession holds the call state of one line that does not depend on SIP:
// line, state, active flag, parties, times, the media path flags and the tone. It
// owns the media path of the line: which audio ports are connected so that the
// line sends, receives, plays a tone, is muted or takes part in a local
// conference. QDSession adds the SIP call: the keys of its call objects, the
// remote media, the encryption state with its MIKEY association and the line's
// RTP session.
//
// The virtual operations are declared in a fixed order that the later session
// handlers keep; operations whose handlers are not built yet log a DEBG line and
// do nothing, so that they can be replaced one by one.
//
// Threads: the operations run on "SIP_dispatch". The UI, terminal and "GTimer"
// threads read state, previous state, the active flag, the media flags, the tone,
// the UI-notification flag and what the line status code is made of (how the
// call was started, whether the far end rang, the failure code) without a lock
// (atomics); parties, times and the call timer are read under the session lock.
#pragma once

#include "config/config_records.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_session_base.h"
#include "core/qd_sip_event.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"
#include "rtp/mikey_sa.h"
#include "rtp/rtp_info.h"
#include "rtp/rtp_manager.h"
#include "sipstack/sdf_toolkit.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

class ButtonEvent;
class HookEvent;
class QDEvent;
class ReferToTarget;
struct SipExtraHeader;

// Session states.
enum SessionState : int32_t {
    S_State_Uninitialized = 0,
    S_State_Idle = 1,
    S_State_Idle_Reserved = 2,
    S_State_Error = 3,
    S_State_Dialing = 4,
    S_State_Trying = 5,
    S_State_Ringing = 6,
    S_State_Early_Media = 7,
    S_State_In_Call = 8,
    S_State_Call_End = 9,
    S_State_On_Hold = 10,
    S_State_Trans_To_On_Hold = 11,
    S_State_Trans_To_Off_Hold = 12,
    S_State_Far_End_Hold = 13,
    S_State_Conference_Hold = 14,
    S_State_Encrypt_Trans = 15,
};

// Call types (from the INVITE's "Korvan-Data").
enum CallType : int32_t {
    CT_NONE = 0,
    CT_THIRD_PARTY = 1,
    CT_THIRD_PARTY_CONF = 2,
};

// Tones a session starts (the audio manager's tone identifiers).
enum ToneId : int32_t {
    NoTone = -1,
    RingInt = 0,
    RingExt = 1,
    DialTone = 2,
    RingBackTone = 3,
    Silence = 4,
    BusyTone = 5,
    FastBusyTone = 6,
    SecondCallTone = 7,
    Click = 8,
    HoldTone = 10,
    SpecialDialTone = 12,
};

// "CT_NONE", "CT_THIRD_PARTY", "CT_THIRD_PARTY_CONF"; "Unknown" for other values.
const char* GetCallTypeName(int type);
// Key indexes 0-8 give '1'-'9', 9 '0', 10 '*', 11 '#'; any other index 0.
char KeyIndexToDtmfChar(int index);

class QDbaseSession : public QDSessionBase, public QD::Monitor, public QD::KLog {
public:
    // Media flags.
    enum : uint8_t {
        MEDIA_SENDING = 0x02,
        MEDIA_RECEIVING = 0x04,
        MEDIA_SEND_REQUEST = 0x08, // send asked for while muted
        MEDIA_RECV_REQUEST = 0x10,
        MEDIA_TONE = 0x20,
    };

    // kind 0 is a SIP session (every QDSession).
    QDbaseSession(signed char line, intptr_t kind);
    ~QDbaseSession() override;

    QDbaseSession(const QDbaseSession&) = delete;
    QDbaseSession& operator=(const QDbaseSession&) = delete;

    virtual bool IsSipSession() const;
    int GetLine() const override;
    virtual char GetLineChar() const;
    virtual int GetState() const;
    virtual bool IsActive() const;
    virtual bool IsIdle() const;
    // S_State_Idle becomes S_State_Idle_Reserved (no log); other states stay.
    virtual void Reserve();
    virtual void Release();
    virtual bool IsStable() const;
    virtual number_entry GetRemoteParty();
    virtual void SetRemotePartyEntry(const number_entry& entry);
    virtual number_entry GetLocalParty();
    virtual timeval GetRingStartTime();
    virtual timeval GetConnectTime();
    virtual timeval GetHoldTime();
    virtual timeval GetEncryptRequestTime();
    virtual int32_t GetCallTimerMs();
    // 1 while the session shows a busy far end (a busy or decline answer with the
    // busy tone playing), otherwise 0.
    virtual int GetSubState();
    virtual int32_t GetCallDurationMs();
    virtual int GetLineStatusCode();
    virtual int GetFailureCode() const;
    // Logs the status (toTerminal false) or prints it on the active test terminal.
    virtual void DumpStatus(bool toTerminal);
    virtual const char* GetStateName() const;
    virtual void SetActive(int active);
    virtual void Mute();
    virtual void NotifyHookEvent(HookEvent* event);
    virtual void NotifyButtonEvent(ButtonEvent* event);
    virtual bool IsEncrypted() const;
    virtual bool IsPageCall() const;
    virtual bool IsTransferredLine();
    virtual bool IsConsultLine();
    virtual void Hold();
    virtual void RetriveConferenceLineFromHold();
    virtual void SwapMixerVsAnalog();
    virtual void StopTone();
    virtual void PlaySecondCallRing();
    virtual void StartTestSending(bool mixer);
    virtual void StopTestSending();
    virtual void StartTestReceiving(bool mixer);
    virtual void StopTestReceiving();
    virtual void ResetSending(int mode);
    virtual void SetSending(int mode);
    virtual void ResetRecving(int mode);
    virtual void SetRecving(int mode);
    virtual void StopTransmission();
    virtual void StartMedia();
    virtual int GetCallType() const;
    virtual void SetState(int state);
    virtual void RestorePreviousState();
    virtual void ResetMedia();
    virtual void SetMuteState();
    virtual void ClearSendRequest();
    virtual void SetSendRequest();
    virtual void ClearRecvRequest();
    virtual void SetRecvRequest();
    virtual void ClearMediaRequests();
    virtual void SetMediaRequests();
    virtual void StartTone(int tone);
    virtual void SendDtmf(char digit, bool force);
    virtual void UpdateCallTimer();
    virtual void MarkCallEnd();
    // Posts the event to the UI while the UI-notification flag is set, else
    // deletes it; the event is the UI's or gone afterwards. Null is ignored.
    virtual void HandleMediaNotification(QDEvent* event, bool front);

    // Whether the session's events reach the UI (cleared for a silently
    // monitored call).
    bool GetConfLegFlag() const { return ui_notify_.load(std::memory_order_relaxed); }
    void SetConfLegFlag(bool on) { ui_notify_.store(on, std::memory_order_relaxed); }

    // True when the session holds no call object.
    virtual bool IsFree() const;

    uint8_t GetMediaFlags() const { return media_flags_.load(std::memory_order_relaxed); }
    int GetPreviousState() const { return previous_state_.load(std::memory_order_relaxed); }
    int GetTone() const { return tone_.load(std::memory_order_relaxed); }
    // The line's RTP channel (-1 when it could not be created).
    int32_t GetRtpChannel() const { return rtp_channel_; }
    // The escaped destination of an outgoing call.
    const char* GetDestination() const { return destination_; }

    // Size of the destination text, terminator included.
    static constexpr size_t kDestinationSize = 512;

protected:
    // The phone's mute setting.
    static bool IsMuted();
    // The line is a member of the local conference.
    bool InConference();
    // Audio ports of the line.
    int MixerIndex() const { return line_ - 1; }
    // Whether the RTP port can be used (a SIP session with a channel).
    bool HasRtpPort() const { return IsSipSession() && rtp_channel_ >= 0; }
    void SetMediaFlag(uint8_t flag) { media_flags_.fetch_or(flag, std::memory_order_relaxed); }
    void ClearMediaFlag(uint8_t flag) { media_flags_.fetch_and(uint8_t(~flag), std::memory_order_relaxed); }
    bool HasMediaFlag(uint8_t flag) const { return (media_flags_.load(std::memory_order_relaxed) & flag) != 0; }
    // Connect / disconnect helpers on the line's RTP port.
    void DisconnectRtpDst();
    void DisconnectRtpSrc();
    // Posts a telephony event of this session with the failure code.
    void PostTelephonyEvent(int type, int failureCode);
    // Seconds of the system clock.
    static int32_t Now();

    signed char line_;
    std::atomic<int32_t> state_;
    std::atomic<int32_t> previous_state_;
    std::atomic<int32_t> active_;
    std::atomic<int32_t> failure_code_;
    std::atomic<uint8_t> media_flags_;
    int32_t rtp_channel_;
    std::atomic<int32_t> tone_;
    std::atomic<bool> ui_notify_;
    int32_t call_log_kind_;
    timeval call_log_time_;
    timeval ring_start_time_;
    timeval connect_time_;
    timeval hold_time_;
    timeval encrypt_request_time_;
    int32_t call_timer_;
    int32_t call_end_time_;
    char destination_[kDestinationSize];
    QD::Monitor call_lock_;
    number_entry remote_party_;
    number_entry local_party_;
    std::atomic<int32_t> call_type_;
    intptr_t session_kind_;
};

// Who placed a call that arrives.
enum CallKind : int32_t {
    CALL_KIND_EXTERNAL = 0, // from outside the PBX
    CALL_KIND_INTERNAL = 1, // from another extension
    CALL_KIND_DESKTOP = 2,  // placed through the PBX's desktop client
};

class QDSession : public QDbaseSession, public QD::RTPSessionListener {
public:
    // Delay of the automatic answer of a new call.
    static constexpr unsigned long AUTO_ANSWER_DELAY_MS = 600;

    // Encryption policies (the encryption mode setting's values).
    enum { ENCRYPT_NORMALLY_ON = 0, ENCRYPT_NORMALLY_OFF = 1, ENCRYPT_ALWAYS = 2, ENCRYPT_NEVER = 3 };
    // How the current call was started.
    enum { HOOK_LINE_ORDINARY = 0, HOOK_LINE_PARK = 1, HOOK_LINE_PAGE = 2, HOOK_LINE_REPEAT = 3 };
    // The status line a transferor is told for a call placed for its REFER that
    // could not be sent or failed without a readable answer.
    static constexpr const char* kReferredCallNotPlaced = "SIP/2.0 503 Service Unavailable";
    // The status line a transferor is told for such a call left unanswered.
    static constexpr const char* kReferredCallTimedOut = "SIP/2.0 408 Request Timeout";
    // The status line a transferor is told while its transfer goes on, and for a
    // referred call cancelled because the transferor took its call back.
    static constexpr const char* kReferredCallTrying = "SIP/2.0 100 Trying";
    static constexpr const char* kReferredCallCancelled = "SIP/2.0 487 Request Terminated";

    // Creates the line's RTP channel; a line whose channel cannot be created keeps
    // channel -1 and runs its calls without media. Ends in S_State_Idle.
    explicit QDSession(signed char line);
    ~QDSession() override;

    // Replaced base operations.
    void Release() override;
    void SetActive(int active) override;
    void Mute() override;
    bool IsEncrypted() const override;
    bool IsPageCall() const override;
    int GetCallType() const override;
    bool IsFree() const override;
    void StartTestSending(bool mixer) override;
    void StopTestSending() override;
    void StartTestReceiving(bool mixer) override;
    void StopTestReceiving() override;
    // Hook and keys, local hold of a conference line (session_hook.cpp).
    void NotifyHookEvent(HookEvent* event) override;
    void NotifyButtonEvent(ButtonEvent* event) override;
    void Hold() override;
    void RetriveConferenceLineFromHold() override;
    // Second-call ring (session_incoming.cpp).
    void PlaySecondCallRing() override;
    // Transfer roles of the line (session_transfer.cpp).
    bool IsTransferredLine() override;
    bool IsConsultLine() override;
    // Remote party and line status code 0..15 (session_media.cpp).
    number_entry GetRemoteParty() override;
    int GetLineStatusCode() override;
    // Tones (session_timers.cpp).
    void StartTone(int tone) override;
    void StopTone() override { CancelDialTone(); }

    // Operations added by the session, in their fixed order.
    virtual void SetRemoteAddress(SdpMediaInfo* media);
    virtual void MakeCall(const char* destination, std::list<SipExtraHeader>* headers, const char* displayName);
    virtual SdfCallObject* CreateNewCall(const char* displayName);
    virtual bool RetrieveFromHold();
    virtual bool IsKeepAlive(SdfCallObject* call, SdpMediaInfo* media);
    virtual void SetLocalParty(const SdfNameInfo* name);
    virtual void SetRemoteParty(const SdfNameInfo* name);
    virtual bool AnswerCall();
    // Ends a call whose 2xx has gone and whose ACK has not come (it still
    // rings): the BYE waits as a delayed request for the ACK (or for the end of
    // the 2xx's retransmissions), and the session is released. No other final
    // answer follows the 2xx.
    void EndAnsweredCall();
    virtual bool SetLocalMediaPortInSrvTran(SdfCallObject* call);
    virtual bool SetLocalMediaAddrInSrvTran(SdfCallObject* call);
    virtual bool SetLocalMediaProtoInSrvTran(SdfCallObject* call);
    virtual bool SetLocalMediaPortInClientTran(SdfCallObject* call);
    virtual bool SetLocalMediaAddrInClientTran(SdfCallObject* call);
    virtual void StartTalkTime();
    virtual void StopTalkTime();
    // 1 for the primary hook (id 0), 2 for the secondary (1), 4 for the speaker
    // (2), 0 for any other id.
    virtual int GetHookLineStatus(HookEvent* event);
    // Records the call's RTP statistics and stops the line's RTP session, once.
    virtual void CloseRtpSession();
    virtual void StartSpecialDialTone();
    virtual void OnSpecialDialToneTimer(int32_t generation);
    virtual bool IsSameMediaDescription(const SdpMediaInfo* a, const SdpMediaInfo* b);
    // The call object of the call-object key (or of the auxiliary key), null when
    // the key is not set or the table no longer holds the call. No reference is
    // taken: the call stays valid only while the table holds it.
    virtual SdfCallObject* FindCallObject(bool auxiliary);
    virtual uint16_t GetLocalRtpPort(bool encrypted);
    // The SIP settings' media protocol text for plain or encrypted media; empty
    // when the setting is empty.
    virtual QD::String GetMediaProtocol(bool encrypted);
    virtual uint16_t GetLocalRtpPort();
    virtual QD::String GetLocalRtpAddress();
    virtual QD::String GetMediaProtocol();
    virtual void NotifyNewCall(SdfCallObject* call, SdpMediaInfo* media, const char* callType);
    virtual void ReplaceExistingCall(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyReInvite(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyReInviteAccepted(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyCallAccepted(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyCallRinging(SdfCallObject* call);
    virtual void NotifyEarlyMedia(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyCallReleased(SdfCallObject* call);
    virtual bool NotifyCancelReceived(SdfCallObject* call);
    virtual void NotifyCancelCompleted(SdfCallObject* call);
    virtual void NotifyCallFailed(int failureCode, SdfCallObject* call);
    virtual void NotifyCallRedirected(SdfCallObject* call);
    virtual void NotifyRefer(SdfCallObject* call, ReferToTarget* refer);
    virtual void NotifyParked(SdfCallObject* call, const char* parkingId);
    virtual void NotifyParkFailed(SdfCallObject* call);
    virtual bool CancelCall(SdfCallObject* call);
    // RTP session callbacks (receive thread).
    void NotifyDtmf(char digit) override;
    void NotifySilence() override;
    void NotifyRtpStream(bool on) override { NotifyStreamActivity(on); }
    Kind RtpListenerKind() const override { return kLineSession; }
    virtual void NotifyStreamActivity(bool active);
    virtual void NotifyCallAcknowledged(SdfCallObject* call, SdpMediaInfo* media);
    virtual void NotifyReferAccepted(SdfCallObject* call, bool keep);
    // True when the NOTIFY reported that the transfer failed (the call is kept).
    virtual bool NotifyReferCompleted(SdfCallObject* call);
    virtual void NotifyRetransmissionTimeout(SdfCallObject* call);
    // The final answer to a NOTIFY the session sent in the dialog of the call that
    // referred its call came (its status; 0 when it timed out): a report that
    // waited for it goes out now, and the end of that call that waited for it
    // follows (session_transfer.cpp).
    virtual void NotifyReferReportAnswered(SdfCallObject* call, int status);
    // The wait for the transferor's end of the call that referred ours is over
    // (its number); the call ends here unless it has ended meanwhile.
    virtual void OnReferringEndTimer(int32_t serial);
    // Newly allocated texts (free with delete[]), or null.
    virtual char* ConstructReferTo(bool withReplaces);
    virtual char* ConstructReferToDestination(const char* destination);
    virtual bool CompleteTransfer(const char* referTo);
    virtual QD::String GetCallId();
    // Stores the PBX's call id; a non-empty id of a conference line reports the
    // call status to the PBX.
    virtual void SetCallId(const QD::String& id);
    virtual QD::String GetSupervisorUri();
    virtual void SetSupervisorUri(const QD::String& uri);
    virtual bool RequestEncryptMode(bool on);
    virtual void NotifyEncrypted(bool on, bool byFarEnd);
    virtual QD::String CreateMikeyRequest();
    virtual QD::String CreateMikeyResponse();
    // Writes the MIKEY text as the key-management attributes of media line 0 of the
    // first body of the call's server transaction. A null text is an error.
    virtual void SetMikeyMsgInSrvTran(SdfCallObject* call, const char* mikey);
    virtual QD::String GetSaltHex();
    // The encryption mode setting, or for a conference line 2 (encrypted) / 3.
    virtual int GetEncryptionPolicy();
    // Stores the far end's media as the destination of the line's RTP session. A
    // MIKEY text without keys clears the description's encrypted flag, which the
    // caller's NotifyEncrypted then sees.
    virtual void SetDestination(SdpMediaInfo& media);
    virtual RtpInfo GetRtpInfo();
    virtual bool IsSameCallObject(SdfCallObject* call);
    // Whether the call is the session's own (its call-object key).
    bool IsOwnCallObject(SdfCallObject* call);
    // The statistics of the running RTP session appended to records (safe from any
    // thread); false when the RTP session is stopped.
    virtual bool GetRtpStatistics(std::vector<RtpInfo>& records);
    // The remote media's payload type; -1 without remote media or while the RTP
    // session is stopped.
    virtual int GetPayloadType();

    // Operations outside the fixed order.
    // Completes hold when the hold re-INVITE was accepted (session_hook.cpp).
    virtual void CompleteHold();
    // Completes retrieve when the retrieve re-INVITE was accepted, with its media
    // description or null (session_hook.cpp).
    virtual void CompleteRetrieve(SdpMediaInfo* media);
    // Stops the dial tone, ending a special dial tone first (session_timers.cpp).
    virtual void CancelDialTone();
    // Arms the timer that clears the line after a failed call was shown for delayMs,
    // unless the session has left S_State_Call_End by then (session_timers.cpp).
    virtual void StartDisconnectTimer(unsigned long delayMs);
    // Asks for encryption on or off with the checks of the encrypt key; true when
    // the request was taken (session_encryption.cpp).
    virtual bool ProcessEncryptRequest(bool on);

    QDSession* GetPeerSession() const { return peer_session_.load(); }
    void SetPeerSession(QDSession* session) { peer_session_.store(session); }

    // The call-object keys. The session takes over the caller's reference on the
    // key and frees the key it held before (null only frees).
    void SetCallObjectKey(SdfCallObjectKey* key);
    void SetAuxCallObjectKey(SdfCallObjectKey* key);
    SdfCallObjectKey* GetCallObjectKey() const { return call_key_; }
    SdfCallObjectKey* GetAuxCallObjectKey() const { return aux_call_key_; }
    // Stores the key of the call (a new reference of the call's key); false when
    // the call gives none.
    bool SetCallObject(SdfCallObject* call);

    int GetHookLineStatusValue() const { return hook_line_status_; }
    void SetHookLineStatusValue(int status) { hook_line_status_ = status; }
    bool IsTalkTimeRunning() const { return talk_time_running_; }
    // True once the 2xx to the call's INVITE has gone: the call stays
    // S_State_Ringing until its ACK, and no other final answer may follow.
    bool IsAnswerSent() const { return final_response_sent_ != 0; }

    // How a new call of that kind is answered: 0 it rings, any other value selects
    // the automatic answer ("KVPC_CALL_ANSWER", "INT_CALL_ANSWER" or
    // "EXT_CALL_ANSWER" of the audio settings).
    static int32_t AutoAnswerMode(CallKind kind);
    // True when a new call of that kind rings with the distinct pattern: external
    // calls while "DISTINCTIVE_RING" is set.
    static bool RingsDistinct(CallKind kind);
    // What the phone does after the far end hung up ("INT_CALL_DISCONNECT").
    static int32_t AfterRemoteHangupMode();
    // True when the special dial tone replaces the normal one: "STUTTER_TONE" is set
    // and a message is waiting.
    static bool UsesSpecialDialTone(bool messageWaiting);

protected:
    // Logs that a handler is not built yet.
    void NotBuilt(const char* operation);
    static void StoreKey(SdfCallObjectKey*& slot, SdfCallObjectKey* key);

    // Read by the UI thread (GetLineStatusCode, IsPageCall) while "SIP_dispatch"
    // changes them.
    std::atomic<uint8_t> ringing_reported_;
    uint8_t final_response_sent_;
    std::atomic<int32_t> last_failure_code_;
    std::atomic<int32_t> hook_line_status_;
    QD::String remote_sdp_origin_;
    SdpMediaInfo* remote_media_;
    std::atomic<bool> media_encrypted_;
    int32_t requested_encryption_;
    uint8_t encryption_change_failed_;
    uint8_t talk_time_running_;
    MIKEY_SA mikey_;
    uint16_t local_seq_;
    uint32_t local_ssrc_;
    uint8_t local_params_drawn_;
    // The sequence number and SSRC the current key exchange announced; the
    // stream keeps them for as long as it runs under that exchange's keys.
    uint16_t keyed_seq_ = 0;
    uint32_t keyed_ssrc_ = 0;
    uint8_t rtp_stopped_;
    ESL_Mutex rtp_mutex_;
    uint8_t encryption_retry_allowed_;
    uint8_t external_call_;
    std::atomic<QDSession*> peer_session_;
    QD::String call_id_;
    QD::String supervisor_uri_;
    QD::String local_mikey_;
    QD::String remote_key_;
    int32_t dial_tone_generation_;
    uint8_t special_dial_tone_active_;
    SdfCallObjectKey* call_key_;
    SdfCallObjectKey* aux_call_key_;

    // session_media.cpp, session_reinvite.cpp
    // Takes the far end's new display name from the "P-Asserted-Identity" of the
    // re-INVITE in the call's server transaction.
    void TakeAssertedIdentity(SdfCallObject* call);

    // session_transfer.cpp
    // The call on which a REFER came, as it was when the referred call was placed:
    // when that call fails, the referring call goes on as it was.
    struct ReferringCall {
        int32_t state = S_State_Idle;
        number_entry remote_party;
        QD::String remote_sdp_origin;
        std::unique_ptr<SdpMediaInfo> remote_media;
        bool encrypted = false;
        int32_t requested_encryption = 0;
        uint8_t ringing_reported = 0;
        int32_t call_timer = 0;
        int32_t call_log_kind = 0;
        timeval call_log_time{0, 0};
    };
    ReferringCall referring_;
    // Tells the transferor the referred call's outcome: a NOTIFY in the referring
    // call's dialog with the final status line as sipfrag, which ends the refer
    // subscription. False (logged) when the referring call is gone. One NOTIFY at
    // a time goes in the subscription: while the report of the progress has no
    // answer the outcome waits for it (refer_report_waits_).
    bool ReportReferOutcome(const char* statusLine);
    // The NOTIFY of a transfer's state in the referring call's dialog: the status
    // line as sipfrag; with final the subscription ends with it, else it stays
    // active.
    bool SendReferNotify(SdfCallObject* aux, const char* statusLine, bool final);
    // The report of the outcome that waits for the answer to the progress report.
    std::string refer_report_waits_;
    // A re-INVITE of the transferor in the dialog of the call that referred ours,
    // while the session's call is the referred one: true when it takes the call
    // it holds back (it offers media both ways anew), rather than holding it
    // still or refreshing the session as it was.
    bool TakesReferringCallBack(SdfCallObject* call, SdpMediaInfo* media);
    // The transferor takes its call back while the referred call is not answered:
    // the referred call is cancelled, the transferor told so, and the referring
    // call is the session's call again.
    void TakeReferringCallBack();
    // Any other re-INVITE of the referring call while the session's call is the
    // referred one: answered without touching the session's media (which is the
    // referred call's); while the referred call is placed, the referring call as
    // it was then takes the new description.
    void AnswerReferringReInvite(SdfCallObject* call, SdpMediaInfo* media);
    // True while the session's call (the call given, unless null) was placed for
    // a REFER and is not answered yet.
    bool PlacingReferredCall(SdfCallObject* call);
    // The referred call failed with that status line: the transferor is told,
    // and the referring call is the session's call again, as it was, and shown
    // so. False when the referring call is gone: the failure then ends the
    // session's call as any failure does.
    bool ReturnToReferringCall(const char* statusLine);
    // The referring call's media as its last description left it.
    void ResumeReferringMedia();
    // The call that referred the session's call ends, unless it is ending
    // already: when the referred call is answered, which has replaced it (its
    // dialog then steers none of this call's media), or with the session's call.
    // While the NOTIFY of the outcome has no final answer the end waits for it
    // (referring_bye_waits_): a BYE sent at once could reach the transferor
    // first, which would then refuse the NOTIFY as one of a call it no longer has
    // and never learn of the success. Once the transferor has taken the report
    // of the success, it ends its call itself; the session waits a few seconds
    // for its BYE (so that only one side sends one) and sends its own only when
    // none came. Without a report to wait for, or after a refused one, the BYE
    // goes at once.
    void EndReferringCall();
    // The end of the call that referred ours waits for the answer to our NOTIFY
    // in its dialog.
    bool referring_bye_waits_ = false;
    // The number of the wait for the transferor's BYE; a timer of another number
    // (an earlier call's) finds nothing to end.
    int32_t referring_end_serial_ = 0;
    // Sends the BYE of the call that referred ours when its dialog still lasts.
    void SendReferringBye();
    // The session lets its call go while that BYE waits: the BYE becomes a
    // delayed request of the referring call, carried out at the answer.
    void HandOverReferringBye();

    // session_outgoing.cpp
    // Sets S_State_Error and the failure code, and posts the proceeding event with it.
    void ReportCallFailure(int failureCode);
    // The INVITE could not be sent: failure 5, reported as a refused call is
    // while the user is on the line.
    void ReportUnsentCall();
    // Redirections followed since the user dialled (a far end redirecting to
    // itself must not make the phone call it again and again).
    int32_t redirect_count_ = 0;
    static constexpr int32_t kMaxRedirects = 5;

    // session_hook.cpp
    // The hold key: the hold re-INVITE (false: not sent, the session is in error).
    void HoldCall();
    // The park key; false when the park was refused at once.
    bool ParkCall();
    // Adds the monitoring header of a silent-monitoring or barge-in call to the
    // list when the session has a linked session (full: with the supervisor URI).
    void AddMonitoringHeader(std::list<SipExtraHeader>& headers, bool full);
    // Queues a delayed request of that kind for the call (SipDelayedReq kinds).
    void QueueDelayedRequest(int kind, SdfCallObject* call);
    // Opens the dialling screen: the key BN_SOFT_HOOK for the UI.
    void PostDialKey();

    // session_incoming.cpp, session_timers.cpp
    friend class AutoAnswerTimerEvent;
    // Keeps the session known to its timer events while it exists: an event that
    // outlives its session (fired, run or deleted later) leaves it alone.
    class TimerLink {
    public:
        explicit TimerLink(const QDSession* session);
        ~TimerLink();
        TimerLink(const TimerLink&) = delete;
        TimerLink& operator=(const TimerLink&) = delete;

    private:
        const QDSession* session_;
    };
    // Counts the calls offered to the session, so that a late auto-answer timer
    // tells its own call from a later one (read on "GTimer").
    std::atomic<uint32_t> ring_serial_{0};
    // Sets the remote and local parties from the call's From and To; with
    // setExternal the external-call flag follows the From's display name.
    void TakePartiesFromCall(SdfCallObject* call, bool setExternal);
    // Makes the call's key the session's; false (logged, and the new call's
    // reference given back) when the key cannot be had.
    bool TakeCallKey(SdfCallObject* call);
    // Stores the offered media as destination and remote address, the remote SDP
    // origin and the offered encryption.
    void TakeOfferedMedia(SdfCallObject* call, SdpMediaInfo* media, bool byFarEnd);
    // Answers the INVITE of the call with 200 and its SDP (with the MIKEY answer or
    // offer); false when the call is gone.
    bool SendAnswer();
    // Last member: leaves the set of live sessions before anything else goes.
    TimerLink timer_link_{this};
};

// ---- Outgoing calls (session_outgoing.cpp)
// The "sip:" URL of a dialled destination on profile 0's proxy: digits become
// "sip:<digits>@<proxy host>[:<proxy port>]" (the port only when it is neither 5060
// nor 1024 or below); other text gains the proxy's host and port unless it holds
// "@", and "sip:" in front unless it holds "sip:" already.
QD::String BuildSipUrlFromDestination(const char* destination);
// Whether the host of such a URL ("sip:user@host:port;params") is a host a request
// can go to; a bare number or name (no proxy to add a host) is none.
bool SipUrlNamesHost(const char* url);
