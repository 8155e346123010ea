#include "system/kmemory.h"

#include "device_test_env.h"
#include "devices/memory_device_emulator.h"
#include "support/child.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

using systest::thrown;

namespace {

class KMemoryTest : public systest::DeviceTest {
protected:
    std::string debug_groups() const override {
        return "[kmem]\nenabled=1\nmax_level=2\nprint_gname=1\n[epb]\nenabled=1\nmax_level=3\nprint_gname=1\n";
    }

    void SetUp() override {
        DeviceTest::SetUp();
        write_file("/dev/mem", std::string(4 * page_, '\0'));
    }

    // True when the process still maps the simulated /dev/mem.
    bool mem_mapped() const {
        std::ifstream maps("/proc/self/maps");
        std::stringstream s;
        s << maps.rdbuf();
        return s.str().find(path("/dev/mem")) != std::string::npos;
    }

    const uint32_t page_ = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
};

TEST_F(KMemoryTest, WindowsAreListedNewestFirstAndUnlinkedCleanly) {
    KMemory mem("/dev/mem", true, true);
    void* older = mem.map(0, page_, true);
    void* newer = mem.map(page_, page_, false);
    ASSERT_EQ(mem.regions()->p_, newer);
    EXPECT_EQ(mem.regions()->next_->p_, older);
    EXPECT_EQ(mem.regions()->next_->prev_, mem.regions());

    std::memcpy(older, "regs", 4);
    EXPECT_EQ(read_file("/dev/mem").substr(0, 4), "regs");

    mem.unmap(older);
    ASSERT_NE(mem.regions(), nullptr);
    EXPECT_EQ(mem.regions()->p_, newer);
    EXPECT_EQ(mem.regions()->prev_, nullptr);
    EXPECT_EQ(mem.regions()->next_, nullptr);
    mem.unmap(newer);
    EXPECT_EQ(mem.regions(), nullptr);
    EXPECT_FALSE(mem_mapped());

    // Unlinking from the middle of three.
    void* a = mem.map(0, page_, false);
    void* b = mem.map(page_, page_, false);
    void* c = mem.map(2 * page_, page_, false);
    mem.unmap(b);
    EXPECT_EQ(mem.regions()->p_, c);
    EXPECT_EQ(mem.regions()->next_->p_, a);
    EXPECT_EQ(mem.regions()->next_->prev_, mem.regions());
    EXPECT_NE(trace().find(" created for '/dev/mem', mem_fd_ = "), std::string::npos) << trace();
    EXPECT_NE(trace().find(" bytes at 0x00001000 mapped to 0x"), std::string::npos) << trace();
}

TEST_F(KMemoryTest, DestructionUnmapsEveryWindow) {
    {
        KMemory mem("/dev/mem", false, false);
        mem.map(0, page_, false);
        mem.map(0, 2 * page_, false);
        EXPECT_TRUE(mem_mapped());
    }
    EXPECT_FALSE(mem_mapped());
    std::string t = trace();
    EXPECT_NE(t.find(" destroyed\n"), std::string::npos) << t;
    EXPECT_NE(t.find("bytes unmapped from 0x"), std::string::npos) << t;
}

TEST_F(KMemoryTest, OpenAndMapFailuresThrow) {
    EXPECT_EQ(thrown([] { KMemory("/dev/nomem", true, false); }), "Cannot open '/dev/nomem', 'No such file or directory'");
    EXPECT_NE(trace().find("[kmem] open('/dev/nomem') failed, errno = 2 (No such file or directory)\n"),
              std::string::npos);

    KMemory ro("/dev/mem", false, false);
    void* kept = ro.map(0, page_, false);
    const std::string size = std::to_string(page_);
    EXPECT_EQ(thrown([&] { ro.map(0x2000, page_, true); }), "Cannot mmap " + size + " bytes at 0x00002000, (Permission denied)");
    EXPECT_NE(trace().find(", mmap(0x00002000, " + size + ", rw) failed, errno = 13 (Permission denied)\n"),
              std::string::npos)
        << trace();
    // The earlier window is kept.
    EXPECT_EQ(ro.regions()->p_, kept);
    EXPECT_EQ(ro.regions()->next_, nullptr);
}

TEST_F(KMemoryTest, UnmappingAStrangerIsAnAssertion) {
    auto r = qdtest::run_in_child([&] {
        KMemory mem("/dev/mem", false, false);
        mem.map(0, page_, false);
        int local = 0;
        mem.unmap(&local);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'it'"), std::string::npos) << r.err;
}

class EpbMemoryTest : public KMemoryTest {
protected:
    void SetUp() override {
        KMemoryTest::SetUp();
        epb_ = std::make_shared<qd::devices::EpbEmulator>();
        qd::dev::register_emulator("/dev/epb", epb_);
        epb_->set_bank(7, {true, 0x4000000, 0x100000, 2, true});
        epb_->set_bank(1, {true, 0x1000000, 0x10000, 0, false});
        epb_->set_register(0x40, 0x12345678);
    }
    std::shared_ptr<qd::devices::EpbEmulator> epb_;
};

TEST_F(EpbMemoryTest, RegistersAreCutToTheAccessWidth) {
    EPB_Memory epb;
    EXPECT_EQ(epb.read8(0x40), 0x78);
    EXPECT_EQ(epb.read16(0x40), 0x5678);
    EXPECT_EQ(epb.read32(0x40), 0x12345678u);

    EXPECT_EQ(epb.write8(0x40, 0x1AB, 0x1F0), 0);
    EXPECT_EQ(epb.write16(0x44, 0x12345, 0xFFFFF), 0);
    EXPECT_EQ(epb.write32(0x48, 0xDEADBEEF, 0xFFFF0000), 0);
    auto w = epb_->writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].request, static_cast<unsigned long>(EPB_WRITE8));
    EXPECT_EQ(w[0].value, 0xABu);
    EXPECT_EQ(w[0].mask, 0xF0u);
    EXPECT_EQ(w[1].request, static_cast<unsigned long>(EPB_WRITE16));
    EXPECT_EQ(w[1].value, 0x2345u);
    EXPECT_EQ(w[1].mask, 0xFFFFu);
    EXPECT_EQ(w[2].value, 0xDEADBEEFu);
    EXPECT_EQ(w[2].mask, 0xFFFF0000u);
    EXPECT_EQ(epb.read32(0x40), 0x123456A8u); // only the mask's bits changed
}

TEST_F(EpbMemoryTest, BankInformation) {
    EPB_Memory epb;
    EXPECT_EQ(epb.bank_info(7), 0x4000000u);
    EXPECT_EQ(epb.bank_info(1), 0x1000000u);
    EXPECT_NE(trace().find("[epb] Bank 7: 0x104000000, 0x00100000, 2, rw\n"), std::string::npos) << trace();
    EXPECT_NE(trace().find("[epb] Bank 1: 0x101000000, 0x00010000, 0, \n"), std::string::npos) << trace();

    EXPECT_EQ(thrown([&] { epb.bank_info(3); }), "Bank 3 is not valid");
    EXPECT_NE(trace().find("[epb] Bank 3 is not valid\n"), std::string::npos);

    epb_->fail_with(EIO);
    EXPECT_EQ(thrown([&] { epb.read8(0x40); }), "ioctl '/dev/epb' failed, 'Input/output error'");
    EXPECT_NE(trace().find("[epb] ioctl('/dev/epb', 0x"), std::string::npos);
    EXPECT_NE(trace().find(") failed, errno = 5 (Input/output error)\n"), std::string::npos);

    auto r = qdtest::run_in_child([] {
        EPB_Memory other;
        other.bank_info(8);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'bank < EPB_BANK_COUNT'"), std::string::npos) << r.err;
}

TEST_F(EpbMemoryTest, MapsTheBusMemory) {
    EPB_Memory epb;
    void* p = epb.map(0, page_, true);
    std::memcpy(p, "\x01\x02", 2);
    EXPECT_EQ(epb_->bytes(0, 2), (std::vector<uint8_t>{1, 2}));
}

} // namespace
