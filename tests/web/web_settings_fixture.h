// The settings pages' tests: the site of web_site_fixture.h with a session logged
// in from 127.0.0.1, pages fetched and forms posted with the session's form
// token, and readers of the select boxes and of the saved settings text.
#pragma once

#include "web_site_fixture.h"

#include <string>
#include <vector>

namespace webtest {

class SettingsPageTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        cookie_ = login();
        ASSERT_FALSE(cookie_.empty());
    }

    Answer page(const std::string& action) { return get("action=" + action, cookie_); }
    // Posts the form with the session's token and the fields ("a=1&b=2", already encoded).
    Answer post(const std::string& form, const std::string& fields) {
        std::string token = getUserMode()->formToken().c_str();
        return get("", cookie_, "127.0.0.1", "form=" + form + "&csrf=" + token + (fields.empty() ? "" : "&" + fields));
    }
    // The option of a select box as the widgets write it.
    static std::string option(const std::string& value, const std::string& label, bool selected) {
        return "<option value='" + value + "'" + (selected ? " SELECTED" : "") + ">" + label + "</option>\r\n";
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // The select box of that name in the page, "" when there is none.
    static std::string select_box(const std::string& body, const std::string& name) {
        size_t start = body.find("<select size='1' name='" + name + "'");
        if (start == std::string::npos)
            return "";
        size_t end = body.find("</select>", start);
        return body.substr(start, end == std::string::npos ? std::string::npos : end + 9 - start);
    }
    // The value of the box's selected option ("" none; the first when several).
    static std::string selected_value(const std::string& box) {
        size_t at = box.find(" SELECTED>");
        if (at == std::string::npos)
            return "";
        size_t value = box.rfind("value='", at) + 7;
        return box.substr(value, box.find('\'', value) - value);
    }
    // The input element of that name in the page, "" when there is none.
    static std::string input_of(const std::string& body, const std::string& name) {
        size_t start = body.find("<input type='text' name='" + name + "'");
        if (start == std::string::npos)
            start = body.find("<input type='password' name='" + name + "'");
        if (start == std::string::npos)
            return "";
        return body.substr(start, body.find('>', start) + 1 - start);
    }
    // The message the page shows once after a form (its element's text).
    std::string message_of(const std::string& action) { return page_message(page(action).body); }
    static bool offers_restart(const Answer& answer) {
        return answer.body.find("action=Reboot\">Restart phone</a>") != std::string::npos;
    }
    // The main settings text as the store writes it now.
    static std::string settings_text() {
        EXPECT_TRUE(manager()->WriteAll(0));
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        const int n = manager()->LoadConfig(buffer.data(), int(buffer.size()), 0);
        return std::string(buffer.data(), size_t(n > 0 ? n : 0));
    }

    std::string cookie_;
};

} // namespace webtest
