// PBX-driven call actions and the conference's encryption change.
//
// Handlers still to be written log that they are not handled yet.
#include "control/session_controller.h"

void QDSessionController::NotifyConfEncryptTrans(bool success) {
    debug("NotifyConfEncryptTrans(%d): not handled yet", int(success));
}
