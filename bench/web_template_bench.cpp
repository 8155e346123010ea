// The template engine: rendering a 20 KiB template with 100 data tags and a
// block of 100 passes, against the floor of copying the same file to the
// response unchanged (read and one write); the target is within 3 times the floor.
#include "web/web_http.h"
#include "web/web_template.h"

#include "esl/esl_object_manager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class Sink : public HTTP {
public:
    void write(const QD::String& text) override { bytes += text.length(); }
    QD::String getVar(const char*, const char* defaultText) override { return QD::String(defaultText); }
    int getInt(const char*, int defaultValue) override { return defaultValue; }
    QD::String query() override { return QD::String(""); }
    void done() override {}
    QD::String docDir() override { return QD::String(""); }
    int socket() override { return -1; }
    size_t bytes = 0;
};

class Data : public TemplateData {
public:
    QD::String getValue(const QD::String&) override { return QD::String("value"); }
    bool repeat(const QD::String&) override { return ++passes <= 100; }
    int passes = 0;
};

// 20 KiB: 100 tags in the text, one block of 100 passes with a tag inside.
std::string make_template() {
    std::string text;
    const std::string filler(180, 'h');
    for (int i = 0; i < 99; ++i)
        text += filler + "[%name" + std::to_string(i) + "%]\n";
    text += "[%repeat:rows%]<tr><td>[%row%]</td></tr>\n[%end:rows%]\n";
    while (text.size() < 20 * 1024)
        text += "<p>trailing text</p>\n";
    return text;
}

struct Files {
    Files() {
        ESL_Object_Manager::initialize();
        path = (std::filesystem::temp_directory_path() / "qd-bench-template.html").string();
        std::ofstream(path) << make_template();
    }
    ~Files() {
        std::filesystem::remove(path);
        ESL_Object_Manager::finalize();
    }
    std::string path;
};

void BM_RenderTemplate(benchmark::State& state) {
    Files files;
    for (auto _ : state) {
        Sink sink;
        Data data;
        renderTemplate(files.path.c_str(), sink, data);
        benchmark::DoNotOptimize(sink.bytes);
    }
}
BENCHMARK(BM_RenderTemplate);

void BM_CopyTemplateUnchanged(benchmark::State& state) {
    Files files;
    for (auto _ : state) {
        Sink sink;
        std::ifstream in(files.path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        sink.write(QD::String(all.c_str(), all.size(), all.size() + 1));
        benchmark::DoNotOptimize(sink.bytes);
    }
}
BENCHMARK(BM_CopyTemplateUnchanged);

} // namespace
