// Puts the process-wide line table back as a fresh phone has it: no transfer or
// conference, nothing on hold, both lines inactive without a special role, no hook
// flags. The call-control tests run many phones in one process, one after another.
#pragma once

#include "control/media_hook_controller.h"

namespace controltest {

inline void reset_line_table() {
    QDMediaHookController* lines = QDMediaHookController::instance();
    lines->ClearTransferStates();
    lines->DissolveConference();
    for (uint8_t line = 1; line <= 2; ++line) {
        lines->DeleteLineFromHoldList(line);
        lines->SetLineSpecialState(line, LSS_IDLE);
        lines->SetLineState(line, LS_INACTIVE, false);
    }
    lines->SetHookFlags(0);
}

} // namespace controltest
