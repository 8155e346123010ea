// The embedded web server's thread, and the scoped change of the working
// directory it runs in.
#pragma once

#include "core/qd_string.h"
#include "esl/esl_thread.h"

#include <atomic>

// Changes the working directory for its scope: remembers the current one, changes
// to `directory` (throws ESL_Exception "Cannot chdir to '<directory>'" when that
// fails) and changes back in its destructor.
class TemporaryDirectoryChanger {
public:
    explicit TemporaryDirectoryChanger(const char* directory);
    ~TemporaryDirectoryChanger();
    TemporaryDirectoryChanger(const TemporaryDirectoryChanger&) = delete;
    TemporaryDirectoryChanger& operator=(const TemporaryDirectoryChanger&) = delete;

private:
    QD::String previous_;
};

// The directory that holds the executable, for the scope.
class StartDirectoryGuard : public TemporaryDirectoryChanger {
public:
    StartDirectoryGuard();
};

// Runs the web server (webServerMain) from the executable's directory, with the
// thread's privileges reduced first: the thread keeps only the right to open a
// privileged port, so the web site cannot use the process's other rights.
class WebServerThread : public ESL_Thread {
public:
    WebServerThread();
    bool running() const { return running_.load(); }
    void set_running(bool running) { running_ = running; }

    // Takes the calling thread's capabilities down to binding privileged
    // ports (when it had that one); true when the thread holds no other right
    // afterwards.
    static bool DropPrivileges();

protected:
    void execute() override;

private:
    std::atomic<bool> running_;
};
