// Fixture of the locale tests: a private folder holding the program path
// (QD_EXE_PATH = <root>/bin/prog, so its catalogues live in <root>/bin/i18n), a
// locale folder of its own (LOCPATH) filled by localedef on demand, message
// catalogues made with msgfmt, and every trace line of the test in one file.
#pragma once

#include "esl/esl_debug_device.h"
#include "sim/sim_path.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"

#include "support/sim_root.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace coretest {

// Runs a program found on PATH with its arguments; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class LocaleTest : public qdtest::TracedSimRootTest {
protected:
    void before_library_start() override {
        save_env("QD_EXE_PATH");
        save_env("LOCPATH");
        save_env("LANGUAGE");
        exe_ = path("/bin/prog");
        make_dirs("/bin");
        make_dirs("/locales");
        qd::sim::set_exe_path(exe_.c_str());
        ::setenv("LOCPATH", path("/locales").c_str(), 1);
        ::unsetenv("LANGUAGE");
    }

    void TearDown() override {
        qdtest::TracedSimRootTest::TearDown();
        std::setlocale(LC_ALL, "C");
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second.first)
                ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    // Compiles the locale `name` into LOCPATH from a locale source and a charmap
    // ("en_US", "ISO-8859-1").
    void make_locale(const std::string& name, const char* input, const char* charmap) {
        const std::string dir = path("/locales/" + name);
        run_program({"localedef", "-i", input, "-f", charmap, dir});
        struct stat st;
        ASSERT_EQ(::stat((dir + "/LC_CTYPE").c_str(), &st), 0) << "localedef did not make " << dir;
    }

    // Writes the catalogue of `program` (beside QD_EXE_PATH's folder) for the locale
    // folder `locale_dir`; texts are raw bytes of `charset`.
    void make_catalogue(const std::string& locale_dir, const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::string& program = "prog", const char* charset = "ISO-8859-1") {
        std::string po = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=";
        po += charset;
        po += "\\n\"\n\n";
        for (const auto& e : entries)
            po += "msgid \"" + po_quote(e.first) + "\"\nmsgstr \"" + po_quote(e.second) + "\"\n\n";
        const std::string po_path = path("/" + program + "-" + locale_dir + ".po");
        qdtest::write_text_file(po_path, po);
        const std::string mo_dir = path("/bin/i18n/" + locale_dir + "/LC_MESSAGES");
        qdtest::make_dirs_p(mo_dir);
        ASSERT_EQ(run_program({"msgfmt", "-o", mo_dir + "/" + program + ".mo", po_path}), 0);
    }

    // The lines traced since the last call.
    std::string traced() {
        const std::string all = trace_text();
        const std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
        seen_ = all.size();
        return fresh;
    }

    // Lets the debug group "locale" write up to `level` (4: diag and debug lines too).
    static void set_locale_log_level(int level) {
        ESL_Debug_Group_Config config{true, level, ESL_Debug_Group::DEFAULT_FORMAT};
        ESL_Debug_Manager::instance()->set_group_config("locale", config, true);
    }

    std::string exe_;

private:
    static std::string po_quote(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else
                out += c;
        }
        return out;
    }

    void save_env(const char* name) {
        const char* v = std::getenv(name);
        saved_env_.push_back({name, {v != nullptr, v ? v : ""}});
    }

    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_env_;
    size_t seen_ = 0;
};

} // namespace coretest
