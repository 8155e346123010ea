// Key translation: fills in the key function (button code) of a key event that
// a terminal read, and follows the hook switch.
#pragma once

namespace QD {

class KeyEvent;

class KeyTranslator {
public:
    virtual ~KeyTranslator() = default;

    // Sets the key function of the event; an event already translated may be
    // left as it is.
    virtual void TranslateKey(KeyEvent* event) = 0;
    // True while the handset is on hook.
    virtual bool getHookState() = 0;
};

} // namespace QD
