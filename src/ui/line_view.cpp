#include "ui/line_view.h"

#include "config/config_records.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "core/qd_timer_clock.h"
#include "session/session.h"
#include "ui/display_clock.h"
#include "ui/screen_factory.h"
#include "ui/ui_manager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace QD {

namespace {

String formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
String formatted(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return String(text);
}

struct Words {
    const char* short_word;
    const char* long_word;
};

// By line status code 0..15.
const Words kWords[] = {
    {"Idle", "Idle "},      {"Call", "Calling"},      {"Call", "Calling"},      {"Cnct", "Connected"},
    {"Disc", "Disconnected"}, {"Busy", "Far end busy"}, {"NwBz", "Network busy"}, {"Rejc", "Call Rejected"},
    {"Unkn", "Unknown"},    {"Ring", "Ringing"},      {"FrRn", "Ringing"},      {"Hold", "Hold "},
    {"Trns", "Transfer"},   {"Conf", "Conference"},   {"Page", "Paging"},       {"Err", "Error"},
};
const Words kUnknown = {"Unkn", "Unknown"};

} // namespace

// A line view answers whether it holds a session.
bool ScreenFactory::LineViewHoldsSession(Window* window, QDbaseSession* session) {
    auto* view = dynamic_cast<LineView*>(window);
    return view && view->hasSession(session);
}

LineView::LineView(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) {}

LineView::~LineView() = default;

bool LineView::handleEvent(QDEvent* event) {
    if (dynamic_cast<TimeEvent*>(event)) {
        updateView();
        return false;
    }
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (key && key->GetFunction() == BN_FUNC) {
        QDbaseSession* next = nextSession(current_);
        current_ = next ? next : nextSession(nullptr);
        updateView();
        return true;
    }
    return false;
}

bool LineView::isIdle(QDbaseSession* session) { return session->GetLineStatusCode() == CODE_IDLE; }

void LineView::updateView() {
    if (current_ && isIdle(current_)) {
        diag("LineView::updateView() - current session idle!");
        if (primary_ && !isIdle(primary_)) {
            current_ = primary_;
        } else {
            std::list<QDbaseSession*> active = collectSessions();
            if (!active.empty())
                current_ = active.front();
            else if (isActive())
                close();
        }
    }
    switch (view_mode_) {
    case VIEW_EXPANDED:
        if (current_) {
            erase();
            printExpanded(current_->GetLineStatusCode());
            refresh(false);
        }
        break;
    case VIEW_SUMMARY:
        erase();
        summary();
        refresh(false);
        break;
    case VIEW_LIST:
        erase();
        draw();
        refresh(false);
        break;
    default:
        break;
    }
}

void LineView::printExpanded(int code) {
    if (!current_)
        return;
    const int line = current_->GetLine();
    printf(0, 0, "%d %-12.12s", line, NumberText(current_->GetLocalParty()).c_str());
    const char* word = nullptr;
    String time;
    switch (code) {
    case CODE_CONFERENCE:
        word = "ConF";
        time = formatDuration(SinceMs(current_->GetConnectTime()));
        break;
    case CODE_CONNECTED:
        word = "Conn";
        time = formatDuration(SinceMs(current_->GetConnectTime()));
        break;
    case CODE_HELD:
        word = "Hold";
        time = formatDuration(SinceMs(current_->GetHoldTime()));
        break;
    case CODE_TRANSFER:
        word = "    ";
        time = formatDuration(SinceMs(current_->GetConnectTime()));
        break;
    case CODE_PAGING:
        word = "PAGE";
        time = formatDuration(SinceMs(current_->GetConnectTime()));
        break;
    case CODE_DISCONNECTED: {
        QDbaseSession* ended = primary_ ? primary_ : current_;
        word = "    ";
        time = formatDuration(static_cast<uint32_t>(ended->GetCallDurationMs()));
        break;
    }
    case CODE_RINGING:
        word = "    ";
        break;
    case 1:
    case 5:
    case 6:
    case 7:
    case 10:
    case 15:
        switch (current_->GetSubState()) {
        case 0:
            word = "    ";
            time = formatDuration(static_cast<uint32_t>(current_->GetCallTimerMs()));
            break;
        case 1:
            word = "8USY";
            break;
        default:
            word = "Error";
            break;
        }
        break;
    default:
        warning("LineView::printExpanded() - unexpected state: %d line: %d", code, line);
        return;
    }
    print(0, 1, word);
    const int length = static_cast<int>(std::strlen(time.c_str()));
    if (length > 0)
        print(13 - length, 1, time.c_str());
}

void LineView::printRow(int row, const String& text) {
    std::string cut(text.c_str());
    if (cut.size() > static_cast<size_t>(SCREEN_COLS))
        cut.resize(SCREEN_COLS);
    print(0, row, cut.c_str());
}

void LineView::summary() {
    printRow(0, formatted("1.%-5.5s  2.%-5.5s", lineWord(1, true).c_str(), lineWord(2, true).c_str()));
    printRow(1, formatted("3.%-5.5s  4.%-5.5s", lineWord(3, true).c_str(), lineWord(4, true).c_str()));
}

void LineView::draw() {
    std::list<QDbaseSession*> active = collectSessions();
    if (active.empty())
        return;
    if (active.size() == 1) {
        list_position_ = 0;
        current_ = active.front();
        printRow(0, describeSession(current_));
        printRow(1, String());
        return;
    }
    std::vector<String> texts;
    for (QDbaseSession* session : active) {
        texts.push_back(describeSession(session));
        if (texts.size() == 2)
            texts.push_back(dateTimeLine());
    }
    const int count = static_cast<int>(texts.size());
    if (list_position_ >= count)
        list_position_ = 0;
    if (list_position_ < 0)
        list_position_ = count - 1;
    for (int row = 0; row < 2; ++row)
        printRow(row, texts[static_cast<size_t>((list_position_ + row) % count)]);
    const char* first = texts[static_cast<size_t>(list_position_)].c_str();
    if (std::strlen(first) >= 3 && first[1] == '.' && first[2] == ' ') {
        if (QDbaseSession* shown = sessionOfLine(first[0] - '0'))
            current_ = shown;
    }
}

void LineView::addSession(QDbaseSession* session) {
    if (!session)
        return;
    if (sessions_.empty()) {
        primary_ = session;
        current_ = session;
    } else {
        removeSession(session);
    }
    sessions_.push_back(session);
    sessions_.sort([](QDbaseSession* a, QDbaseSession* b) { return a->GetLine() < b->GetLine(); });
}

void LineView::removeSession(QDbaseSession* session) {
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it == sessions_.end())
        return;
    sessions_.erase(it);
    if (session == primary_ && !sessions_.empty())
        primary_ = sessions_.front();
    if (session == current_)
        current_ = primary_;
}

bool LineView::hasSession(QDbaseSession* session) {
    return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

bool LineView::hasLine(int line) {
    for (QDbaseSession* session : sessions_)
        if (session->GetLine() == line)
            return true;
    return false;
}

std::list<QDbaseSession*> LineView::collectSessions() {
    std::list<QDbaseSession*> active;
    for (int line = 1; line <= 2; ++line) {
        QDbaseSession* session = sessionOfLine(line);
        if (session && !isIdle(session))
            active.push_back(session);
    }
    return active;
}

QDbaseSession* LineView::nextSession(QDbaseSession* session) {
    std::list<QDbaseSession*> active = collectSessions();
    if (active.empty())
        return nullptr;
    if (!session)
        return active.front();
    auto it = std::find(active.begin(), active.end(), session);
    if (it == active.end() || ++it == active.end())
        return nullptr;
    return *it;
}

QDbaseSession* LineView::prevSession(QDbaseSession* session) {
    std::list<QDbaseSession*> active = collectSessions();
    if (active.empty())
        return nullptr;
    if (!session)
        return active.back();
    auto it = std::find(active.begin(), active.end(), session);
    if (it == active.end() || it == active.begin())
        return nullptr;
    return *--it;
}

const char* LineView::StatusWord(int code, bool short_word) {
    const Words& words = code >= 0 && code < static_cast<int>(sizeof kWords / sizeof kWords[0]) ? kWords[code]
                                                                                                 : kUnknown;
    return short_word ? words.short_word : words.long_word;
}

String LineView::lineWord(int line, bool short_word) {
    QDbaseSession* session = sessionOfLine(line);
    return Locale::translate(StatusWord(session ? session->GetLineStatusCode() : -1, short_word));
}

String LineView::describeSession(QDbaseSession* session) {
    const int code = session->GetLineStatusCode();
    const String name = session->GetLocalParty().name;
    bool timed = true;
    struct timeval from = {0, 0};
    if (code == CODE_CONNECTED || code == CODE_CONFERENCE)
        from = session->GetConnectTime();
    else if (code == CODE_HELD || code == CODE_TRANSFER)
        from = session->GetHoldTime();
    else
        timed = false;
    if (!timed)
        return formatted("%d. %-13.13s", session->GetLine(), name.c_str());
    const uint32_t ms = SinceMs(from);
    const uint32_t hours = ms / 3600000;
    const String time = hours ? formatted("%02u:%02u", hours, ms / 60000 % 60)
                              : formatted("%02u:%02u", ms / 60000 % 60, ms / 1000 % 60);
    return formatted("%d. %-7.7s %5.5s", session->GetLine(), name.c_str(), time.c_str());
}

String LineView::formatDuration(uint32_t ms) {
    const uint32_t hours = ms / 3600000;
    const uint32_t minutes = ms / 60000 % 60;
    const uint32_t seconds = ms / 1000 % 60;
    if (hours)
        return formatted("%02u:%02u:%02u", hours, minutes, seconds);
    return formatted("%02u:%02u", minutes, seconds);
}

bool LineView::isDialString(const char* text) {
    if (!text)
        return true;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c != ' ' && c != '#' && c != '*' && c != '-' && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

String LineView::NumberText(const number_entry& party) {
    const String number = party.GetNormalizedNumber();
    if (!number.empty() && isDialString(number.c_str()))
        return number;
    if (isDialString(party.name.c_str()))
        return party.name;
    return String("-----");
}

QDbaseSession* LineView::sessionOfLine(int line) {
    if (line < 1 || line > 2)
        return nullptr;
    QDSessionController* controller = QDSessionManager::instance()->GetSessionController();
    return controller ? controller->GetSession(static_cast<uint8_t>(line)) : nullptr;
}

struct timeval LineView::Now() {
    struct timeval now;
    TimerClock::current()->wall_time(now);
    return now;
}

uint32_t LineView::SinceMs(const struct timeval& from) {
    const struct timeval now = Now();
    const long diff = timeval_diff_ms(now, from);
    return diff > 0 ? static_cast<uint32_t>(diff) : 0;
}

String LineView::dateTimeLine() {
    String date, time;
    UIManagerImpl::current()->GetDateTimeText(date, time, 0);
    String line(date);
    if (!line.empty() && !time.empty())
        line += " ";
    line += time;
    return line;
}

} // namespace QD
