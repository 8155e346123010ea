#include "core/qd_telephony_event.h"

namespace {

const char* const telephony_type_names[] = {
    "QD_Tel_Idle_Ev_Type",
    "QD_Tel_Line_Activated_Ev_Type",
    "QD_Tel_Proceeding_Ev_Type",
    "QD_Tel_Ringing_Ev_Type",
    "QD_Tel_Connected_Ev_Type",
    "QD_Tel_Disconnected_Ev_Type",
    "QD_Tel_OnHold_Ev_Type",
    "QD_Tel_OffHold_Ev_Type",
    "QD_Tel_BusyOn_Ev_Type",
    "QD_Tel_BusyOff_Ev_Type",
    "QD_Tel_FrwdOn_Ev_Type",
    "QD_Tel_FrwdOff_Ev_Type",
    "QD_Tel_FarEndDisconnect_Ev_Type",
    "QD_Tel_CallMissed_Ev_Type",
    "QD_Tel_Muted_Ev_Type",
    "QD_Tel_UnMuted_Ev_Type",
    "QD_Tel_Conf_Started_Ev_Type",
    "QD_Tel_Conf_Stopped_Ev_Type",
    "QD_Tel_Park_Ev_Type",
    "QD_Tel_Encrypt_On_Ev_Type",
    "QD_Tel_Encrypt_Off_Ev_Type",
    "QD_Tel_Encrypt_Far_Off_Ev_Type",
    "QD_Tel_Encrypt_Rejected_Ev_Type",
    "QD_Tel_Encrypt_Setup_Ev_Type",
    "QD_Tel_Msg_On_Ev_Type",
    "QD_Tel_Msg_Off_Ev_Type",
    "QD_Tel_IM_On_Ev_Type",
    "QD_Tel_IM_Off_Ev_Type",
    "QD_Tel_Resource_Temporary_Unavailable",
    "QD_Tel_Presence",
    "QD_Tel_SetLocation",
};
static_assert(sizeof telephony_type_names / sizeof telephony_type_names[0] == QD_Tel_SetLocation + 1,
              "one name per telephony event type");

// Reason names of system events; codes 17 to 23 have none.
const char* const system_reason_names[] = {
    "boot",
    "reset to factory defaults",
    "reset to static IP",
    "DHCP_failed",
    "not_connected",
    "no_SIP_registrar",
    "SIP_registration_failed",
    "cfg_incomplete",
    "Network_init_failed",
    "Time_setup_required",
    "SIP_registration",
    "SIP_registration_completed",
    "no_TFTP",
    "no_cfg",
    "TFTP_lookup",
    "DHCP_lookup",
    "DHCP_found",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Stun_lookup",
    "Stun_up",
    "Stun_Wrong_NAT",
    "self_test_mode",
    "manu_test",
    "Firmware_download",
    "Firmware_write",
    "Firmware_update_failure",
    "System ready",
};
static_assert(sizeof system_reason_names / sizeof system_reason_names[0] == 33, "reasons 0 to 32");

const char* system_reason_name(int reason) {
    if (reason < 0 || reason >= static_cast<int>(sizeof system_reason_names / sizeof system_reason_names[0]))
        return "Unknown";
    const char* name = system_reason_names[reason];
    return name ? name : "Unknown";
}

} // namespace

const char* TelephonyEventTypeName(int type) {
    if (type < 0 || type > QD_Tel_SetLocation)
        return "Unknown";
    return telephony_type_names[type];
}

QD::String TelephonyEvent::dump() const {
    QD::String text("TelephonyEvent: type=");
    text += TelephonyEventTypeName(type_);
    QD::String rest;
    rest.format(", line=%ld, failure code=%ld", static_cast<long>(session_ ? session_->GetLine() : -1),
                static_cast<long>(failure_code_));
    text += rest;
    return text;
}

QD::String ParkEvent::dump() const {
    QD::String text("ParkEvent: id=");
    text += park_id_;
    text += conference_ ? ", conf=Y" : ", conf=N";
    return text;
}

QD::String SystemEvent::dump() const {
    QD::String text;
    text.format("SystemEvent: reason=%s", system_reason_name(reason_));
    return text;
}
