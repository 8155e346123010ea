// test-labels: unit
// The simulated LCD's own records: a simulation left running writes the glass
// without end, so the write records and command bytes keep only the newest.
#include "devices/lcd_emulator.h"
#include "devices/lcd_ioctl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using qd::devices::LcdEmulator;

namespace {

TEST(LcdEmulator, KeepsOnlyTheNewestWritesAndCommands) {
    auto lcd = std::make_shared<LcdEmulator>();
    const int total = 2 * int(LcdEmulator::kRecordsKept) + 1;
    // Write i sends the byte i / 128 for one nibble (its high half) at address
    // i % 128: its record tells i.
    for (int i = 0; i < total; ++i) {
        uint8_t byte = uint8_t(i / 128);
        kv::LcdNibbleRequest r{i % 128, 1, &byte};
        ASSERT_EQ(0, lcd->control(kv::LCD_WRITE_NIBBLES, &r)) << i;
        const uint8_t cmd = uint8_t(i);
        ASSERT_EQ(1, lcd->command(&cmd, 1)) << i;
    }
    const std::vector<LcdEmulator::Write> writes = lcd->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_LE(writes.size(), LcdEmulator::kRecordsKept);
    // The oldest went, the newest stayed, in order.
    const int first = total - int(writes.size());
    for (size_t k = 0; k < writes.size(); ++k) {
        const int i = first + int(k);
        ASSERT_EQ(i % 128, writes[k].address) << k;
        ASSERT_EQ(i / 128, writes[k].first) << k;
    }
    const std::vector<uint8_t> commands = lcd->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_LE(commands.size(), LcdEmulator::kRecordsKept);
    const int first_command = total - int(commands.size());
    for (size_t k = 0; k < commands.size(); ++k)
        ASSERT_EQ(uint8_t(first_command + int(k)), commands[k]) << k;
    // The glass itself is untouched by the trimming.
    EXPECT_EQ(((total - 1) / 128) >> 4, lcd->nibble((total - 1) % 128));
}

} // namespace
