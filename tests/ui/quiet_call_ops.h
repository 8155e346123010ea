// Key work of the UI thread without call control or sound: the key sounds and
// the button events of the UI manager do nothing. Tests derive from it for
// what they watch.
#pragma once

#include "ui/ui_manager.h"

namespace uitest {

class QuietCallOps : public QD::UICallOps {
public:
    int AudioMode() override { return 0; }
    void StopLineTone(int) override {}
    void PlayLocalDtmf(char) override {}
    void PostButton(int) override {}
    void PlayClick() override {}
};

} // namespace uitest
