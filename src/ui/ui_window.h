// The window every screen of the phone derives from, and the window that lends
// the default key translator to a screen shown over another.
//
// QD::UIWindow adds to QD::Window a log channel on the "UI" group, a
// close-pending flag (a screen that wants to close while it is not the active
// window sets it, and closes itself from activate when it finds it set), a short
// local beep, and deferred deletion: destroy does not delete the window but
// hands it to the garbage collector (ui/garbage_collector.h), which deletes it
// on its own thread once no event, window timer or window-stack entry holds a
// reference any more. The collector reaches the window through a member that
// answers for it (its Garbage part), because a window's destroy (queue it) and
// the collector's destroy (delete now, destroyNow) are different operations of
// the same name.
//
// QD::DefKeyTranslatorWindow is a blank UI window shown with showAlt under a
// window that must work with the default key translator (the ringing window):
// its first activation installs the UI manager's default translator and marks
// the window close-pending; when the window above it closes and it becomes
// active again, it closes itself, the window it suspended comes back and the
// translator that was current before is current again. While it exists it is
// also a key translator that forwards every call to that earlier translator
// (to the default one while it has none: it was never activated).
#pragma once

#include "core/qd_log.h"
#include "core/qd_string.h"
#include "ui/garbage_collector.h"
#include "ui/key_translator.h"
#include "ui/window.h"

#include <cstdint>
#include <ctime>

namespace QD {

class UIWindow : public Window, public KLog {
public:
    // A top-level window on the screen; logs "<class> constructed".
    UIWindow(Screen* screen, int column, int row, int columns, int rows);
    // A child inside a parent window.
    UIWindow(Window* parent, int column, int row, int columns, int rows);
    // Logs "<class> destroyed".
    ~UIWindow() override;

    // Queues the window for the garbage collector; it stays valid until then.
    void destroy() override;
    // Under the window's lock: the reference count is below 1.
    virtual bool isUnreferenced();
    // Deletes the window now (the window base's destroy).
    virtual void destroyNow();

    bool isClosePending();
    void setClosePending(bool pending);

    // The tone of '#' to the speaker path for ms milliseconds.
    void beep(int ms);

    // The date-and-time line of the display's width: the date text from the
    // first column, the time text ending in the last (a time of 14 characters
    // or more is cut to 14 and starts in the first); where they overlap the
    // time wins. The texts are the UI manager's for that time, 0: now.
    static String formatDisplayText(time_t when = 0);
    // The same line of two given texts.
    static String LayoutDisplayText(const String& date, const String& time);

    // What the garbage collector deletes for this window.
    Garbage* garbage() { return &garbage_; }

private:
    class GarbagePart : public Garbage {
    public:
        explicit GarbagePart(UIWindow* window) : window_(window) {}
        const char* className() const override { return window_->className(); }
        void destroy() override { window_->destroyNow(); }
        bool canDestroy() override { return window_->isUnreferenced(); }

    private:
        UIWindow* window_;
    };

    GarbagePart garbage_;
    uint8_t close_pending_ = 0;
};

class DefKeyTranslatorWindow : public UIWindow, public KeyTranslator {
public:
    explicit DefKeyTranslatorWindow(Screen* screen);
    ~DefKeyTranslatorWindow() override;

    // First activation: marks the window; any later one closes it.
    void activate(Window* previous) override;
    // Makes the default translator current, keeping the one before.
    void onCreate() override;
    // Makes the translator kept by onCreate current again.
    void onDestroy() override;

    bool TranslateKey(KeyEvent& event) override;
    bool getFuncState() override;
    bool getHookState() override;
    void setFuncKeyTimeout(int ms) override;
    void reset() override;

    // The translator current before onCreate; null until it ran.
    KeyTranslator* previousTranslator() const { return previous_; }

private:
    KeyTranslator* target();

    KeyTranslator* previous_ = nullptr;
    uint8_t created_ = 0;
};

} // namespace QD
