// test-labels: unit
// The phone's own From tags and their check: a tag made for a Call-ID passes for
// it, also after a restart (the key read again from its file), and tells when it
// was made; no tag that a far end or a forger makes up does; the key file is made
// private at the first use, and one that holds no key, is no regular file (a
// FIFO, which must not hold the SIP thread) or that others may read is replaced,
// which the log says without the key.
#include "sip/own_tags.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>

namespace {

class OwnTagsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ForgetOwnTagKey();
    }
    void TearDown() override {
        ForgetOwnTagKey();
        TracedSimRootTest::TearDown();
    }

    std::string key_file() const { return path(kOwnTagKeyFile); }
    mode_t key_file_mode() const {
        struct stat st {};
        return ::stat(key_file().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The key as its file holds it: 64 lowercase hexadecimal digits and a line end.
    bool holds_a_key() const {
        const std::string text = read_file(kOwnTagKeyFile);
        if (text.size() != 65 || text.back() != '\n')
            return false;
        for (size_t i = 0; i < 64; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    }
};

TEST_F(OwnTagsTest, ATagPassesForItsCallIdAlsoAfterARestartAndNoOtherDoes) {
    const std::string callId = "4f1c9a0d2b7e4c3a8e5d6f7a8b9c0d1e@10.0.0.5";
    const std::string tag = MakeOwnTag(callId.c_str());
    ASSERT_EQ(kOwnTagLength, tag.size()) << tag;
    EXPECT_EQ(std::string::npos, tag.find_first_not_of("0123456789abcdef")) << tag;
    EXPECT_NE(tag, MakeOwnTag(callId.c_str()));
    EXPECT_TRUE(IsOwnTag(callId.c_str(), tag.c_str()));
    EXPECT_TRUE(holds_a_key());
    EXPECT_EQ(0600u, key_file_mode());
    EXPECT_EQ(0700u, [&] {
        struct stat st {};
        return ::stat(path("/var/lib/qd7").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }());

    // The restart: the key is read again from its file.
    ForgetOwnTagKey();
    EXPECT_TRUE(IsOwnTag(callId.c_str(), tag.c_str()));
    const std::string other = MakeOwnTag("other-call@10.0.0.5");

    std::string flipped_check = tag;
    flipped_check.back() = flipped_check.back() == '0' ? '1' : '0';
    std::string flipped_random = tag;
    flipped_random[0] = flipped_random[0] == 'a' ? 'b' : 'a';
    std::string flipped_time = tag;
    flipped_time[kOwnTagRandomDigits + kOwnTagTimeDigits - 1] =
        flipped_time[kOwnTagRandomDigits + kOwnTagTimeDigits - 1] == 'a' ? 'b' : 'a';
    std::string upper = tag;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char* name;
        std::string callId;
        std::string tag;
    } strangers[] = {
        {"the tag under another Call-ID", "other-call@10.0.0.5", tag},
        {"another call's tag", callId, other},
        {"the Call-ID with a character changed", "5f1c9a0d2b7e4c3a8e5d6f7a8b9c0d1e@10.0.0.5", tag},
        {"a check digit changed", callId, flipped_check},
        {"a random digit changed", callId, flipped_random},
        {"a digit of its time changed", callId, flipped_time},
        {"upper case digits", callId, upper},
        {"the tag cut short", callId, tag.substr(0, kOwnTagLength - 1)},
        {"the tag with a digit more", callId, tag + "0"},
        {"a far end's tag", callId, "as6b3e8f2a"},
        {"sixteen random digits, the shape of a plain tag", callId, "0123456789abcdef"},
        {"twenty digits of no check", callId, "00000000000000000000"},
        {"letters beyond hexadecimal", callId, tag.substr(0, kOwnTagLength - 1) + "g"},
        {"an empty tag", callId, ""},
        {"no Call-ID", "", tag},
    };
    for (const auto& s : strangers)
        EXPECT_FALSE(IsOwnTag(s.callId.c_str(), s.tag.c_str())) << s.name;
    EXPECT_FALSE(IsOwnTag(nullptr, tag.c_str()));
    EXPECT_FALSE(IsOwnTag(callId.c_str(), nullptr));
    EXPECT_EQ("", MakeOwnTag(nullptr));
    EXPECT_EQ("", MakeOwnTag(""));
}

TEST_F(OwnTagsTest, ATagTellsWhenItWasMade) {
    const std::string callId = "c9@10.0.0.5";
    const int64_t now = OwnTagClockNow();
    ASSERT_GT(now, 0);
    int64_t madeAt = 0;
    EXPECT_TRUE(IsOwnTag(callId.c_str(), MakeOwnTag(callId.c_str()).c_str(), &madeAt));
    EXPECT_LE(now, madeAt);
    EXPECT_GE(now + 5, madeAt);
    for (const int64_t ago : {0, 1, 179, 181, 3600, 86400 * 400}) {
        SCOPED_TRACE(ago);
        const std::string tag = MakeOwnTagAt(callId.c_str(), now - ago);
        ASSERT_EQ(kOwnTagLength, tag.size()) << tag;
        // After a restart too.
        ForgetOwnTagKey();
        madeAt = 0;
        EXPECT_TRUE(IsOwnTag(callId.c_str(), tag.c_str(), &madeAt));
        EXPECT_EQ(now - ago, madeAt);
    }
}

TEST_F(OwnTagsTest, AKeyFileThatHoldsNoKeyIsReplacedAndTheLogSaysSoWithoutTheKey) {
    const std::string good_key(64, 'a');
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"empty", ""},
        {"cut short", std::string(63, 'a') + "\n"},
        {"a digit too many", std::string(65, 'a') + "\n"},
        {"no line end", good_key + " "},
        {"upper case", std::string(64, 'A') + "\n"},
        {"not hexadecimal", std::string(63, 'a') + "z\n"},
        {"binary", std::string("\x00\xff\x10\n", 4) + std::string(61, '\x80')},
        {"a text file", "[SIP]\nkey=secret\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        write_file(kOwnTagKeyFile, f.content);
        ::chmod(key_file().c_str(), 0644);
        ForgetOwnTagKey();
        const std::string tag = MakeOwnTag("c1@10.0.0.5");
        EXPECT_EQ(kOwnTagLength, tag.size());
        EXPECT_TRUE(holds_a_key()) << read_file(kOwnTagKeyFile);
        EXPECT_EQ(0600u, key_file_mode());
        EXPECT_TRUE(traced_count("cannot be used (not a key): a new key replaces it.") >= 1);
        // The new key is the one kept: the tag passes after a restart.
        ForgetOwnTagKey();
        EXPECT_TRUE(IsOwnTag("c1@10.0.0.5", tag.c_str()));
        EXPECT_EQ(std::string::npos, trace_text().find(read_file(kOwnTagKeyFile).substr(0, 64)));
    }
    EXPECT_EQ(int(sizeof files / sizeof files[0]), traced_count("a new key replaces it."));

    // A key file that holds a key, readable by the phone's user alone, is used as it is.
    write_file(kOwnTagKeyFile, good_key + "\n");
    ::chmod(key_file().c_str(), 0600);
    ForgetOwnTagKey();
    const std::string tag = MakeOwnTag("c2@10.0.0.5");
    EXPECT_EQ(good_key + "\n", read_file(kOwnTagKeyFile));
    EXPECT_TRUE(IsOwnTag("c2@10.0.0.5", tag.c_str()));
    EXPECT_EQ(int(sizeof files / sizeof files[0]), traced_count("a new key replaces it."));

    // A folder where the file should be: the key is kept in memory only, and said so.
    ::unlink(key_file().c_str());
    make_dirs(kOwnTagKeyFile);
    ForgetOwnTagKey();
    const std::string kept = MakeOwnTag("c3@10.0.0.5");
    EXPECT_TRUE(IsOwnTag("c3@10.0.0.5", kept.c_str()));
    EXPECT_TRUE(traced("The key of the own tags cannot be kept"));
}

// A key file that others may read or change holds a key they may know: it is
// replaced by a new one of the phone's user alone.
TEST_F(OwnTagsTest, AKeyFileOthersMayReadIsReplaced) {
    const std::string good_key(64, 'b');
    for (const mode_t mode : {0644, 0640, 0604, 0620, 0602, 0666}) {
        SCOPED_TRACE(mode);
        write_file(kOwnTagKeyFile, good_key + "\n");
        ASSERT_EQ(0, ::chmod(key_file().c_str(), mode));
        const int before = traced_count("a new key replaces it.");
        ForgetOwnTagKey();
        const std::string tag = MakeOwnTag("c4@10.0.0.5");
        EXPECT_TRUE(holds_a_key());
        EXPECT_NE(good_key + "\n", read_file(kOwnTagKeyFile));
        EXPECT_EQ(0600u, key_file_mode());
        EXPECT_EQ(before + 1, traced_count("cannot be used (others may read or change it): a new key replaces it."));
        ForgetOwnTagKey();
        EXPECT_TRUE(IsOwnTag("c4@10.0.0.5", tag.c_str()));
    }
}

// A FIFO at the key's path is never opened for a read that waits for a writer
// (the SIP thread, and so the shut-down, would hang): it is replaced by a key file.
TEST_F(OwnTagsTest, AFifoAtTheKeyPathIsReplacedWithoutWaiting) {
    make_dirs(kOwnTagKeyFile);
    ::rmdir(key_file().c_str());
    ASSERT_EQ(0, ::mkfifo(key_file().c_str(), 0600));
    auto made = std::async(std::launch::async, [] { return MakeOwnTag("c5@10.0.0.5"); });
    if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the tag waits on the FIFO";
        // Let the reader go: a writer comes and goes.
        const int fd = ::open(key_file().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    const std::string tag = made.get();
    EXPECT_EQ(kOwnTagLength, tag.size());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(key_file().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(holds_a_key());
    EXPECT_EQ(0600u, key_file_mode());
    EXPECT_EQ(1, traced_count("cannot be used (not a regular file): a new key replaces it."));
    ForgetOwnTagKey();
    EXPECT_TRUE(IsOwnTag("c5@10.0.0.5", tag.c_str()));
}

} // namespace
