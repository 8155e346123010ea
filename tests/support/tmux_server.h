// tmux run by a test on a server socket of its own (a file of the test's
// simulation root), so that the test's sessions are apart from any other
// server; the destructor ends the server.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qdtest {

class TmuxServer {
public:
    explicit TmuxServer(std::string socket) : socket_(std::move(socket)) {}
    ~TmuxServer() { run({"kill-server"}); }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // Runs tmux with the arguments (each quoted as one word); its exit code,
    // and what it wrote to standard output into out.
    int run(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::string command = "tmux -S '" + socket_ + "'";
        for (const std::string& a : args)
            command += " '" + a + "'";
        command += " 2>/dev/null";
        FILE* p = ::popen(command.c_str(), "r");
        if (!p)
            return -1;
        char buffer[512];
        std::string text;
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        if (out)
            *out = text;
        return ::pclose(p);
    }

    // The first `count` rows the pane shows, each cut to `width` columns.
    std::vector<std::string> rows(const std::string& pane, int count, size_t width) const {
        std::string text;
        run({"capture-pane", "-p", "-t", pane}, &text);
        std::vector<std::string> out;
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            const size_t end = text.find('\n', at);
            const std::string row = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            out.push_back(row.substr(0, width));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    std::string socket_;
};

} // namespace qdtest
