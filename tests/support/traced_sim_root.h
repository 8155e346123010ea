// Fixture for tests that read what the code traced: a private simulation root, the
// library started by the object manager with every trace line going to the file
// "<root>/trace.log".
#pragma once

#include "esl/esl_debug_device.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"
#include "support/sim_root.h"

#include <cstdio>
#include <string>

namespace qdtest {

class TracedSimRootTest : public SimRootTest {
protected:
    void SetUp() override {
        SimRootTest::SetUp();
        trace_path() = path("/trace.log");
        before_library_start();
        ESL_Debug_Manager::set_device_factory(trace_file_device);
        ESL_Object_Manager::initialize();
    }
    void TearDown() override {
        ESL_Object_Manager::finalize();
        ESL_Debug_Manager::set_device_factory(nullptr);
        SimRootTest::TearDown();
    }

    // Runs after the root exists and before the library starts (environment such
    // as QD_EXE_PATH that the start reads).
    virtual void before_library_start() {}

    // Everything traced so far.
    std::string trace_text() const { return read_text_file(trace_path()); }
    // Whether, and how often, a text was traced.
    bool traced(const std::string& text) const { return trace_text().find(text) != std::string::npos; }
    int traced_count(const std::string& text) const {
        std::string all = trace_text();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    static std::string& trace_path() {
        static std::string path;
        return path;
    }

private:
    // Appends each line: the test process that run_in_netns starts for a case
    // writes into the same file while this process still has it open.
    class TraceFileDevice : public ESL_File_Debug_Device {
    public:
        TraceFileDevice() : ESL_File_Debug_Device(std::fopen(trace_path().c_str(), "a")) {}
        ~TraceFileDevice() override {
            if (stream_)
                std::fclose(stream_);
        }
    };
    static ESL_Debug_Device* trace_file_device(const char*) { return new TraceFileDevice; }
};

} // namespace qdtest
