// test-labels: unit
// The request interface over the server, the response head and redirects, the
// widgets with their escaping, the text helpers and the template engine.
#include "esl/esl_debug_manager.h"
#include "support/command.h"
#include "support/traced_sim_root.h"
#include "web/web_http.h"
#include "web/web_start.h"
#include "web/web_template.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string s(const QD::String& text) { return std::string(text.c_str(), text.length()); }

// A request that records each write and answers variables from a map.
class RecordingHTTP : public HTTP {
public:
    void write(const QD::String& text) override { writes.push_back(s(text)); }
    QD::String getVar(const char* name, const char* defaultText) override {
        auto it = vars.find(name);
        return it == vars.end() ? QD::String(defaultText) : QD::String(it->second.c_str());
    }
    int getInt(const char*, int defaultValue) override { return defaultValue; }
    QD::String query() override { return QD::String(query_text.c_str()); }
    void done() override {}
    QD::String docDir() override { return QD::String(""); }
    int socket() override { return -1; }
    std::string all() const {
        std::string out;
        for (const auto& w : writes)
            out += w;
        return out;
    }
    std::vector<std::string> writes;
    std::map<std::string, std::string> vars;
    std::string query_text;
};

// Answers values by name and repeat counts per block; counts the calls.
class RecordingData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override {
        ++values_asked;
        asked.push_back(s(name));
        if (s(name) == "throw")
            throw std::runtime_error("page data failed");
        auto it = values.find(s(name));
        return QD::String(it == values.end() ? ("<" + s(name) + ">").c_str() : it->second.c_str());
    }
    bool repeat(const QD::String& name) override {
        ++repeats_asked[s(name)];
        int& left = passes[s(name)];
        if (left < 0)
            return true; // always
        if (left == 0)
            return false;
        --left;
        return true;
    }
    std::map<std::string, std::string> values;
    std::map<std::string, int> passes; // absent: 0 (false at once); -1 always true
    std::map<std::string, int> repeats_asked;
    std::vector<std::string> asked;
    int values_asked = 0;
};

class WebHttpTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        WebsDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("webs", {true, 3, 35}, true);
    }
    std::string render(const std::string& text, RecordingData& data, RecordingHTTP* out = nullptr) {
        std::string file = path("/page.html");
        std::ofstream(file, std::ios::binary) << text;
        RecordingHTTP local;
        RecordingHTTP& request = out ? *out : local;
        renderTemplate(file.c_str(), request, data);
        return request.all();
    }
};

TEST_F(WebHttpTest, WidgetsExactTextsAndEscaping) {
    const char* labels[] = {"A", "", "C", nullptr};
    EXPECT_EQ("<select size='1' name='codec' id='codec'>\r\n<option value='0'>A</option>\r\n"
              "<option value='2' SELECTED>C</option>\r\n</select>\r\n",
              s(labelListSelect("codec", labels, 2, false, "")));
    const char* twins[] = {"x", "x", "", nullptr};
    EXPECT_EQ("<select size='1' name='n' id='n' DISABLED onchange='go()'>\r\n<option value='x' SELECTED>x</option>\r\n"
              "<option value='x' SELECTED>x</option>\r\n<option value=''></option>\r\n</select>\r\n",
              s(valueListSelect("n", twins, "x", true, "onchange='go()'")));
    struct Case {
        const char* value;
        bool disabled;
        int max_length, size;
        bool password;
        const char* expected;
    };
    const Case inputs[] = {
        {"", false, 20, 0, false, "<input type='text' name='f' id='f' maxlength='20' size='20'>"},
        {"", false, 0, 0, false, "<input type='text' name='f' id='f'>"},
        {"", false, 0, 7, false, "<input type='text' name='f' id='f' size='7'>"},
        {"v", true, 4, 2, true, "<input type='password' name='f' id='f' disabled value='v' maxlength='4' size='2'>"},
        {"<b>'x'", false, 0, 0, false, "<input type='text' name='f' id='f' value='&lt;b&gt;&#39;x&#39;'>"},
    };
    for (const Case& c : inputs)
        EXPECT_EQ(c.expected, s(textInput("f", c.value, c.disabled, c.max_length, c.size, c.password, "")));
    EXPECT_EQ("<input type='submit' id='Save' name='Save' value='Update'>", s(submitButton(false)));
    EXPECT_EQ("<input type='submit' id='Save' name='Save' value='Update' disabled>", s(submitButton(true)));
    HtmlSelect box("\"q\"", false, "");
    box.addOption("<v>", "<b>'x'", false);
    box.close();
    EXPECT_EQ("<select size='1' name='&quot;q&quot;' id='&quot;q&quot;'>\r\n"
              "<option value='&lt;v&gt;'>&lt;b&gt;&#39;x&#39;</option>\r\n</select>\r\n",
              s(box.close())); // one end tag
    // Hostile values arrive as exact entities; other bytes stay.
    struct Escape {
        std::string in, out;
    };
    const Escape escapes[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\"b'c", "a&quot;b&#39;c"},
        {"&amp;", "&amp;amp;"},
        {"\xff\xfe ok", "\xff\xfe ok"},
        {"", ""},
    };
    for (const Escape& e : escapes)
        EXPECT_EQ(e.out, s(htmlEscape(QD::String(e.in.c_str(), e.in.size(), e.in.size() + 1))));
}

TEST_F(WebHttpTest, ResponseHeadAndRedirects) {
    RecordingHTTP request;
    redirectPage("main", request);
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.0 200 OK\r\n", "Server: QD7-Webs\r\n", "Pragma: no-cache\r\n",
                                        "Cache-Control: no-cache\r\n", "Content-Type: text/html\r\n", "\r\n",
                                        "<html>\r\n", "<script language=\"JavaScript\">\r\n", "<!--\r\n",
                                        "window.location = 'qd7config?action=main'\r\n", "//-->\r\n", "</script>\r\n",
                                        "</html>\r\n"}),
              request.writes);
    EXPECT_TRUE(traced("Redirecting to main"));

    RecordingHTTP extra;
    writeResponseHeader(extra, "application/config", "Cache-Control: no-store\r\n");
    EXPECT_EQ("Cache-Control: no-store\r\n", extra.writes[5]);
    EXPECT_EQ("\r\n", extra.writes[6]);

    struct Case {
        std::map<std::string, std::string> vars;
        const char* target; // null: throws
    };
    const Case cases[] = {
        {{{"nextAction", "Info_Times"}, {"form", "PSettings_SIP"}}, "Info_Times"},
        {{{"nextAction", ""}, {"form", "PSettings_SIP"}}, "PSettings_SIP"},
        {{{"nextAction", "x';alert(1);'"}}, "x%27%3Balert%281%29%3B%27"},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        RecordingHTTP form;
        form.vars = c.vars;
        form.query_text = "Save=Update";
        if (!c.target) {
            try {
                redirectNext(form);
                ADD_FAILURE() << "no exception";
            } catch (const NotFoundException& e) {
                EXPECT_STREQ("redirectNext: NEITHER 'nextAction' NOR 'form' fields found in the form, query=Save=Update",
                             e.message());
            }
            continue;
        }
        redirectNext(form);
        EXPECT_NE(std::string::npos, form.all().find(std::string("window.location = 'qd7config?action=") + c.target +
                                                     "'\r\n"))
            << form.all();
    }
}

TEST_F(WebHttpTest, TextHelpers) {
    EXPECT_EQ(2, findText("abcabc", "c", 0));
    EXPECT_EQ(5, findText("abcabc", "c", 3));
    EXPECT_EQ(-1, findText("abc", "x", 0));
    EXPECT_EQ(-1, findText("abc", "a", 10));
    EXPECT_EQ("bc", s(subText("abcd", 1, 3)));
    EXPECT_EQ("cd", s(subText("abcd", 2, -1)));
    EXPECT_EQ("ba", s(replaceAll("aaa", "aa", "b")));
    EXPECT_EQ("abc", s(replaceAll("abc", "x", "y")));
    EXPECT_EQ("-42", s(intToText(-42)));
    EXPECT_TRUE(containsText("[%a%]", "[%"));
    EXPECT_FALSE(containsText("abc", "d"));
}

TEST_F(WebHttpTest, TemplateTags) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"plain <b>html</b>", "plain <b>html</b>"},
        {"[%name%]|[%data:name%]", "<name>|<name>"},
        {"[%Data:x%]", "[UNKNOWN TAG TYPE: 'Data']"},
        {"[%:x%]", "[UNKNOWN TAG TYPE: '']"},
        {"[% data:x %]", "[UNKNOWN TAG TYPE: ' data']"},
        {"[%data:a:b%]", "<a:b>"},
        {"[%a%] x:y", "<a> x:y"},
        {"[%inner%]", "[%raw%]"},
        {"a [%open", "a [CLOSING BRACKET NOT FOUND]open"},
        {"[%x%] [%y", "<x> [CLOSING BRACKET NOT FOUND]y"},
        {"[%end:e%]z", "[UNEXPECTED REPEATER END TAG for 'e']z"},
        {"[%repeat:n%]once", "[REPEATER END TAG NOT FOUND '[%end:n'][UNEXPECTED REPEATER END TAG for 'n']once"},
        {"[%repeat:a%][%repeat:b%][%end:a%][%end:b%]!",
         "[UNEXPECTED REPEATER END TAG for 'a', 'b' IS NOT CLOSED]!"}, // "a" stays open: dropped
    };
    for (const Case& c : cases) {
        RecordingData data;
        data.values["inner"] = "[%raw%]";
        if (std::string(c.text).find("repeat:a%][%repeat:b") != std::string::npos)
            data.passes["a"] = data.passes["b"] = 1;
        EXPECT_EQ(c.expected, render(c.text, data)) << c.text;
    }
    RecordingData data;
    RecordingHTTP one;
    render("no tags at all, 100% plain", data, &one);
    EXPECT_EQ((std::vector<std::string>{"no tags at all, 100% plain"}), one.writes);
    RecordingHTTP empty;
    render("", data, &empty);
    EXPECT_EQ("", empty.all());
    RecordingHTTP missing;
    renderTemplate(path("/nothing.html").c_str(), missing, data);
    EXPECT_TRUE(missing.writes.empty());
    RecordingHTTP large;
    render(std::string(kTemplateMaxBytes + 1, 'x'), data, &large);
    EXPECT_EQ("[TEMPLATE TOO LARGE]", large.all());
}

TEST_F(WebHttpTest, TemplateBlocks) {
    {
        RecordingData data; // "b" answers false at once
        EXPECT_EQ("ab", render("a[%repeat:b%]x[%v%][%end:b%]b", data));
        EXPECT_EQ(1, data.repeats_asked["b"]);
        EXPECT_EQ(0, data.values_asked);
    }
    {
        RecordingData data;
        data.passes["b"] = 3;
        EXPECT_EQ("<v><v><v>.", render("[%repeat:b%][%v%][%end:b%].", data));
        EXPECT_EQ(4, data.repeats_asked["b"]);
        EXPECT_EQ(3, data.values_asked);
    }
    {
        RecordingData data;
        data.passes["b"] = -1;
        std::string out = render("[%repeat:b%]x[%end:b%]after", data);
        EXPECT_EQ(std::string(201, 'x') + "[MAXIMUM AMOUNT OF ITERATIONS EXCEDED for 'b']after", out);
    }
    {
        RecordingData data; // "[%end:ab" comes first and is taken as a's end
        data.passes["a"] = 1;
        data.passes["ab"] = 0;
        std::string out = render("[%repeat:a%]1[%end:ab%]2[%end:a%]3", data);
        EXPECT_EQ("1[UNEXPECTED REPEATER END TAG for 'ab', 'a' IS NOT CLOSED]2"
                  "2[UNEXPECTED REPEATER END TAG for 'a']3",
                  out);
    }
    {
        RecordingData data; // nested
        data.passes["o"] = 2;
        data.passes["i"] = 1;
        EXPECT_EQ("[<v>][]", render("[%repeat:o%][[%repeat:i%][%v%][%end:i%]][%end:o%]", data));
    }
    {
        RecordingData data; // an exception leaves with the expander gone
        RecordingHTTP request;
        EXPECT_THROW(render("a[%throw%]b", data, &request), std::runtime_error);
        EXPECT_EQ("a", request.all());
    }
}

// The request interface over the real server, with curl.
std::string g_seen;

int probe(qdweb::Request* request, const char*, const char*, int, const char*, const char*, const char*) {
    WebsHTTP http(request);
    g_seen = std::string("q=") + s(http.query()) + " a=" + s(http.getVar("a", "dflt")) + " x=" +
             s(http.getVar("x", "dflt")) + " n=" + std::to_string(http.getInt("n", -1)) + " i=" +
             std::to_string(http.getInt("i", 5)) + " e=" + std::to_string(http.getInt("e", 9)) + " z=" +
             std::to_string(http.getInt("z", 3)) + " sock=" + (http.socket() >= 0 ? "yes" : "no");
    std::string text = "100% " + std::string(1200, 'y') + " %d %s";
    http.write(QD::String(text.c_str()));
    http.write("");
    http.done();
    return 1;
}

TEST_F(WebHttpTest, RequestInterfaceOverTheServer) {
    std::string prog = path("/prog");
    ASSERT_EQ(0, std::system(("mkdir -p " + prog + "/qd7web").c_str()));
    ASSERT_EQ(0, ::chdir(prog.c_str()));
    SetConfigHandlerHook(probe);
    webServerSetPort(0);
    webServerFinished = 0;
    auto server = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
    for (int i = 0; i < 500 && webServerPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(0, webServerPort());
    std::string command = "curl -s --max-time 5 -d 'a=posted&n=12ab&i=ab&e=' 'http://127.0.0.1:" +
                          std::to_string(webServerPort()) + "/qd7config?a=url&x=&z=%20-7'";
    const std::string body = qdtest::command_output(command);
    webServerFinished = 1;
    EXPECT_EQ(0, server.get());
    SetConfigHandlerHook(nullptr);
    EXPECT_EQ("q=a=url&x=&z=%20-7&a=posted&n=12ab&i=ab&e= a=posted x= n=12 i=0 e=9 z=-7 sock=yes", g_seen);
    EXPECT_EQ("100% " + std::string(1200, 'y') + " %d %s", body);
}

} // namespace
