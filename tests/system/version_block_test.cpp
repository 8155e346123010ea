#include "system/version_block.h"

#include "support/child.h"
#include "support/sim_root.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Literals are split so that this binary holds the marker only in its own block.
const std::string kMarker = std::string("42953E3E-6FC6-49b5-") + "9964-F6F2B49774D5";

const char* const kStamp[] = {"TESTPHONE", "1.2.3", "4567", "2024/01/02 03:04:05", "buildbox", "1.2.4"};

// A block with the program's own header and the given fields.
std::string make_block(const char* const fields[6]) {
    std::string b(256, '\0');
    std::memcpy(&b[0], qd_version_block.bytes, 48);
    const int offsets[6] = {48, 100, 112, 120, 144, 176};
    for (int i = 0; i < 6; ++i)
        std::memcpy(&b[static_cast<size_t>(offsets[i])], fields[i], std::strlen(fields[i]));
    return b;
}

std::string filler(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = p ? ::pclose(p) : -1;
    return out;
}

const std::string kStamper = std::string(QD_SOURCE_DIR) + "/tools/qd_stamp_version";

class VersionFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = qdtest::make_temp_dir("qdver"); }
    void TearDown() override { qdtest::remove_tree(dir_); }
    std::string write(const std::string& content) {
        std::string p = dir_ + "/image.bin";
        qdtest::write_text_file(p, content);
        return p;
    }
    std::string dir_;
};

} // namespace

TEST(OwnVersionBlock, HasTheFixedLayout) {
    EXPECT_EQ(kMarker, std::string(reinterpret_cast<const char*>(qd_version_block.bytes), 36));
    EXPECT_EQ("256   48", std::string(reinterpret_cast<const char*>(qd_version_block.bytes) + 36, 8));
    for (int i = 44; i < 48; ++i)
        EXPECT_EQ(0, qd_version_block.bytes[i]);
    for (int i = 188; i < 256; ++i)
        EXPECT_EQ(0, qd_version_block.bytes[i]);
}

// Run as is, the test binary is not stamped; StampedCopyReportsItsFields runs a
// stamped copy of it with QD_TEST_STAMPED set.
TEST(OwnVersionBlock, AccessorsReportStampedFieldsOrUnknown) {
    const char* got[6] = {get_product(), get_version(), get_build_number(),
                          get_build_date(), get_build_host(), get_second_version()};
    bool stamped = std::getenv("QD_TEST_STAMPED") != nullptr;
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(stamped ? kStamp[i] : "Unknown", got[i]) << i;
}

TEST_F(VersionFile, StampedCopyReportsItsFields) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string copy = dir_ + "/stamped";
    int status;
    run_command("cp '" + std::string(self) + "' '" + copy + "'", &status);
    ASSERT_EQ(0, status);

    // The unstamped copy: found, every field unknown.
    Version_Info* before = version_info_read_file(copy.c_str());
    ASSERT_NE(nullptr, before);
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_STREQ("Unknown", version_info_field(before, i));
    version_info_free(before);

    std::string out = run_command(kStamper + " -p " + kStamp[0] + " -v " + kStamp[1] + " -b " + kStamp[2] + " -d '" +
                                      kStamp[3] + "' -H " + kStamp[4] + " -s " + kStamp[5] + " '" + copy + "'",
                                  &status);
    ASSERT_EQ(0, status) << out;

    Version_Info* info = version_info_read_file(copy.c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ(copy.c_str(), info->source);
    const char* fields[6] = {version_info_product(info),    version_info_version(info),
                             version_info_build_number(info), version_info_build_date(info),
                             version_info_build_host(info),  version_info_second_version(info)};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(kStamp[i], fields[i]) << i;
    version_info_free(info);

    auto r = qdtest::run_in_child([&] {
        ::setenv("QD_TEST_STAMPED", "1", 1);
        ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=OwnVersionBlock.*", static_cast<char*>(nullptr));
        ::_exit(127);
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 2 tests")) << r.out;
}

TEST(BuiltProgram, IsStampedByTheBuild) {
    Version_Info* info = version_info_read_file(QD7_BINARY);
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("QD7", version_info_product(info));
    std::string version = version_info_version(info);
    EXPECT_NE("Unknown", version);
    EXPECT_EQ(version, version_info_second_version(info));
    EXPECT_STRNE("Unknown", version_info_build_number(info));
    EXPECT_EQ(19u, std::strlen(version_info_build_date(info)));
    EXPECT_STRNE("Unknown", version_info_build_host(info));
    version_info_free(info);
}

TEST_F(VersionFile, ScanFindsTheBlockWhereverItLies) {
    const char* fields[6] = {"P", "9.8", "77", "2023/12/31 23:59:59", "h", "9.9"};
    const std::string block = make_block(fields);
    const std::string partial = kMarker.substr(0, 4);
    struct Case {
        const char* name;
        std::string image;
        bool found;
    } cases[] = {
        {"at the start", block, true},
        {"at the start of a longer file", block + filler(40000), true},
        {"crossing the first chunk boundary", filler(16384 - 10) + block + filler(100), true},
        {"200 bytes before the chunk end", filler(16384 - 200) + block + filler(1000), true},
        {"marker cut at 35 bytes", filler(16384 - 35) + block + filler(10), true},
        {"in the third chunk", filler(2 * 16384 + 123) + block, true},
        {"after a partial marker", filler(100) + partial + block, true},
        {"partial marker across a chunk end", filler(16384 - 4) + partial + block, true},
        {"block cut by the file end", filler(1000) + block.substr(0, 255), false},
        {"shorter than a block", block.substr(0, 255), false},
        {"no marker", filler(50000), false},
        {"empty", std::string(), false},
    };
    for (const Case& c : cases) {
        std::string path = write(c.image);
        Version_Info* info = version_info_read_file(path.c_str());
        EXPECT_EQ(c.found, info != nullptr) << c.name;
        if (info) {
            for (unsigned i = 0; i < 6; ++i)
                EXPECT_STREQ(fields[i], version_info_field(info, i)) << c.name << " " << i;
            EXPECT_STREQ(path.c_str(), info->source);
        }
        version_info_free(info);

        Version_Info* mem = version_info_find(c.image.data(), static_cast<int>(c.image.size()));
        EXPECT_EQ(c.found, mem != nullptr) << "memory, " << c.name;
        if (mem) {
            EXPECT_STREQ("memory", mem->source);
            EXPECT_STREQ("P", version_info_product(mem));
            EXPECT_STREQ("9.9", version_info_second_version(mem));
        }
        version_info_free(mem);
    }
}

TEST_F(VersionFile, RecordsOfUnusualInput) {
    const char* stars[6] = {"*", "*v", "*", "*", "*", "*"};
    std::string block = make_block(stars);
    Version_Info* info = version_info_find(block.data(), 256);
    ASSERT_NE(nullptr, info);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_STREQ("Unknown", version_info_field(info, i)) << i;
    version_info_free(info);

    // A foreign block whose last field fills its length without a terminator.
    const char* full[6] = {"p", "1", "2", "d", "h", "123456789012"};
    block = make_block(full);
    std::memset(&block[188], 'Z', 68);
    info = version_info_find(block.data(), 256);
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("123456789012", version_info_second_version(info));
    version_info_free(info);

    // A path longer than the record's source is cut.
    std::string deep = dir_ + "/" + std::string(150, 'd');
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0700));
    deep += "/" + std::string(150, 'e');
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0700));
    std::string path = deep + "/f";
    qdtest::write_text_file(path, block);
    info = version_info_read_file(path.c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(path.substr(0, 255), info->source);
    version_info_free(info);

    EXPECT_EQ(nullptr, version_info_read_file(nullptr));
    EXPECT_EQ(nullptr, version_info_read_file((dir_ + "/missing").c_str()));
    EXPECT_EQ(nullptr, version_info_find(nullptr, 300));
    EXPECT_EQ(nullptr, version_info_find(block.data(), -5));
    version_info_free(nullptr);
    EXPECT_STREQ("Unknown", version_info_field(nullptr, 0));
}

TEST(FindMarker, FirstOccurrenceOrMinusOne) {
    EXPECT_EQ(2, find_marker("xxabcabc", 8, "abc", 3));
    EXPECT_EQ(4, find_marker("abababc", 7, "abc", 3));
    EXPECT_EQ(-1, find_marker("xxabcabc", 4, "abc", 3));
    EXPECT_EQ(-1, find_marker("abc", 0, "abc", 3));
    EXPECT_EQ(-1, find_marker("abc", -1, "abc", 3));
}

TEST_F(VersionFile, StamperRefusesBadValuesAndAmbiguousFiles) {
    const char* fields[6] = {"*", "*", "*", "*", "*", "*"};
    std::string block = make_block(fields);
    struct Case {
        const char* args;
        std::string image;
    } cases[] = {
        {"-v 1.x", block},
        {"-v 1.2.3.4.5.67", block},
        {"-b 12345678", block},
        {"-b 12a", block},
        {"-d '2024-01-02 03:04:05'", block},
        {"-p '*p'", block},
        {"", filler(1000)},
        {"", block + block},
    };
    for (const Case& c : cases) {
        std::string path = write(c.image);
        int status;
        std::string out = run_command(kStamper + " -v 1.0 " + c.args + " '" + path + "'", &status);
        EXPECT_NE(0, status) << c.args << ": " << out;
        EXPECT_EQ(c.image, qdtest::read_text_file(path)) << c.args;
    }
    // A host name longer than its field is cut rather than refused.
    std::string path = write(filler(3000) + block);
    int status;
    std::string out = run_command(kStamper + " -v 2.0 -b 5 -H " + std::string(40, 'h') + " '" + path + "'", &status);
    ASSERT_EQ(0, status) << out;
    Version_Info* info = version_info_read_file(path.c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("2.0", version_info_version(info));
    EXPECT_STREQ("2.0", version_info_second_version(info));
    EXPECT_STREQ("5", version_info_build_number(info));
    EXPECT_STREQ("QD7", version_info_product(info));
    version_info_free(info);
}
