// What the PBX's NOTIFYs of its event package act on: the names of the buttons it
// may press, the presence state it sets with the event that shows it, and the call
// actions it orders, which the session controller carries out.
#pragma once

#include "core/qd_string.h"
#include "core/qd_telephony_event.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// The presence state the PBX sets (0 "Not applicable" ... 11 "OnThePhone"; 12 and
// any other value "Unknown").
class TTOVPresence {
public:
    TTOVPresence() : state_(12) {}
    explicit TTOVPresence(int32_t state) : state_(state) {}
    // The state of a name (StateFromName); the name must not be null.
    explicit TTOVPresence(const char* name) : state_(StateFromName(name)) {}
    TTOVPresence(const TTOVPresence& other) : state_(other.GetState()) {}
    TTOVPresence& operator=(const TTOVPresence& other) {
        state_ = other.GetState();
        return *this;
    }
    virtual ~TTOVPresence();

    int32_t GetState() const { return state_.load(); }
    void SetState(int32_t state) { state_ = state; }
    QD::String GetStateName() const { return QD::String(StateName(GetState())); }
    static const char* StateName(int32_t state);
    // The state whose name is exactly name (letter case included; "Avaliable" as
    // the PBX spells it); 12 for any other name and for an empty one.
    static int32_t StateFromName(const char* name);

private:
    std::atomic<int32_t> state_;
};

// Tells the screen the new presence: a telephony event of type QD_Tel_Presence on
// no line, carrying its own copy of the state.
class TTOVPresenceEvent : public TelephonyEvent {
public:
    TTOVPresenceEvent(const TTOVPresence& presence, int failureCode)
        : TelephonyEvent(QD_Tel_Presence, nullptr, failureCode), presence_(presence) {}
    TTOVPresence GetPresence() const { return presence_; }
    // "TTOVPresenceEvent:state = <name>".
    QD::String dump() const override;

private:
    TTOVPresence presence_;
};

// Button names of the PBX's phone.action event and the codes of the phone's keys.
// Built in full on first use; names compare exactly.
class RemoteButtonMap {
public:
    static RemoteButtonMap* instance();
    RemoteButtonMap();
    // The code of a name; false when the phone has no such button.
    bool Find(const char* name, int32_t& code) const;
    size_t Size() const { return buttons_.size(); }

private:
    std::map<std::string, int32_t> buttons_;
};

// The call actions the PBX orders, carried out by the session controller. Each
// returns whether the action was done; ActionMonitorCall fills the error code and
// text of its failures.
class PbxCallActions {
public:
    virtual bool ActionMonitorCall(const char* supervisorUri, const char* kvCallId, QD::String& errorCode,
                                   QD::String& errorText, bool silent) = 0;
    virtual bool ActionAnswerCall(const char* kvCallId, const char* mode) = 0;
    virtual bool ActionDisconnectCall(const char* kvCallId, bool wholeConference) = 0;
    virtual bool ActionHoldCall(const char* kvCallId, bool hold) = 0;
    virtual bool ActionEncryptCall(const char* kvCallId, bool encrypt) = 0;
    virtual bool ActionPressButton(int32_t code) = 0;

protected:
    ~PbxCallActions() = default;
};
