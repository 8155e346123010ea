// Storage of the settings texts: factory information, the two flash partitions
// (with power cuts at every step of a save), the files of development runs and
// the erase of both stores.
// test-labels: unit
#include "config_fixture.h"

#include "core/program_options.h"
#include "devices/flash_emulator.h"
#include "sim/device_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qd::devices::FlashEmulator;

namespace {

constexpr int kBufferSize = QDConfigManager::kSaveBufferSize;

class ConfigStorageTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        trace_everything();
        manager()->SetUseFlash(true);
    }
    void TearDown() override {
        qd::dev::unregister_all_emulators();
        ConfigTest::TearDown();
    }

    // Installs the partitions of table (the phone's own when empty).
    void install_flash(const std::string& table = std::string()) {
        if (!table.empty())
            write_file("/proc/mtd", table);
        for (auto& f : qd::devices::install_flash_emulators())
            (f->info().name == "cfg_1" ? cfg_1 : cfg_2) = f;
    }

    // The stored text of an area as LoadConfig returns it ("" for nothing).
    static std::string load(int area) {
        std::vector<char> buffer(kBufferSize, 'x');
        int n = manager()->LoadConfig(buffer.data(), kBufferSize, area);
        return std::string(buffer.data(), static_cast<size_t>(n));
    }
    // Saves text with its NUL, as the save threads do.
    static int save(const std::string& text, int area) {
        return manager()->SaveConfig(text.c_str(), static_cast<int>(text.size()) + 1, area);
    }

    std::shared_ptr<FlashEmulator> cfg_1, cfg_2;
};

// A settings-like text of about size bytes.
std::string settings_text(const std::string& tag, size_t size) {
    std::string text = "\n[SIP_CONFIG]\n";
    for (int i = 0; text.size() < size; ++i)
        text += "KEY" + std::to_string(i) + "=" + tag + "\n";
    return text + "\n[QD7_CONFIG]\nSERIAL_NO=00AABBCCDDEE\n";
}

// ---------------------------------------------------------------------------
// Factory information

struct Factory_Case {
    const char* what;
    const char* cpuinfo;
    const char* firmware, *boot, *hw, *date;
};

TEST_F(ConfigStorageTest, FactoryInformationComesFromTheProcessorInformation) {
    const Factory_Case cases[] = {
        {"all fields", "system type\t\t: INCA-IP\nassembly\t\t: 01446\nsw revision\t: 2.1.3\nboot version\t: 1.0\n"
                       "boot build\t: 7\nboot build host\t: builder\nhw revision\t: C\nmanufactured\t: 05JUN2007\n",
         "2.1.3", "1.0.7", "C", "05 Jun 2007"},
        {"letters in any case", "SW Revision : B1\nMANUFACTURED : 17dec2010\nBoot Version : 2\n", "X.X.X", "2", "",
         "17 Dec 2010"},
        {"build host alone changes nothing", "boot build host : x\n", "", "", "", ""},
        {"value missing or too short", "sw revision :\nhw revision : \nmanufactured : 5JUN\nno colon here\n", "", "",
         "", "5JUN"},
    };
    // A board that names no firmware runs the program's own version.
    const std::string own = QDConfigManager::ProgramFirmwareVersion().c_str();
    for (const Factory_Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("/proc/cpuinfo", c.cpuinfo);
        QDConfigManager m; // fresh fields for each case
        EXPECT_TRUE(m.ReadFactoryInfo());
        EXPECT_EQ(*c.firmware ? std::string(c.firmware) : own, m.GetFirmwareVersion().c_str());
        EXPECT_STREQ(c.boot, m.GetBootVersion().c_str());
        EXPECT_STREQ(c.hw, m.GetHwRevision().c_str());
        EXPECT_STREQ(c.date, m.GetManufactureDate().c_str());
        EXPECT_TRUE(std::regex_match(m.GetSerialNo().c_str(), std::regex("[0-9A-F]{12}"))) << m.GetSerialNo().c_str();
    }
    // The board of the first case is the two-line set.
    EXPECT_TRUE(traced("*** Meet TOVB2 ")) << trace_text();
}

TEST_F(ConfigStorageTest, WithoutProcessorInformationOnlyTheSerialAndTheProgramsVersionAreSet) {
    ::unlink(path("/proc/cpuinfo").c_str());
    QDConfigManager m;
    EXPECT_FALSE(m.ReadFactoryInfo());
    EXPECT_EQ(12u, m.GetSerialNo().length());
    EXPECT_TRUE(m.GetModelName().empty());
    EXPECT_STREQ(QDConfigManager::ProgramFirmwareVersion().c_str(), m.GetFirmwareVersion().c_str());
    EXPECT_FALSE(traced("*** Meet"));
}

// ---------------------------------------------------------------------------
// Flash

TEST_F(ConfigStorageTest, FlashKeepsEachAreaInItsOwnPartition) {
    install_flash();
    EXPECT_EQ("", load(0));
    EXPECT_TRUE(traced("[INFO] LoadConfig[0]: 0 bytes read\n")) << trace_text();

    const std::string main1 = settings_text("one", 3000), lists = settings_text("lists", 500);
    EXPECT_EQ(static_cast<int>(main1.size()) + 1, save(main1, 0));
    EXPECT_TRUE(traced("[INFO] SaveConfig[0]: " + std::to_string(main1.size() + 1) + " bytes written\n"));
    EXPECT_EQ(std::vector<uint8_t>(0x20000, 0xFF), cfg_2->contents());
    EXPECT_EQ(static_cast<int>(lists.size()) + 1, save(lists, 1));
    EXPECT_EQ(main1, load(0));
    EXPECT_EQ(lists, load(1));

    // Later saves alternate between the two copies and never erase the newer one.
    for (int i = 0; i < 4; ++i) {
        const std::string text = settings_text("round" + std::to_string(i), 2000 + 700 * i);
        cfg_1->clear_erase_requests();
        ASSERT_EQ(static_cast<int>(text.size()) + 1, save(text, 0));
        ASSERT_EQ(1u, cfg_1->erase_requests().size());
        EXPECT_EQ(i % 2 == 0 ? 0u : 0x10000u, cfg_1->erase_requests()[0].first);
        EXPECT_EQ(text, load(0));
    }
    EXPECT_EQ(lists, load(1));
}

TEST_F(ConfigStorageTest, TextsOfTheEarlierPlainLayoutAreRead) {
    install_flash();
    struct Case {
        const char* what;
        std::string flash; // from offset 0, the rest erased
        std::string text;  // what loads
        bool incomplete;
    } cases[] = {
        {"ended by NUL", std::string("\n[HW_CONFIG]\nLCD_CONTRAST=9\n\0garbage", 37), "\n[HW_CONFIG]\nLCD_CONTRAST=9\n",
         false},
        {"ended by the erased rest", "\n[NET_CONFIG]\nUSE_DHCP=No\n", "\n[NET_CONFIG]\nUSE_DHCP=No\n", false},
        {"no end in the buffer", std::string(0x18000, 'a'), std::string(kBufferSize, 'a'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> flash(0x20000, 0xFF);
        std::memcpy(flash.data(), c.flash.data(), c.flash.size());
        ASSERT_TRUE(cfg_1->set_contents(flash));
        EXPECT_EQ(c.text, load(0));
        EXPECT_EQ(c.incomplete, traced("[WARN] LoadConfig[0]: buffer is possibly incomplete\n"));
    }
    // The first save keeps the plain text until its own copy is complete, then wins.
    const std::string plain = "\n[HW_CONFIG]\nLCD_CONTRAST=9\n";
    std::vector<uint8_t> flash(0x20000, 0xFF);
    std::memcpy(flash.data(), plain.c_str(), plain.size() + 1);
    ASSERT_TRUE(cfg_1->set_contents(flash));
    const std::string text = settings_text("new", 1000);
    ASSERT_EQ(static_cast<int>(text.size()) + 1, save(text, 0));
    EXPECT_EQ(plain, std::string(reinterpret_cast<const char*>(cfg_1->contents().data())));
    EXPECT_EQ(text, load(0));
}

TEST_F(ConfigStorageTest, FailedOrRefusedSavesKeepTheStoredText) {
    install_flash();
    const std::string old_text = settings_text("old", 4000);
    ASSERT_EQ(static_cast<int>(old_text.size()) + 1, save(old_text, 0));

    // A text that does not fit a copy is refused before anything is erased.
    cfg_1->clear_erase_requests();
    EXPECT_EQ(0, save(std::string(0x10000 - 16, 'z'), 0)); // with its NUL one byte too many
    EXPECT_TRUE(cfg_1->erase_requests().empty());
    EXPECT_TRUE(traced("[ERR] SaveConfig[0]: text of 65521 bytes does not fit into cfg_1 (at most 65520)\n"))
        << trace_text();
    EXPECT_EQ(old_text, load(0));
    const std::string largest(0x10000 - 17, 'y');
    EXPECT_EQ(0x10000 - 16, save(largest, 0));
    EXPECT_EQ(largest, load(0));
    ASSERT_EQ(static_cast<int>(old_text.size()) + 1, save(old_text, 0));

    struct Case {
        const char* what;
        std::function<void()> fault;
    } cases[] = {
        // The older copy, which the next save rewrites, is in the first block.
        {"erase fails", [&] { cfg_1->inject_erase_error(0, EIO); }},
        {"write stops short", [&] { cfg_1->inject_short_write(100); }},
        {"reading fails", [&] { cfg_1->inject_read_error(EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        EXPECT_EQ(0, save(settings_text("new", 3000), 0));
        cfg_1->inject_read_error(0);
        EXPECT_EQ(old_text, load(0));
    }
    EXPECT_GE(traced_count("[ERR] SaveConfig[0]: "), 3);
}

TEST_F(ConfigStorageTest, UnreadableOrDamagedFlashLoadsNothing) {
    install_flash();
    ASSERT_EQ(100, save(std::string(99, 'a'), 1));
    ASSERT_EQ(100, save(std::string(99, 'b'), 1));
    // Both copies damaged: nothing loads, and nothing plain is made of them.
    std::vector<uint8_t> flash = cfg_2->contents();
    flash[16 + 5] ^= 1;
    flash[0x10000 + 16 + 5] ^= 1;
    ASSERT_TRUE(cfg_2->set_contents(flash));
    EXPECT_EQ("", load(1));
    EXPECT_TRUE(traced("[ERR] LoadConfig[1]: cfg_2 holds no valid copy of the settings\n")) << trace_text();
    // One copy damaged: the other one loads.
    flash[16 + 5] ^= 1;
    ASSERT_TRUE(cfg_2->set_contents(flash));
    EXPECT_EQ(std::string(99, 'b'), load(1));

    cfg_2->inject_read_error(EIO);
    EXPECT_EQ("", load(1));
    EXPECT_TRUE(traced("[ERR] LoadConfig[1]: /dev/mtd3: read(16) error 5")) << trace_text();
    qd::dev::unregister_all_emulators();
    ::unlink(path("/proc/mtd").c_str());
    EXPECT_EQ("", load(0));
    EXPECT_TRUE(traced("[ERR] LoadConfig[0]: Cannot find MTD device 'cfg_1'\n"));
}

// Partition tables the power-cut suite runs on: the phone's own (one erase block
// per copy) and one of small blocks (a copy spans several).
const char* const kPhoneFlash = "mtd2: 00020000 00010000 \"cfg_1\"\nmtd3: 00020000 00010000 \"cfg_2\"\n";
const char* const kSmallBlocks = "mtd2: 00020000 00001000 \"cfg_1\"\nmtd3: 00020000 00001000 \"cfg_2\"\n";

// Cuts the power at every erased block and at every step bytes programmed during
// a save of new_text over each starting state, then restarts: the area holds the
// old text or the new one, and the next save works.
void run_power_cuts(FlashEmulator* flash, const std::string& new_text, uint64_t step, bool every_state,
                    const std::function<std::string()>& load, const std::function<int(const std::string&)>& save) {
    const std::string plain = settings_text("plain", 900);
    struct State {
        const char* what;
        std::vector<std::string> saves; // made on erased flash
        std::string plain;              // written from offset 0 before them
        bool always;                    // also when not every_state: both target slots
    } states[] = {
        {"erased", {}, "", false},
        {"plain text", {}, plain, true},
        {"one copy", {settings_text("first", 1500)}, "", false},
        {"two copies", {settings_text("first", 1500), settings_text("second", 2500)}, "", true},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.what);
        // The copy a save writes depends on the state; the text's size does not.
        if (!every_state && !s.always)
            continue;
        std::vector<uint8_t> erased(flash->info().size, 0xFF);
        std::memcpy(erased.data(), s.plain.c_str(), s.plain.empty() ? 0 : s.plain.size() + 1);
        ASSERT_TRUE(flash->set_contents(erased));
        for (const std::string& text : s.saves)
            ASSERT_GT(save(text), 0);
        const std::string old_text = load();
        const std::vector<uint8_t> before = flash->contents();

        // How much a save does.
        const uint64_t blocks0 = flash->blocks_erased(), bytes0 = flash->bytes_programmed();
        ASSERT_GT(save(new_text), 0);
        const uint64_t blocks = flash->blocks_erased() - blocks0, bytes = flash->bytes_programmed() - bytes0;
        ASSERT_GT(blocks, 0u);

        int cuts = 0;
        auto cut_and_check = [&](const std::function<void()>& arm, const std::string& where) {
            ASSERT_TRUE(flash->set_contents(before));
            arm();
            save(new_text);
            const bool cut = flash->power_cut();
            flash->restore_power();
            const std::string after = load();
            ASSERT_TRUE(after == old_text || after == new_text) << where << ": " << after.substr(0, 80);
            if (cut) {
                ASSERT_EQ(old_text, after) << where; // the header is written last
            }
            // The store recovers with the next save (checked on a sample of the cuts).
            if (cuts++ % 16 == 0) {
                ASSERT_GT(save(new_text), 0) << where;
                ASSERT_EQ(new_text, load()) << where;
            }
        };
        for (uint32_t b = 0; b < blocks; ++b)
            cut_and_check([&] { flash->cut_power_after_erases(b); }, "erase block " + std::to_string(b));
        for (uint64_t n = 0; n <= bytes; n += step)
            cut_and_check([&] { flash->cut_power_after_bytes(n); }, "byte " + std::to_string(n));
        cut_and_check([&] { flash->cut_power_after_bytes(bytes - 1); }, "last byte");
    }
}

TEST_F(ConfigStorageTest, PowerCutDuringASaveLeavesTheOldOrTheNewText) {
    ESL_Debug_Manager::instance()->set_group_config("CfgMgr", {true, 1, 35}, true); // errors only
    struct Run {
        const char* what;
        const char* table;
        std::string text;
        uint64_t step;
        bool every_state;
    } runs[] = {
        {"small text, every byte", kPhoneFlash, settings_text("new", 30), 1, true},
        {"large text, 512-byte steps", kPhoneFlash, settings_text("large", 40000), 512, false},
        {"largest text, 4096-byte steps", kPhoneFlash, settings_text("large", 65400), 4096, false},
        {"small blocks, 4096-byte steps", kSmallBlocks, settings_text("large", 60000), 4096, false},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        qd::dev::unregister_all_emulators();
        ::unlink(path("/dev/mtd2").c_str());
        ::unlink(path("/dev/mtd3").c_str());
        install_flash(r.table);
        run_power_cuts(
            cfg_1.get(), r.text, r.step, r.every_state, [] { return load(0); }, [](const std::string& text) { return save(text, 0); });
        EXPECT_EQ(std::vector<uint8_t>(0x20000, 0xFF), cfg_2->contents());
    }
}

TEST_F(ConfigStorageTest, CleanFlashCfgErasesWhatItCanFind) {
    install_flash("mtd3: 00020000 00010000 \"cfg_2\"\n");
    ASSERT_FALSE(cfg_1);
    ASSERT_GT(save("lists", 1), 0);
    manager()->CleanFlashCfg();
    EXPECT_TRUE(traced("[ERR] CleanFlashCfg failed for cfg_1: Cannot find MTD device 'cfg_1'\n")) << trace_text();
    EXPECT_FALSE(traced("CleanFlashCfg failed for cfg_2"));
    EXPECT_EQ(std::vector<uint8_t>(0x20000, 0xFF), cfg_2->contents());
    EXPECT_EQ("", load(1));
}

// ---------------------------------------------------------------------------
// Files ("-nfs")

class ConfigFileStorageTest : public ConfigStorageTest {
protected:
    void SetUp() override {
        ConfigStorageTest::SetUp();
        manager()->SetUseFlash(false);
        char here[4096];
        ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
        old_cwd_ = here;
        make_dirs("/work");
        ASSERT_EQ(0, ::chdir(path("/work").c_str()));
        use_instance("0");
    }
    void TearDown() override {
        ASSERT_EQ(0, ::chdir(old_cwd_.c_str()));
        use_instance("0");
        SetInstanceName("");
        ConfigStorageTest::TearDown();
    }

    // Names the files as the entry does for "qd7 <instance>" on model "M".
    void use_instance(const char* instance) {
        static char program[] = "qd7";
        static char number[8];
        std::snprintf(number, sizeof number, "%s", instance);
        static char* argv[] = {program, number, nullptr};
        SetProgramArguments(2, argv);
        SetInstanceNumbers();
        SetInstanceName("M");
    }

    std::string old_cwd_;
};

TEST_F(ConfigFileStorageTest, FilesAreNamedByInstanceAndReplacedWhole) {
    struct Case {
        const char* instance;
        const char* main_file, *lists_file;
    } cases[] = {{"0", "M.cfg", "M.cf2"}, {"2", "M_2.cfg", "M_2.cf2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        use_instance(c.instance);
        EXPECT_EQ("", load(0));
        // Nothing stored yet is a first start, not an error.
        EXPECT_TRUE(traced(std::string("[INFO] LoadConfig: ") + c.main_file + " not stored yet\n")) << trace_text();
        EXPECT_FALSE(traced("[ERR]")) << trace_text();

        const std::string main_text = settings_text("main", 2000), lists = settings_text("lists", 100);
        ASSERT_EQ(static_cast<int>(main_text.size()) + 1, save(main_text, 0));
        ASSERT_EQ(static_cast<int>(lists.size()) + 1, save(lists, 1));
        // A file holds the text alone, without the NUL that ends it.
        EXPECT_EQ(main_text, read_file(std::string("/work/") + c.main_file));
        EXPECT_EQ(lists, read_file(std::string("/work/") + c.lists_file));
        EXPECT_TRUE(traced("[INFO] SaveConfig: " + std::to_string(main_text.size()) + " bytes written to " +
                           c.main_file + "\n"));
        EXPECT_EQ(main_text, load(0));
        EXPECT_TRUE(traced("[INFO] LoadConfig: " + std::to_string(main_text.size()) + " bytes read from " +
                           c.main_file + "\n"));

        struct stat st;
        ASSERT_EQ(0, ::stat(path(std::string("/work/") + c.main_file).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_NE(0, ::access(path(std::string("/work/") + c.main_file + ".tmp").c_str(), F_OK));
    }
}

TEST_F(ConfigFileStorageTest, AFailedSaveLeavesTheFileAsItWas) {
    ASSERT_GT(save("old", 0), 0);
    make_dirs("/work/M.cfg.tmp"); // the temporary file cannot be made
    EXPECT_EQ(0, save("new", 0));
    EXPECT_TRUE(traced("[ERR] SaveConfig: can't open M.cfg.tmp\n")) << trace_text();
    EXPECT_EQ("old", read_file("/work/M.cfg"));
}

TEST_F(ConfigFileStorageTest, StoredSettingsArePlainTextAndOlderFilesWithTheirNulStillLoad) {
    manager()->ReadFactoryInfo();
    {
        sip_config_WA sip;
        sip->proxy_addr = "pbx.example";
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    ASSERT_TRUE(manager()->WriteAll(1));
    for (const char* name : {"/work/M.cfg", "/work/M.cf2"}) {
        const std::string file = read_file(name);
        ASSERT_FALSE(file.empty()) << name;
        EXPECT_EQ(std::string::npos, file.find('\0')) << name;
        EXPECT_EQ('\n', file.back()) << name;
        struct stat st;
        ASSERT_EQ(0, ::stat(path(name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    // The next start reads the text back, and the same text as earlier versions
    // stored it, with a NUL after it.
    const std::string text = read_file("/work/M.cfg");
    for (const std::string& stored : {text, text + '\0'}) {
        SCOPED_TRACE(stored.size());
        write_file("/work/M.cfg", stored);
        {
            sip_config_WA sip;
            sip->proxy_addr = "other";
        }
        clear_flags();
        EXPECT_TRUE(manager()->ParseAll());
        EXPECT_EQ("pbx.example", std::string(sip_config_RA()->proxy_addr.c_str()));
        EXPECT_FALSE(traced("corrupted")) << trace_text();
    }
}

TEST_F(ConfigFileStorageTest, FactoryResetRemovesBothFiles) {
    install_flash();
    ASSERT_GT(save("main", 0), 0);
    ASSERT_GT(save("lists", 1), 0);
    write_file("/work/M.cf2.tmp", "left over");
    manager()->CleanFlashCfg();
    for (const char* name : {"/work/M.cfg", "/work/M.cf2", "/work/M.cf2.tmp"})
        EXPECT_NE(0, ::access(path(name).c_str(), F_OK)) << name;
    EXPECT_EQ("", load(0));
    EXPECT_EQ("", load(1));
    EXPECT_FALSE(traced("CleanFlashCfg failed"));
}

} // namespace
