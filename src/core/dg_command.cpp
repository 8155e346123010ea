#include "core/dg_command.h"

#include "core/shell.h"
#include "core/terminal.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "esl/esl_string.h"
#include "esl/esl_string_list.h"
#include "esl/esl_sys_basics.h"
#include "sim/sim_path.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

const Shell_Cmnd dg_table[] = {
    {"dg", dg_command, "Debug group manipulations. 'help dg' - for options", dg_help},
    {nullptr, nullptr, nullptr, nullptr},
};

const char kHelpText[] =
    "dg [enable|disable|level|format|save] [level_idx] [[group_name][group_name]...]\n"
    "\n"
    "Change the status of trace for debug groups.\n"
    "If group name(s) are not specified - command will be applied to All groups\n"
    "\n"
    "enable/disable - turn on/off debug output for groups\n"
    "level n        - set maximum level for group to n\n"
    "                   levels(0-5): ERROR, WARNING, INFO, VERBOSE, VERBOSE2, DUMP\n"
    "                   levels can be called be name\n"
    "format +XX -YY - add tag XX option to output, and remove tag YY from output\n"
    "                   tags: TID, MS_TIME, LEVEL, GNAME, TIME\n"
    "time global/local - set time counter to be common for all applications or not\n"
    "save           - save to file\n"
    "\n"
    "\texamples:\n"
    "\t  dg                 - list with descriptions\n"
    "\t  dg list            - list only\n"
    "\t  dg enable          - enable all groups\n"
    "\t  dg enable sock     - enable group sock\n"
    "\t  dg disable         - disable all groups\n"
    "\t  dg disable sock    - disable group sock\n"
    "\t  dg level 3         - set maxlevel to 3 for all groups\n"
    "\t  dg level 2 sock    - set maxlevel to 2 for group sock\n"
    "\t  dg format +TID -MS_TIME    - add threadId and exclude milliseconds for all traces from all groups\n"
    "\t  dg format +TID sock        - ---//--- for group sock\n"
    "\t  dg time global     - set common (global) timer for all applications\n"
    "\t  dg save\n"
    "\t  dg reload          - re-read INI file\n";

struct Named_Value {
    const char* name;
    int value;
};

const Named_Value kLevels[] = {
    {"ERROR", ESL_Debug_Group::ERROR},       {"WARNING", ESL_Debug_Group::WARNING},
    {"INFO", ESL_Debug_Group::INFO},         {"VERBOSE", ESL_Debug_Group::VERBOSE},
    {"VERBOSE2", ESL_Debug_Group::VERBOSE2}, {"DUMP", ESL_Debug_Group::DUMP},
};

// In the order the overview prints them.
const Named_Value kTags[] = {
    {"TID", ESL_Debug_Group::TID},     {"MS_TIME", ESL_Debug_Group::MS_TIME}, {"CPU", ESL_Debug_Group::CPU},
    {"LEVEL", ESL_Debug_Group::LEVEL}, {"TNAME", ESL_Debug_Group::TNAME},     {"GNAME", ESL_Debug_Group::GNAME},
    {"TIME", ESL_Debug_Group::TIME},
};

std::atomic<Dg_Change_Hook> change_hook{nullptr};

TTerminal* out() { return TTerminal::active(); }
ESL_Debug_Manager* manager() { return ESL_Debug_Manager::instance(); }

// The value of a name in the table, compared without regard to case; -1 when none.
template <size_t N>
int lookup(const Named_Value (&table)[N], const char* word) {
    for (const Named_Value& entry : table)
        if (::strcasecmp(entry.name, word) == 0)
            return entry.value;
    return -1;
}

void notify(const char* name) {
    if (Dg_Change_Hook hook = change_hook.load())
        hook(name);
}

// Every name with a configuration: pending ones first, then registered groups.
std::vector<std::string> all_names() {
    ESL_Pointer_Vector<ESL_String> list;
    manager()->get_group_names(list);
    std::vector<std::string> names;
    for (ESL_UINT32 i = 0; i < list.size(); ++i)
        names.emplace_back(list[i].c_str());
    return names;
}

std::vector<std::string> sorted_names() {
    std::vector<std::string> names = all_names();
    std::sort(names.begin(), names.end());
    return names;
}

// Applies change to the configuration of that name; false when it has none.
template <class Change>
bool change_group(const char* name, Change change) {
    ESL_Debug_Group_Config config;
    if (!manager()->get_group_config(name, &config))
        return false;
    change(config);
    manager()->set_group_config(name, config, false);
    notify(name);
    return true;
}

// Applies change to every group (no names given) or to each named one; refused
// names are reported, then the help.
template <class Change>
void change_groups(int argc, char** names, const Shell_Cmnd_Context* ctx, Change change) {
    if (argc == 0) {
        for (const std::string& name : all_names())
            change_group(name.c_str(), change);
        return;
    }
    bool refused = false;
    for (int i = 0; i < argc; ++i) {
        if (!change_group(names[i], change)) {
            out()->printf("Unknown debug group name : %s\n", names[i]);
            refused = true;
        }
    }
    if (refused)
        Shell_Cmnd::print_help(ctx);
}

void show_overview() {
    TTerminal* term = out();
    term->printf(" Debug Manager: %s\n", manager()->is_enabled() ? "enable" : "disable");
    term->printf(" Time: %s\n", manager()->global_time() ? "global" : "local");
    term->printf(" %-20s%8s%8s   %s\n", "group", "enabled", "level", "flags");
    term->printf(" %-20s%8s%8s   %s\n", "-----", "-------", "-----", "-----");
    for (const std::string& name : sorted_names()) {
        ESL_Debug_Group_Config config;
        if (!manager()->get_group_config(name.c_str(), &config))
            continue; // gone meanwhile
        std::string flags;
        for (const Named_Value& tag : kTags) {
            if (config.format & static_cast<uint32_t>(tag.value)) {
                if (!flags.empty())
                    flags += " | ";
                flags += tag.name;
            }
        }
        term->printf(" %-20s%8s%8d   %s\n", name.c_str(), config.enabled ? "true" : "false",
                     static_cast<int>(config.max_level), flags.c_str());
    }
    term->printf("\n");
}

void show_list() {
    TTerminal* term = out();
    int column = 0;
    for (const std::string& name : sorted_names()) {
        if (column == 0)
            term->printf(" ");
        term->printf("%-20s", name.c_str());
        if (++column == 3) {
            term->printf("\n");
            column = 0;
        }
    }
    term->printf("\n");
}

// args[0] is the sub-command word.
void switch_groups(bool on, int argc, char** args, const Shell_Cmnd_Context* ctx) {
    auto set = [on](ESL_Debug_Group_Config& config) { config.enabled = on; };
    if (argc == 1) {
        change_groups(0, nullptr, ctx, set);
        manager()->enable(on);
        return;
    }
    if (on)
        manager()->enable(true);
    change_groups(argc - 1, args + 1, ctx, set);
}

void set_level(int argc, char** args, const Shell_Cmnd_Context* ctx) {
    if (argc < 2) {
        out()->printf("Level number required\n");
        Shell_Cmnd::print_help(ctx);
        return;
    }
    const char* word = args[1];
    int level = -1;
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
        // Read like atoi, but a number too large for an int stops at its limit.
        long value = std::strtol(word, nullptr, 10);
        level = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    } else {
        level = lookup(kLevels, word);
    }
    if (level < 0) {
        out()->printf("Invalid level index : %d\n", level);
        Shell_Cmnd::print_help(ctx);
        return;
    }
    change_groups(argc - 2, args + 2, ctx, [level](ESL_Debug_Group_Config& config) { config.max_level = level; });
}

void set_format(int argc, char** args, const Shell_Cmnd_Context* ctx) {
    uint32_t add = 0, remove = 0;
    bool failed = false;
    int i = 1;
    for (; i < argc && (args[i][0] == '+' || args[i][0] == '-'); ++i) {
        int tag = lookup(kTags, args[i] + 1);
        if (tag < 0) {
            out()->printf("Unknown flag '%s'\n", args[i] + 1);
            failed = true;
        } else if (args[i][0] == '+') {
            add |= static_cast<uint32_t>(tag);
        } else {
            remove |= static_cast<uint32_t>(tag);
        }
    }
    if (failed) {
        Shell_Cmnd::print_help(ctx);
        return;
    }
    change_groups(argc - i, args + i, ctx, [add, remove](ESL_Debug_Group_Config& config) {
        uint32_t adding = add;
        if ((adding & ESL_Debug_Group::MS_TIME) && (adding & ESL_Debug_Group::TIME)) {
            out()->printf("Tags MS_TIME and TIME can't be used together. TIME is ignored.\n");
            adding &= ~static_cast<uint32_t>(ESL_Debug_Group::TIME);
        }
        if (adding & ESL_Debug_Group::MS_TIME)
            config.format &= ~static_cast<uint32_t>(ESL_Debug_Group::TIME);
        if (adding & ESL_Debug_Group::TIME)
            config.format &= ~static_cast<uint32_t>(ESL_Debug_Group::MS_TIME);
        config.format = (config.format | adding) & ~remove;
    });
}

void set_time(int argc, char** args, const Shell_Cmnd_Context* ctx) {
    if (argc < 2) {
        out()->printf("Time specifier [global | local] required\n");
        Shell_Cmnd::print_help(ctx);
        return;
    }
    if (::strcasecmp(args[1], "global") == 0) {
        manager()->set_global_time(true);
    } else if (::strcasecmp(args[1], "local") == 0) {
        manager()->set_global_time(false);
    } else {
        out()->printf("Unknown time specifier '%s'\n", args[1]);
        Shell_Cmnd::print_help(ctx);
    }
}

void save_file() {
    try {
        ESL_String path = ESL_Debug_Manager::default_file();
        FILE* file = std::fopen(qd::sim::map_path(path.c_str()).c_str(), "wt");
        if (!file)
            throw ESL_Exception("unable to open file %s (%s)", path.c_str(), error_text(errno));
        manager()->save(file);
        std::fclose(file);
    } catch (const ESL_Exception& e) {
        out()->printf("Exception: %s\n", e.message());
    }
}

} // namespace

void dg_add_commands(Shell* shell) { shell->add_command_table(dg_table); }

void dg_help(const Shell_Cmnd*) { out()->printf("%s", kHelpText); }

Dg_Change_Hook dg_set_change_hook(Dg_Change_Hook hook) {
    change_hook.store(hook);
    return hook;
}

void dg_command(int argc, char** argv, const Shell_Cmnd_Context* ctx) {
    if (argc < 2) {
        show_overview();
        return;
    }
    const char* sub = argv[1];
    int n = argc - 1;
    char** args = argv + 1;
    if (::strcasecmp(sub, "list") == 0)
        show_list();
    else if (::strcasecmp(sub, "enable") == 0)
        switch_groups(true, n, args, ctx);
    else if (::strcasecmp(sub, "disable") == 0)
        switch_groups(false, n, args, ctx);
    else if (::strcasecmp(sub, "level") == 0)
        set_level(n, args, ctx);
    else if (::strcasecmp(sub, "format") == 0)
        set_format(n, args, ctx);
    else if (::strcasecmp(sub, "time") == 0)
        set_time(n, args, ctx);
    else if (::strcasecmp(sub, "save") == 0)
        save_file();
    else if (::strcasecmp(sub, "reload") == 0)
        manager()->reload(nullptr);
    else
        Shell_Cmnd::print_help(ctx);
}

bool dg_enable_group(const char* name, int level) {
    ESL_Debug_Group_Config config;
    bool known = manager()->get_group_config(name, &config);
    if (!known) {
        config.format = ESL_Debug_Group::DEFAULT_FORMAT;
    }
    config.enabled = true;
    config.max_level = level;
    bool done = manager()->set_group_config(name, config, !known);
    notify(name);
    return done;
}

bool dg_remove_ini() {
    ESL_String path = ESL_Debug_Manager::default_file();
    return ::unlink(qd::sim::map_path(path.c_str()).c_str()) == 0;
}
