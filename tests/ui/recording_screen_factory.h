// A screen factory for tests of the UI framework: every screen is a plain line
// view (holding its session for the call screens), recorded with what it was
// built for ("ringing line 1", "collect BN_CALL2", "system 3", "park",
// "main menu"); the kind tests answer for the windows it built.
#pragma once

#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "session/session.h"
#include "ui/line_view.h"
#include "ui/screen_factory.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace uitest {

class RecordingScreenFactory : public QD::ScreenFactory {
public:
    QD::Window* CreateIdleWindow(QD::Screen*) override { return nullptr; }
    QD::Window* CreateParkWindow(QD::Screen* s, ParkEvent*) override { return made(s, "park", nullptr, &other); }
    QD::Window* CreateRingingWindow(QD::Screen* s, QDbaseSession* session) override {
        return made(s, "ringing", session, &ringing);
    }
    QD::Window* CreateInCallWindow(QD::Screen* s, QDbaseSession* session) override {
        return made(s, "in-call", session, &in_call);
    }
    QD::Window* CreateConferenceWindow(QD::Screen* s, QDbaseSession* session) override {
        return made(s, "conference", session, &conference);
    }
    QD::Window* CreateCollectWindow(QD::Screen* s, QD::KeyEvent* key) override {
        return made(s, "collect " + std::string(ButtonName(key->GetFunction())), nullptr, &other);
    }
    QD::Window* CreateSystemWindow(QD::Screen* s, int reason) override {
        return made(s, "system " + std::to_string(reason), nullptr, &system);
    }
    void ShowMainMenu(QD::Screen* s) override { made(s, "main menu", nullptr, &other)->showAlt(); }
    bool IsIdleWindow(QD::Window*) override { return false; }
    bool IsRingingWindow(QD::Window* w) override { return kind(w, ringing); }
    bool IsInCallWindow(QD::Window* w) override { return kind(w, in_call); }
    bool IsConferenceWindow(QD::Window* w) override { return kind(w, conference); }
    bool IsSystemWindow(QD::Window* w) override { return kind(w, system); }
    bool IsProceedingWindow(QD::Window*) override { return false; }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(built);
        return out;
    }
    std::set<QD::Window*> ringing, in_call, conference, system, other;

private:
    QD::Window* made(QD::Screen* s, const std::string& what, QDbaseSession* session, std::set<QD::Window*>* kind) {
        auto* view = new QD::LineView(s);
        if (session)
            view->addSession(session);
        {
            std::lock_guard<std::mutex> guard(lock);
            built.push_back(what + (session ? " line " + std::to_string(session->GetLine()) : ""));
            kind->insert(view);
        }
        return view;
    }
    bool kind(QD::Window* w, const std::set<QD::Window*>& set) {
        std::lock_guard<std::mutex> guard(lock);
        return w && set.count(w);
    }
    std::mutex lock;
    std::vector<std::string> built;
};

} // namespace uitest
