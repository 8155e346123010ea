// Fixture of the DSP driver tests: a private simulation root that is also the
// working folder (where the firmware image is looked for), a DSP emulator serving
// the DSP's devices on a stepped clock (or a real-time one), the settings at hand (the tuning lists),
// and every trace line in "<root>/trace.log".
#pragma once

#include "drivers/inca/inca_cmd.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "esl/esl_debug_manager.h"
#include "support/traced_sim_root.h"

#include "../../config/config_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace dsptest {

class DspTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"inca_cmd", "inca_codec", "inca_equ", "inca_mgr"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        old_cwd_ = cwd;
        ASSERT_EQ(0, ::chdir(root().c_str()));
        emu = std::make_shared<qd::dsp::DspEmulator>(emulator_clock);
        emu->attach();
        cmd.reset(new IncaCmd);
    }
    void TearDown() override {
        cmd->Shutdown();
        cmd.reset();
        emu->detach();
        emu.reset();
        ASSERT_EQ(0, ::chdir(old_cwd_.c_str()));
        configtest::ConfigTest::TearDown();
    }

    // The firmware file of the working folder.
    void install_image(const std::vector<uint8_t>& image = qd::dsp::default_image()) {
        ASSERT_TRUE(qd::dsp::write_image_file(path("/inca_dsp.bin"), image));
    }
    // Opens the channel on a running DSP and forgets the start in the emulator's log.
    void start() {
        install_image();
        ASSERT_EQ(0, cmd->initialize());
        ASSERT_EQ(qd::dsp::DspState::Running, emu->state());
        emu->clear_log();
    }

    // A command image of 32-bit words.
    static std::vector<uint32_t> command(uint32_t word0, std::vector<uint16_t> data) {
        std::vector<uint32_t> words(1 + (data.size() + 1) / 2, 0);
        words[0] = word0;
        for (size_t i = 0; i < data.size(); ++i)
            words[1 + i / 2] |= i % 2 == 0 ? uint32_t(data[i]) << 16 : data[i];
        return words;
    }

    // The emulator's frame clock; a fixture sets it before SetUp.
    qd::dsp::DspEmulator::Clock emulator_clock = qd::dsp::DspEmulator::Clock::Stepped;
    std::shared_ptr<qd::dsp::DspEmulator> emu;
    std::unique_ptr<IncaCmd> cmd;

private:
    std::string old_cwd_;
};

} // namespace dsptest
