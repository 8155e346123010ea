#include "support/sim_root.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qdtest {

void make_dirs_p(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        if (path[0] != '/' && cur[0] == '/')
            cur = cur.substr(1);
        ::mkdir(cur.c_str(), 0755);
    }
}

void write_text_file(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs_p(path.substr(0, slash));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static int remove_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

void remove_tree(const std::string& path) {
    if (!path.empty())
        ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string make_temp_dir(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    char* p = ::mkdtemp(&tmpl[0]);
    return p ? std::string(p) : std::string();
}

namespace {

std::string& running_root() {
    static std::string root;
    return root;
}

} // namespace

const std::string& current_sim_root() { return running_root(); }

void SimRootTest::SetUp() {
    // A test process that run_in_netns started for one of its cases works in the
    // root of the process that started it, which also removes it.
    const char* parent = std::getenv("QD_NETNS_SIM_ROOT");
    borrowed_ = parent && *parent;
    root_ = borrowed_ ? std::string(parent) : make_temp_dir("qdsim");
    ASSERT_FALSE(root_.empty()) << "mkdtemp failed, errno " << errno;
    running_root() = root_;
    if (const char* r = std::getenv("QD_SIM_ROOT")) { had_root_ = true; old_root_ = r; }
    if (const char* l = std::getenv("KV_LOG_PATH")) { had_log_ = true; old_log_ = l; }
    qd::sim::set_root(root_.c_str());
    make_dirs("/log");
    ::setenv("KV_LOG_PATH", (root_ + "/log/").c_str(), 1);
}

void SimRootTest::TearDown() {
    qd::sim::set_root(had_root_ ? old_root_.c_str() : nullptr);
    if (had_log_) ::setenv("KV_LOG_PATH", old_log_.c_str(), 1); else ::unsetenv("KV_LOG_PATH");
    running_root().clear();
    if (!borrowed_ && !std::getenv("QD_KEEP_SIM_ROOT"))
        remove_tree(root_);
}

std::string SimRootTest::path(const std::string& rel) const {
    if (!rel.empty() && rel[0] == '/')
        return root_ + rel;
    return root_ + "/" + rel;
}

void SimRootTest::write_file(const std::string& rel, const std::string& content) const {
    write_text_file(path(rel), content);
}

std::string SimRootTest::read_file(const std::string& rel) const { return read_text_file(path(rel)); }

void SimRootTest::make_dirs(const std::string& rel) const { make_dirs_p(path(rel)); }

} // namespace qdtest
