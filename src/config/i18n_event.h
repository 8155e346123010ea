// The language of the display texts changed: posted to the front of the UI queue
// by the language setter of the general settings, after the new locale has been
// applied. Listeners registered for this exact type (the phone object) apply the
// locale again and rebuild their texts. Carries nothing of its own.
#pragma once

#include "core/qd_event.h"

class I18nEvent : public QDEvent {
public:
    I18nEvent() : QDEvent(QD_I18n_Event) {}
    ~I18nEvent() override = default;

    // "I18nEvent"
    QD::String dump() const override;
};
