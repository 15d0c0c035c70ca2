#include "core/models/curl_download.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korv {
namespace {

// The first executable regular file named `name` in a PATH folder, as the
// shell would find it; empty when there is none. An empty PATH entry is the
// current folder; PATH unset means the system's default search path.
std::string find_on_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    const std::string search = env ? env : "/bin:/usr/bin";
    size_t at = 0;
    while (at <= search.size()) {
        size_t colon = search.find(':', at);
        if (colon == std::string::npos) colon = search.size();
        const std::string dir = search.substr(at, colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return std::string();
}

// A started child, reaped exactly once: by wait(), or, should the caller
// unwind first, killed and reaped here.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the end of the child; false when its status cannot be had
    // (for example when the host ignores SIGCHLD and the kernel reaped it).
    bool wait(int& status) {
        pid_t rc;
        while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return rc > 0;
    }

private:
    pid_t pid_;
};

}  // namespace

CurlEnd run_curl(const std::vector<std::string>& args, int out_fd) {
    CurlEnd end;
    const std::string program = find_on_path("curl");
    if (program.empty()) return end;

    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are allowed, since other threads of the
    // host may hold the allocator's locks.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return end;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
        if (::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Child child(pid);
    end.started = true;
    int status = 0;
    if (!child.wait(status)) return end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        end.exit_code = WEXITSTATUS(status);
    return end;
}

}  // namespace korv
