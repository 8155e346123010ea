// The display driver: the phone's LCD, or a display that discards everything.
#pragma once

#include <cstdint>

namespace QD {

class Display {
public:
    virtual ~Display() = default;

    // The LCD driver, or (no_display) a display that discards everything. The
    // caller owns the result.
    static Display* Create(bool no_display);

    // Sets the display contrast.
    virtual void set_contrast(int32_t value) = 0;
    // The contrast last set; -1 before any.
    virtual int32_t contrast() const = 0;
    // False for the display that discards everything.
    virtual bool is_real() const = 0;
};

} // namespace QD

// The program's display driver: set once by the start order, read by the user
// interface, the test commands and the phone object; deleted at shut-down.
extern QD::Display* lcd_driver;
