// Debug output devices: file devices on named files and on standard streams.
#include "esl/esl_debug_device.h"

#include "support/child.h"
#include "support/sim_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using qdtest::read_text_file;
using qdtest::run_in_child;

namespace {

// One output unit as the debug manager writes it.
void write_unit(ESL_Debug_Device& device, const char* text) {
    ESL_Debug_Device_Guard unit(&device, 1);
    device.printf("%s", text);
}

class FileDeviceTest : public qdtest::SimRootTest {};

} // namespace

TEST_F(FileDeviceTest, WritesUnitsToTheFileAndAnnouncesItself) {
    std::string path = root() + "/trace.log";
    auto r = run_in_child([&] {
        ESL_File_Debug_Device device(path.c_str());
        EXPECT_TRUE(device.is_enabled());
        write_unit(device, "one\n");
        // unlock() flushes: the text is in the file while the device is open.
        EXPECT_EQ(read_text_file(path), "one\n");
        device.printf("%d-%s\n", 7, "x");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.err, "ESL_File_Debug_Device created for '" + path + "'\n");
    EXPECT_EQ(read_text_file(path), "one\n7-x\n");
}

TEST_F(FileDeviceTest, FirstOpenTruncatesLaterOpensOfTheSamePathAppend) {
    std::string path = root() + "/trace.log";
    write_file("/trace.log", "from an earlier run\n");
    auto r = run_in_child([&] {
        {
            ESL_File_Debug_Device first(path.c_str());
            write_unit(first, "a\n");
        }
        EXPECT_EQ(read_text_file(path), "a\n");
        {
            ESL_File_Debug_Device again(path.c_str());
            write_unit(again, "b\n");
        }
        EXPECT_EQ(read_text_file(path), "a\nb\n");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST_F(FileDeviceTest, DisablingStopsNothingButTheFlagAndKeepsTheFileOpen) {
    std::string path = root() + "/trace.log";
    auto r = run_in_child([&] {
        ESL_File_Debug_Device device(path.c_str());
        write_unit(device, "before\n");
        device.set_enabled(false);
        EXPECT_FALSE(device.is_enabled());
        device.set_enabled(true);
        EXPECT_TRUE(device.is_enabled());
        write_unit(device, "after\n");
        device.shutdown(); // leaves the device usable
        write_unit(device, "end\n");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(read_text_file(path), "before\nafter\nend\n");
}

TEST_F(FileDeviceTest, UnopenableFileGivesADisabledDeviceThatStaysDisabled) {
    for (std::string path : {root() + "/missing/dir/trace.log", std::string()}) {
        auto r = run_in_child([&] {
            ESL_File_Debug_Device device(path.c_str());
            EXPECT_FALSE(device.is_enabled());
            device.set_enabled(true);
            EXPECT_FALSE(device.is_enabled());
            // Writing to it is harmless.
            write_unit(device, "lost\n");
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(r.ok()) << path << ": " << r.err;
        EXPECT_EQ(r.err.find("ESL_File_Debug_Device, cannot open '" + path + "', errno = 2 ("), 0u) << r.err;
    }
}

TEST_F(FileDeviceTest, PathsInSystemFoldersLandInTheSimulationRoot) {
    make_dirs("/var/log");
    auto r = run_in_child([&] {
        ESL_File_Debug_Device device("/var/log/qd7_trace.log");
        EXPECT_TRUE(device.is_enabled());
        write_unit(device, "mapped\n");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(read_file("/var/log/qd7_trace.log"), "mapped\n");
    EXPECT_EQ(r.err, "ESL_File_Debug_Device created for '/var/log/qd7_trace.log'\n");
}

TEST(StandardStreamDevice, WritesToTheStreamAndLeavesItOpen) {
    auto r = run_in_child([] {
        {
            ESL_File_Debug_Device out(stdout);
            write_unit(out, "to stdout|");
            ESL_OS_Debug_Device os;
            write_unit(os, "to stderr|");
        }
        // Both streams and their descriptors survive the devices.
        EXPECT_NE(::fcntl(1, F_GETFD), -1);
        EXPECT_NE(::fcntl(2, F_GETFD), -1);
        std::fputs("still open", stdout);
        std::fputs("still open", stderr);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "to stdout|still open");
    EXPECT_EQ(r.err,
              "ESL_File_Debug_Device created for standard device\n"
              "ESL_File_Debug_Device created for standard device\n"
              "to stderr|still open");
}

TEST(StandardStreamDevice, ALockedUnitKeepsOtherThreadsOfTheStreamOut) {
    // lock() takes the stream for the calling thread: a write of another thread
    // waits until unlock().
    auto r = run_in_child([] {
        ESL_File_Debug_Device out(stdout);
        out.lock(0);
        out.printf("unit-");
        std::thread other([] { std::fputs("other", stdout); });
        ::usleep(50 * 1000);
        out.printf("end|");
        out.unlock();
        other.join();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "unit-end|other");
}
