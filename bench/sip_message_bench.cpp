// Decoding and encoding of typical messages through the toolkit's message layer,
// side by side with the osip parser's own whole-message parse and print of the same
// bytes. Each run reports both rates and their ratio (ours / osip).
#include "sipstack/sip_message.h"

#include <osipparser2/osip_parser.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

std::string crlf(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::string kSdp = crlf("v=0\n"
                              "o=qd7 8000 8001 IN IP4 10.0.0.1\n"
                              "s=-\n"
                              "c=IN IP4 10.0.0.1\n"
                              "t=0 0\n"
                              "m=audio 4000 RTP/AVP 0 8 18 101\n"
                              "a=rtpmap:0 PCMU/8000\n"
                              "a=rtpmap:8 PCMA/8000\n"
                              "a=rtpmap:18 G729/8000\n"
                              "a=rtpmap:101 telephone-event/8000\n"
                              "a=fmtp:101 0-15\n"
                              "a=ptime:20\n");

const std::string kMessages[] = {
    crlf("INVITE sip:301@10.0.0.5:5060 SIP/2.0\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK-524287-1---4a5f\n"
         "Max-Forwards: 70\n"
         "Contact: <sip:201@10.0.0.1:5060>\n"
         "To: <sip:301@10.0.0.5:5060>\n"
         "From: \"Desk 201\" <sip:201@10.0.0.5:5060>;tag=2b6ef6d3\n"
         "Call-ID: NjA4MzE1ZmQ2ZTQ3ZGM3YzE0MWI4YTU1NzQ0Y2E@10.0.0.1\n"
         "CSeq: 1 INVITE\n"
         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\n"
         "Content-Type: application/sdp\n"
         "Supported: replaces\n"
         "User-Agent: qd7/1.0\n"
         "Content-Length: ") + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp,
    crlf("SIP/2.0 200 OK\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;rport=5060;branch=z9hG4bK-524287-1---4a5f;received=10.0.0.1\n"
         "Record-Route: <sip:10.0.0.5;lr>\n"
         "Contact: <sip:301@10.0.0.7:5060>\n"
         "To: <sip:301@10.0.0.5:5060>;tag=as1234\n"
         "From: \"Desk 201\" <sip:201@10.0.0.5:5060>;tag=2b6ef6d3\n"
         "Call-ID: NjA4MzE1ZmQ2ZTQ3ZGM3YzE0MWI4YTU1NzQ0Y2E@10.0.0.1\n"
         "CSeq: 1 INVITE\n"
         "Server: KVPBX/2.1\n"
         "Content-Length: 0\n\n"),
    crlf("REGISTER sip:10.0.0.5 SIP/2.0\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK-524287-1---77aa\n"
         "Max-Forwards: 70\n"
         "Contact: <sip:201@10.0.0.1:5060>;expires=3600\n"
         "To: <sip:201@10.0.0.5>\n"
         "From: <sip:201@10.0.0.5>;tag=5e1a\n"
         "Call-ID: reg-8c1f@10.0.0.1\n"
         "CSeq: 12 REGISTER\n"
         "Expires: 3600\n"
         "Authorization: Digest username=\"201\",realm=\"pbx\",nonce=\"4f6e\",uri=\"sip:10.0.0.5\","
         "response=\"0123456789abcdef0123456789abcdef\",algorithm=MD5\n"
         "User-Agent: qd7/1.0\n"
         "Content-Length: 0\n\n"),
};
const char* kNames[] = {"INVITE with SDP", "200 OK", "REGISTER"};

void ours(const std::string& text)
{
    SipMessage* msg = nullptr;
    SipError err = 0;
    if (sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err) != SIP_DECODE_OK)
        std::abort();
    char* out = nullptr;
    size_t len = 0;
    if (!sip_encodeMessageToString(msg, &out, &len, &err))
        std::abort();
    benchmark::DoNotOptimize(out);
    std::free(out);
    sip_freeSipMessage(msg);
}

void theirs(const std::string& text)
{
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, text.data(), text.size()) != 0)
        std::abort();
    char* out = nullptr;
    size_t len = 0;
    if (osip_message_to_str(m, &out, &len) != 0)
        std::abort();
    benchmark::DoNotOptimize(out);
    osip_free(out);
    osip_message_free(m);
}

void BM_DecodeEncodeVersusOsip(benchmark::State& state)
{
    const std::string& text = kMessages[state.range(0)];
    ours(text);  // starts the parser library before timing
    using clock = std::chrono::steady_clock;
    double ours_s = 0, osip_s = 0;
    int64_t n = 0;
    constexpr int kBatch = 200;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < kBatch; ++i)
            ours(text);
        auto t1 = clock::now();
        for (int i = 0; i < kBatch; ++i)
            theirs(text);
        auto t2 = clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        osip_s += std::chrono::duration<double>(t2 - t1).count();
        n += kBatch;
    }
    state.SetLabel(kNames[state.range(0)]);
    state.counters["ours_per_s"] = n / ours_s;
    state.counters["osip_per_s"] = n / osip_s;
    state.counters["ratio"] = osip_s / ours_s;
}
BENCHMARK(BM_DecodeEncodeVersusOsip)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
