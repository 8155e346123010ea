// Notifications for the screens: a call's change of state (telephony and park
// events) and start-up or system conditions (system events).
#pragma once

#include "core/qd_event.h"
#include "core/qd_session_base.h"
#include "core/qd_string.h"

#include <cstdint>

enum TelephonyEventType : std::int32_t {
    QD_Tel_Idle_Ev_Type = 0,
    QD_Tel_Line_Activated_Ev_Type,
    QD_Tel_Proceeding_Ev_Type,
    QD_Tel_Ringing_Ev_Type,
    QD_Tel_Connected_Ev_Type,
    QD_Tel_Disconnected_Ev_Type, // 5
    QD_Tel_OnHold_Ev_Type,
    QD_Tel_OffHold_Ev_Type,
    QD_Tel_BusyOn_Ev_Type,
    QD_Tel_BusyOff_Ev_Type,
    QD_Tel_FrwdOn_Ev_Type, // 10
    QD_Tel_FrwdOff_Ev_Type,
    QD_Tel_FarEndDisconnect_Ev_Type,
    QD_Tel_CallMissed_Ev_Type,
    QD_Tel_Muted_Ev_Type,
    QD_Tel_UnMuted_Ev_Type, // 15
    QD_Tel_Conf_Started_Ev_Type,
    QD_Tel_Conf_Stopped_Ev_Type,
    QD_Tel_Park_Ev_Type,
    QD_Tel_Encrypt_On_Ev_Type,
    QD_Tel_Encrypt_Off_Ev_Type, // 20
    QD_Tel_Encrypt_Far_Off_Ev_Type,
    QD_Tel_Encrypt_Rejected_Ev_Type,
    QD_Tel_Encrypt_Setup_Ev_Type,
    QD_Tel_Msg_On_Ev_Type,
    QD_Tel_Msg_Off_Ev_Type, // 25
    QD_Tel_IM_On_Ev_Type,
    QD_Tel_IM_Off_Ev_Type,
    QD_Tel_Resource_Temporary_Unavailable,
    QD_Tel_Presence,
    QD_Tel_SetLocation, // 30
};

// The name of a telephony event type; "Unknown" outside 0 .. 30.
const char* TelephonyEventTypeName(int type);

// A call's change of state for the UI (category 0). The session is not owned and
// may be null for events that concern no line.
class TelephonyEvent : public QDEvent {
public:
    TelephonyEvent(int type, QDSessionBase* session, int failure_code)
        : QDEvent(QD_Telephony_Event), type_(type), session_(session), failure_code_(failure_code) {}

    int GetType() const { return type_; }
    QDSessionBase* GetSession() const { return session_; }
    // The call-failure code (0 when none); proceeding events use it as progress code.
    int GetFailureCode() const { return failure_code_; }

    // "TelephonyEvent: type=QD_Tel_Ringing_Ev_Type, line=1, failure code=0";
    // the line is -1 without a session.
    QD::String dump() const override;

private:
    std::int32_t type_;
    QDSessionBase* session_;
    std::int32_t failure_code_;
};

// The result of parking a call (type 18): the park id and whether the line was in
// a conference; failure code 0 means parked.
class ParkEvent : public TelephonyEvent {
public:
    ParkEvent(QDSessionBase* session, const char* park_id, bool conference, int failure_code)
        : TelephonyEvent(QD_Tel_Park_Ev_Type, session, failure_code), park_id_(park_id),
          conference_(conference ? 1 : 0) {}

    const QD::String& GetParkId() const { return park_id_; }
    bool IsConference() const { return conference_ != 0; }

    // "ParkEvent: id=<id>, conf=Y" ("N" when not in conference)
    QD::String dump() const override;

private:
    QD::String park_id_;
    std::uint8_t conference_;
};

// A start-up or system condition for the UI (category 7), by reason code 0 .. 32.
class SystemEvent : public QDEvent {
public:
    explicit SystemEvent(int reason) : QDEvent(QD_System_Event), reason_(reason) {}

    int reason() const { return reason_; }

    // "SystemEvent: reason=System ready"; "Unknown" for codes without a name.
    QD::String dump() const override;

private:
    std::int32_t reason_;
};
