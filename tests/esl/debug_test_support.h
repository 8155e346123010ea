// Shared pieces of the debug-group tests: a library started in a private folder
// with its own "<program>.ini", and a device that records what it is given.
#pragma once

#include "esl/esl_debug_device.h"
#include "sim/sim_path.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"

#include "support/sim_root.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace esltest {

// Every call a recording device received, in order: "lock <level>", the text of
// each vprintf (formatted with the library's formatter), "unlock".
inline std::vector<std::string>& recorded() {
    static std::vector<std::string> calls;
    return calls;
}

// Devices the factory made so far, and the one alive last.
inline int& devices_made() {
    static int n = 0;
    return n;
}

class Recording_Device;
inline Recording_Device*& live_device() {
    static Recording_Device* device = nullptr;
    return device;
}

class Recording_Device : public ESL_Debug_Device {
public:
    Recording_Device() { live_device() = this; }
    ~Recording_Device() override {
        if (live_device() == this)
            live_device() = nullptr;
    }
    void lock(int level) override { recorded().push_back("lock " + std::to_string(level)); }
    void unlock() override { recorded().push_back("unlock"); }
    void vprintf(const char* fmt, va_list args) override {
        char buf[4096];
        esl_vsnprintf(buf, sizeof buf, fmt, args);
        recorded().push_back(buf);
    }
    bool is_enabled() const override { return enabled_; }
    void set_enabled(bool on) override { enabled_ = on; }
    void shutdown() override { recorded().push_back("shutdown"); }

private:
    bool enabled_ = true;
};

// The device factory of the tests: "record" gives a recording device, every
// other name is left to the built-in devices.
inline ESL_Debug_Device* recording_factory(const char* name) {
    if (std::string(name) != "record")
        return nullptr;
    ++devices_made();
    return new Recording_Device();
}

// A private folder holding the program path "<root>/prog" (QD_EXE_PATH), so the
// debug ini file is "<root>/prog.ini".
class DebugLibraryTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        exe_ = root() + "/prog";
        qd::sim::set_exe_path(exe_.c_str());
        ESL_Debug_Manager::set_device_factory(recording_factory);
    }
    void TearDown() override {
        stop();
        ESL_Debug_Manager::set_device_factory(nullptr);
        qd::sim::set_exe_path(nullptr);
        qdtest::SimRootTest::TearDown();
    }

    std::string ini_path() const { return exe_ + ".ini"; }
    void write_ini(const std::string& text) const { qdtest::write_text_file(ini_path(), text); }

    // Writes the ini file (unless null) and starts the library.
    void start(const char* ini) {
        if (ini)
            write_ini(ini);
        ESL_Object_Manager::initialize();
        started_ = true;
    }
    void stop() {
        if (started_)
            ESL_Object_Manager::finalize();
        started_ = false;
    }

    ESL_Debug_Manager* manager() const { return ESL_Debug_Manager::instance(); }

    // The manager's state in ini form.
    std::string saved() const {
        std::string path = root() + "/saved.ini";
        FILE* f = std::fopen(path.c_str(), "w");
        ESL_Debug_Manager::instance()->save(f);
        std::fclose(f);
        return qdtest::read_text_file(path);
    }

    std::string exe_;
    bool started_ = false;
};

inline ESL_Debug_Group_Config make_config(bool enabled, int max_level, unsigned format) {
    ESL_Debug_Group_Config c;
    c.enabled = enabled;
    c.max_level = max_level;
    c.format = format;
    return c;
}

inline bool same_config(const ESL_Debug_Group_Config& a, const ESL_Debug_Group_Config& b) {
    return a.enabled == b.enabled && a.max_level == b.max_level && a.format == b.format;
}

} // namespace esltest
