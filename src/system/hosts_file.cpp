#include "system/hosts_file.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

bool hosts_file_ipv4(const std::string& path, const char* name, in_addr* address) {
    if (!name || !*name || !address)
        return false;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    bool found = false;
    char* line = nullptr;
    size_t room = 0;
    while (!found && ::getline(&line, &room, file) > 0) {
        if (char* comment = std::strchr(line, '#'))
            *comment = '\0';
        char* save = nullptr;
        const char* text = ::strtok_r(line, " \t\r\n", &save);
        in_addr in;
        if (!text || ::inet_pton(AF_INET, text, &in) != 1)
            continue;
        while (const char* alias = ::strtok_r(nullptr, " \t\r\n", &save)) {
            if (::strcasecmp(alias, name) == 0) {
                *address = in;
                found = true;
                break;
            }
        }
    }
    std::free(line);
    std::fclose(file);
    return found;
}
