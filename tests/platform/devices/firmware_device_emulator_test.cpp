// The simulated firmware device through the device-file layer: a package is
// staged by writes, checked and flashed by fsync; everything else fails the
// commit with EBADMSG and flashes nothing.
#include "devices/firmware_device_emulator.h"
#include "sim/sim_path.h"
#include "sim/device_file.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <vector>

namespace {

using qd::devices::FirmwareDeviceEmulator;

class FirmwareDeviceTest : public qdtest::SimRootTest {
protected:
    void TearDown() override {
        qd::dev::unregister_all_emulators();
        SimRootTest::TearDown();
    }
    // Writes the bytes in pieces of 1000 and commits: the fsync result and errno.
    static std::pair<int, int> write_and_commit(const std::vector<uint8_t>& bytes) {
        int fd = qd::dev::open("/dev/fwu", O_RDWR);
        EXPECT_GE(fd, 0);
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, bytes.size() - at);
            EXPECT_EQ(ssize_t(n), qd::dev::write(fd, bytes.data() + at, n));
        }
        errno = 0;
        int result = qd::dev::fsync(fd);
        int error = errno;
        EXPECT_EQ(0, qd::dev::close(fd));
        return {result, error};
    }
};

TEST_F(FirmwareDeviceTest, CommitChecksThePackage) {
    auto device = qd::devices::install_firmware_device_emulator();
    ASSERT_TRUE(device);
    std::vector<uint8_t> image(5000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    const std::vector<uint8_t> good = qd::devices::make_firmware_package(image);
    std::vector<uint8_t> digest = good, length = good, magic = good, longer = good;
    digest.back() ^= 0x80;
    length[7] ^= 1;
    magic[0] = 'X';
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } bad[] = {{"empty", {}},         {"magic only", {'T', 'V', 'B', '2'}}, {"wrong digest", digest},
               {"wrong length", length}, {"wrong magic", magic},               {"a byte more", longer},
               {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)}};
    for (const Case& c : bad)
        EXPECT_EQ(std::make_pair(-1, EBADMSG), write_and_commit(c.bytes)) << c.name;
    EXPECT_EQ(0, device->images_flashed());
    EXPECT_EQ(0, write_and_commit(good).first);
    EXPECT_EQ(1, device->images_flashed());
    EXPECT_TRUE(good == device->received());
    EXPECT_EQ(std::string(image.begin(), image.end()), qdtest::read_text_file(path("/var/lib/qd7/firmware.img")));
    EXPECT_EQ(int(sizeof bad / sizeof bad[0]) + 1, device->commits());
    // The package tool writes the same bytes.
    write_file("/image", std::string(image.begin(), image.end()));
    ASSERT_EQ(0, std::system(("python3 " QD_SOURCE_DIR "/tools/mkfwpkg " + path("/image") + " " + path("/pkg")).c_str()));
    EXPECT_EQ(std::string(good.begin(), good.end()), qdtest::read_text_file(path("/pkg")));
}

TEST_F(FirmwareDeviceTest, OpensWritesPastTheCapacityAndFaults) {
    auto device = std::make_shared<FirmwareDeviceEmulator>(path("/fw.img"), 100);
    qd::dev::register_emulator("/dev/fwu", device);
    EXPECT_EQ(-1, qd::dev::open("/dev/fwu", O_RDONLY));
    EXPECT_EQ(EACCES, errno);
    int fd = qd::dev::open("/dev/fwu", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, qd::dev::open("/dev/fwu", O_WRONLY));
    EXPECT_EQ(EBUSY, errno);
    char bytes[60] = {};
    EXPECT_EQ(60, qd::dev::write(fd, bytes, 60));
    EXPECT_EQ(-1, qd::dev::write(fd, bytes, 41));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(40, qd::dev::write(fd, bytes, 40));
    EXPECT_EQ(0, qd::dev::close(fd));
    EXPECT_FALSE(device->is_open());
    device->fail_open_with(EIO);
    EXPECT_EQ(-1, qd::dev::open("/dev/fwu", O_RDWR));
    EXPECT_EQ(EIO, errno);
    fd = qd::dev::open("/dev/fwu", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(device->received().empty()); // a new open starts empty
    qd::dev::close(fd);
    // Without a simulation root nothing is registered.
    qd::sim::set_root(nullptr);
    EXPECT_FALSE(qd::devices::install_firmware_device_emulator());
}

} // namespace
