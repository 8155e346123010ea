// test-labels: unit
// The site's login session, dispatcher and basic pages over the real server:
// curl from 127.0.0.1 and 127.0.0.2, the session cookie and form token, the
// inactivity time-out on a timer clock the test drives, routing, the internal-
// error page, the side menu and path bar, and the reboot request.
#include "core/qd_exception.h"
#include "esl/esl_exception.h"
#include "web/web_forms.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web_site_fixture.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace webtest;

// Routes the tests add: a form that changes a setting, the form token shown,
// and one action per exception type.
void formTestSave(HTTP& request) {
    general_info_WA general;
    general->sel_location = request.getVar("value", "").c_str();
    request.write("saved");
}
void showToken(HTTP& request) { request.write(commonPageValue("csrf", "MainMenu")); }
void throwNotFound(HTTP&) { throw NotFoundException("no row %s", "x"); }
void throwRtp(HTTP&) { throw QD::RTPException("rtp %d", 1); }
void throwUi(HTTP&) { throw QD::UIException("ui"); }
void throwQd(HTTP&) { throw QD::QDException("qd"); }
void throwMemory(HTTP&) { throw ESL_Out_Of_Memory(); }
void throwEsl(HTTP&) { throw ESL_Exception("<script>alert(1)</script>"); }
void throwStd(HTTP&) { throw std::runtime_error("std"); }

class SessionTest : public SiteTest {
protected:
    void add_routes() override {
        static bool added = false;
        if (added)
            return;
        added = true;
        for (const WebRoute& route : {WebRoute{WebRoute::FORM, "TestSave", formTestSave, ""},
                                      WebRoute{WebRoute::ACTION, "ShowToken", showToken, ""},
                                      WebRoute{WebRoute::ACTION, "NotFound", throwNotFound, ""},
                                      WebRoute{WebRoute::ACTION, "Rtp", throwRtp, ""},
                                      WebRoute{WebRoute::ACTION, "Ui", throwUi, ""},
                                      WebRoute{WebRoute::ACTION, "Qd", throwQd, ""},
                                      WebRoute{WebRoute::ACTION, "Memory", throwMemory, ""},
                                      WebRoute{WebRoute::ACTION, "Esl", throwEsl, ""},
                                      WebRoute{WebRoute::ACTION, "Std", throwStd, ""},
                                      WebRoute{WebRoute::ACTION, "Info", showToken, "Info"}})
            AddWebRoute(route);
    }
};

TEST_F(SessionTest, LoggedOutEveryHandlerUrlGivesTheLoginPage) {
    std::string root = "http://127.0.0.1:" + std::to_string(webServerPort());
    for (const std::string& url : {base_ + "?action=main", base_ + "?action=Info", root + "/qd7_flash.cfg",
                                  root + "/qd7upload?form=Maint_RestCfg", base_}) {
        Answer answer = get("", "", "127.0.0.1", "", url);
        EXPECT_EQ(200, answer.status) << url;
        EXPECT_TRUE(is_login_page(answer)) << url << "\n" << answer.body;
    }
    EXPECT_TRUE(traced("!Redirecting 127.0.0.1 to login page"));
    // A login form runs even with an action; without "Save=Login" it does nothing.
    Answer nothing = get("action=main", "", "127.0.0.1", "form=Login&password=418263");
    EXPECT_EQ("", nothing.body);
    EXPECT_TRUE(traced("formLogin: QUERY=action=main&form=Login&password=*****"));
    EXPECT_FALSE(traced("418263"));
}

TEST_F(SessionTest, SecretsAreMaskedWhateverTheEncodingOfTheirNames) {
    // Names the request decodes to a secret's name are masked in the trace.
    const struct {
        const char* query;
        const char* masked;
    } cases[] = {
        {"password=1234&a=b", "password=*****&a=b"},
        {"pass%77ord=1234", "pass%77ord=*****"},
        {"%70%61%73%73%77%6F%72%64=1234&password=5678", "%70%61%73%73%77%6F%72%64=*****&password=*****"},
        {"auth_password=9&auth%5Fpassword=8", "auth_password=*****&auth%5Fpassword=*****"},
        {"passwordx=1&pass+word=2&password", "passwordx=1&pass+word=2&password"},
    };
    static const char* const secrets[] = {"password", "auth_password", nullptr};
    for (const auto& c : cases) {
        EXPECT_EQ(c.masked, qdweb::MaskedQuery(c.query, secrets)) << c.query;
        EXPECT_EQ(c.masked, std::string(maskedQuery(c.query, {"password", "auth_password"}).c_str())) << c.query;
    }
    // The login form's trace.
    get("", "", "127.0.0.1", "form=Login&Save=Login&pass%77ord=418263");
    EXPECT_TRUE(traced("formLogin: QUERY=form=Login&Save=Login&pass%77ord=*****"));
    EXPECT_FALSE(traced("418263"));
}

TEST_F(SessionTest, CookieAddressAndBusy) {
    // A wrong password: "Login incorrect" once.
    Answer wrong = get("", "", "127.0.0.1", "form=Login&nextAction=Login&Save=Login&password=1111");
    EXPECT_TRUE(redirects_to(wrong, "Login"));
    EXPECT_TRUE(wrong.headers["set-cookie"].empty());
    EXPECT_NE(std::string::npos, get("action=Login").body.find("Login incorrect"));
    EXPECT_EQ(std::string::npos, get("action=Login").body.find("Login incorrect"));

    Answer right = get("", "", "127.0.0.1", "form=Login&nextAction=Login&Save=Login&password=418263");
    EXPECT_TRUE(redirects_to(right, "main")) << right.body;
    std::string set = right.headers["set-cookie"];
    ASSERT_EQ(0u, set.find("qd7sid=")) << set;
    EXPECT_EQ(std::string("qd7sid=") + set.substr(7, 32) + "; Path=/; HttpOnly; SameSite=Strict", set);
    EXPECT_EQ(std::string::npos, set.substr(7, 32).find_first_not_of("0123456789abcdef"));
    std::string cookie = set.substr(0, set.find(';'));
    EXPECT_TRUE(traced("Logged in: 127.0.0.1"));
    EXPECT_TRUE(is_main_menu(get("action=main", cookie)));

    // Another address: Busy, also for the login form.
    EXPECT_TRUE(is_busy_page(get("action=main", "", "127.0.0.2")));
    EXPECT_TRUE(is_busy_page(get("action=main", cookie, "127.0.0.2")));
    EXPECT_TRUE(is_busy_page(get("", "", "127.0.0.2", "form=Login&Save=Login&password=418263")));
    EXPECT_TRUE(traced("!Request from 127.0.0.2 rejected"));

    // The session's address without a well-formed, right id: the login page.
    const std::string bad_cookies[] = {"", "qd7sid=", "qd7sid=" + std::string(31, 'a'),
                                       "qd7sid=" + std::string(32, 'z'), "qd7sid=" + std::string(32, 'A'),
                                       "qd7sid=" + std::string(32, '0'), "a=1; b=2; other=" + cookie.substr(7)};
    for (const std::string& bad : bad_cookies)
        EXPECT_TRUE(is_login_page(get("action=main", bad))) << bad;
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "c" + std::to_string(i) + "=x; ";
    EXPECT_TRUE(is_login_page(get("action=main", many + cookie)));
    EXPECT_TRUE(is_main_menu(get("action=main", "a=1; " + cookie))); // among a few others

    // A new login there takes the session over: the old cookie is refused.
    std::string second = login();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(cookie, second);
    EXPECT_TRUE(is_login_page(get("action=main", cookie)));
    EXPECT_TRUE(is_main_menu(get("action=main", second)));

    // Logout forgets the id.
    Answer out = get("action=Logout", second);
    EXPECT_NE(std::string::npos, out.body.find("You are logged out.")) << out.body;
    EXPECT_TRUE(traced("Logged out: 127.0.0.1"));
    EXPECT_TRUE(is_login_page(get("action=main", second)));
    EXPECT_FALSE(login("127.0.0.2").empty()); // the phone is free again
}

TEST_F(SessionTest, InactivityTimeOutOnTheTimerClock) {
    std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    // The login request starts no time-out.
    clock_->advance_ms(31 * 60 * 1000);
    EXPECT_TRUE(is_main_menu(get("action=main", cookie)));
    // Each request restarts it.
    clock_->advance_ms(29 * 60 * 1000);
    EXPECT_TRUE(is_main_menu(get("action=main", cookie)));
    clock_->advance_ms(29 * 60 * 1000);
    EXPECT_TRUE(is_main_menu(get("action=main", cookie)));
    EXPECT_TRUE(is_busy_page(get("action=main", "", "127.0.0.2")));
    clock_->advance_ms(31 * 60 * 1000);
    EXPECT_TRUE(eventually([&] { return is_login_page(get("action=main", "", "127.0.0.2")); }));
    EXPECT_TRUE(is_login_page(get("action=main", cookie)));
    EXPECT_FALSE(login("127.0.0.2").empty());
}

TEST_F(SessionTest, PasswordGuessingIsHeldBack) {
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("", login("127.0.0.1", "0000"));
    // The sixth try within 30 s is refused without a check, even when right, and
    // the page says that the address is held and for how long, not that the
    // password was wrong.
    clock_->advance_ms(12500);
    EXPECT_EQ("", login("127.0.0.1", "418263"));
    const std::string page = get("action=Login").body;
    EXPECT_NE(std::string::npos, page.find("Logins from this address are held for 18 seconds")) << page;
    EXPECT_EQ(std::string::npos, page.find("Login incorrect")) << page;
    // Other addresses are not held.
    std::string other = login("127.0.0.2");
    EXPECT_FALSE(other.empty());
    get("action=Logout", other, "127.0.0.2");
    clock_->advance_ms(30 * 1000 - 12500);
    EXPECT_FALSE(login("127.0.0.1", "418263").empty());
}

TEST_F(SessionTest, AFullFailureTableKeepsTheAddressesItHolds) {
    const uint32_t guesser = htonl(0x0a636363); // 10.99.99.99
    for (uint32_t i = 0; i < 1024; ++i)
        loginResult(htonl(0x0a000000u + i), false);
    for (int i = 0; i < kLoginFailuresBeforeHold; ++i)
        loginResult(guesser, false);
    ASSERT_TRUE(loginHeld(guesser));
    // Further addresses push out the oldest entries, one each, never all of them.
    for (uint32_t i = 0; i < 50; ++i) {
        loginResult(htonl(0x0b000000u + i), false);
        EXPECT_TRUE(loginHeld(guesser)) << i;
        EXPECT_LE(loginHeldAddresses(), 1024u);
    }
    loginResult(guesser, true);
    EXPECT_FALSE(loginHeld(guesser));
}

// The time-out ends the session on the timer's thread while requests ask for it
// on the server's: a bounded run that ThreadSanitizer checks for a data race.
TEST_F(SessionTest, TheTimeOutAndTheLoginStateShareTheLock) {
    UserMode mode;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        for (int i = 0; i < 2000; ++i) {
            mode.beginSession();
            mode.onTimeout();
        }
        done = true;
    });
    volatile bool seen = false;
    for (int i = 0; i < 200000 && !done.load(); ++i)
        seen = mode.isLoggedIn();
    (void)seen;
    timer.join();
    EXPECT_FALSE(mode.isLoggedIn());
}

TEST_F(SessionTest, LoginFormComparesWithTheStoredPassword) {
    const struct {
        const char* post;
        bool in;
    } cases[] = {
        {"form=Login&Save=Login&password=41826", false},
        {"form=Login&Save=Login&password=4182634", false},
        {"form=Login&Save=Login&password=", false},
        {"form=Login&Save=Login&user=x", false},
        {"form=Login&Save=Login&password=%34%31%38%32%36%33", true}, // encoded digits
    };
    for (const auto& c : cases) {
        Answer answer = get("", "", "127.0.0.1", c.post);
        EXPECT_EQ(c.in, !answer.headers["set-cookie"].empty()) << c.post;
        if (c.in)
            get("action=Logout", answer.headers["set-cookie"].substr(0, 39));
    }
}

TEST_F(SessionTest, EmptyStoredPasswordLetsAnEmptyEntryIn) {
    {
        general_info_WA general;
        general->password = "";
    }
    EXPECT_EQ("", login("127.0.0.1", "1"));
    EXPECT_FALSE(login("127.0.0.1", "").empty());
}

TEST_F(SessionTest, FormsNeedTheSessionsFormToken) {
    std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    std::string token = get("action=ShowToken", cookie).body;
    ASSERT_EQ(32u, token.size());
    const std::string refused[] = {"form=TestSave&value=x", "form=TestSave&value=x&csrf=",
                                   "form=TestSave&value=x&csrf=" + std::string(32, 'a'),
                                   "form=TestSave&value=x&csrf=" + cookie.substr(7)};
    for (const std::string& post : refused) {
        Answer answer = get("", cookie, "127.0.0.1", post);
        EXPECT_EQ(403, answer.status) << post;
        EXPECT_EQ("", std::string(general_info_RA()->sel_location.c_str())) << post;
    }
    EXPECT_TRUE(traced("Form TestSave refused: bad form token"));
    Answer saved = get("", cookie, "127.0.0.1", "form=TestSave&value=x&csrf=" + token);
    EXPECT_EQ("saved", saved.body);
    EXPECT_EQ("x", std::string(general_info_RA()->sel_location.c_str()));
    // A new session has a new token.
    std::string again = login();
    EXPECT_NE(token, get("action=ShowToken", again).body);
}

TEST_F(SessionTest, TheLoginPageAnswersEveryTagAndCarriesNoTokenPlaceholder) {
    std::ifstream file(QD_SOURCE_DIR "/src/web/qd7web/template/Login.html");
    std::stringstream read;
    read << file.rdbuf();
    const std::string login_template = read.str();
    ASSERT_FALSE(login_template.empty());
    const std::regex tag("\\[%([A-Za-z_]+)%\\]"), token_field("name=['\"]csrf['\"] value=['\"]([^'\"]*)['\"]");
    // Asked logged out, and inside a session: a tag without an answer would show
    // as "?" and its name; a form token field carries the session's token.
    std::string cookie;
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside a session" : "logged out");
        if (inside) {
            cookie = login();
            ASSERT_FALSE(cookie.empty());
        }
        Answer page = get("action=Login", cookie);
        ASSERT_TRUE(is_login_page(page)) << page.body;
        for (std::sregex_iterator t(login_template.begin(), login_template.end(), tag), end; t != end; ++t)
            EXPECT_EQ(std::string::npos, page.body.find("?" + (*t)[1].str())) << (*t)[1] << "\n" << page.body;
        const std::string token = getUserMode()->formToken().c_str();
        for (std::sregex_iterator f(page.body.begin(), page.body.end(), token_field), end; f != end; ++f) {
            EXPECT_TRUE(inside) << page.body;
            EXPECT_EQ(token, (*f)[1].str());
        }
    }
    // The login form needs no token.
    get("action=Logout", cookie);
    EXPECT_FALSE(login().empty());
}

TEST_F(SessionTest, RoutingAndTheInternalErrorPage) {
    std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    // Action and form both set: the earlier row wins, the form does not run.
    EXPECT_TRUE(is_main_menu(get("action=main", cookie, "127.0.0.1", "form=TestSave&value=y")));
    EXPECT_EQ("", std::string(general_info_RA()->sel_location.c_str()));
    EXPECT_EQ("", get("action=nope", cookie).body);
    EXPECT_TRUE(traced("Action not implemented: nope"));
    EXPECT_EQ("", get("", cookie, "127.0.0.1", "form=nope").body);
    EXPECT_TRUE(traced("Form not implemented: nope"));
    EXPECT_EQ("", get("", cookie).body);
    EXPECT_TRUE(traced("Both action and form vars are empty"));

    struct Case {
        const char* action;
        const char* message;
    };
    const Case cases[] = {
        {"NotFound", "NotFoundException : no row x"},
        {"Rtp", "RTPException : rtp 1"},
        {"Ui", "UIException : ui"},
        {"Qd", "QDException : qd"},
        {"Memory", "ESL_Out_Of_Memory"},
        {"Esl", "ESL_Exception &#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39;"},
        {"Std", "ESL_Exception &#39;std&#39;"},
    };
    for (const Case& c : cases) {
        Answer answer = get(std::string("action=") + c.action, cookie);
        EXPECT_TRUE(redirects_to(answer, "IntError")) << c.action << answer.body;
        Answer page = get("action=IntError", cookie);
        EXPECT_NE(std::string::npos, page.body.find(std::string("id=\"msg\">") + c.message + "</p>"))
            << c.action << "\n" << page.body;
    }
    EXPECT_EQ(std::string::npos, get("action=IntError", cookie).body.find("<script>alert"));
    // An error page that fails itself (a template asking for the side menu) does
    // not redirect to itself.
    std::ofstream(path("/prog/qd7web/template/IntError.html")) << "[%sidemenu%]";
    Answer loop = get("action=IntError", cookie);
    EXPECT_FALSE(redirects_to(loop, "IntError"));
    EXPECT_NE(std::string::npos, loop.body.find("SideMenu: action &#39;IntError&#39; not found")) << loop.body;
    // The section of a section page is where the next login goes.
    get("action=Info", cookie);
    EXPECT_EQ("Info", std::string(currentSection().c_str()));
    EXPECT_TRUE(redirects_to(get("", "", "127.0.0.1", "form=Login&Save=Login&password=418263"), "Info"));
}

TEST_F(SessionTest, SideMenuPathBarAndRestartEntry) {
    EXPECT_EQ("\r\n<a href=\"qd7config?action=Info\">Information</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Times\">Times</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Comm\">Communications</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Manuf\">Manufacture</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Logs\">Logs</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Logs_RTPcurr\">Current RTP status</a><br>"
              "\r\n&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"qd7config?action=Info_Logs_RTPhist\">RTP history</a><br>"
              "<br>\r\n<a href=\"qd7config?action=UserSettings\">User Settings</a><br>"
              "<br>\r\n<a href=\"qd7config?action=PSettings\">Protected Settings</a><br>"
              "<br>\r\n<a href=\"qd7config?action=[%actLogout%]\">[%strLogout%]</a><br>\r\n",
              std::string(SideMenu("Info_Logs_RTPhist").c_str()));
    EXPECT_EQ("<a href=\"qd7config?action=main\">Home</a> &gt;&gt; Information &gt;&gt; Logs &gt;&gt; RTP history",
              std::string(TopPath("Info_Logs_RTPhist").c_str()));
    EXPECT_EQ("\r\n<a href=\"qd7config?action=Info\">Information</a><br>"
              "<br>\r\n<a href=\"qd7config?action=UserSettings\">User Settings</a><br>"
              "<br>\r\n<a href=\"qd7config?action=PSettings\">Protected Settings</a><br>"
              "<br>\r\n<a href=\"qd7config?action=Logout\">Log out</a><br>\r\n",
              std::string(commonPageValue("sidemenu", "MainMenu").c_str()));
    EXPECT_EQ("<a href=\"qd7config?action=main\">Home</a>", std::string(TopPath("MainMenu").c_str()));
    try {
        SideMenu("Nowhere");
        ADD_FAILURE();
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ("SideMenu: action 'Nowhere' not found", e.message());
    }
    // A change that needs a reboot (the proxy once SIP registration started).
    std::string cookie = login();
    {
        sip_config_WA sip;
        sip->proxy_addr = "10.1.1.1";
    }
    get("action=main", cookie);
    EXPECT_TRUE(isRebootRequired());
    Answer menu = get("action=main", cookie);
    EXPECT_NE(std::string::npos, menu.body.find("<a href=\"qd7config?action=Reboot\">Restart phone</a>")) << menu.body;
}

TEST_F(SessionTest, BasicPagesAndTheRebootRequest) {
    std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    DefaultTemplate page("MainMenu");
    EXPECT_EQ("?nothing", std::string(page.getValue("nothing").c_str()));
    EXPECT_EQ("?&lt;b&gt;", std::string(page.getValue("<b>").c_str()));
    EXPECT_EQ("Log out", std::string(page.getValue("strLogout").c_str()));
    EXPECT_EQ("", std::string(popupTemplateData.getValue("strLogout").c_str()));
    Answer reboot = get("action=Reboot&closing=yes", cookie);
    EXPECT_NE(std::string::npos, reboot.body.find("window.close()"));
    // Asked for once the page has gone.
    EXPECT_TRUE(eventually([&] { return phone_.reboots.load() == 1; }));
    reboot = get("action=Reboot", cookie);
    EXPECT_NE(std::string::npos, reboot.body.find("The phone restarts now. Log in"));
    EXPECT_TRUE(eventually([&] { return phone_.reboots.load() == 2; }));
    EXPECT_NE(std::string::npos, get("action=Login&closing=yes", cookie).body.find("window.close()"));
    Answer popup = get("action=Logout&closing=yes", cookie);
    EXPECT_NE(std::string::npos, popup.body.find("window.close()"));
    EXPECT_TRUE(is_login_page(get("action=main", cookie)));
}

} // namespace
