// A form window for tests and benchmarks of the form editing: one dialling
// field as the dialling screens lay it out.
#pragma once

#include "ui/curses_lock.h"
#include "ui/form_window.h"

#include <form.h>

namespace uitest {

// A dialling field as the dialling screens lay it out: one row of 12 columns
// at column 2, growing to 16 characters.
class DialForm : public QD::FormWindow {
public:
    explicit DialForm(QD::Screen* screen) : QD::FormWindow(screen, 0, 0, 14, 2) {
        auto* area = new QD::Window(this, 2, 0, 12, 1); // deleted with this window
        QD::CursesGuard curses;
        fields_[0] = ::new_field(1, 12, 0, 0, 0, 0);
        ::field_opts_off(fields_[0], O_STATIC | O_AUTOSKIP | O_BLANK);
        ::set_max_field(fields_[0], 16);
        FORM* form = ::new_form(fields_);
        ::set_form_win(form, static_cast<WINDOW*>(getCursesWindow()));
        ::set_form_sub(form, static_cast<WINDOW*>(area->getCursesWindow()));
        ::post_form(form);
        setForm(form);
    }
    ~DialForm() override {
        QD::CursesGuard curses;
        ::unpost_form(getForm());
        ::free_form(getForm());
        ::free_field(fields_[0]);
    }
    int column() { return getForm()->curcol; }

private:
    FIELD* fields_[2] = {nullptr, nullptr};
};

} // namespace uitest
