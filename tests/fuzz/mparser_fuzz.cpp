// The upload parser over any body in any block sizes: the first byte of the input
// picks the block size pattern, the rest is the body. It never crashes, never
// hands more bytes to its callback than the body holds, and its count of them
// matches what the callback took.
#include "fuzz_support.h"
#include "esl/esl_debug_manager.h"
#include "web/web_start.h"
#include "web/web_upload.h"

#include <cstdint>
#include <cstdlib>

namespace {

size_t g_taken = 0;

bool take(const char* data, int length) {
    if (!data || length <= 0)
        __builtin_trap(); // an empty or negative piece
    g_taken += size_t(length);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    // Quiet: a refused body traces a line for each further block.
    WebsDebugGroup::instance();
    ESL_Debug_Manager::instance()->set_group_config("webs", {false, 0, 35}, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned pattern = data[0];
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    Mparser parser;
    g_taken = 0;
    parser.Init(pattern & 1 ? "fname" : "", take);
    // Block sizes: one of a few fixed ones, or varying with the position.
    static const size_t kSizes[] = {1, 2, 3, 7, 64, 2048, 4096, 5000};
    size_t at = 0;
    for (unsigned n = 0; at < length; ++n) {
        size_t block = (pattern & 0x80) ? 1 + (n * 131 + pattern) % 2100 : kSizes[(pattern >> 1) & 7];
        if (block > length - at)
            block = length - at;
        parser.Process(body + at, int(block));
        at += block;
    }
    if (g_taken > length)
        __builtin_trap();
    if (parser.state() == Mparser::ST_DATA && size_t(parser.totalBytes()) > g_taken)
        __builtin_trap();
    parser.Fini();
    return 0;
}
