// Writing through temporaries: whole or not at all, never through a link
// planted in the folder, publish-if-absent keeping what is there, and no
// temporary left by a process that a signal ends mid-write.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/interrupt.h"
#include "core/files/pending_removals.h"
#include "core/files/temporary_file.h"
#include "tests/common/file_text.h"
#include "tests/common/temp_dir.h"

namespace korv {
namespace {

namespace fs = std::filesystem;


std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(WriteAtomically, ReplacesWholeOrNotAtAll) {
    korv_test::TempDir tmp;
    const fs::path out = tmp.path() / "out.nii.gz";
    std::ofstream(out) << "old";

    // A failing writer leaves the old file and no temporary behind.
    std::string seen_tmp;
    EXPECT_THROW(write_atomically(out.string(),
                                  [&](const std::string& t) {
                                      seen_tmp = t;
                                      std::ofstream(t) << "half";
                                      throw std::runtime_error("disk full");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(korv_test::file_text(out), "old");
    EXPECT_FALSE(fs::exists(seen_tmp));
    // The temporary sits in the same folder and keeps the ".gz" ending that
    // selects compression.
    EXPECT_EQ(fs::path(seen_tmp).parent_path(), tmp.path());
    EXPECT_EQ(seen_tmp.substr(seen_tmp.size() - 7), ".nii.gz");
    EXPECT_NE(fs::path(seen_tmp).filename(), out.filename());
    // A writer's message names the output the user asked for, never the
    // temporary.
    try {
        write_atomically(out.string(), [](const std::string& t) {
            throw std::runtime_error("failed to write " + t + " (disk full)");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to write " + out.string() + " (disk full)");
    }
    // A host interrupt is no std::exception: its temporary went unremoved
    // when only failures were cleaned up.
    EXPECT_THROW(write_atomically(out.string(),
                                  [](const std::string& t) {
                                      std::ofstream(t) << "half";
                                      throw Interrupted{};
                                  }),
                 Interrupted);
    EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"out.nii.gz"});
    EXPECT_EQ(korv_test::file_text(out), "old");

    write_atomically(out.string(), [](const std::string& t) { std::ofstream(t) << "new"; });
    EXPECT_EQ(korv_test::file_text(out), "new");
    write_bytes_atomically(out.string(), "bytes", 5);
    EXPECT_EQ(korv_test::file_text(out), "bytes");
    EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"out.nii.gz"});

    EXPECT_THROW(write_atomically((tmp.path() / "missing" / "x.nii").string(), [](const std::string&) {}),
                 std::runtime_error);
}

// A folder others can write into: links planted at the target, at the
// names temporaries of this process once had, and at the names of the
// temporaries' pattern must be replaced or left alone, never written
// through, by both writers.
TEST(WriteAtomically, FollowsNoPlantedLink) {
    const struct {
        const char* writer;
        void (*write)(const std::string& path);
    } writers[] = {
        {"through the path", [](const std::string& p) { write_atomically(p, [](const std::string& t) { std::ofstream(t) << "{}"; }); }},
        {"through the descriptor", [](const std::string& p) { write_bytes_atomically(p, "{}", 2); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.writer);
        korv_test::TempDir tmp;
        const fs::path victim = tmp.path() / "victim.json";
        std::ofstream(victim) << "keep";
        fs::create_directory(tmp.path() / "out");
        const fs::path out = tmp.path() / "out" / "x.json";
        const std::string planted[] = {
            "x.json",
            ".korvane-seg-" + std::to_string(::getpid()) + "-x.json",
            ".korvane-x.json",
            ".korvane-XXXXXX.json",
            ".korvane-XXXXXX",
        };
        for (const std::string& name : planted) fs::create_symlink(victim, tmp.path() / "out" / name);
        w.write(out.string());
        EXPECT_EQ(korv_test::file_text(victim), "keep");
        EXPECT_EQ(korv_test::file_text(out), "{}");
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_EQ(listing(tmp.path() / "out").size(), std::size(planted));  // no temporary stays
        // The finished file has the mode of any new file, not a temporary's 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(static_cast<mode_t>(fs::status(out).permissions()), 0666 & ~mask);
        // The temporary's name is short: a 240-byte name still fits the folder.
        const fs::path long_name = tmp.path() / "out" / (std::string(235, 'a') + ".json");
        w.write(long_name.string());
        EXPECT_EQ(korv_test::file_text(long_name), "{}");
    }
}

// Whatever is at the name stays as it was; only an empty name is taken.
TEST(TemporaryFile, PublishIfAbsentKeepsWhatIsThere) {
    enum Plant { nothing, file, link_to_file, dangling_link, fifo };
    const struct {
        Plant plant;
        Publish expected;
        const char* why;
    } rows[] = {
        {nothing, Publish::placed, "the usual case"},
        {file, Publish::kept_existing, "another process published first"},
        {link_to_file, Publish::kept_existing, "not followed: the victim keeps its bytes"},
        {dangling_link, Publish::kept_existing, "not followed: no file appears where it points"},
        {fifo, Publish::kept_existing, "not opened"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        korv_test::TempDir tmp;
        const fs::path target = tmp.path() / "model.onnx", victim = tmp.path() / "victim";
        switch (r.plant) {
            case nothing: break;
            case file: std::ofstream(target) << "theirs"; break;
            case link_to_file: std::ofstream(victim) << "theirs"; fs::create_symlink(victim, target); break;
            case dangling_link: fs::create_symlink(victim, target); break;
            case fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
        }
        const std::set<std::string> before = listing(tmp.path());
        {
            TemporaryFile t(tmp.path().string(), "model.onnx.part-");
            ASSERT_TRUE(t.ok());
            ASSERT_TRUE(t.write_all("ours", 4));
            EXPECT_EQ(t.publish_if_absent(target.string(), 0644), r.expected);
        }
        if (r.expected == Publish::placed) {
            EXPECT_EQ(korv_test::file_text(target), "ours");
            EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0644u);
            EXPECT_EQ(listing(tmp.path()), std::set<std::string>{"model.onnx"});
        } else {
            EXPECT_EQ(listing(tmp.path()), before);  // the temporary went with its object
            EXPECT_EQ(fs::symlink_status(target).type(),
                      r.plant == file ? fs::file_type::regular
                                      : r.plant == fifo ? fs::file_type::fifo : fs::file_type::symlink);
            if (r.plant != fifo && r.plant != dangling_link) {
                EXPECT_EQ(korv_test::file_text(target), "theirs");
            }
            EXPECT_EQ(fs::exists(victim), r.plant == link_to_file);
        }
    }
}

// What a child reports through `ready` once its files are pending.
void report(int ready) { [[maybe_unused]] const ssize_t n = ::write(ready, "x", 1); }

// A real process, its files pending on four threads (an output being
// written through its path, bytes through a descriptor, a download, a
// held lock), ended by each signal korvane-seg handles: it dies of the
// signal, and none of its files stays; the old output is whole.
TEST(PendingRemovals, ASignalLeavesNoTemporary) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        korv_test::TempDir tmp;
        const fs::path out = tmp.path() / "out.nii.gz";
        std::ofstream(out) << "old";
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            const int ready = pipe_fds[1];
            remove_temporary_on_interrupt();
            const std::string dir = tmp.path().string();
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                write_bytes_atomically(dir + "/table.tsv", "", 0);  // finished: nothing pending
                TemporaryFile download(dir, "model.onnx.part-");
                download.write_all("partial", 7);
                report(ready);
                for (;;) ::pause();
            });
            threads.emplace_back([&] {
                const std::string lock = dir + "/.x_dseg.lock";
                ::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                PendingRemoval held;
                held.record(lock);
                report(ready);
                for (;;) ::pause();
            });
            threads.emplace_back([&] {
                write_atomically(dir + "/x.json", [&](const std::string& t) {
                    std::ofstream(t) << "{";
                    report(ready);
                    for (;;) ::pause();
                });
            });
            write_atomically(out.string(), [&](const std::string& t) {
                std::ofstream(t) << "half";
                report(ready);
                for (;;) ::pause();
            });
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char byte;
        int reported = 0;
        while (reported < 4 && ::read(pipe_fds[0], &byte, 1) == 1) ++reported;
        ::close(pipe_fds[0]);
        EXPECT_EQ(reported, 4);
        EXPECT_EQ(listing(tmp.path()).size(), 6u);  // 4 pending beside out and the table
        ASSERT_EQ(::kill(child, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(listing(tmp.path()), (std::set<std::string>{"out.nii.gz", "table.tsv"}));
        EXPECT_EQ(korv_test::file_text(out), "old");
    }
}

}  // namespace
}  // namespace korv
