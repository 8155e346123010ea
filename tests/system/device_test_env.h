// Shared fixture of the device-access tests: a private simulation root, the
// foundation library started with its trace lines going to a file in that root,
// and helpers to catch the texts of thrown exceptions.
#pragma once

#include "esl/esl_exception.h"
#include "sim/sim_path.h"
#include "esl/esl_object_manager.h"
#include "sim/device_file.h"
#include "support/sim_root.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace systest {

class DeviceTest : public qdtest::SimRootTest {
protected:
    // Extra sections of the debug ini file, e.g. "[mtd]\nenabled=1\nmax_level=3\n".
    virtual std::string debug_groups() const { return std::string(); }

    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        qd::sim::set_exe_path(path("/prog").c_str());
        write_file("/prog.ini",
                   "[Debug_Manager]\nenabled=1\nlog_device=" + path("/trace.log") + "\n" + debug_groups());
        ESL_Object_Manager::initialize();
        started_ = true;
    }

    void TearDown() override {
        qd::dev::unregister_all_emulators();
        if (started_)
            ESL_Object_Manager::finalize();
        qd::sim::set_exe_path(nullptr);
        qdtest::SimRootTest::TearDown();
    }

    // Everything the debug groups wrote so far.
    std::string trace() const { return read_file("/trace.log"); }

    bool started_ = false;
};

// The message of the ESL_Exception that body throws, or "no exception".
inline std::string thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const ESL_Exception& e) {
        return e.message();
    }
    return "no exception";
}

} // namespace systest
