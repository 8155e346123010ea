#include "ui/key_translator.h"

#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"

#include <curses.h>
#include <memory>

namespace QD {

DefKeyTranslator::DefKeyTranslator(Timer* timer)
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), timer_(timer) {}

DefKeyTranslator::~DefKeyTranslator() {
    stopFuncKeyTimer();
}

Timer* DefKeyTranslator::timer() {
    if (!timer_)
        timer_ = UIManager::instance()->GetTimer();
    return timer_;
}

int DefKeyTranslator::KeyFunction(int tkey) {
    switch (tkey) {
    case '1': return BN_ONE;
    case '2': return BN_TWO;
    case '3': return BN_THREE;
    case '4': return BN_FOUR;
    case '5': return BN_FIVE;
    case '6': return BN_SIX;
    case '7': return BN_SEVEN;
    case '8': return BN_EIGHT;
    case '9': return BN_NINE;
    case '0': return BN_ZERO;
    case '*':
    case '.': return BN_STAR;
    case '#': return BN_POUND;
    case KEY_HOME: return BN_HOOK;
    case '+': return BN_REDIAL;
    case '=': return BN_SPEAKER;
    case KEY_F(5): return BN_CALL1;
    case KEY_F(6): return BN_CALL2;
    case KEY_DOWN:
    case KEY_BACKSPACE: return BN_DOWN;
    case KEY_UP: return BN_UP;
    case '/': return BN_HOLD;
    case '&': return BN_TRANS;
    case '-': return BN_CONF;
    case KEY_F(15): return BN_MSG;
    case KEY_F(17): return BN_DND;
    default: return BN_NONE;
    }
}

bool DefKeyTranslator::TranslateKey(KeyEvent& event) {
    int function = event.GetFunction();
    const int tkey = event.GetTKey();
    debug("TranslateKey() begin: tkey=%d  btn=%s func=%d", tkey, ButtonName(function), func_state_);
    if (tkey == KEY_IC) {
        onFuncKey();
        function = BN_FUNC;
        event.SetFunction(function);
    } else if (function == BN_NONE) {
        function = KeyFunction(tkey);
        if (tkey == KEY_HOME)
            hook_flag_.store(hook_flag_.load() ? 0 : 1);
        event.SetFunction(function);
        if (func_timeout_ms_ != 0)
            reset();
    }
    diag("TranslateKey() done: tkey=%d  btn=%s func=%d", tkey, ButtonName(function), func_state_);
    return function != BN_NONE;
}

void DefKeyTranslator::setFuncKeyTimeout(int ms) {
    if (ms == 0)
        stopFuncKeyTimer();
    func_timeout_ms_ = ms;
}

void DefKeyTranslator::reset() {
    stopFuncKeyTimer();
    func_timeout_ms_ = DEFAULT_FUNC_TIMEOUT_MS;
    func_state_ = 0;
}

void DefKeyTranslator::onFuncKey() {
    diag("DefKeyTranslator::onFuncKey()");
    stopFuncKeyTimer();
    if (!func_state_ && func_timeout_ms_ != 0)
        startFuncKeyTimer(func_timeout_ms_);
    func_state_ = func_state_ ? 0 : 1;
}

void DefKeyTranslator::startFuncKeyTimer(int ms) {
    diag("DefKeyTranslator::startFuncKeyTimer(): time=%d", ms);
    Timer* service = timer();
    if (!service)
        return;
    std::unique_ptr<TimerEventT<DefKeyTranslator>> event(
        new TimerEventT<DefKeyTranslator>(static_cast<unsigned long>(ms), this, &DefKeyTranslator::onFuncKeyTimeout));
    const long id = service->add(event.get());
    if (id < 0)
        return; // the service is stopped; the event stays ours and goes
    event.release();
    timer_id_ = static_cast<int32_t>(id);
}

void DefKeyTranslator::stopFuncKeyTimer() {
    if (timer_id_ >= 0) {
        if (Timer* service = timer())
            service->cancel(timer_id_);
        timer_id_ = -1;
    }
}

void DefKeyTranslator::onFuncKeyTimeout() {}

NoHooksKeyTranslator::NoHooksKeyTranslator(KeyTranslator* wrapped)
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), wrapped_(wrapped) {}

NoHooksKeyTranslator::~NoHooksKeyTranslator() = default;

bool NoHooksKeyTranslator::TranslateKey(KeyEvent& event) {
    bool translated = wrapped_->TranslateKey(event);
    const int f = event.GetFunction();
    if ((f >= BN_HOOK && f <= BN_SEND) || (f >= BN_HOLD && f <= BN_CONF) || (f >= BN_MSG && f <= BN_ENCRYPT)) {
        diag("ignore button: %s", ButtonName(f));
        event.SetFunction(BN_NONE);
        event.SetTKey(0);
        translated = false;
    }
    return translated;
}

} // namespace QD
