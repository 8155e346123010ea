// Key translation: the key function (button code, core/qd_button.h) of a key
// event read from a terminal, the Func toggle and the hook flag.
//
// QD::DefKeyTranslator maps terminal keys (characters and curses key codes, as
// the terminals and the display's ANSI driver give them) to key functions:
//
//   '1'..'9' '0'   BN_ONE..BN_NINE, BN_ZERO     '*' '.'  BN_STAR    '#' BN_POUND
//   KEY_HOME       BN_HOOK (the hook flag flips) '+' BN_REDIAL  '=' BN_SPEAKER
//   KEY_F(5) (6)   BN_CALL1, BN_CALL2            KEY_DOWN, KEY_BACKSPACE  BN_DOWN
//   KEY_UP         BN_UP     '/' BN_HOLD   '&' BN_TRANS   '-' BN_CONF
//   KEY_F(15) (17) BN_MSG, BN_DND                KEY_IC  BN_FUNC (always)
//   anything else  BN_NONE
//
// An event that already carries a key function keeps it (except KEY_IC). The
// Func key toggles the Func state; turning it on starts the Func-key timer on
// the UI manager's timer, and the next key translated clears it again (and sets
// the timeout back to 2000 ms) unless the timeout is 0, which forms use to make
// Func a plain toggle. The hook flag (1 on hook at the start) flips with every
// translated KEY_HOME; hook events without a state of their own take it.
//
// QD::NoHooksKeyTranslator wraps another translator for test and maintenance
// screens: telephony buttons come out as BN_NONE with terminal key 0.
//
// The translators take no lock: they run on the UI thread; getHookState reads
// one byte from any thread.
#pragma once

#include "core/qd_log.h"

#include <atomic>
#include <cstdint>

namespace QD {

class KeyEvent;
class Timer;

class KeyTranslator {
public:
    // Translates in place; true when the event ends with a key function.
    virtual bool TranslateKey(KeyEvent& event) = 0;
    virtual bool getFuncState() = 0;
    // True while on hook.
    virtual bool getHookState() = 0;
    // 0 cancels a pending Func-key timer first; then the timeout becomes ms.
    virtual void setFuncKeyTimeout(int ms) = 0;
    // Cancels the Func-key timer, timeout 2000 ms, Func off.
    virtual void reset() = 0;
    virtual ~KeyTranslator() = default;
};

class DefKeyTranslator : public KLog, public KeyTranslator {
public:
    enum { DEFAULT_FUNC_TIMEOUT_MS = 2000 };

    // The Func-key timer runs on timer (null: the UI manager's, looked up when
    // first needed).
    explicit DefKeyTranslator(Timer* timer = nullptr);
    // Cancels a pending Func-key timer.
    ~DefKeyTranslator() override;

    bool TranslateKey(KeyEvent& event) override;
    bool getFuncState() override { return func_state_; }
    void setFuncKeyTimeout(int ms) override;
    void reset() override;
    bool getHookState() override { return hook_flag_.load() != 0; }

    virtual void onFuncKey();
    virtual void startFuncKeyTimer(int ms);
    virtual void stopFuncKeyTimer();
    // The Func-key timer expired: nothing changes (the next key clears Func).
    virtual void onFuncKeyTimeout();

    // The key function of a terminal key (BN_NONE when it has none).
    static int KeyFunction(int tkey);

private:
    Timer* timer();

    int32_t timer_id_ = -1;
    uint8_t func_state_ = 0;
    std::atomic<uint8_t> hook_flag_{1};
    int32_t func_timeout_ms_ = DEFAULT_FUNC_TIMEOUT_MS;
    Timer* timer_;
};

class NoHooksKeyTranslator : public KLog, public KeyTranslator {
public:
    // The wrapped translator is not owned.
    explicit NoHooksKeyTranslator(KeyTranslator* wrapped);
    ~NoHooksKeyTranslator() override;

    bool TranslateKey(KeyEvent& event) override;
    bool getFuncState() override { return wrapped_->getFuncState(); }
    void setFuncKeyTimeout(int ms) override { wrapped_->setFuncKeyTimeout(ms); }
    void reset() override { wrapped_->reset(); }
    bool getHookState() override { return wrapped_->getHookState(); }

private:
    KeyTranslator* wrapped_;
};

} // namespace QD
