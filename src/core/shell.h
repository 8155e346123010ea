// The debug shell: a thread that reads command lines on the debug terminal,
// splits them into words and runs the command named by the first word.
//
// Commands are offered by the subsystems as static tables of Shell_Cmnd records
// ending with a record whose name is null. A table is registered at start through
// a static Shell_Cmnd_Registrar, or at run time with Shell::add_command_table on
// the shell of the active terminal; tables are never copied and must live as long
// as the shell. Lookup is exact and case-sensitive; of two tables holding the same
// name the one registered first wins.
//
// Splitting: blanks, commas, tabs and newlines separate words (runs count as one);
// a first word beginning with '#' makes the line a comment; at most 100 words are
// passed, and argv[argc] holds the whole unsplit line. Handlers print to the
// active terminal and may throw: the shell reports an exception to its debug group
// "shell" and goes on.
//
// Built-in commands: "?" (every command with its help line), "help [name]",
// "h" (the history) and "system <command>" (runs the rest of the line through
// /bin/sh under the process's real user and group, in a process group of its
// own; stopping the shell or the program ends it: SIGTERM to the group, SIGKILL
// 2 s later).
//
// Every key typed is recorded in the keyboard log "<log dir>/<device>_kbd.log"
// (log dir: $KV_LOG_PATH, else "/tmp/").
#pragma once

#include "core/shell_editor.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"
#include "esl/esl_vector.h"

#include <cstdint>
#include <cstdio>

class Shell;
class TTerminal;
struct Shell_Cmnd_Context;

struct Shell_Cmnd {
    typedef void (*Handler)(int argc, char** argv, const Shell_Cmnd_Context* cmd);
    typedef void (*Help_Handler)(const Shell_Cmnd* cmd);

    const char* name;           // null ends a table
    Handler handler;
    const char* help;           // one-line help
    Help_Handler help_handler;  // long help; null: the default help line

    // The record's help handler, or the default help line.
    static void print_help(const Shell_Cmnd* cmd);
    // " %-20s%s\n" with the name and the help text, on the active terminal.
    static void print_default_help(const Shell_Cmnd* cmd);
};

// What a handler receives: a copy of the record being run and the shell running
// it. It is a Shell_Cmnd, so handlers pass it to Shell_Cmnd::print_help.
struct Shell_Cmnd_Context : Shell_Cmnd {
    Shell* shell;
};

typedef ESL_Value_Vector<const Shell_Cmnd*> Shell_Cmnd_Matches;

// One registered table.
class Shell_Cmnd_List {
public:
    explicit Shell_Cmnd_List(const Shell_Cmnd* table) : table_(table) {}
    virtual ~Shell_Cmnd_List() {}

    // The first record of that name; null when there is none or no table.
    virtual const Shell_Cmnd* find(const char* name) const;
    // Appends every record whose name begins with prefix, in table order (an empty
    // prefix matches every record).
    virtual void find_prefix(const char* prefix, Shell_Cmnd_Matches& matches) const;

    const Shell_Cmnd* table() const { return table_; }

private:
    const Shell_Cmnd* table_;
};

// Static registration of a table that must be there from the start: define one
// static object naming the table. The nodes form one list, newest first; it is
// built during static initialisation and never changes afterwards.
struct Shell_Cmnd_Registrar {
    explicit Shell_Cmnd_Registrar(const Shell_Cmnd* t);

    // The newest node, or null.
    static const Shell_Cmnd_Registrar* first();

    const Shell_Cmnd* table;
    Shell_Cmnd_Registrar* next;
};

class Shell : public ESL_Thread {
public:
    // The terminal's shell; created only by TTerminal. Registers the built-in
    // table, the statically registered tables (newest first) and the "dg" table,
    // then starts the thread.
    explicit Shell(TTerminal* term);
    // Stops and joins the thread, closes the keyboard log.
    ~Shell() override;

    void add_command_table(const Shell_Cmnd* table);
    // Takes ownership of list.
    void add_list(Shell_Cmnd_List* list);
    const Shell_Cmnd* find_command(const char* name);

    // Runs one command line; callable from any thread. Runs of one shell never
    // overlap; registrations and lookups may go on while a command runs. With
    // only_table, the command is looked for in that table alone (a name found
    // nowhere else prints "Command <name> can't be identified").
    void execute(const char* line, const Shell_Cmnd* only_table = nullptr);

    Shell_History* history() { return &history_; }

    // Prints the prompt "<device name> > " to the active terminal, as after each
    // line; the program prints it once its start-up is complete, so that a console
    // shows it before the first line.
    void prompt();

    // Line input (shell thread only). read_key throws ESL_Exception("End of file")
    // when the terminal's input ends; read_line returns null when a stop or the
    // process's termination ended it before Enter.
    int32_t read_key();
    const char* read_line();
    // TAB: completes the line as a command name, or lists the candidates.
    void complete();
    void show_completions(const Shell_Cmnd_Matches& matches);
    static unsigned common_prefix_length(const Shell_Cmnd_Matches& matches);

    // Printer of the start banner shown for an empty line. The banner belongs to
    // the platform layer above this library, so the program installs it at start;
    // with none installed an empty line prints nothing. Returns the one before.
    typedef void (*Banner_Function)();
    static Banner_Function set_banner_function(Banner_Function function);

protected:
    // The thread body: read a line, run it, print the prompt; until a stop, the
    // process's termination or the end of the input.
    void execute() override;

private:
    static const Shell_Cmnd builtin_table_[];
    static void cmd_list(int argc, char** argv, const Shell_Cmnd_Context* cmd);
    static void cmd_help(int argc, char** argv, const Shell_Cmnd_Context* cmd);
    static void cmd_history(int argc, char** argv, const Shell_Cmnd_Context* cmd);
    static void cmd_system(int argc, char** argv, const Shell_Cmnd_Context* cmd);

    void open_kbd_log();
    void log_key(int32_t key);
    void log_line(const char* line);

    ESL_Mutex mutex_;     // the tables
    ESL_Mutex run_mutex_; // one run at a time
    TTerminal* term_;
    ESL_Pointer_Vector<Shell_Cmnd_List> tables_;
    Shell_Line_Editor editor_;
    Shell_History history_;
    FILE* kbd_log_;
};
