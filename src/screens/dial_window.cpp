#include "screens/dial_window.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "screens/proceeding_window.h"
#include "ui/ui_manager.h"
#include "ui/window_events.h"

#include <cstdlib>
#include <list>

namespace QD {

namespace {

// The raw key the message key posts as the memory key.
constexpr int kMemoryTKey = 282;

} // namespace

bool isDialDigit(int tkey) { return (tkey >= '0' && tkey <= '9') || tkey == '*'; }

template <class W>
DialWindow<W>::DialWindow(Screen* screen) : W(screen, 0, 0, Window::SCREEN_COLS, 2), timer_(this) {}

template <class W>
DialWindow<W>::~DialWindow() {
    timer_.Stop();
}

template <class W>
void DialWindow<W>::setMemoryMode(bool on) {
    memory_mode_ = on;
    Window::postEvent(new MemButtonEvent(on));
}

template <class W>
void DialWindow<W>::deactivate() {
    timer_.Stop();
    if (memory_mode_)
        setMemoryMode(false);
    location_.clear();
    redialed_ = false;
    W::deactivate();
}

template <class W>
bool DialWindow<W>::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<KeyEvent*>(event))
        return handleKey(key);
    if (event == static_cast<QDEvent*>(&timer_) && this->isActive()) {
        this->diag("DialWindow: input timeout");
        if (memory_mode_) {
            setMemoryMode(false);
            location_.clear();
        }
        return true;
    }
    auto* telephony = dynamic_cast<TelephonyEvent*>(event);
    if (telephony && telephony->GetType() == QD_Tel_Proceeding_Ev_Type && this->isActive()) {
        (new ProceedingWindow(this->getScreen(), telephony))->show();
        return true;
    }
    return W::handleEvent(event);
}

template <class W>
bool DialWindow<W>::handleKey(KeyEvent* key) {
    switch (key->GetFunction()) {
    case BN_MSG:
        // Location 00: the memory key and two zeros, translated as they come.
        Window::postEvent(new KeyEvent(kMemoryTKey, BN_MEM));
        Window::postEvent(new KeyEvent('0', BN_NONE));
        Window::postEvent(new KeyEvent('0', BN_NONE));
        return true;
    case BN_ESC:
        if (memory_mode_) {
            setMemoryMode(false);
            location_.clear();
        }
        return defaultKey(key);
    case BN_MEM:
        setMemoryMode(!memory_mode_);
        location_.clear();
        if (memory_mode_) {
            timer_.Stop();
            timer_.Start(MEMORY_TIMEOUT_MS);
        }
        return true;
    case BN_REDIAL:
        redial();
        return true;
    default:
        return defaultKey(key);
    }
}

template <class W>
bool DialWindow<W>::defaultKey(KeyEvent* key) {
    const int func = key->GetFunction();
    if (isMemoryKey(func)) {
        dialLocation(func - BN_M01 + 1);
        return true;
    }
    if (!memory_mode_)
        return W::handleEvent(key);
    timer_.Stop();
    timer_.Start(MEMORY_TIMEOUT_MS);
    if (func >= BN_ONE && func <= BN_ZERO) {
        const char digit = func == BN_ZERO ? '0' : char('1' + func - BN_ONE);
        location_.append(&digit, 1);
        if (location_.length() >= 2)
            dialLocation(int(std::strtol(location_.c_str(), nullptr, 10)));
        return true;
    }
    return W::handleEvent(key);
}

template <class W>
void DialWindow<W>::redial() {
    if (redialed_)
        return;
    String special;
    {
        sip_config_RA sip;
        if (!sip->redial_btn_normal)
            special = sip->redial_special_ext;
    }
    if (!special.empty()) {
        UIManagerImpl::current()->GetCallOps()->PostToCallControl(new HookEvent(BN_REDIAL, special.c_str(), -1));
        redialed_ = true;
        return;
    }
    std::list<number_entry> dialled;
    {
        dialed_numbers_RA numbers;
        dialled = numbers->GetList();
    }
    if (dialled.empty())
        return;
    UIManagerImpl::current()->SetUIState(4);
    Window::postEvent(new DialLocationEvent(dialled.front(), BN_SEND));
    redialed_ = true;
}

template <class W>
void DialWindow<W>::dialLocation(int location) {
    if (location > 0 || (memory_mode_ && !location_.empty())) {
        bool dialled = false;
        {
            address_book_RA book;
            if (location >= 0 && location < book->capacity()) {
                const number_entry& entry = book->entries[size_t(location)];
                if (!entry.GetNumber().empty()) {
                    Window::postEvent(new DialLocationEvent(entry, BN_SEND));
                    dialled = true;
                }
            }
        }
        if (!dialled)
            (new EmptyLocationError(this, location))->showAlt();
    }
    location_.clear();
    if (memory_mode_)
        setMemoryMode(false);
    timer_.Stop();
}

template class DialWindow<UIWindow>;
template class DialWindow<FormWindow>;

} // namespace QD
