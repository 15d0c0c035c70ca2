// Hostile files against the reader, each read in a child process whose peak
// resident size is measured: gzip bombs, a lying gzip length, headers that
// declare far more data than the file holds, a plain file with gigabytes
// after its voxels, in every form the reader takes (NIfTI-2, big-endian,
// the .img of a pair, a chosen volume). Every one gets its message (or its voxels, which nibabel
// sums independently) while the child stays far below the sizes the files
// claim or expand to. make_cases.py --hostile builds the files with Python's
// zlib.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/nifti/nifti_test_util.h"

namespace {

using namespace korv_test;

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Outcome {
    std::string line;      // what the probe printed, without the newline
    long peak_kib = -1;    // the child's peak resident size
};

// Runs the probe on `path` in a child process with `address_mib` MiB of
// address space (0: no limit).
Outcome probe(const std::string& path, const std::string& address_mib) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(KORV_NIFTI_PROBE, KORV_NIFTI_PROBE, path.c_str(), address_mib.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Outcome out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.line.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out.line = "(probe failed, status " + std::to_string(status) + ") " + out.line;
    if (!out.line.empty() && out.line.back() == '\n') out.line.pop_back();
    out.peak_kib = usage.ru_maxrss;
    return out;
}

TEST(NiftiHostileFiles, RefusedOrReadWithBoundedMemory) {
    TempDir dir;
    const std::string cmd = std::string(KORV_PYTHON) + " " +
                            sh_quote(std::string(KORV_TEST_DIR) + "/make_cases.py") + " --hostile " +
                            sh_quote(dir.path().string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream list(dir / "hostile.txt");
    std::string row;
    int cases = 0;
    while (std::getline(list, row)) {
        std::istringstream fields(row);
        std::string name, path, address_mib, want;
        std::getline(fields, name, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, address_mib, '\t');
        std::getline(fields, want);
        if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
        ++cases;
#ifdef KORVANE_SANITIZED
        // The sanitizers reserve terabytes of address space for themselves
        // and keep freed memory in quarantine: neither limits nor peaks
        // measure the reader there, only the outcomes do.
        constexpr bool kMeasured = false;
        if (address_mib != "0") continue;
#else
        constexpr bool kMeasured = true;
#endif
        const Outcome got = probe(path, address_mib);
        EXPECT_EQ(got.line, want) << name;
        // The files expand to, or claim, a gigabyte and more; reading them
        // may cost a few of their real megabytes, never their claims.
        if (kMeasured) {
            EXPECT_LT(got.peak_kib, 200 * 1024) << name;
        }
    }
    EXPECT_EQ(cases, 17);
}

}  // namespace
