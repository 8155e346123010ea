// The locale service: applying C library locales by name, binding the program's
// catalogue beside the program, translating texts and fitting them to a width.
#include "core/qd_locale.h"
#include "sim/sim_path.h"

#include "core/locale_fixture.h"
#include "core/log_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <libintl.h>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using coretest::LocaleTest;

const char kEnglish[] = "en_US.iso88591";

// The texts of the traced lines of the group "locale", prefix removed.
std::vector<std::string> locale_lines(const std::string& traced) {
    static const std::regex line("\\{0x[0-9a-f]+\\} \\[[0-9]+\\.[0-9]{3}\\] \\[locale\\] (.*)");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = traced.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::smatch m;
        const std::string one = traced.substr(start, nl - start);
        out.push_back(std::regex_match(one, m, line) ? m[1].str() : "unexpected: " + one);
    }
    if (start != traced.size())
        out.push_back("unterminated: " + traced.substr(start));
    return out;
}

std::string c_library_locale() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? name : "(null)";
}

class LocaleServiceTest : public LocaleTest {
protected:
    // A locale object over the English locale with a catalogue of a few entries.
    std::unique_ptr<QD::Locale> english() {
        make_locale(kEnglish, "en_US", "ISO-8859-1");
        make_catalogue(kEnglish, {{"Hello", "Hallo"},
                                  {"Line one\nLine two", "Zeile eins\nZeile zwei"},
                                  {"_: menu\nOpen", "Oeffnen"}});
        std::unique_ptr<QD::Locale> locale(new QD::Locale());
        EXPECT_EQ(locale->set_locale(kEnglish, nullptr, nullptr), 0);
        return locale;
    }
};

TEST_F(LocaleServiceTest, WithoutALocaleObjectTextsComeBackUnchangedAndNothingIsLogged) {
    set_locale_log_level(5);
    ASSERT_EQ(QD::Locale::instance(), nullptr);
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Hello");
    EXPECT_STREQ(QD::Locale::translate("two\nlines").c_str(), "two\nlines");
    EXPECT_STREQ(QD::Locale::translate(nullptr).c_str(), "");
    EXPECT_STREQ(QD::Locale::translate_context("menu", "Open").c_str(), "_: menu\nOpen");
    EXPECT_STREQ(QD::Locale::fit_text("a\nbcdef", 3).c_str(), "a_b");
    EXPECT_EQ(traced(), "");
}

TEST_F(LocaleServiceTest, TheObjectIsTheInstanceWhileItLivesAndStartsWithTheCLibraryLocale) {
    {
        QD::Locale locale;
        EXPECT_EQ(QD::Locale::instance(), &locale);
        EXPECT_STREQ(locale.get_locale().c_str(), "C");
    }
    EXPECT_EQ(QD::Locale::instance(), nullptr);
}

TEST_F(LocaleServiceTest, SetLocaleAppliesTheNameAndBindsTheCatalogueBesideTheProgram) {
    auto locale = english();
    EXPECT_EQ(c_library_locale(), kEnglish);
    EXPECT_STREQ(locale->get_locale().c_str(), kEnglish);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(locale_lines(traced()),
              (std::vector<std::string>{"[INFO] set_locale: locale='en_US.iso88591' pid=" + pid,
                                        "[INFO] set_locale: package='prog', path='" + path("/bin/i18n") + "'"}));
    EXPECT_STREQ(::bindtextdomain("prog", nullptr), path("/bin/i18n").c_str());
    EXPECT_STREQ(::textdomain(nullptr), "prog");
}

TEST_F(LocaleServiceTest, TranslateGivesTheCatalogueEntryAndLogsWithNewlinesEscaped) {
    auto locale = english();
    set_locale_log_level(4);
    traced();
    struct Case {
        const char* text;
        const char* want;
        const char* logged;
    } cases[] = {
        {"Hello", "Hallo", "[DEBG] i18n: \"Hello\" -> \"Hallo\""},
        {"Line one\nLine two", "Zeile eins\nZeile zwei",
         "[DEBG] i18n: \"Line one\\nLine two\" -> \"Zeile eins\\nZeile zwei\""},
        {"Not here\nat all", "Not here\nat all", "[DIAG] i18n: \"Not here\\nat all\" -- not translated"},
        // The empty id names the catalogue's header, which is no text to show.
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(QD::Locale::translate(c.text).c_str(), c.want) << c.text;
        const std::vector<std::string> lines = locale_lines(traced());
        if (c.logged)
            EXPECT_EQ(lines, std::vector<std::string>{c.logged}) << c.text;
        else
            EXPECT_TRUE(lines.empty()) << c.text;
    }
    EXPECT_STREQ(QD::Locale::translate_context("menu", "Open").c_str(), "Oeffnen");
    EXPECT_STREQ(QD::Locale::translate_context("menu", "Close").c_str(), "_: menu\nClose");
}

TEST_F(LocaleServiceTest, DiagAndDebugLinesAreOffByDefault) {
    auto locale = english();
    traced();
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Hallo");
    EXPECT_STREQ(QD::Locale::translate("Unknown").c_str(), "Unknown");
    EXPECT_STREQ(QD::Locale::fit_text("a\nb", 2).c_str(), "a_");
    EXPECT_EQ(traced(), "");
}

TEST_F(LocaleServiceTest, ANullLocaleKeepsTheNameAndBindsTheCatalogueAgain) {
    auto locale = english();
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Hallo");

    // The same program under another name has a catalogue of its own.
    qd::sim::set_exe_path(path("/bin/other").c_str());
    make_catalogue(kEnglish, {{"Hello", "Servus"}}, "other");
    EXPECT_EQ(locale->set_locale(nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(locale->get_locale().c_str(), kEnglish);
    EXPECT_EQ(c_library_locale(), kEnglish);
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Servus");
    EXPECT_STREQ(::textdomain(nullptr), "other");
}

TEST_F(LocaleServiceTest, GivenPackageAndPathAreUsedInsteadOfTheProgramsOwn) {
    make_locale(kEnglish, "en_US", "ISO-8859-1");
    make_catalogue(kEnglish, {{"Hello", "Moin"}}, "phonetexts");
    QD::Locale locale;
    EXPECT_EQ(locale.set_locale(kEnglish, "phonetexts", path("/bin/i18n").c_str()), 0);
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Moin");
    EXPECT_STREQ(::textdomain(nullptr), "phonetexts");
}

TEST_F(LocaleServiceTest, AnUnknownLocaleFailsLeavesTheCLibraryInCAndTheBindingAsItWas) {
    auto locale = english();
    traced();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(locale->set_locale("xx_XX.nothing", "else", "/nowhere"), -1) << "attempt " << attempt;
        const std::vector<std::string> lines = locale_lines(traced());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[INFO] set_locale: locale='xx_XX.nothing' pid=" + std::to_string(::getpid()));
        EXPECT_EQ(lines[1], "[ERR] set_locale: failed.");
        EXPECT_EQ(c_library_locale(), "C");
        EXPECT_STREQ(locale->get_locale().c_str(), "xx_XX.nothing");
        EXPECT_STREQ(::textdomain(nullptr), "prog");
        EXPECT_STREQ(::bindtextdomain("prog", nullptr), path("/bin/i18n").c_str());
    }
    // Back to a known name, the translations are there again.
    EXPECT_EQ(locale->set_locale(kEnglish, nullptr, nullptr), 0);
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Hallo");
}

TEST_F(LocaleServiceTest, NamesOfEightyCharactersOrMoreAreRefusedBeforeTheyAreKept) {
    auto locale = english();
    traced();
    const std::string longest(79, 'x');
    EXPECT_EQ(locale->set_locale(longest.c_str(), nullptr, nullptr), -1);  // unknown, but kept
    EXPECT_STREQ(locale->get_locale().c_str(), longest.c_str());
    EXPECT_EQ(locale_lines(traced()).back(), "[ERR] set_locale: failed.");

    ASSERT_EQ(locale->set_locale(kEnglish, nullptr, nullptr), 0);
    traced();
    for (size_t length : {80u, 81u, 4096u}) {
        const std::string name(length, 'y');
        EXPECT_EQ(locale->set_locale(name.c_str(), nullptr, nullptr), -1) << length;
        EXPECT_EQ(locale_lines(traced()),
                  std::vector<std::string>{"[ERR] set_locale: locale name of " + std::to_string(length) +
                                           " characters refused (at most 79)"});
        EXPECT_STREQ(locale->get_locale().c_str(), kEnglish);
        EXPECT_EQ(c_library_locale(), kEnglish);
    }
}

TEST_F(LocaleServiceTest, FitTextReplacesNewlinesAndCutsToTheWidth) {
    struct Case {
        const char* text;
        int max;
        const char* want;
    } cases[] = {
        {"a\nb", 10, "a_b"},
        {"abcdefghijklmnopqrstuvwxyz0123", 20, "abcdefghijklmnopqrst"},
        {"exact", 5, "exact"},
        {"\n\n", 10, "__"},
        {"cut\nhere", 4, "cut_"},
        {"abc", 0, ""},
        {"abc", -1, ""},
        {"", 3, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(QD::Locale::fit_text(c.text, c.max).c_str(), c.want) << c.text << " / " << c.max;
}

TEST_F(LocaleServiceTest, FitTextReportsAtDiagLevelWhenALocaleExists) {
    QD::Locale locale;
    set_locale_log_level(3);
    traced();
    EXPECT_STREQ(QD::Locale::fit_text("one\ntwo", 5).c_str(), "one_t");
    EXPECT_EQ(locale_lines(traced()), (std::vector<std::string>{"[DIAG] \"one\\ntwo\" - contained \\n",
                                                                "[DIAG] \"one_two\" - len 7 (max 5)"}));
    EXPECT_STREQ(QD::Locale::fit_text("fits", 5).c_str(), "fits");
    EXPECT_EQ(traced(), "");
}

// Threads translate while the name changes under them: every thread applies the
// current name again and gets the text of one of the two catalogues.
TEST_F(LocaleServiceTest, ThreadsTranslateWhileTheLocaleChanges) {
    const char* german = "de_DE.iso885915@euro";
    make_locale(german, "de_DE", "ISO-8859-15");
    auto locale = english();
    make_catalogue(german, {{"Hello", "Guten Tag"}});
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread switcher([&] {
        for (int i = 0; i < 200; ++i)
            locale->set_locale(i % 2 ? german : kEnglish, nullptr, nullptr);  // ends on german
        done = true;
    });
    coretest::run_on_threads(3, [&](int) {
        for (int i = 0; i < 2000 && !done; ++i) {
            const QD::String t = QD::Locale::translate("Hello");
            if (t != "Hallo" && t != "Guten Tag" && t != "Hello")
                ++wrong;
            const QD::String name = locale->get_locale();
            if (name != kEnglish && name != german)
                ++wrong;
        }
    });
    switcher.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_STREQ(locale->get_locale().c_str(), german);
    EXPECT_STREQ(QD::Locale::translate("Hello").c_str(), "Guten Tag");
}

} // namespace
