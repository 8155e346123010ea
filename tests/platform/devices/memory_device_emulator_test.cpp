#include "devices/memory_device_emulator.h"
#include "sim/device_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace qd;

namespace {

class MemoryDeviceEmulatorTest : public ::testing::Test {
protected:
    void TearDown() override { dev::unregister_all_emulators(); }
    const size_t page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
};

TEST_F(MemoryDeviceEmulatorTest, MappingsShareTheDeviceMemory) {
    auto mem = std::make_shared<devices::MemoryDeviceEmulator>(4 * page_);
    dev::register_emulator("/dev/mem", mem);
    int fd = dev::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    void* a = dev::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, static_cast<off_t>(page_));
    void* b = dev::mmap(nullptr, 2 * page_, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    std::memcpy(a, "reg", 3);
    EXPECT_EQ(std::memcmp(static_cast<char*>(b) + page_, "reg", 3), 0);
    EXPECT_EQ(mem->bytes(page_, 3), (std::vector<uint8_t>{'r', 'e', 'g'}));
    EXPECT_EQ(dev::munmap(fd, a, page_), 0);
    EXPECT_EQ(dev::munmap(fd, b, 2 * page_), 0);

    struct {
        size_t len;
        off_t offset;
    } bad[] = {{page_, 1}, {page_, static_cast<off_t>(4 * page_)}, {2 * page_, static_cast<off_t>(3 * page_)}, {0, 0}};
    for (auto& c : bad) {
        errno = 0;
        EXPECT_EQ(dev::mmap(nullptr, c.len, PROT_READ, MAP_SHARED, fd, c.offset), MAP_FAILED);
        EXPECT_EQ(errno, EINVAL);
    }
    dev::close(fd);

    int ro = dev::open("/dev/mem", O_RDONLY);
    errno = 0;
    EXPECT_EQ(dev::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    dev::close(ro);
}

TEST_F(MemoryDeviceEmulatorTest, EpbAnswersBankAndRegisterRequests) {
    auto epb = std::make_shared<devices::EpbEmulator>();
    dev::register_emulator("/dev/epb", epb);
    epb->set_bank(7, {true, 0x4000000, 0x100000, 3, true});
    epb->set_register(0x20, 0x12345678);
    int fd = dev::open("/dev/epb", O_RDWR);
    ASSERT_GE(fd, 0);

    epb_bank_info info{7, 0, 0, 0, 0};
    ASSERT_EQ(dev::ioctl(fd, EPB_BANK_INFO, &info), 0);
    EXPECT_NE(info.bank, 0u);
    EXPECT_EQ(info.base, 0x4000000u);
    EXPECT_EQ(info.size, 0x100000u);
    EXPECT_EQ(info.attr, 3);
    EXPECT_NE(info.writable, 0u);
    info = {6, 0, 0, 0, 0};
    ASSERT_EQ(dev::ioctl(fd, EPB_BANK_INFO, &info), 0);
    EXPECT_EQ(info.bank, 0u);
    info = {8, 0, 0, 0, 0};
    EXPECT_EQ(dev::ioctl(fd, EPB_BANK_INFO, &info), -1);
    EXPECT_EQ(errno, EINVAL);

    // The driver answers the whole register; a write changes the bits of its mask.
    uint32_t word = 0x20;
    ASSERT_EQ(dev::ioctl(fd, EPB_READ8, &word), 0);
    EXPECT_EQ(word, 0x12345678u);
    epb_write_request w{0x20, 0xAB00, 0xFF00};
    ASSERT_EQ(dev::ioctl(fd, EPB_WRITE16, &w), 0);
    EXPECT_EQ(epb->register_value(0x20), 0x1234AB78u);
    ASSERT_EQ(epb->writes().size(), 1u);
    EXPECT_EQ(epb->writes()[0].request, static_cast<unsigned long>(EPB_WRITE16));

    epb->fail_with(EIO);
    EXPECT_EQ(dev::ioctl(fd, EPB_READ32, &word), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev::ioctl(fd, 0x1234, &word), -1);
    EXPECT_EQ(errno, ENOTTY);
    dev::close(fd);
}

TEST_F(MemoryDeviceEmulatorTest, EpbKeepsOnlyTheNewestWrites) {
    auto epb = std::make_shared<devices::EpbEmulator>();
    dev::register_emulator("/dev/epb", epb);
    int fd = dev::open("/dev/epb", O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t total = 2 * devices::EpbEmulator::kRecordsKept + 1;
    for (uint32_t i = 0; i < total; ++i) {
        epb_write_request w{0x20, i, 0xFFFFFFFFu};
        ASSERT_EQ(dev::ioctl(fd, EPB_WRITE32, &w), 0) << i;
    }
    dev::close(fd);
    const std::vector<devices::EpbEmulator::Write> writes = epb->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_LE(writes.size(), devices::EpbEmulator::kRecordsKept);
    // The oldest went, the newest stayed, in order.
    const uint32_t first = total - uint32_t(writes.size());
    for (size_t k = 0; k < writes.size(); ++k)
        ASSERT_EQ(first + k, writes[k].value) << k;
    EXPECT_EQ(total - 1, epb->register_value(0x20));
}

} // namespace
