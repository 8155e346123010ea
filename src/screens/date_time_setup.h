// F05 of the function menu (screens/main_menu.h), offered only while the time
// service finds no usable time server: the date and time as numeric fields the
// user overwrites with the dial keys.
//
//   F05 12-31-15         (DATE_FMT "%m-%d-%y"; "%d-%m-%y" day first; any
//          11:45P          other format the four-digit year first)
//
// The fields show the time service's local time when the window is built (or
// placeholders while the time is unset); in 12-hour mode (TIME_FMT "%l:%M%f")
// the last field holds A or P, which the up keys toggle. A digit at the start of
// a field replaces it, later ones overwrite; down erases backwards (not before
// the first digit). Left through the menu after a change with every field
// valid, the local time entered (seconds 0) goes to the time service as the
// user's. UI thread only.
#pragma once

#include "core/qd_string.h"
#include "ui/form_window.h"

#include <cstdint>
#include <ctime>
#include <form.h>

namespace QD {

class DateTimeSetup : public FormWindow {
public:
    enum { FIELDS = 6, AMPM_FIELD = 5 };

    explicit DateTimeSetup(Screen* screen);
    // Takes the form down, then frees the fields.
    ~DateTimeSetup() override;

    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    // Hands the entered time to the time service when the menu left the window
    // after a change and every field is valid.
    void onDestroy() override;
    // The fixed text, then the form.
    void refreshForm() override;
    virtual bool validate();
    virtual bool isNumber(const String& text);

    // The calendar time the fields stand for (hour already moved by the PM
    // flag); false when a field is not valid.
    bool enteredTime(struct tm* out);

    int dateFormat() const { return date_format_; }
    int clockMode() const { return clock_mode_; }
    bool pm() const { return pm_; }
    bool modified() const { return modified_; }
    String fieldText(int index) { return getFieldText(index); }

private:
    void fill();

    FIELD* fields_[FIELDS + 1] = {};
    int32_t day_index_ = 0;
    int32_t month_index_ = 1;
    int32_t year_index_ = 2;
    int32_t date_format_ = 0;
    int32_t clock_mode_ = 24;
    bool pm_ = false;
    bool modified_ = false;
    Window* area_ = nullptr;
};

} // namespace QD
