// The tests FindWindow takes to look for a waiting window of a kind: each
// accepts only a window the screen does not show, of its kind (subclasses too,
// as the screen factory answers) and, when given a session, whose line view
// holds that session. A null window is never accepted.
#pragma once

#include "ui/ui_manager.h"

namespace QD {

class conf_comp : public UIManager::Comparator {
public:
    explicit conf_comp(QDbaseSession* session = nullptr) : session_(session) {}
    bool operator()(Window* window) override;

private:
    QDbaseSession* session_;
};

class in_call_comp : public UIManager::Comparator {
public:
    explicit in_call_comp(QDbaseSession* session = nullptr) : session_(session) {}
    bool operator()(Window* window) override;

private:
    QDbaseSession* session_;
};

class ringing_comp : public UIManager::Comparator {
public:
    bool operator()(Window* window) override;
};

// The system window itself: a waiting progress window of it is not one.
class system_comp : public UIManager::Comparator {
public:
    bool operator()(Window* window) override;
};

} // namespace QD
