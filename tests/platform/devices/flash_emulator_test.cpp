#include "devices/flash_emulator.h"
#include "sim/sim_path.h"
#include "sim/device_file.h"
#include "support/sim_root.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h> // before mtd-user.h, which uses its macros
#include <mtd/mtd-user.h>
#include <vector>

using namespace qd;
using qd::devices::FlashEmulator;

namespace {

class FlashEmulatorTest : public qdtest::SimRootTest {
protected:
    void TearDown() override {
        dev::unregister_all_emulators();
        SimRootTest::TearDown();
    }

    std::shared_ptr<FlashEmulator> install_one(const std::string& table) {
        write_file("/proc/mtd", table);
        auto all = devices::install_flash_emulators();
        return all.size() == 1 ? all[0] : nullptr;
    }
};

TEST(ParseProcMtd, TakesWellFormedLinesAndSkipsTheRest) {
    auto parts = devices::parse_proc_mtd("dev:    size   erasesize  name\n"
                                         "mtd2: 00020000 00010000 \"cfg_1\"\n"
                                         "garbage line\n"
                                         "mtd9: zz 00010000 \"bad\"\n"
                                         "mtd4: 00020000 00010000 \"unterminated\n"
                                         "mtd5: 00000000 00010000 \"empty\"\n"
                                         "mtd2: 00040000 00010000 \"again\"\n"
                                         "mtd3: 00040000 00000000 \"a partition with a long name\"\n");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].index, 2);
    EXPECT_EQ(parts[0].size, 0x20000u);
    EXPECT_EQ(parts[0].erase_size, 0x10000u);
    EXPECT_EQ(parts[0].name, "cfg_1");
    EXPECT_EQ(parts[1].index, 3);
    EXPECT_EQ(parts[1].erase_size, 0u);
    EXPECT_EQ(parts[1].name, "a partition with a long name");
}

TEST_F(FlashEmulatorTest, DefaultTableIsWrittenAndContentPersistsAcrossInstalls) {
    auto flashes = devices::install_flash_emulators();
    ASSERT_EQ(flashes.size(), 2u);
    EXPECT_EQ(read_file("/proc/mtd"), devices::default_proc_mtd());
    EXPECT_EQ(flashes[0]->info().name, "cfg_1");
    EXPECT_EQ(flashes[0]->backing_path(), path("/dev/mtd2"));
    EXPECT_EQ(flashes[0]->contents(), std::vector<uint8_t>(0x20000, 0xFF));

    int fd = dev::open("/dev/mtd3", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(dev::is_emulated(fd));
    ASSERT_EQ(dev::lseek(fd, 0x100, SEEK_SET), 0x100);
    ASSERT_EQ(dev::write(fd, "abc", 3), 3);
    dev::close(fd);

    // A restart: everything registered afresh from the same simulation root.
    dev::unregister_all_emulators();
    flashes.clear();
    flashes = devices::install_flash_emulators();
    ASSERT_EQ(flashes.size(), 2u);
    std::vector<uint8_t> c = flashes[1]->contents();
    EXPECT_EQ(std::string(c.begin() + 0x100, c.begin() + 0x103), "abc");
    EXPECT_EQ(c[0xFF], 0xFF);
}

TEST_F(FlashEmulatorTest, ReportsGeometryAndFlagsAndErasesBlocks) {
    auto flash = install_one("mtd0: 00020000 00010000 \"cfg_1\"\n");
    ASSERT_TRUE(flash);
    int fd = dev::open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);

    mtd_info_user info{};
    ASSERT_EQ(dev::ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, uint32_t(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, 0x20000u);
    EXPECT_EQ(info.erasesize, 0x10000u);

    // NOR programming only clears bits; an erase sets a block back to 0xFF.
    const uint8_t first[] = {0xF0, 0x0F}, second[] = {0x3C, 0xFF};
    ASSERT_EQ(dev::write(fd, first, 2), 2);
    ASSERT_EQ(dev::lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(dev::write(fd, second, 2), 2);
    ASSERT_EQ(dev::lseek(fd, 0x10000, SEEK_SET), 0x10000);
    ASSERT_EQ(dev::write(fd, first, 2), 2);
    EXPECT_EQ(flash->contents()[0], 0x30);
    EXPECT_EQ(flash->contents()[1], 0x0F);

    erase_info_user block1{0x10000, 0x10000};
    ASSERT_EQ(dev::ioctl(fd, MEMERASE, &block1), 0);
    std::vector<uint8_t> c = flash->contents();
    EXPECT_EQ(c[0], 0x30);
    EXPECT_EQ(c[0x10000], 0xFF);

    struct {
        uint32_t start, length;
    } bad[] = {{0x8000, 0x10000}, {0, 0x8000}, {0x10000, 0x20000}, {0, 0}};
    for (auto& b : bad) {
        erase_info_user req{b.start, b.length};
        errno = 0;
        EXPECT_EQ(dev::ioctl(fd, MEMERASE, &req), -1) << b.start << "+" << b.length;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(flash->erase_requests().size(), 5u);
    dev::close(fd);
}

TEST_F(FlashEmulatorTest, AccessModesAndBoundsFollowTheCharacterDevice) {
    auto flash = install_one("mtd1: 00020000 00010000 \"cfg_2\"\n");
    ASSERT_TRUE(flash);
    int ro = dev::open("/dev/mtd1", O_RDONLY);
    ASSERT_GE(ro, 0);
    errno = 0;
    EXPECT_EQ(dev::write(ro, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    erase_info_user all{0, 0x20000};
    EXPECT_EQ(dev::ioctl(ro, MEMERASE, &all), -1);
    EXPECT_EQ(errno, EPERM);

    // Reads stop at the end; seeks may reach the end but not pass it.
    std::vector<char> buf(0x100);
    ASSERT_EQ(dev::lseek(ro, 0x1FFF0, SEEK_SET), 0x1FFF0);
    EXPECT_EQ(dev::read(ro, buf.data(), buf.size()), 0x10);
    EXPECT_EQ(dev::read(ro, buf.data(), buf.size()), 0);
    EXPECT_EQ(dev::lseek(ro, 0x20001, SEEK_SET), -1);
    EXPECT_EQ(dev::lseek(ro, 0, SEEK_END), 0x20000);
    dev::close(ro);

    int rw = dev::open("/dev/mtd1", O_RDWR);
    ASSERT_EQ(dev::lseek(rw, 0x1FFFE, SEEK_SET), 0x1FFFE);
    EXPECT_EQ(dev::write(rw, "abcd", 4), 2);
    EXPECT_EQ(dev::write(rw, "abcd", 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    flash->set_flags(MTD_NO_ERASE);
    EXPECT_EQ(dev::write(rw, "a", 1), -1);
    EXPECT_EQ(errno, EROFS);
    dev::close(rw);
}

TEST_F(FlashEmulatorTest, InjectedFaultsHitOnceEach) {
    auto flash = install_one("mtd2: 00020000 00010000 \"cfg_1\"\n");
    ASSERT_TRUE(flash);
    int fd = dev::open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);

    flash->inject_erase_error(0x10000, EIO);
    erase_info_user b0{0, 0x10000}, b1{0x10000, 0x10000};
    EXPECT_EQ(dev::ioctl(fd, MEMERASE, &b0), 0);
    EXPECT_EQ(dev::ioctl(fd, MEMERASE, &b1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev::ioctl(fd, MEMERASE, &b1), 0);

    flash->inject_short_write(3);
    EXPECT_EQ(dev::write(fd, "abcdef", 6), 3);
    EXPECT_EQ(dev::write(fd, "def", 3), 3);

    flash->inject_read_error(EIO);
    char buf[6];
    ASSERT_EQ(dev::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(dev::read(fd, buf, 6), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(dev::read(fd, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    dev::close(fd);
}

TEST_F(FlashEmulatorTest, PowerCutLeavesItsOperationHalfDoneAndTheFlashDeadUntilRestored) {
    auto flash = install_one("mtd2: 00020000 00010000 \"cfg_1\"\n");
    ASSERT_TRUE(flash);
    int fd = dev::open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dev::write(fd, std::vector<uint8_t>(0x20000, 0x00).data(), 0x20000), 0x20000);

    // An erase of both blocks cut after the first: the second is half erased.
    flash->cut_power_after_erases(1);
    erase_info_user both{0, 0x20000};
    EXPECT_EQ(dev::ioctl(fd, MEMERASE, &both), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(flash->power_cut());
    std::vector<uint8_t> c = flash->contents();
    EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.begin() + 0x18000), std::vector<uint8_t>(0x18000, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 0x18000, c.end()), std::vector<uint8_t>(0x8000, 0x0F));
    EXPECT_EQ(flash->blocks_erased(), 2u);
    char byte;
    EXPECT_EQ(dev::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev::write(fd, "a", 1), -1);
    mtd_info_user info;
    EXPECT_EQ(dev::ioctl(fd, MEMGETINFO, &info), -1);

    // A write cut after 3 of its bytes, following 2 that landed.
    flash->restore_power();
    EXPECT_FALSE(flash->power_cut());
    ASSERT_EQ(dev::ioctl(fd, MEMERASE, &both), 0);
    ASSERT_EQ(dev::lseek(fd, 0, SEEK_SET), 0);
    const uint64_t programmed = flash->bytes_programmed();
    flash->cut_power_after_bytes(5);
    EXPECT_EQ(dev::write(fd, "ab", 2), 2);
    EXPECT_EQ(dev::write(fd, "cdefgh", 6), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(flash->bytes_programmed() - programmed, 5u);
    flash->restore_power();
    c = flash->contents();
    EXPECT_EQ(std::string(c.begin(), c.begin() + 6), "abcde\xFF");

    // A cut that has not happened is dropped by restore_power.
    flash->cut_power_after_bytes(0);
    flash->restore_power();
    EXPECT_EQ(dev::write(fd, "x", 1), 1);
    ASSERT_TRUE(flash->set_contents(std::vector<uint8_t>(0x20000, 0x11)));
    EXPECT_EQ(flash->contents(), std::vector<uint8_t>(0x20000, 0x11));
    EXPECT_FALSE(flash->set_contents(std::vector<uint8_t>(3, 0)));
    dev::close(fd);
}

TEST_F(FlashEmulatorTest, KeepsOnlyTheNewestEraseRequests) {
    auto flash = install_one("mtd0: 00020000 00010000 \"cfg_1\"\n");
    ASSERT_TRUE(flash);
    int fd = dev::open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Requests of no length erase nothing, but each is recorded with its start.
    const uint32_t total = 2 * FlashEmulator::kRecordsKept + 1;
    for (uint32_t i = 0; i < total; ++i) {
        erase_info_user req{i, 0};
        ASSERT_EQ(dev::ioctl(fd, MEMERASE, &req), -1) << i;
    }
    dev::close(fd);
    const std::vector<std::pair<uint32_t, uint32_t>> requests = flash->erase_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_LE(requests.size(), FlashEmulator::kRecordsKept);
    // The oldest went, the newest stayed, in order.
    const uint32_t first = total - uint32_t(requests.size());
    for (size_t k = 0; k < requests.size(); ++k)
        ASSERT_EQ(first + k, requests[k].first) << k;
}

TEST_F(FlashEmulatorTest, UnusableBackingFileLeavesThePartitionOut) {
    make_dirs("/dev/mtd2"); // a folder where the backing file belongs
    write_file("/proc/mtd", "mtd2: 00020000 00010000 \"cfg_1\"\nmtd3: 00020000 00010000 \"cfg_2\"\n");
    auto flashes = devices::install_flash_emulators();
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0]->info().index, 3);
}

TEST(FlashEmulatorWithoutRoot, InstallsNothing) {
    qd::sim::set_root(nullptr);
    EXPECT_TRUE(devices::install_flash_emulators().empty());
}

} // namespace
