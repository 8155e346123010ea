// The keypad driver's view for the start-up: the key held when it started.
#pragma once

#include <cstdint>

class TKBD {
public:
    // The process-wide keypad driver, created on first use.
    static TKBD* instance();

    // Reads the power-up key once.
    TKBD();

    // The code of the key held when the keypad driver started; 0 when none.
    static int32_t GetPowerUpKey();
    int32_t power_up_key() const { return power_up_key_; }

private:
    int32_t power_up_key_;
};
