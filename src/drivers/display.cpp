#include "drivers/display.h"

#include "drivers/hw_log.h"
#include "system/sys_utils.h"

namespace QD {

namespace {

// The LCD driver takes its contrast through "/proc/sys/dev/kv/lcd_contrast" (in the
// simulation a file below the simulation root).
class LcdDisplay : public Display {
public:
    void set_contrast(int32_t value) override {
        contrast_ = value;
        if (!proc_sys_dev_write("kv/lcd_contrast", value))
            HW_LOG(WARNING, "lcd: cannot set contrast %d\n", int(value));
    }
    int32_t contrast() const override { return contrast_; }
    bool is_real() const override { return true; }

private:
    int32_t contrast_ = -1;
};

class NullDisplay : public Display {
public:
    void set_contrast(int32_t) override {}
    int32_t contrast() const override { return -1; }
    bool is_real() const override { return false; }
};

} // namespace

Display* Display::Create(bool no_display) {
    if (no_display)
        return new NullDisplay;
    return new LcdDisplay;
}

} // namespace QD

QD::Display* lcd_driver = nullptr;
