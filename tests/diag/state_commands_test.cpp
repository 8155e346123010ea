// test-labels: unit
// The test terminal's commands on the stored state, through a real shell on a
// configuration store in a private simulation root: "flash_write" on the flash
// emulators, "clear_sets" with the button events it leaves in call control's
// queue, and "ds".
#include "diag/test_commands.h"

#include "config/config_guards.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/terminal.h"
#include "devices/flash_emulator.h"
#include "sim/device_file.h"

#include "config/config_fixture.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Call control that takes no part: the test reads the manager's queue itself.
class SilentController : public QDSessionController {
public:
    void Initialize() override {}
};

class StateCommandsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        terminal.reset(new qdtest::TerminalOutput);
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
    }
    void TearDown() override {
        sessions.reset();
        terminal.reset();
        configtest::ConfigTest::TearDown();
    }

    std::string run(const char* line) {
        TTerminal::active()->shell()->execute(line);
        return terminal->take();
    }

    // The button events queued for call control, as "code:value", in order.
    std::vector<std::string> queued_buttons() {
        std::vector<std::string> found;
        for (int i = 0; i < 16; ++i) {
            std::unique_ptr<QDEvent> event(sessions->TakeEvent(0));
            if (!event)
                break;
            auto* button = dynamic_cast<ButtonEvent*>(event.get());
            found.push_back(button ? std::to_string(button->GetButton()) + ":" + std::to_string(button->GetValue())
                                   : "other");
        }
        return found;
    }

    std::unique_ptr<qdtest::TerminalOutput> terminal;
    std::unique_ptr<QDSessionManager> sessions;
};

TEST_F(StateCommandsTest, FlashWriteStoresBothTextsEachRound) {
    manager()->SetUseFlash(true);
    auto flash = qd::devices::install_flash_emulators();
    auto programmed = [&] {
        std::vector<uint64_t> bytes;
        for (const char* name : {"cfg_1", "cfg_2"})
            for (const auto& partition : flash)
                if (partition->info().name == name)
                    bytes.push_back(partition->bytes_programmed());
        return bytes;
    };
    ASSERT_EQ(2u, programmed().size());
    sip_config_WA()->proxy_addr = "flashed.example";

    struct Case {
        const char* line;
        const char* printed;
        int rounds; // of writing both texts
    };
    const Case cases[] = {
        {"flash_write 1", "Saving configuration 1 times.\n.\nDone saving configuration.", 1},
        {"flash_write 2", "Saving configuration 2 times.\n..\nDone saving configuration.", 2},
        {"flash_write -1", "Saving configuration -1 times.\n\nDone saving configuration.", 0},
        {"flash_write x", " flash_write         Writes to flash N times\n", 0},
        {"flash_write 0", " flash_write         Writes to flash N times\n", 0},
        {"flash_write", " flash_write         Writes to flash N times\n", 0},
        {"flash_write 1 2", " flash_write         Writes to flash N times\n", 0},
    };
    std::vector<uint64_t> one_round; // bytes per text of one round
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<uint64_t> before = programmed();
        EXPECT_EQ(c.printed, run(c.line));
        const std::vector<uint64_t> after = programmed();
        for (size_t area = 0; area < 2; ++area) {
            const uint64_t written = after[area] - before[area];
            if (one_round.size() < 2) {
                ASSERT_GT(written, 0u) << "area " << area;
                one_round.push_back(written);
            } else {
                EXPECT_EQ(c.rounds * one_round[area], written) << "area " << area;
            }
        }
    }
    // What was written is what the store reads back.
    EXPECT_NE(std::string::npos, std::string(manager()->config_cmd_cfg().c_str()).find("\nPROXY_ADDR=flashed.example\n"));
    qd::dev::unregister_all_emulators();
}

TEST_F(StateCommandsTest, ClearSetsTurnsFeaturesOffAndEmptiesTheBookAndLogs) {
    sessions.reset(new QDSessionManager(new SilentController, false));
    {
        sip_config_WA sip;
        sip->fwd_condition = 2;
        sip->fwd_address = "sip:7000@pbx";
        sip->dnd_status = true;
        sip->redial_btn_normal = false;
        sip->redial_special_ext = "*55";
    }
    {
        address_book_WA book;
        for (int i : {0, 1, 50, 99}) {
            book->entries[size_t(i)].name = "Name" + QD::String().format("%d", i);
            book->entries[size_t(i)].SetNumber("(555) 01-" + QD::String().format("%d", i));
        }
    }
    for (int i = 0; i < 3; ++i) {
        number_entry call;
        call.SetNumber("100");
        dialed_numbers_WA()->Add(call);
        recved_numbers_WA()->Add(call);
    }

    std::string book_line = "Clearing address book... ";
    for (int i = 1; i <= 99; ++i)
        book_line += QD::String().format("%2d\b\b", i).c_str();
    book_line += "done\n";
    const std::string logs_line = "Clearing call logs: dialed... received... done.\n";

    EXPECT_EQ("Turning off FWD\nTurning off DND\nTurning off Redial special state\n" + book_line + logs_line,
              run("clear_sets"));
    {
        sip_config_RA sip;
        EXPECT_EQ(0, sip->fwd_condition);
        EXPECT_EQ("", std::string(sip->fwd_address.c_str()));
        EXPECT_FALSE(sip->dnd_status);
        EXPECT_EQ("", std::string(sip->redial_special_ext.c_str()));
        EXPECT_FALSE(sip->redial_btn_normal);
    }
    {
        address_book_RA book;
        EXPECT_EQ("Name0", std::string(book->entries[0].name.c_str()));
        EXPECT_EQ("(555) 01-0", std::string(book->entries[0].GetNumber().c_str()));
        for (int i = 1; i < 100; ++i) {
            EXPECT_TRUE(book->IsEmpty(i)) << i;
            EXPECT_EQ("", std::string(book->entries[size_t(i)].GetNormalizedNumber().c_str())) << i;
        }
    }
    EXPECT_TRUE(dialed_numbers_RA()->entries.empty());
    EXPECT_TRUE(recved_numbers_RA()->entries.empty());
    EXPECT_TRUE(manager()->IsModified(0));
    EXPECT_TRUE(manager()->IsModified(1));
    EXPECT_EQ((std::vector<std::string>{"45:-1", "34:-1"}), queued_buttons());

    // On a clean phone (and with the redial key in its normal state) only the
    // book and the logs are cleared, and call control hears nothing.
    sip_config_WA()->redial_btn_normal = true;
    EXPECT_EQ(book_line + logs_line, run("clear_sets any words"));
    EXPECT_TRUE(queued_buttons().empty());
}

TEST_F(StateCommandsTest, DsShowsAndSetsDebugSockets) {
    struct Case {
        const char* line;
        const char* printed;
        bool stored;
    };
    const Case cases[] = {
        {"ds", "debug sockets: 0\n", false},   {"ds 5", "debug sockets: 5\n", true},
        {"ds", "debug sockets: 1\n", true},    {"ds 0 0", "debug sockets: 1\n", true},
        {"ds x", "debug sockets: 0\n", false}, {"ds -3", "debug sockets: -3\n", true},
        {"ds 0", "debug sockets: 0\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.printed, run(c.line)) << c.line;
        EXPECT_EQ(c.stored, general_info_RA()->debug_sockets) << c.line;
    }
}

} // namespace
