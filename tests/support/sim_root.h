// Test fixture with a private simulation root.
#pragma once

#include <gtest/gtest.h>
#include <string>

namespace qdtest {

// Creates a temporary folder, points QD_SIM_ROOT (and KV_LOG_PATH, to a "log"
// folder inside it) there for the test, and removes it afterwards.
class SimRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The root folder without a trailing '/'.
    const std::string& root() const { return root_; }
    // root() + rel; rel may start with '/' ("/proc/mtd").
    std::string path(const std::string& rel) const;
    // Writes a file below the root, creating its folders.
    void write_file(const std::string& rel, const std::string& content) const;
    // The content of a file below the root; empty when it cannot be read.
    std::string read_file(const std::string& rel) const;
    void make_dirs(const std::string& rel) const;

private:
    std::string root_;
    std::string old_root_, old_log_;
    bool had_root_ = false, had_log_ = false;
    bool borrowed_ = false; // the root of the test process that started this one (run_in_netns)
};

// The root of the running SimRootTest, empty when none runs.
const std::string& current_sim_root();

// Helpers usable without the fixture.
void write_text_file(const std::string& path, const std::string& content);
std::string read_text_file(const std::string& path);
void make_dirs_p(const std::string& path);
void remove_tree(const std::string& path);
std::string make_temp_dir(const char* tag = "qdtest");

} // namespace qdtest
