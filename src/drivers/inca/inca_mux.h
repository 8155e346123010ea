// Base of every DSP block with input pins. An input pin is a 5-bit field of the
// block's register naming the DSP signal (0..31; 0: unconnected) that feeds it.
#pragma once

#include <cstdint>

class IncaMux {
public:
    explicit IncaMux(int32_t pins) : m_pins(pins) {}
    IncaMux(const IncaMux&) = default;
    IncaMux& operator=(const IncaMux&) = default;
    virtual ~IncaMux() = default;

    // Connects a pin (from 1) to a signal: the register write's result, -1 for a
    // pin the block does not have.
    virtual int32_t ConnectInputPin(int32_t pin, int32_t signal) = 0;

    int32_t Pins() const { return m_pins; }

protected:
    int32_t m_pins;
};
