// The sound server's listing of ring files: any bytes as the fetched page (NUL
// ended, as the HTTP client hands it over), parsed for its WAV links. Every name
// found is a non-empty piece of one line of the page (after "<br>" became a line
// end) that ends in ".wav" in any letter case, and no name is found twice at one
// place.
#include "fuzz_support.h"
#include "net/http_client.h"
#include "web/web_audio_settings.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The page as parse_listing sees it: up to the first NUL, every "<br>" a line end.
std::string lines_of(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), size));
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 4, "<br>") == 0) {
            out += '\n';
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(kRingListMaxBytes))
        return 0;
    // A malloc'ed copy with its NUL, exactly as large as the client's.
    std::unique_ptr<char[]> page(new char[size + 1]);
    if (size)
        std::memcpy(page.get(), data, size);
    page[size] = '\0';
    const std::string text = lines_of(data, size);
    std::unique_ptr<std::list<QD::String>> names(HTTP_client::parse_listing(page.get(), "WAV"));
    check(names != nullptr);
    check(std::strlen(page.get()) == text.size() && text == page.get()); // converted in place
    size_t from = 0;
    for (const QD::String& name : *names) {
        const std::string n(name.c_str(), name.length());
        check(n.size() >= 5 && ::strcasecmp(n.c_str() + n.size() - 4, ".wav") == 0);
        check(n.find('\n') == std::string::npos);
        // The names come in page order, each after the one before.
        const size_t at = text.find(n, from);
        check(at != std::string::npos);
        from = at + n.size();
    }
    check(HTTP_client::parse_listing(nullptr, "WAV") == nullptr);
    return 0;
}
