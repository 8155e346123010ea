#include "system/mtd_partition.h"

#include "device_test_env.h"
#include "devices/flash_emulator.h"

#include <cerrno>
#include <functional>
#include <mtd/mtd-abi.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

using qd::devices::FlashEmulator;
using systest::thrown;

namespace {

class MtdPartitionTest : public systest::DeviceTest {
protected:
    std::string debug_groups() const override { return "[mtd]\nenabled=1\nmax_level=3\nprint_gname=1\n"; }

    void SetUp() override {
        DeviceTest::SetUp();
        for (auto& f : qd::devices::install_flash_emulators())
            if (f->info().name == "cfg_1")
                cfg_1_ = f;
        ASSERT_TRUE(cfg_1_);
    }

    std::vector<uint8_t> flash(uint32_t offset, uint32_t size) const {
        std::vector<uint8_t> c = cfg_1_->contents();
        return std::vector<uint8_t>(c.begin() + offset, c.begin() + offset + size);
    }

    std::shared_ptr<FlashEmulator> cfg_1_;
};

TEST_F(MtdPartitionTest, FindsThePartitionByItsExactName) {
    MTD_Partition p("cfg_1", true);
    EXPECT_EQ(p.index(), 2);
    EXPECT_EQ(p.size(), 0x20000u);
    EXPECT_EQ(p.erase_size(), 0x10000u);
    EXPECT_EQ(p.flags(), uint32_t(MTD_CAP_NORFLASH));
    EXPECT_EQ(MTD_Partition("cfg_2", false).index(), 3);
    EXPECT_NE(trace().find("[mtd] 'cfg_1' mapped to '/dev/mtd2'\n"), std::string::npos) << trace();
    EXPECT_NE(trace().find("[mtd] /dev/mtd2: type: 3, flags: 0x00000c00, size: 0x00020000, erase: 0x00010000\n"),
              std::string::npos)
        << trace();
}

// Lines are read in pieces of 49 characters and name tokens are cut at 29.
TEST_F(MtdPartitionTest, TableLinesThatDoNotFitNeverMatch) {
    const std::string name28(28, 'n'), name29(29, 'n'), name24(24, 'l');
    write_file("/proc/mtd", "dev:    size   erasesize  name\n"
                            "garbage\n"
                            "mtdX: 00020000 00010000 \"cfg_1\"\n"
                            "mtd5: 20000 10000 \"cfg 1\"\n"
                            "mtd2: 00020000 00010000 \"cfg_1\"\n"
                            "mtd4: 00020000 00010000 \"" + name24 + "\"\n"
                            "mtd6: 20000 10000 \"" + name28 + "\"\n"
                            "mtd7: 20000 10000 \"" + name29 + "\"\n");
    qd::devices::install_flash_emulators(); // a device behind every line
    struct Case {
        std::string name;
        std::string result; // index found, or the exception text
    } cases[] = {
        {"cfg_1", "2"},
        {"cfg", "Cannot find MTD device 'cfg'"},
        {"cfg_1\"", "Cannot find MTD device 'cfg_1\"'"},
        {"cfg 1", "Cannot find MTD device 'cfg 1'"},
        {name24, "Cannot find MTD device '" + name24 + "'"}, // line of 50 characters
        {name28, "6"},
        {name29, "Cannot find MTD device '" + name29 + "'"},
    };
    for (const Case& c : cases) {
        std::string result;
        try {
            result = std::to_string(MTD_Partition(c.name.c_str(), false).index());
        } catch (const ESL_Exception& e) {
            result = e.message();
        }
        EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_NE(trace().find("[mtd] Cannot find MTD device 'cfg'\n"), std::string::npos) << trace();
}

TEST_F(MtdPartitionTest, OpenAndInfoFailuresLeaveNothingOpen) {
    write_file("/proc/mtd", "mtd7: 00020000 00010000 \"absent\"\nmtd8: 00020000 00010000 \"plain\"\n");
    write_file("/dev/mtd8", "not a flash device");
    EXPECT_EQ(thrown([] { MTD_Partition("absent", true); }), "Cannot open '/dev/mtd7', 'No such file or directory'");
    EXPECT_EQ(thrown([] { MTD_Partition("plain", true); }),
              "Cannot get MTD info for '/dev/mtd8', errno = 25 (Inappropriate ioctl for device)");
    EXPECT_NE(trace().find("open('/dev/mtd7') failed, errno = 2 (No such file or directory)\n"), std::string::npos);

    ::unlink(path("/proc/mtd").c_str());
    EXPECT_EQ(thrown([] { MTD_Partition("cfg_1", true); }), "Cannot find MTD device 'cfg_1'");
}

TEST_F(MtdPartitionTest, EraseWriteAndReadBack) {
    MTD_Partition p("cfg_1", true);
    const std::string text = "[sip_config]\nPROXY_ADDR=10.0.0.1\n";
    p.write(0x10, "\x0F\xF0", 2); // something to erase
    p.write(0x10000, "\x0F\xF0", 2);

    cfg_1_->clear_erase_requests();
    p.erase();
    EXPECT_EQ(cfg_1_->erase_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x10000}, {0x10000, 0x10000}}));
    EXPECT_EQ(cfg_1_->contents(), std::vector<uint8_t>(0x20000, 0xFF));

    p.write(0, text.data(), static_cast<uint32_t>(text.size()));
    std::string back(text.size(), '\0');
    MTD_Partition("cfg_1", false).read(0, &back[0], static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, text);

    // Without an erase the flash only loses bits.
    p.write(0, "\x3C", 1);
    EXPECT_EQ(flash(0, 1)[0], '[' & 0x3C);

    EXPECT_NE(trace().find("[mtd] Begin erasing /dev/mtd2\n"), std::string::npos) << trace();
    EXPECT_NE(trace().find("[mtd] Erasing /dev/mtd2 finished, "), std::string::npos) << trace();
}

TEST_F(MtdPartitionTest, RangeEraseTouchesOnlyItsWholeBlocks) {
    MTD_Partition p("cfg_1", true);
    p.write(0x10, "\x0F", 1);
    p.write(0x10010, "\x0F", 1);
    cfg_1_->clear_erase_requests();
    p.erase(0x10000, 0x10000);
    EXPECT_EQ(cfg_1_->erase_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 0x10000}}));
    EXPECT_EQ(flash(0x10, 1)[0], 0x0F);
    EXPECT_EQ(flash(0x10010, 1)[0], 0xFF);

    const std::pair<uint32_t, uint32_t> refused[] = {{0x8000, 0x10000}, {0, 0x8000}, {0x10000, 0x20000}};
    for (const auto& r : refused) {
        cfg_1_->clear_erase_requests();
        EXPECT_EQ(thrown([&] { p.erase(r.first, r.second); }),
                  "/dev/mtd2: erase(" + std::to_string(r.first) + ", " + std::to_string(r.second) +
                      ") outside the blocks");
        EXPECT_TRUE(cfg_1_->erase_requests().empty());
    }
}

TEST_F(MtdPartitionTest, FailedTransfersNameTheDeviceAndKeepTheObjectUsable) {
    MTD_Partition ro("cfg_1", false);
    MTD_Partition rw("cfg_1", true);
    char buf[16] = {};
    struct Case {
        const char* what;
        std::function<void()> body;
        std::string message;
    } cases[] = {
        {"write on a read-only open", [&] { ro.write(0, "abc", 3); }, "/dev/mtd2: write(3) error 9 (Bad file descriptor)"},
        {"read across the end", [&] { ro.read(0x1FFF8, buf, 16); }, "/dev/mtd2: read(16), read only 8"},
        {"read past the end", [&] { ro.read(0x20001, buf, 1); },
         "/dev/mtd2: lseek(131073) error 22 (Invalid argument)"},
        {"torn write",
         [&] {
             cfg_1_->inject_short_write(3);
             rw.write(0x100, "abcdef", 6);
         },
         "/dev/mtd2: write(6), written only 3"},
        {"read error",
         [&] {
             cfg_1_->inject_read_error(EIO);
             rw.read(0, buf, 4);
         },
         "/dev/mtd2: read(4) error 5 (Input/output error)"},
    };
    for (Case& c : cases)
        EXPECT_EQ(thrown(c.body), c.message) << c.what;
    EXPECT_NE(trace().find("[mtd] /dev/mtd2: write(6), written only 3\n"), std::string::npos) << trace();

    // Both objects still work.
    ro.read(0x100, buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    rw.write(0x200, "x", 1);
}

TEST_F(MtdPartitionTest, FailedEraseKeepsTheBlocksBeforeIt) {
    MTD_Partition p("cfg_1", true);
    p.write(0, "\x01", 1);
    p.write(0x10000, "\x02", 1);
    cfg_1_->inject_erase_error(0x10000, EIO);
    EXPECT_EQ(thrown([&] { p.erase(); }), "/dev/mtd2: erase error 5 (Input/output error)");
    EXPECT_EQ(flash(0, 1)[0], 0xFF);
    EXPECT_EQ(flash(0x10000, 1)[0], 0x02);
    EXPECT_NE(trace().find("[mtd] /dev/mtd2: erase error 5 (Input/output error)\n"), std::string::npos);
    p.erase();
    EXPECT_EQ(flash(0x10000, 1)[0], 0xFF);
}

// The capability bits are the kernel's (<mtd/mtd-abi.h>): NOR and NAND flash
// erase and write, a ROM does neither, RAM-like devices need no erase.
TEST_F(MtdPartitionTest, DevicesThatCannotEraseOrWriteAreRefused) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t erase_size;
        std::string erase, write;
        size_t erase_requests;
    } cases[] = {
        {"NOR flash", MTD_CAP_NORFLASH, 0x10000, "no exception", "no exception", 2},
        {"NAND flash", MTD_CAP_NANDFLASH, 0x10000, "no exception", "no exception", 2},
        {"ROM", MTD_CAP_ROM, 0x10000, "/dev/mtd2 doesn't support erase", "/dev/mtd2 doesn't support write", 0},
        {"bit-writeable only", MTD_BIT_WRITEABLE, 0x10000, "/dev/mtd2 doesn't support erase", "no exception", 0},
        {"RAM", MTD_CAP_RAM, 0x10000, "no exception", "no exception", 0},
        {"no erase size", MTD_CAP_NORFLASH, 0, "/dev/mtd2: erase size is 0", "no exception", 0},
    };
    for (const Case& c : cases) {
        cfg_1_->set_flags(c.flags);
        cfg_1_->set_erase_size(c.erase_size);
        cfg_1_->clear_erase_requests();
        MTD_Partition p("cfg_1", true);
        EXPECT_EQ(thrown([&] { p.erase(); }), c.erase) << c.what;
        EXPECT_EQ(thrown([&] { p.write(0, "a", 1); }), c.write) << c.what;
        EXPECT_EQ(cfg_1_->erase_requests().size(), c.erase_requests) << c.what;
    }
}

} // namespace
