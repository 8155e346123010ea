// F04 of the function menu (screens/main_menu.h): the phone's offset from UTC,
// stepped through the time service's table of 37 offsets with the arrows (up
// towards the east, down towards the west, wrapping at both ends).
//
//   F04 t OFFSEt
//          -08:00
//
// Left through the menu after a change, the offset goes to the time service at
// once (as the user's) and to TIMEZONE of the general settings. An offset that
// is not in the table starts the window at UTC. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "ui/ui_window.h"

#include <cstdint>

namespace QD {

class TimeZoneSetup : public UIWindow {
public:
    explicit TimeZoneSetup(Screen* screen);

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    void onDestroy() override;
    virtual void display();

    // The offset of the table entry as "%c%02d:%02d": '-' west of UTC, else a
    // blank, then hours and minutes.
    String formatOffset(int index);

    int index() const { return index_; }
    bool changed() const { return changed_; }

private:
    int32_t index_ = 0;
    bool changed_ = false;
};

} // namespace QD
