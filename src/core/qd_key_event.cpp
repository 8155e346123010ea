#include "core/qd_key_event.h"

QD::String QD::KeyEvent::dump() const {
    QD::String text;
    text.format("KeyEvent: tkey=%ld", static_cast<long>(tkey_));
    return text;
}
