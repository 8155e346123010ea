// Running debug-shell commands in a test: a test terminal whose output goes into a
// file that the test reads back, and the handler of a registered command run with
// the given words.
#pragma once

#include "core/shell.h"
#include "core/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace qdtest {

// The active test terminal while it exists: no input, output into a file.
class TerminalOutput {
public:
    TerminalOutput() {
        int fds[2];
        EXPECT_EQ(0, ::pipe(fds));
        in_ = ::fdopen(fds[0], "r");
        write_end_ = fds[1];
        out_ = std::tmpfile();
        term_ = new TTerminal(in_, out_);
    }
    ~TerminalOutput() {
        ::close(write_end_);
        delete term_;
        std::fclose(in_);
        std::fclose(out_);
    }
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;

    // What was printed since the last call.
    std::string take() {
        std::fflush(out_);
        std::string text;
        std::fseek(out_, long(read_), SEEK_SET);
        int c;
        while ((c = std::fgetc(out_)) != EOF)
            text += char(c);
        read_ += text.size();
        std::fseek(out_, 0, SEEK_END);
        return text;
    }

private:
    FILE* in_;
    FILE* out_;
    int write_end_;
    TTerminal* term_;
    size_t read_ = 0;
};

// Runs the command named by the first word from a table (ended by a null name),
// or from the statically registered tables when none is given.
inline void run_shell_command(std::vector<std::string> words, const Shell_Cmnd* table = nullptr) {
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    auto run = [&](const Shell_Cmnd* t) {
        for (const Shell_Cmnd* c = t; c->name; ++c)
            if (words[0] == c->name) {
                Shell_Cmnd_Context context;
                static_cast<Shell_Cmnd&>(context) = *c;
                context.shell = nullptr;
                c->handler(int(words.size()), argv.data(), &context);
                return true;
            }
        return false;
    };
    if (table) {
        if (run(table))
            return;
    } else {
        for (const Shell_Cmnd_Registrar* r = Shell_Cmnd_Registrar::first(); r; r = r->next)
            if (run(r->table))
                return;
    }
    ADD_FAILURE() << "no command " << words[0];
}

} // namespace qdtest
