// test-labels: peer netns slow
// The codec page drives the answer to a call: the codec form is posted to the
// web site (curl, logged in, with the session's form token), the settings are
// saved and read back as at the next start, and SIPp on 127.0.0.1:5071 calls the
// phone offering PCMU and PCMA in one media line. The phone weighs the first
// payload of the line: when it is the codec the form chose and the phone's codec
// is preferred, the answer takes it as the preferred one ("G.711 A-law" for an
// offer "8 0", "G.711 u-law" for "0 8"); the 200 carries it with the telephone
// events.
#include "e2e/phone_harness.h"

#include "devices/flash_emulator.h"
#include "platform/sim/device_file.h"
#include "web/web_dispatch.h"
#include "web/web_start.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;

const char* const kPhone = "127.0.0.1:5062";

std::string curl(const std::string& arguments) {
    FILE* pipe = ::popen(("curl -s -i --max-time 10 " + arguments + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return out;
}

// Logs in to the site and posts the codec form; the form's answer.
std::string post_codec_form(const std::string& fields) {
    const std::string site = "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7config";
    std::string login = curl("--data-raw 'form=Login&Save=Login&password=418263' '" + site + "'");
    size_t at = login.find("qd7sid=");
    if (at == std::string::npos)
        return "";
    const std::string cookie = login.substr(at, 7 + 32);
    const std::string token = getUserMode()->formToken().c_str();
    return curl("-H 'Cookie: " + cookie + "' --data-raw 'form=PSettings_Audio&nextAction=PSettings_Audio&csrf=" +
                token + "&Save=Update&" + fields + "' '" + site + "'");
}

// An offer of PCMU and PCMA in one media line, in the order given ("0 8" or "8 0").
std::string offer(const std::string& order) {
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP " + order +
           " 101\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
}

class CodecChoiceE2E : public E2ETest {
protected:
    void configure() override {
        general_info_WA general;
        general->password = "418263";
    }
};

TEST_F(CodecChoiceE2E, TheCodecFormChoosesThePayloadOfTheAnswer) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    std::string prog = path("/prog");
    ASSERT_EQ(0, std::system(("mkdir -p " + prog + " && cp -r " QD_SOURCE_DIR "/src/web/qd7web " + prog).c_str()));
    ASSERT_EQ(0, ::chdir(prog.c_str()));
    // The settings live in the (simulated) flash, stored for this phone.
    manager()->SetUseFlash(true);
    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash = qd::devices::install_flash_emulators();
    ASSERT_TRUE(manager()->ReadFactoryInfo());
    struct Case {
        const char* fields;
        const char* order;   // of the offer
        const char* payload; // of the answer's media line
    } cases[] = {
        {"codec=1&local_preferred=0&distinctive_ring=0&sound_url=", "8 0", "8"},
        {"codec=0&local_preferred=0&distinctive_ring=0&sound_url=", "0 8", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        QD_RUN_IN_NETNS([&] {
            webServerSetPort(0);
            webServerFinished = 0;
            std::future<int> server =
                std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
            for (int i = 0; i < 500 && webServerPort() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_NE(0, webServerPort());
            const std::string answer = post_codec_form(c.fields);
            webServerFinished = 1;
            EXPECT_EQ(0, server.get());
            EXPECT_NE(std::string::npos, answer.find("action=PSettings_Audio")) << answer;
            EXPECT_TRUE(audio_info_RA()->local_preferred);
            // The next start reads the saved settings.
            ASSERT_TRUE(manager()->WriteAll(0));
            {
                audio_info_WA audio;
                audio->codec = 3;
                audio->local_preferred = false;
            }
            ASSERT_TRUE(manager()->ParseAll());
            {
                audio_info_RA audio;
                ASSERT_TRUE(audio->local_preferred);
            }
            Phone phone;
            const std::string answered =
                recv_response("100", " optional=\"true\"") + recv_response("180") +
                "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                "      <ereg regexp=\"m=audio 20000 RTP/AVP " + std::string(c.payload) +
                " 101[\\r\\n]\" search_in=\"msg\" check_it=\"true\" assign_to=\"m\"/>\n"
                "    </action>\n  </recv>\n  <Reference variables=\"m\" />\n" +
                far_ack() + pause_ms(300) + far_in_dialog("BYE", 2) + recv_response("200");
            SippPeer caller("caller", scenario("caller", far_invite("Bob", "", offer(c.order)) + answered),
                            kFarPort, kPhone);
            ASSERT_TRUE(caller.started());
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            phone.off_hook();
            EXPECT_EQ(0, caller.finish()) << caller.messages();
            // The phone's codec as read back was the one of the offer's first
            // payload (this row's trace: the fixture reads its own process's).
            EXPECT_TRUE(wait_traced("Choose local preffered payload!"));
            EXPECT_EQ(1, traced_count("Choose local preffered payload!"));
        });
    }
    flash.clear();
    qd::dev::unregister_all_emulators();
}

} // namespace
