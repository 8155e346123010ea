// test-labels: unit peer
// The audio pages over the real server with curl from 127.0.0.1: the user audio
// page with the ring files listed by a real sound server (Python's http.server
// on loopback: its directory page, an index page of the test, a server that
// never answers, a closed port), the form with real downloads installed by the
// phone in the audio manager, and the codec page with its "Restart phone" offer
// and the ring-file list it discards.
#include "app/qd7phone.h"
#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "platform/devices/switch_emulator.h"
#include "support/http_server.h"
#include "support/wav_image.h"
#include "web/web_audio_settings.h"
#include "web/web_dispatch.h"
#include "web/web_protected_settings.h"
#include "web/web_user_settings.h"
#include "web_settings_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace webtest;
using qdtest::wav;

class AudioPagesTest : public SettingsPageTest {
protected:
    void SetUp() override {
        qd::devices::SwitchEmulator::instance().reset();
        qd::devices::SwitchEmulator::instance().install_controls();
        SettingsPageTest::SetUp();
        QD7phoneDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("QD7phone", {true, 5, 35}, true);
        make_dirs("/srv/tones");
        // The phone's own sounds, in the program's folder (the working directory).
        ASSERT_EQ(0, std::system("cp -r '" QD_SOURCE_DIR "/data/WAV' ."));
        AudioManager::instance(); // the settings' tone checks go to it
        with_site_lock(clearRingFileList);
    }
    void TearDown() override {
        with_site_lock(clearRingFileList);
        SettingsPageTest::TearDown();
        qd::devices::SwitchEmulator::instance().remove_controls();
    }
    // Whether the site keeps a ring file list.
    static bool kept_list() {
        return with_site_lock([] { return ringFileList != nullptr; });
    }
    void serve(const std::string& name, const std::vector<uint8_t>& image) const {
        write_file("/srv/tones/" + name, std::string(image.begin(), image.end()));
    }
    static void set_audio(const std::string& url, bool distinctive) {
        audio_info_WA audio;
        audio->sound_url = url.c_str();
        audio->distinctive_ring = distinctive;
    }
    static std::vector<std::string> listed(const std::string& box) {
        std::vector<std::string> values;
        for (size_t at = box.find("<option value='"); at != std::string::npos;
             at = box.find("<option value='", at + 1)) {
            size_t start = at + 15;
            values.push_back(box.substr(start, box.find('\'', start) - start));
        }
        return values;
    }
};

TEST_F(AudioPagesTest, PageBoxesByTheSettings) {
    {
        audio_info_WA audio;
        audio->distinctive_ring = true;
        audio->SetExtRingTone(4);
        audio->SetIntRingTone(2);
        audio->SetRingTone2(5);
        audio->SetHoldTone(3);
        audio->SetKeyClick(1);
        audio->int_call_answer = 1;
        audio->ext_call_answer = 2;
        audio->kvpc_call_answer = 0;
        audio->int_call_disconnect = 1;
        audio->stutter_tone = true;
        audio->startup_tone = 2;
    }
    Answer shown = page("USettings_Audio");
    EXPECT_NE(std::string::npos, shown.body.find("function ext_ring_tone_changed"));
    EXPECT_EQ("<select size='1' name='ext_ring_tone' id='ext_ring_tone' onChange='ext_ring_tone_changed(this."
              "selectedIndex);' style='width:128'>\r\n" +
                  option("0", "ring pause", false) + option("1", "ring ring", false) + option("2", "short ring", false) +
                  option("3", "bell bell", false) + option("4", "custom", true) + "</select>",
              select_box(shown.body, "ext_ring_tone"));
    EXPECT_EQ("<select size='1' name='ext_cust_ring' id='ext_cust_ring'>\r\n</select>",
              select_box(shown.body, "ext_cust_ring"));
    EXPECT_EQ("<select size='1' name='int_cust_ring' id='int_cust_ring' DISABLED>\r\n</select>",
              select_box(shown.body, "int_cust_ring"));
    EXPECT_EQ("<select size='1' name='int_call_answer' id='int_call_answer' style='width:128'>\r\n" +
                  option("0", "ring phone", false) + option("2", "auto answer hook", false) + "</select>",
              select_box(shown.body, "int_call_answer"));
    EXPECT_EQ("<select size='1' name='hold_tone' id='hold_tone' style='width:128'>\r\n" + option("0", "off", false) +
                  option("2", "beep", false) + option("3", "bleep", true) + "</select>",
              select_box(shown.body, "hold_tone"));
    struct Box {
        const char* name;
        int options;
        const char* selected;
    } boxes[] = {
        {"int_ring_tone", 5, "2"}, {"ring_tone2", 6, "5"},   {"ext_call_answer", 2, "2"}, {"kvpc_call_answer", 2, "0"},
        {"int_call_disc", 3, "1"}, {"key_click", 4, "1"},    {"stutter_tone", 2, "1"},    {"startup_tone", 4, "2"},
    };
    for (const Box& b : boxes) {
        std::string box = select_box(shown.body, b.name);
        EXPECT_EQ(b.options, count(box, "<option")) << b.name;
        EXPECT_EQ(1, count(box, " SELECTED")) << b.name;
        EXPECT_EQ(b.selected, selected_value(box)) << b.name;
    }
    EXPECT_NE(std::string::npos, select_box(shown.body, "ring_tone2").find("onChange='ring_tone2_changed("));
    EXPECT_NE(std::string::npos, select_box(shown.body, "cust_ring2").find("DISABLED"));
    // Without distinctive ringing the other template, without the external ring.
    set_audio("", false);
    Answer plain = page("USettings_Audio");
    EXPECT_EQ("", select_box(plain.body, "ext_ring_tone"));
    EXPECT_NE(std::string::npos, select_box(plain.body, "int_ring_tone").find("int_ring_tone_changed"));
    EXPECT_EQ(2, with_site_lock([] { return lastUserSettingsPage; }));
    EXPECT_NE(std::string::npos, page("UserSettings").body.find("Audio</title>"));
}

TEST_F(AudioPagesTest, RingFileListIsFetchedOnceAndKept) {
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running());
    serve("alpha.wav", wav(7, 1, 8000, 8, 800));
    serve("Beta.WAV", wav(7, 1, 8000, 8, 800));
    write_file("/srv/tones/notes.txt", "not a sound");
    set_audio(server.url() + "/tones/", true);
    {
        audio_info_WA audio;
        audio->SetIntRingTone(4);
        audio->int_cust_ring = "Beta.WAV";
    }
    Answer first = page("USettings_Audio");
    std::string box = select_box(first.body, "int_cust_ring");
    EXPECT_EQ((std::vector<std::string>{"alpha.wav", "Beta.WAV"}), listed(box)) << box;
    EXPECT_EQ("Beta.WAV", selected_value(box));
    EXPECT_EQ(listed(box), listed(select_box(first.body, "cust_ring2")));
    // Kept although the server's folder changes.
    serve("gamma.wav", wav(7, 1, 8000, 8, 800));
    EXPECT_EQ(2u, listed(select_box(page("USettings_Audio").body, "int_cust_ring")).size());
    EXPECT_EQ(1, count(read_file("/http.log"), "GET /tones/ "));
    // The codec form keeps the list for the same address and drops it for another.
    const std::string codec = "Save=Update&nextAction=PSettings_Audio&codec=0&local_preferred=1&distinctive_ring=0";
    post("PSettings_Audio", codec + "&sound_url=" + server.url() + "/tones/");
    EXPECT_TRUE(kept_list());
    const std::string by_name = "http://localhost:" + std::to_string(server.port()) + "/tones/";
    post("PSettings_Audio", codec + "&sound_url=" + by_name);
    EXPECT_FALSE(kept_list());
    EXPECT_EQ(3u, listed(select_box(page("USettings_Audio").body, "int_cust_ring")).size());

    // A page without sound files: an empty list, kept until dropped.
    make_dirs("/srv/empty");
    write_file("/srv/empty/readme.txt", "x");
    post("PSettings_Audio", codec + "&sound_url=" + server.url() + "/empty/");
    EXPECT_TRUE(listed(select_box(page("USettings_Audio").body, "int_cust_ring")).empty());
    page("USettings_Audio");
    EXPECT_EQ(1, count(read_file("/http.log"), "GET /empty/ "));
    EXPECT_TRUE(with_site_lock([] { return ringFileList && ringFileList->empty(); }));

    // Names from the server are escaped; long names and a truncated page are taken as they come.
    make_dirs("/srv/odd");
    std::string long_name(10240, 'n');
    write_file("/srv/odd/index.html", "<A HREF=\"x\">a'b\"c<d.wav</A><br><A HREF=\"y\">" + long_name +
                                          ".wav</A><br><A HREF=\"z\">cut.w");
    post("PSettings_Audio", codec + "&sound_url=" + server.url() + "/odd/");
    Answer odd = page("USettings_Audio");
    std::string odd_box = select_box(odd.body, "int_cust_ring");
    EXPECT_NE(std::string::npos, odd_box.find(option("a&#39;b&quot;c&lt;d.wav", "a&#39;b&quot;c&lt;d.wav", false)));
    EXPECT_EQ(2, count(odd_box, "<option"));
    // A listing over the limit is refused; the next view asks again.
    make_dirs("/srv/huge");
    write_file("/srv/huge/index.html", std::string(1 << 20, 'x'));
    post("PSettings_Audio", codec + "&sound_url=" + server.url() + "/huge/");
    EXPECT_TRUE(listed(select_box(page("USettings_Audio").body, "int_cust_ring")).empty());
    EXPECT_FALSE(kept_list());
    page("USettings_Audio");
    EXPECT_EQ(2, count(read_file("/http.log"), "GET /huge/ "));
}

TEST_F(AudioPagesTest, AServerThatDoesNotAnswerCostsOneBoundedWaitPerView) {
    // A closed port fails at once, and each view tries again.
    uint16_t closed = qdtest::free_tcp_port();
    set_audio("http://127.0.0.1:" + std::to_string(closed) + "/", true);
    page("USettings_Audio");
    page("USettings_Audio");
    EXPECT_EQ(2, traced_count("Can't get the ring file list from 'http://127.0.0.1:" + std::to_string(closed)));
    // One that accepts and never answers is cancelled after the wait; the page still comes.
    qdtest::SilentHttpServer silent;
    set_audio(silent.url() + "/", true);
    curl_max_time_ = 60;
    Answer shown = page("USettings_Audio");
    EXPECT_NE(std::string::npos, shown.body.find("</html>"));
    EXPECT_EQ("<select size='1' name='ext_cust_ring' id='ext_cust_ring' DISABLED>\r\n</select>",
              select_box(shown.body, "ext_cust_ring"));
    EXPECT_TRUE(traced("Can't get the ring file list from '" + silent.url() + "/' (error 0)"));
    EXPECT_FALSE(kept_list());
}

TEST_F(AudioPagesTest, FormStoresTheTonesAndInstallsNewCustomRings) {
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running());
    serve("good.wav", wav(7, 1, 8000, 8, 2000));
    serve("other.wav", wav(7, 1, 8000, 8, 1000));
    serve("short.wav", wav(7, 1, 8000, 8, 1000));
    serve("big.wav", wav(7, 1, 8000, 8, 9000 - 44));
    serve("bad.wav", std::vector<uint8_t>(500, 'x'));
    set_audio(server.url() + "/tones", false);
    QD7phone phone; // downloads and installs the rings for the site
    const std::string base = "Save=Update&nextAction=USettings_Audio&int_call_answer=0&ext_call_answer=0&"
                             "kvpc_call_answer=0&int_call_disc=0&hold_tone=0&key_click=0&startup_tone=0";
    struct Case {
        const char* what;
        const char* fields;
        int int_tone;
        const char* int_name;
        int second_tone;
        const char* second_name;
        int downloads; // "Downloading" lines so far
    } cases[] = {
        {"external fields without distinctive ringing are ignored",
         "&ext_ring_tone=4&ext_cust_ring=good.wav&int_ring_tone=1", 1, "", 0, "", 0},
        {"a new custom internal ring", "&int_ring_tone=4&int_cust_ring=good.wav", 4, "good.wav", 0, "", 1},
        {"the same again: no download", "&int_ring_tone=4&int_cust_ring=good.wav", 4, "good.wav", 0, "", 1},
        {"a file that is no sound", "&int_ring_tone=4&int_cust_ring=bad.wav", 0, "", 0, "", 2},
        {"a second-call ring too large", "&int_ring_tone=2&ring_tone2=4&cust_ring2=big.wav", 2, "", 0, "", 3},
        {"a short second-call ring", "&int_ring_tone=2&ring_tone2=4&cust_ring2=short.wav", 2, "", 4, "short.wav", 4},
        {"names that leave the folder are refused", "&int_ring_tone=4&int_cust_ring=../good.wav&ring_tone2=4&"
         "cust_ring2=a%2Fb.wav", 2, "", 4, "short.wav", 4},
        {"a name with a query or too long", "&int_ring_tone=4&int_cust_ring=x.wav%3Fa=1&ring_tone2=1&cust_ring2="
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.wav", 2, "", 4, "short.wav", 4},
        {"a tone other than custom drops the name", "&int_ring_tone=4&int_cust_ring=other.wav&ring_tone2=1&"
         "cust_ring2=short.wav", 4, "other.wav", 1, "", 5},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("USettings_Audio", base + c.fields), "USettings_Audio")) << c.what;
        audio_info_RA audio;
        EXPECT_EQ(0, audio->GetExtRingTone()) << c.what;
        EXPECT_EQ("", std::string(audio->ext_cust_ring.c_str())) << c.what;
        EXPECT_EQ(c.int_tone, audio->GetIntRingTone()) << c.what;
        EXPECT_EQ(c.int_name, std::string(audio->int_cust_ring.c_str())) << c.what;
        EXPECT_EQ(c.second_tone, audio->GetRingTone2()) << c.what;
        EXPECT_EQ(c.second_name, std::string(audio->cust_ring2.c_str())) << c.what;
        EXPECT_EQ(c.downloads, traced_count("Downloading ")) << c.what;
    }
    EXPECT_TRUE(traced("Downloading " + server.url() + "/tones/good.wav..."));
    EXPECT_TRUE(traced("Download complete(success)"));
    EXPECT_TRUE(traced("Download failed(bad.wav has bad file format)"));
    EXPECT_TRUE(traced("formUSettings_Audio: field int_cust_ring refused: '../good.wav'"));
    EXPECT_TRUE(traced("formUSettings_Audio: field cust_ring2 refused: 'a/b.wav'"));
    EXPECT_EQ(0, count(read_file("/http.log"), "GET /good.wav"));

    // The other fields: answers as posted, a hold tone the audio manager refuses, stutter.
    post("USettings_Audio", "Save=Update&nextAction=x&int_ring_tone=0&int_call_answer=1&ext_call_answer=2&"
                            "kvpc_call_answer=7&int_call_disc=2&hold_tone=9&key_click=2&stutter_tone=5&"
                            "startup_tone=3");
    {
        audio_info_RA audio;
        EXPECT_EQ(1, audio->int_call_answer);
        EXPECT_EQ(2, audio->ext_call_answer);
        EXPECT_EQ(7, audio->kvpc_call_answer);
        EXPECT_EQ(2, audio->int_call_disconnect);
        EXPECT_EQ(0, audio->GetHoldTone());
        EXPECT_EQ(2, audio->GetKeyClick());
        EXPECT_TRUE(audio->stutter_tone);
        EXPECT_EQ(3, audio->startup_tone);
    }
    EXPECT_TRUE(traced("couldn't set hold_tone to 9"));
    EXPECT_EQ("", selected_value(select_box(page("USettings_Audio").body, "int_call_answer")));
    post("USettings_Audio", "Save=Update&nextAction=x&int_ring_tone=0&hold_tone=2");
    EXPECT_FALSE(audio_info_RA()->stutter_tone);
    EXPECT_EQ(2, audio_info_RA()->GetHoldTone());
    // Without "Update" nothing changes.
    post("USettings_Audio", "Save=Save&nextAction=x&int_ring_tone=3&hold_tone=3");
    EXPECT_EQ(2, audio_info_RA()->GetHoldTone());
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nHOLD_TONE=2\n")) << saved;
}

// A custom ring needs a ring file: "custom" posted without one (no list to
// choose from, so its box posts nothing, or an empty box) would be stored and be
// tone 0 after the next start. It is refused with the page's message and the
// ring stays as it was; a custom ring stored with its file stays through a post
// that names no file.
TEST_F(AudioPagesTest, ACustomRingWithoutAFileIsRefused) {
    set_audio("", true); // no list of ring files
    const std::string others = "Save=Update&nextAction=USettings_Audio&int_call_answer=0&ext_call_answer=0&"
                               "kvpc_call_answer=0&int_call_disc=0&hold_tone=0&key_click=0&startup_tone=0";
    const char* const refused = ": choose a ring file of the sound server for a custom ring (none is chosen), or "
                                "another ring.";
    struct Case {
        const char* what;
        const char* rings;
        int ext, internal, second; // the tones afterwards
        const char* internal_file;
        std::string message;
    } cases[] = {
        {"the stored rings", "&ext_ring_tone=1&int_ring_tone=2&ring_tone2=0", 1, 2, 0, "", ""},
        {"internal custom, no file posted", "&ext_ring_tone=1&int_ring_tone=4&ring_tone2=0", 1, 2, 0, "",
         std::string("Internal call ring") + refused},
        {"internal custom, an empty file", "&ext_ring_tone=1&int_ring_tone=4&int_cust_ring=&ring_tone2=0", 1, 2, 0,
         "", std::string("Internal call ring") + refused},
        {"external custom", "&ext_ring_tone=4&ext_cust_ring=&int_ring_tone=2&ring_tone2=0", 1, 2, 0, "",
         std::string("External call ring") + refused},
        {"second call custom", "&ext_ring_tone=1&int_ring_tone=2&ring_tone2=4", 1, 2, 0, "",
         std::string("Second call tone") + refused},
        {"all three", "&ext_ring_tone=4&int_ring_tone=4&ring_tone2=4", 1, 2, 0, "",
         std::string("External call ring") + refused + " Internal call ring" + refused + " Second call tone" +
             refused},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("USettings_Audio", others + c.rings), "USettings_Audio")) << c.what;
        {
            audio_info_RA audio;
            EXPECT_EQ(c.ext, audio->GetExtRingTone()) << c.what;
            EXPECT_EQ(c.internal, audio->GetIntRingTone()) << c.what;
            EXPECT_EQ(c.second, audio->GetRingTone2()) << c.what;
            EXPECT_EQ(c.internal_file, std::string(audio->int_cust_ring.c_str())) << c.what;
        }
        EXPECT_EQ(c.message, message_of("USettings_Audio")) << c.what;
    }
    EXPECT_TRUE(traced("formUSettings_Audio: field int_ring_tone refused: '4'"));
    EXPECT_EQ(std::string::npos, settings_text().find("\nINT_RING_TONE=4\n"));
    // A custom ring with its file, its box without options: the page posted
    // again keeps it.
    {
        audio_info_WA audio;
        audio->SetIntRingTone(4);
        audio->int_cust_ring = "desk.wav";
    }
    post("USettings_Audio", others + "&ext_ring_tone=1&int_ring_tone=4&ring_tone2=0");
    EXPECT_EQ("", message_of("USettings_Audio"));
    audio_info_RA audio;
    EXPECT_EQ(4, audio->GetIntRingTone());
    EXPECT_EQ("desk.wav", std::string(audio->int_cust_ring.c_str()));
}

TEST_F(AudioPagesTest, CodecPageAndForm) {
    {
        audio_info_WA audio;
        audio->codec = 0;
        audio->local_preferred = true;
        audio->distinctive_ring = false;
        audio->sound_url = "http://sounds.example/rings/";
    }
    clear_flags();
    Answer shown = page("PSettings_Audio");
    EXPECT_EQ("<select size='1' name='codec' id='codec'>\r\n" + option("0", "G.711 u-law", true) +
                  option("1", "G.711 A-law", false) + option("2", "G.729A", false) +
                  option("3", "G.729A with VAD", false) + "</select>",
              select_box(shown.body, "codec"));
    EXPECT_EQ("<select size='1' name='local_preferred' id='local_preferred'>\r\n" + option("0", "Yes", true) +
                  option("1", "No", false) + "</select>",
              select_box(shown.body, "local_preferred"));
    EXPECT_EQ("<select size='1' name='distinctive_ring' id='distinctive_ring'>\r\n" + option("0", "Allow", false) +
                  option("1", "Do not allow", true) + "</select>",
              select_box(shown.body, "distinctive_ring"));
    EXPECT_EQ("<input type='text' name='sound_url' id='sound_url' value='http://sounds.example/rings/' "
              "maxlength='128' size='40'>",
              input_of(shown.body, "sound_url"));

    const std::string url = "&sound_url=http://sounds.example/rings/";
    post("PSettings_Audio", "Save=Update&nextAction=PSettings_Audio&codec=0&local_preferred=0" + url);
    EXPECT_FALSE(offers_restart(page("PSettings_Audio")));
    struct Case {
        const char* fields;
        int codec;
        bool local_preferred, distinctive;
    } cases[] = {
        {"&codec=3&local_preferred=1&distinctive_ring=0", 3, false, true},
        {"&codec=4&local_preferred=0", 3, true, false},
        {"&codec=-1", 3, false, false},
        {"&codec=x&local_preferred=yes", 3, false, false},
        {"&codec=1&local_preferred=0", 1, true, false},
        {"", 0, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("PSettings_Audio", std::string("Save=Update&nextAction=PSettings_Audio") +
                                                              c.fields + url),
                                 "PSettings_Audio"))
            << c.fields;
        audio_info_RA audio;
        EXPECT_EQ(c.codec, audio->codec) << c.fields;
        EXPECT_EQ(c.local_preferred, audio->local_preferred) << c.fields;
        EXPECT_EQ(c.distinctive, audio->distinctive_ring) << c.fields;
    }
    EXPECT_TRUE(traced("formPSettings_Audio: field codec out of range: '4'"));
    EXPECT_TRUE(traced("formPSettings_Audio: field codec out of range: 'x'"));
    EXPECT_TRUE(offers_restart(page("PSettings_Audio")));
    EXPECT_EQ(5, with_site_lock([] { return lastPSettingsPage; }));
    EXPECT_NE(std::string::npos, page("PSettings").body.find("Audio Codecs</title>"));
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nCODEC=0\n")) << saved;
}

} // namespace
