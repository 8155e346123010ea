// Board and CPU information read from a simulated /proc/cpuinfo.
#include "system/cpu_info.h"
#include "system_test_env.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class CpuInfoTest : public systest::Sim_Library_Test {};

TEST_F(CpuInfoTest, LinesOfTheFileFillTheirFields) {
    write_file("/proc/cpuinfo",
               "cpu\t\t: DEMO CPU Rev. A\n"
               "revision\t: 4.1 (pvr 1 2)\n"
               "bogomips\t: 595.96\n"
               "serial number\t: 1003H   \t\n"  // trailing blanks go, inner blank of the key matches
               "hw revision\t: 7\r\n"
               "CPLD\t\t: 2\n"
               "Machine\t\t: wrong case\n"       // letter case of the key counts
               "machine\t\t: KVE\n"
               "board has no colon at all\n"
               "vendor\t\t:X-Works\n"            // no blank after the colon: first character lost
               "assembly\t:\n"                   // nothing after the colon
               "VCO clock\t: 800 MHz\n"
               "PCI clock\t: 33 MHz\n"
               "boot version\t: 1.2.3\n"
               "boot build host\t: builder\n"
               "  boot date\t: kept leading blanks do not match\n"
               "unknown key\t: ignored\n"
               "cpu MHz\t\t: 3000.000\n");
    CpuInfo info;
    struct Case {
        const char* name;
        const ESL_String& got;
        const char* want;
    } cases[] = {
        {"cpu", info.cpu, "DEMO CPU Rev. A"},
        {"revision", info.revision, "4.1 (pvr 1 2)"},
        {"bogomips", info.bogomips, "595.96"},
        {"serial_number", info.serial_number, "1003H"},
        {"hw_revision", info.hw_revision, "7"},
        {"cpld", info.cpld, "2"},
        {"machine", info.machine, "KVE"},
        {"board", info.board, ""},
        {"vendor", info.vendor, "-Works"},
        {"assembly", info.assembly, ""},
        {"manufactured", info.manufactured, ""},
        {"clocks.vco", info.clocks.vco, "800 MHz"},
        {"clocks.cpu", info.clocks.cpu, ""},
        {"clocks.pci", info.clocks.pci, "33 MHz"},
        {"boot.version", info.boot.version, "1.2.3"},
        {"boot.build_host", info.boot.build_host, "builder"},
        {"boot.date", info.boot.date, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.want, c.got.c_str()) << c.name;
}

TEST_F(CpuInfoTest, LongLinesAreReadInPiecesAndAPieceWithoutColonIsSkipped) {
    // The 300 characters without a colon overrun the 254 of one read; the rest of
    // that line is a second piece without a colon. The line after it still counts.
    write_file("/proc/cpuinfo", std::string(300, 'x') + "\n" + "board\t\t: B1\n" +
                                    "cpu\t\t: " + std::string(400, 'y') + "\n");
    CpuInfo info;
    EXPECT_STREQ("B1", info.board.c_str());
    // Only the first piece of the long value arrives: 254 characters less the key,
    // two tabs, colon and blank.
    EXPECT_EQ(std::string(254 - 7, 'y'), std::string(info.cpu.c_str()));
}

TEST_F(CpuInfoTest, AnUnreadableFileLeavesEveryFieldEmpty) {
    make_dirs("/proc");
    // The simulation root provides the entry, so there is no fall-back to the
    // host's file; it just cannot be opened.
    ASSERT_EQ(0, ::symlink("/nonexistent/cpuinfo", path("/proc/cpuinfo").c_str()));
    CpuInfo info;
    for (const ESL_String* f : {&info.cpu, &info.revision, &info.bogomips, &info.vendor, &info.machine,
                                &info.serial_number, &info.clocks.vco, &info.boot.version})
        EXPECT_TRUE(f->empty());
}

TEST_F(CpuInfoTest, SetAndItsShortcutsMatchKeysExactly) {
    write_file("/proc/cpuinfo", "");
    CpuInfo info;
    info.set_board("B7");
    info.set_serial_number("S9");
    info.set("EBC clock", "66 MHz");
    info.set("boot build", "42");
    info.set("Board", "ignored");
    info.set("serial", "ignored");
    EXPECT_STREQ("B7", info.board.c_str());
    EXPECT_STREQ("S9", info.serial_number.c_str());
    EXPECT_STREQ("66 MHz", info.clocks.ebc.c_str());
    EXPECT_STREQ("42", info.boot.build.c_str());
}

TEST_F(CpuInfoTest, DemoRecordOverwritesEveryFieldWithFixedValues) {
    write_file("/proc/cpuinfo", "cpu\t\t: from file\nboard\t\t: from file\nvendor\t\t: from file\n");
    time_t before = std::time(nullptr);
    DemoCpuInfo info;
    time_t after = std::time(nullptr);
    struct Case {
        const char* name;
        const ESL_String& got;
        const char* want;
    } cases[] = {
        {"cpu", info.cpu, "DEMO CPU Rev. A"},
        {"bogomips", info.bogomips, "595.96"},
        {"clocks.vco", info.clocks.vco, "800 MHz"},
        {"clocks.cpu", info.clocks.cpu, "400 MHz"},
        {"clocks.plb", info.clocks.plb, "133 MHz"},
        {"clocks.opb", info.clocks.opb, "66 MHz"},
        {"clocks.ebc", info.clocks.ebc, "66 MHz"},
        {"clocks.pci", info.clocks.pci, "33 MHz"},
        {"machine", info.machine, "KVE"},
        {"board", info.board, ""},
        {"serial_number", info.serial_number, "1003H"},
        {"hw_revision", info.hw_revision, "DEMO"},
        {"assembly", info.assembly, "01200"},
        {"cpld", info.cpld, "1"},
        {"boot.version", info.boot.version, "1.0.0"},
        {"boot.build", info.boot.build, "0"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.want, c.got.c_str()) << c.name;
    EXPECT_FALSE(info.revision.empty());
    EXPECT_FALSE(info.vendor.empty());
    EXPECT_STRNE("from file", info.vendor.c_str());
    EXPECT_FALSE(info.boot.build_host.empty());
    // Two texts joined by one blank.
    EXPECT_NE(nullptr, std::strchr(info.boot.date.c_str(), ' '));

    // Today's local date as 05Mar2004 (either side of a midnight during the test).
    auto date_of = [](time_t t) {
        char text[16];
        struct tm local;
        localtime_r(&t, &local);
        std::strftime(text, sizeof text, "%d%b%Y", &local);
        return std::string(text);
    };
    std::string got = info.manufactured.c_str();
    EXPECT_TRUE(got == date_of(before) || got == date_of(after)) << got;
}

} // namespace
