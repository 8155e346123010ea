// One key for the UI (category QD_UI_Event): the raw terminal key and its key
// function (a button code). Key function BN_NONE means the UI's key translation
// still has to fill it in; call control posts keys whose function it already knows
// (0 with BN_SOFT_HOOK opens the dialling screen).
#pragma once

#include "core/qd_button.h"
#include "core/qd_event.h"

#include <cstdint>

namespace QD {

class KeyEvent : public QDEvent {
public:
    KeyEvent(int rawKey, int keyFunction) : QDEvent(QD_UI_Event), raw_key_(rawKey), key_function_(keyFunction) {}

    int GetRawKey() const { return raw_key_; }
    int GetKeyFunction() const { return key_function_; }
    void SetKeyFunction(int keyFunction) { key_function_ = keyFunction; }
    bool IsTranslated() const { return key_function_ != BN_NONE; }

    // "KeyEvent(0, BN_SOFT_HOOK)"
    QD::String dump() const override {
        QD::String text;
        text.format("KeyEvent(%d, %s)", raw_key_, ButtonName(key_function_));
        return text;
    }

private:
    std::int32_t raw_key_;
    std::int32_t key_function_;
};

} // namespace QD
