#include "ui/ui_window.h"

#include "audio/audio_manager.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"

#include <algorithm>
#include <cstring>

namespace QD {

UIWindow::UIWindow(Screen* screen, int column, int row, int columns, int rows)
    : Window(screen, column, row, columns, rows), KLog(ESL_Singleton<UIDebugGroup>::instance()), garbage_(this) {
    diag("%s constructed", className());
}

UIWindow::UIWindow(Window* parent, int column, int row, int columns, int rows)
    : Window(parent, column, row, columns, rows), KLog(ESL_Singleton<UIDebugGroup>::instance()), garbage_(this) {
    diag("%s constructed", className());
}

UIWindow::~UIWindow() { diag("%s destroyed", className()); }

void UIWindow::destroy() { GarbageCollector::instance()->Add(&garbage_); }

bool UIWindow::isUnreferenced() {
    MonitorLock guard(this);
    return refCount() < 1;
}

void UIWindow::destroyNow() { Window::destroy(); }

bool UIWindow::isClosePending() { return close_pending_ != 0; }

void UIWindow::setClosePending(bool pending) { close_pending_ = pending ? 1 : 0; }

void UIWindow::beep(int ms) { AudioManager::instance()->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, '#', ms); }

String UIWindow::LayoutDisplayText(const String& date, const String& time) {
    char line[SCREEN_COLS + 1];
    std::memset(line, ' ', SCREEN_COLS);
    line[SCREEN_COLS] = '\0';
    std::memcpy(line, date.c_str(), std::min<size_t>(date.length(), SCREEN_COLS));
    const size_t time_length = std::min<size_t>(time.length(), SCREEN_COLS);
    std::memcpy(line + (SCREEN_COLS - time_length), time.c_str(), time_length);
    return String(line);
}

String UIWindow::formatDisplayText(time_t when) {
    String date, time;
    UIManagerImpl::current()->GetDateTimeText(date, time, when);
    return LayoutDisplayText(date, time);
}

DefKeyTranslatorWindow::DefKeyTranslatorWindow(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) {}

DefKeyTranslatorWindow::~DefKeyTranslatorWindow() = default;

void DefKeyTranslatorWindow::activate(Window*) {
    if (isClosePending())
        close();
    else
        setClosePending(true);
}

void DefKeyTranslatorWindow::onCreate() {
    UIManagerImpl* ui = UIManagerImpl::current();
    previous_ = ui->SetKeyTranslator(ui->GetDefKeyTranslator());
    created_ = 1;
}

// Takes no listener subscriptions, so none to take back.
void DefKeyTranslatorWindow::onDestroy() {
    if (created_)
        UIManagerImpl::current()->SetKeyTranslator(previous_);
}

KeyTranslator* DefKeyTranslatorWindow::target() {
    if (created_)
        return previous_;
    return UIManagerImpl::current()->GetDefKeyTranslator();
}

bool DefKeyTranslatorWindow::TranslateKey(KeyEvent& event) {
    KeyTranslator* t = target();
    return t ? t->TranslateKey(event) : false;
}

bool DefKeyTranslatorWindow::getFuncState() {
    KeyTranslator* t = target();
    return t ? t->getFuncState() : false;
}

bool DefKeyTranslatorWindow::getHookState() {
    KeyTranslator* t = target();
    return t ? t->getHookState() : true;
}

void DefKeyTranslatorWindow::setFuncKeyTimeout(int ms) {
    if (KeyTranslator* t = target())
        t->setFuncKeyTimeout(ms);
}

void DefKeyTranslatorWindow::reset() {
    if (KeyTranslator* t = target())
        t->reset();
}

} // namespace QD
