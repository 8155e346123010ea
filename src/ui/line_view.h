// The window that shows the phone's call lines: the base of the call screens.
//
// The call screens add and remove the sessions they are about; the line view
// keeps them in line order and follows the current session (the one shown) and
// the primary one (the one the window was opened for). In the expanded layout
// (the only one the screens use) row 0 shows the line and the number, row 1 a
// state word and a running time ending in column 12:
//
//   1 5551234
//   Conn    01:23
//
// Each clock tick redraws the view, so the times run; the Func key steps
// through the active lines. When the current session has gone idle the view
// shows the primary one, else the first active line, and closes itself when no
// line is active any more. The summary and list layouts fit the display's two
// rows of 14 columns.
//
// Sessions belong to call control and are only read, through their accessors;
// the session of a line comes from the session controller. Everything runs on
// the UI thread.
#pragma once

#include "core/qd_string.h"
#include "ui/ui_window.h"

#include <cstdint>
#include <list>
#include <sys/time.h>

class QDbaseSession;
class number_entry;

namespace QD {

class LineView : public UIWindow {
public:
    enum { VIEW_EXPANDED = 0, VIEW_SUMMARY = 1, VIEW_LIST = 2 };
    // Line status codes the layouts know by name.
    enum {
        CODE_IDLE = 0,
        CODE_CONNECTED = 3,
        CODE_DISCONNECTED = 4,
        CODE_RINGING = 9,
        CODE_HELD = 11,
        CODE_TRANSFER = 12,
        CODE_CONFERENCE = 13,
        CODE_PAGING = 14,
    };

    explicit LineView(Screen* screen);
    ~LineView() override;

    // A clock tick redraws (and is left to others); the Func key shows the next
    // active line.
    bool handleEvent(QDEvent* event) override;
    // The list layout.
    virtual void draw();
    // The expanded layout of the current session.
    virtual void printExpanded(int code);
    // The summary layout.
    virtual void summary();
    // Chooses the current session and redraws in the view mode.
    virtual void updateView();

    // The first session becomes primary and current; a session is listed once,
    // in line order.
    void addSession(QDbaseSession* session);
    // The primary session becomes the first left, the current one the primary.
    void removeSession(QDbaseSession* session);
    bool hasSession(QDbaseSession* session);
    bool hasLine(int line);
    // The sessions of lines 1 and 2 that are not idle, in line order.
    std::list<QDbaseSession*> collectSessions();
    // Among the collected sessions: the one after (null: the first); null after
    // the last one or for one not among them.
    QDbaseSession* nextSession(QDbaseSession* session);
    QDbaseSession* prevSession(QDbaseSession* session);
    // The translated word of the line's status ("Unkn"/"Unknown" without a session).
    String lineWord(int line, bool short_word);
    // One row of the list layout: "1. Alice   01:23" or "1. Alice".
    String describeSession(QDbaseSession* session);

    // "%02d:%02d" of minutes and seconds, "%02d:%02d:%02d" from one hour on.
    static String formatDuration(uint32_t ms);
    // Only blanks, '#', '*', '-' and digits (the empty text too).
    static bool isDialString(const char* text);
    // The untranslated word of a line status code.
    static const char* StatusWord(int code, bool short_word);
    // The normalized number when it is a dial string, else the name when it is
    // one, else "-----".
    static String NumberText(const number_entry& party);

    QDbaseSession* getCurrentSession() const { return current_; }
    void setCurrentSession(QDbaseSession* session) { current_ = session; }
    QDbaseSession* getPrimarySession() const { return primary_; }
    void setPrimarySession(QDbaseSession* session) { primary_ = session; }
    int getViewMode() const { return view_mode_; }
    void setViewMode(int mode) { view_mode_ = mode; }
    const std::list<QDbaseSession*>& sessions() const { return sessions_; }

protected:
    // The session of a line (the session controller's), or null.
    virtual QDbaseSession* sessionOfLine(int line);
    // The wall clock now (the timer clock's, the system's outside tests).
    static struct timeval Now();
    // Milliseconds from a time to now (0 for a time not reached).
    static uint32_t SinceMs(const struct timeval& from);
    // The date-and-time line of the list and summary layouts.
    String dateTimeLine();

private:
    static bool isIdle(QDbaseSession* session);
    // Writes rows 0 and 1, each cut to the display's width.
    void printRow(int row, const String& text);

    QDbaseSession* current_ = nullptr;
    int32_t list_position_ = 0;
    int32_t view_mode_ = VIEW_EXPANDED;
    QDbaseSession* primary_ = nullptr;
    std::list<QDbaseSession*> sessions_;
};

} // namespace QD
