// Checks shared by the logging tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

// Runs body(t) for t = 0 .. threads - 1, each on its own thread, and joins them.
inline void run_on_threads(int threads, const std::function<void(int)>& body) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(body, t);
    for (auto& t : running)
        t.join();
}

// The text is exactly `count` lines, each matching `line` whole.
inline ::testing::AssertionResult whole_lines(const std::string& text, const std::regex& line, size_t count) {
    size_t start = 0, seen = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++seen)
        if (!std::regex_match(text.substr(start, nl - start), line))
            return ::testing::AssertionFailure() << "line " << seen << ": " << text.substr(start, nl - start);
    if (start != text.size())
        return ::testing::AssertionFailure() << "unterminated tail: " << text.substr(start);
    if (seen != count)
        return ::testing::AssertionFailure() << seen << " lines instead of " << count;
    return ::testing::AssertionSuccess();
}

} // namespace coretest
