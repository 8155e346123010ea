// The volume window: the up and down keys set the level of the audio path in
// use (handset, speaker, ringer, or the page being received).
//
//   rn        : 7
//   ▮▮▮▮▮            (14 x level / 20 progress marks, character 0x8B)
//
// Every step is applied at once: handset, speaker and ringer levels through the
// hook controller, which stores them; the paging level straight on codec path 3,
// stored only when the window closes by its input timeout. When the analog port
// is idle, a step plays the internal ring once so that the level can be heard.
// The window closes after its timeout without a volume key, or at the first
// other key, which it hands to the window below as if it had been pressed there.
// While it exists the key click is off, and it counts as a writer of the main
// settings, so they are saved once, when it closes.
//
// The call windows, the collect window and the idle window open it on a volume
// key (which it does not apply). Everything runs on the UI thread.
#pragma once

#include "screens/screen_settings.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <cstdint>
#include <memory>

namespace QD {

class VolumeWindow : public UIWindow {
public:
    enum { MAX_LEVEL = 20, BAR_MARK = 0x8B, PAGING_PATH = 3 };

    // A paging window when paging_override is set or a page is being received;
    // timeout_ms of 0 or less: no input timeout.
    VolumeWindow(Screen* screen, bool paging_override, int timeout_ms);
    ~VolumeWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    void activate(Window* previous) override;
    void onCreate() override;
    void onDestroy() override;

    // Draws the label and the bar of the level.
    void display();
    // Applies the level to the path in use.
    void apply();
    // A paging window, or a page is being received now.
    bool isPaging();
    // After a page: codec path 3 gets RING_VOLUME back.
    void restoreRingVolume();

    int getLevel() const { return level_; }
    // Sets the level shown (kept between 0 and 20) without applying it.
    void setLevel(int level);
    // The number of marks of a level's bar (0 to 14).
    static int BarLength(int level);

private:
    void step(int delta);

    int32_t level_ = 0;
    WindowTimer timer_;
    int32_t saved_key_click_ = 0;
    bool paging_ = false;
    int32_t timeout_ms_ = 0;
    // From the first activation to onDestroy.
    std::unique_ptr<VolumeWindowSettingsWriter> writer_;
    bool click_saved_ = false;
};

} // namespace QD
