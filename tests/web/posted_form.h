// What a browser posts from a settings page as shown.
#pragma once

#include "support/form_encode.h"

#include <cstring>
#include <string>
#include <utility>

namespace webtest {

// The value of an attribute ("name='...'") of an element's text, unescaped; "" when absent.
inline std::string attribute(const std::string& element, const std::string& name) {
    const size_t at = element.find(" " + name + "='");
    if (at == std::string::npos)
        return "";
    const size_t begin = at + name.size() + 3;
    std::string value = element.substr(begin, element.find('\'', begin) - begin);
    for (const auto& entity : {std::make_pair("&lt;", "<"), std::make_pair("&gt;", ">"), std::make_pair("&quot;", "\""),
                               std::make_pair("&#39;", "'"), std::make_pair("&amp;", "&")})
        for (size_t found; (found = value.find(entity.first)) != std::string::npos;)
            value.replace(found, std::strlen(entity.first), entity.second);
    return value;
}

// What a browser posts from the page as shown (the form and its token left to
// post()): every enabled input with its value, the selected option of every
// enabled select box.
inline std::string posted_fields(const std::string& page) {
    std::string fields;
    const auto add = [&](const std::string& name, const std::string& value) {
        if (name.empty() || name == "form" || name == "csrf")
            return;
        fields += (fields.empty() ? "" : "&") + name + "=" + qdtest::form_encode(value);
    };
    for (size_t at = page.find("<input "); at != std::string::npos; at = page.find("<input ", at + 1)) {
        const std::string element = page.substr(at, page.find('>', at) + 1 - at);
        if (element.find(" disabled") == std::string::npos)
            add(attribute(element, "name"), attribute(element, "value"));
    }
    for (size_t at = page.find("<select "); at != std::string::npos; at = page.find("<select ", at + 1)) {
        const std::string box = page.substr(at, page.find("</select>", at) - at);
        const std::string head = box.substr(0, box.find('>') + 1);
        const size_t selected = box.find(" SELECTED>");
        if (head.find(" DISABLED") == std::string::npos && selected != std::string::npos)
            add(attribute(head, "name"), attribute(box.substr(box.rfind("<option", selected)), "value"));
    }
    return fields;
}

} // namespace webtest
