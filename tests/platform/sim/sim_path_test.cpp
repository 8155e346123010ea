#include "sim/device_file.h"
#include "sim/root_privilege.h"
#include "sim/sim_path.h"
#include "support/sim_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace qd;

class SimPathTest : public qdtest::SimRootTest {};

TEST(SimPathUnset, PathsComeBackUnchanged) {
    qd::sim::set_root(nullptr);
    for (const char* p : {"/dev/keypad", "/proc/mtd", "/etc/resolv.conf", "relative/file", "/home/x"})
        EXPECT_EQ(sim::map_path(p), p);
    EXPECT_FALSE(sim::active());
}

TEST_F(SimPathTest, PhoneFoldersAreMappedBelowTheRoot) {
    struct { const char* in; bool mapped; } cases[] = {
        {"/dev/keypad", true}, {"/proc/mtd", true}, {"/sys/class/net", true}, {"/etc/resolv.conf", true},
        {"/var/run/qd7.pid", true}, {"/tovb/tovb.addr", true}, {"/dev", true},
        {"/device", false}, {"/home/user/x", false}, {"/tmp/x", false}, {"etc/x", false}, {"", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(sim::map_path(c.in), c.mapped ? root() + c.in : std::string(c.in)) << c.in;
}

TEST_F(SimPathTest, ReadPathsFallBackToTheHostOnlyForKernelFigures) {
    write_file("/proc/cpuinfo", "system type : DEMO\n");
    EXPECT_EQ(sim::map_read_path("/proc/cpuinfo"), path("/proc/cpuinfo"));
    EXPECT_EQ(sim::map_read_path("/proc/self/stat"), "/proc/self/stat");
    EXPECT_EQ(sim::map_read_path("/etc/hostname"), path("/etc/hostname"));
}

// The root is read once: threads that map paths read no environment that another
// might be changing. Only set_root changes it afterwards (and the variable, for
// the programs a test starts).
TEST_F(SimPathTest, TheRootIsReadOnceAndChangesOnlyThroughSetRoot) {
    EXPECT_EQ(sim::root(), root());
    ::setenv("QD_SIM_ROOT", "/elsewhere", 1);
    EXPECT_EQ(sim::root(), root());
    EXPECT_EQ(sim::map_path("/dev/keypad"), path("/dev/keypad"));
    sim::set_root("/elsewhere//");
    EXPECT_EQ(sim::root(), "/elsewhere");
    EXPECT_STREQ(std::getenv("QD_SIM_ROOT"), "/elsewhere//");
    EXPECT_EQ(sim::map_path("/dev/keypad"), "/elsewhere/dev/keypad");
    sim::set_root(root().c_str());
    EXPECT_EQ(sim::map_path("/dev/keypad"), path("/dev/keypad"));
}

TEST_F(SimPathTest, ExePathFollowsTheOverride) {
    qd::sim::set_exe_path("/opt/phone/qd7");
    EXPECT_EQ(sim::exe_path(), "/opt/phone/qd7");
    EXPECT_EQ(sim::exe_dir(), "/opt/phone/");
    qd::sim::set_exe_path(nullptr);
    EXPECT_FALSE(sim::exe_path().empty());
}

namespace {

// A one-page device with a register read by ioctl.
struct Register : dev::DeviceEmulator {
    unsigned value = 0x1234;
    std::unique_ptr<dev::DeviceHandle> open(int) override {
        struct H : dev::DeviceHandle {
            Register* r;
            explicit H(Register* reg) : r(reg) {}
            int ioctl(unsigned long req, void* arg) override {
                if (req != 42) { errno = ENOTTY; return -1; }
                *static_cast<unsigned*>(arg) = r->value;
                return 0;
            }
            ssize_t write(const void* b, size_t n) override {
                std::memcpy(&r->value, b, sizeof r->value);
                return static_cast<ssize_t>(n);
            }
        };
        return std::unique_ptr<dev::DeviceHandle>(new H(this));
    }
};

} // namespace

TEST_F(SimPathTest, DeviceLayerServesEmulatorsAndMapsOtherFiles) {
    auto reg = std::make_shared<Register>();
    dev::register_emulator("/dev/reg0", reg);
    int fd = dev::open("/dev/reg0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(dev::is_emulated(fd));
    unsigned v = 0;
    EXPECT_EQ(dev::ioctl(fd, 42, &v), 0);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(dev::ioctl(fd, 7, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    unsigned nv = 0x55;
    EXPECT_EQ(dev::write(fd, &nv, sizeof nv), static_cast<ssize_t>(sizeof nv));
    EXPECT_EQ(reg->value, 0x55u);
    EXPECT_EQ(dev::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(dev::close(fd), 0);
    EXPECT_FALSE(dev::is_emulated(fd));
    dev::unregister_all_emulators();

    // Without an emulator the real file below the simulation root is used.
    write_file("/dev/plain", "abc");
    fd = dev::open("/dev/plain", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(dev::read(fd, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    dev::close(fd);
}

TEST_F(SimPathTest, ReadinessComesFromTheEmulatorOrThePollOfTheDescriptor) {
    // An emulated descriptor sits on /dev/null, which poll(2) always calls ready:
    // the emulator answers instead (by default: ready at once).
    dev::register_emulator("/dev/reg0", std::make_shared<Register>());
    int fd = dev::open("/dev/reg0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(POLLIN, dev::poll(fd, POLLIN, 0));
    dev::close(fd);
    dev::unregister_all_emulators();

    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    EXPECT_EQ(0, dev::poll(p[0], POLLIN, 20)); // nothing to read: the wait runs out
    EXPECT_EQ(POLLOUT, dev::poll(p[1], POLLOUT, -1));
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    EXPECT_EQ(POLLIN, dev::poll(p[0], POLLIN, -1));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(-1, dev::poll(p[0], POLLIN, 0)); // a closed descriptor is an error, not "ready"
    EXPECT_EQ(EBADF, errno);
}

TEST(RootPrivilege, NestedRaisesAreCountedAndRestoredOnce) {
    uid_t before = ::geteuid();
    {
        sim::RootPrivilege outer;
        EXPECT_EQ(sim::RootPrivilege::depth(), 1);
        {
            sim::RootPrivilege inner;
            EXPECT_EQ(sim::RootPrivilege::depth(), 2);
            inner.restore();
            inner.restore();
            EXPECT_EQ(sim::RootPrivilege::depth(), 1);
        }
        EXPECT_EQ(sim::RootPrivilege::depth(), 1);
    }
    EXPECT_EQ(sim::RootPrivilege::depth(), 0);
    EXPECT_EQ(::geteuid(), before);
}

#include "drivers/root_privilege_guard.h"

TEST(RootPrivilegeGuardTest, RestoreIsIdempotentAndKeepsTheSavedIds) {
    uid_t before = ::geteuid();
    {
        RootPrivilegeGuard g;
        EXPECT_EQ(g.saved_uid(), static_cast<uint32_t>(before));
        EXPECT_EQ(sim::RootPrivilege::depth(), 1);
        g.restore();
        g.restore();
        EXPECT_EQ(sim::RootPrivilege::depth(), 0);
    }
    EXPECT_EQ(::geteuid(), before);
}

#include "sim/host_changes.h"
#include "support/child.h"

TEST_F(SimPathTest, HostChangesAreRefusedInSimulationOutsideATestNamespace) {
    auto r = qdtest::run_in_child([] {
        ::unsetenv("QD_SIM_NETNS");
        bool net = sim::host_change_allowed(sim::HostChange::network, "ARP entry");
        ::setenv("QD_SIM_NETNS", "1", 1);
        bool net_in_ns = sim::host_change_allowed(sim::HostChange::network, "ARP entry");
        bool clock_in_ns = sim::host_change_allowed(sim::HostChange::clock, "system time");
        qd::sim::set_root(nullptr);
        bool power_on_phone = sim::host_change_allowed(sim::HostChange::power, "reboot");
        ::_exit((net ? 1 : 0) | (net_in_ns ? 0 : 2) | (clock_in_ns ? 4 : 0) | (power_on_phone ? 0 : 8));
    });
    EXPECT_TRUE(r.ok()) << r.exit_code;
    EXPECT_EQ(r.err, "simulation: ARP entry not applied to the host\n"
                     "simulation: system time not applied to the host\n");
}
