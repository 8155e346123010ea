// test-labels: unit
// The multipart parser of uploads, fed block by block by the test: the wanted
// file field's bytes and nothing else (no byte of a delimiter, whatever block
// ends where), the fields it skips, and its refusals and their trace lines.
#include "esl/esl_debug_manager.h"
#include "web/web_start.h"
#include "web/web_upload.h"

#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_received;
bool g_refuse = false;

bool collect(const char* data, int length) {
    if (g_refuse)
        return false;
    g_received.append(data, size_t(length));
    return true;
}

const std::string kBoundary = "------------------------a1b2c3d4e5f6";

std::string part(const std::string& disposition, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + value + "\r\n";
}

std::string body(const std::string& file, const std::string& disposition = "name=\"fname\"; filename=\"fw.bin\"") {
    return part(disposition, file) + part("name=\"Save\"", "Update") + "--" + kBoundary + "--\r\n";
}

// A file with near-delimiters, line breaks and every byte value in it.
std::string sample_file() {
    std::string file = "TVB2";
    for (int i = 0; i < 256; ++i)
        file += char(i);
    file += "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "X\r\n-\r\r\n--";
    for (int i = 0; i < 300; ++i)
        file += char('a' + i % 26);
    file += "\r\n";
    return file;
}

class UploadParserTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        WebsDebugGroup::instance();
        set_level(3);
        g_received.clear();
        g_refuse = false;
    }
    void TearDown() override {
        parser_.Fini();
        TracedSimRootTest::TearDown();
    }
    static void set_level(int level) { ESL_Debug_Manager::instance()->set_group_config("webs", {true, level, 35}, true); }
    void feed(const std::string& bytes) { parser_.Process(bytes.data(), int(bytes.size())); }

    Mparser parser_;
};

TEST_F(UploadParserTest, FileFieldThroughEverySplitOfTheBody) {
    const std::string file = sample_file();
    const std::string text = body(file);
    const size_t line_end = kBoundary.size() + 2;
    const size_t header_end = text.find("\r\n\r\n") + 4;
    set_level(0);
    for (size_t split = 1; split < text.size(); ++split) {
        g_received.clear();
        parser_.Init("fname", collect);
        feed(text.substr(0, split));
        feed(text.substr(split));
        // The first block has no look-ahead: the first header must end inside it,
        // unless the block ends right after the boundary line.
        const bool whole = split >= header_end || split == line_end + 2;
        if (whole) {
            EXPECT_EQ(file, g_received) << "split at " << split;
            EXPECT_EQ(int(file.size()), parser_.totalBytes()) << "split at " << split;
        } else {
            EXPECT_EQ(Mparser::ST_ERROR, parser_.state()) << "split at " << split;
            EXPECT_EQ("", g_received) << "split at " << split;
        }
    }
    // The messages of the two refusals.
    set_level(3);
    parser_.Init("fname", collect);
    feed(text.substr(0, line_end + 1));
    EXPECT_TRUE(traced("Mparser: couldn't set the boundary\n"));
    feed(text.substr(line_end + 1));
    EXPECT_TRUE(traced("Mparser: state is ST_ERROR; ignoring data\n"));
    parser_.Init("fname", collect);
    feed(text.substr(0, header_end - 1));
    EXPECT_TRUE(traced("Mparser: header not found\n"));
    // A whole body: the trace of the part's end.
    g_received.clear();
    parser_.Init("fname", collect);
    feed(text);
    EXPECT_EQ(file, g_received);
    EXPECT_TRUE(traced("Mparser: Boundary set: --" + kBoundary + "\n"));
    EXPECT_TRUE(traced("Mparser: Start uploading data...\n"));
    EXPECT_TRUE(traced("Mparser: End of data; total bytes = " + std::to_string(file.size()) + "\n"));
}

TEST_F(UploadParserTest, SmallBlocksNeverHandOutADelimitersBytes) {
    std::string file = sample_file();
    for (int i = 0; i < 40; ++i)
        file += sample_file();
    const std::string text = body(file);
    const size_t header_end = text.find("\r\n\r\n") + 4;
    set_level(0);
    for (size_t size : {1, 2, 3, 5, 17, 38, 39, 40, 41, 64, 333, 2048}) {
        g_received.clear();
        parser_.Init("fname", collect);
        feed(text.substr(0, header_end));
        for (size_t at = header_end; at < text.size(); at += size)
            feed(text.substr(at, size));
        EXPECT_EQ(file.size(), g_received.size()) << "blocks of " << size;
        EXPECT_TRUE(file == g_received) << "blocks of " << size;
        EXPECT_EQ(int(file.size()), parser_.totalBytes());
    }
    // Blocks longer than a server block are taken in pieces.
    g_received.clear();
    parser_.Init("fname", collect);
    feed(text);
    EXPECT_TRUE(file == g_received);
}

TEST_F(UploadParserTest, OtherFieldsAndNamesWithoutAFileAreSkipped) {
    struct Case {
        const char* disposition;
        bool wanted;
    } cases[] = {
        {"name=\"fname\"; filename=\"a.bin\"", true},
        {"name=\"fname\"", false},          // no ";" after the name: not a file field
        {"name=\"fname2\"; filename=\"a\"", false},
        {"name=\"xfname\"", false},
        {"name=\"Save\"; filename=\"fname\"", false},
    };
    for (const Case& c : cases) {
        g_received.clear();
        parser_.Init("fname", collect);
        feed(body("payload bytes", c.disposition));
        EXPECT_EQ(c.wanted ? "payload bytes" : "", g_received) << c.disposition;
    }
    // The wanted field after another one, and an empty file.
    g_received.clear();
    parser_.Init("fname", collect);
    feed(part("name=\"form\"", "x") + part("name=\"fname\"; filename=\"e\"", "") + "--" + kBoundary + "--\r\n");
    EXPECT_EQ("", g_received);
    EXPECT_EQ(0, parser_.totalBytes());
    EXPECT_TRUE(traced("Mparser: End of data; total bytes = 0\n"));
}

TEST_F(UploadParserTest, RefusalsAndStates) {
    const std::string text = body(std::string(5000, 'z'));
    // Before Init and after Fini.
    feed(text);
    EXPECT_EQ(1, traced_count("Mparser: not initialized\n"));
    // A callback that refuses a piece inside a block.
    g_refuse = true;
    parser_.Init("fname", collect);
    feed(text.substr(0, 2048));
    EXPECT_EQ(Mparser::ST_ERROR, parser_.state());
    EXPECT_TRUE(traced("Mparser: callback reported error\n"));
    feed(text.substr(2048, 2048));
    EXPECT_EQ(1, traced_count("Mparser: state is ST_ERROR; ignoring data\n"));
    // A new Init starts clean.
    g_refuse = false;
    parser_.Init("fname", collect);
    EXPECT_EQ(Mparser::ST_START, parser_.state());
    feed(text);
    EXPECT_EQ(std::string(5000, 'z'), g_received);
    parser_.Fini();
    EXPECT_FALSE(parser_.initialized());
    feed(text);
    EXPECT_EQ(2, traced_count("Mparser: not initialized\n"));
    EXPECT_TRUE(traced("Mparser::Init, field to look for: \"fname\"\n"));
    EXPECT_TRUE(traced("Mparser::Fini\n"));
    // Boundary lines: longer than "--" and 70 characters, or with nothing after "--".
    struct Case {
        std::string first_line;
        bool taken;
    } lines[] = {{"--" + std::string(70, 'b'), true}, {"--" + std::string(71, 'b'), false}, {"--", false}, {"--b", true}};
    for (const Case& c : lines) {
        parser_.Init("fname", collect);
        feed(c.first_line + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n");
        EXPECT_EQ(c.taken, parser_.state() != Mparser::ST_ERROR) << c.first_line;
    }
}

TEST_F(UploadParserTest, BlockDumpAtLevelFive) {
    set_level(5);
    parser_.Init("fname", collect);
    const std::string block = "--ab\r\n\x01 ~\x7f" "0123456789AB";
    feed(block);
    EXPECT_TRUE(traced("Mparser: Processing block 001 (022 bytes)\n"));
    EXPECT_TRUE(traced(" 2D 2D 61 62 0D 0A 01 20 7E 7F 30 31 32 33 34 35  | - - a b . . . . ~ . 0 1 2 3 4 5 \n"));
    EXPECT_TRUE(traced(" 36 37 38 39 41 42" + std::string(31, ' ') + " | 6 7 8 9 A B " + std::string(20, ' ') + "\n"));
}

TEST_F(UploadParserTest, BadBodiesEndInATraceLine) {
    set_level(0);
    // No final delimiter: the data up to the end, less what could begin one.
    parser_.Init("fname", collect);
    feed(part("name=\"fname\"; filename=\"a\"", "abc") + "--" + kBoundary.substr(0, 5));
    EXPECT_EQ("abc", g_received);
    // A thousand parts, the wanted one last.
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += part("name=\"f" + std::to_string(i) + "\"", "value " + std::to_string(i));
    many += part("name=\"fname\"; filename=\"a\"", "last") + "--" + kBoundary + "--\r\n";
    g_received.clear();
    parser_.Init("fname", collect);
    for (size_t at = 0; at < many.size(); at += 2048)
        feed(many.substr(at, 2048));
    EXPECT_EQ("last", g_received);
    // A header that never ends (10 MB).
    set_level(3);
    parser_.Init("fname", collect);
    feed("--" + kBoundary + "\r\n");
    const std::string run(2048, 'h');
    for (int i = 0; i < 10 * 512; ++i)
        feed(run);
    EXPECT_EQ(Mparser::ST_ERROR, parser_.state());
    EXPECT_EQ(1, traced_count("Mparser: header not found\n"));
}

} // namespace
