// Presets as a pure function of the options and the measured memory, and the
// reading of /proc/meminfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "core/machine/cgroup_memory.h"
#include "core/machine/cpu_budget.h"
#include "core/memory/resource_probe.h"

namespace {

using korv::Opts;

// 6 * 2^30 bytes. The table gives GPU memory in MiB but expects the limit in bytes, so a 6000 MiB
// card is paired with this value.
constexpr uint64_t k6GiB = 6442450944ull;
// The three patch sizes the presets choose between. Memory pressure alone keeps this one: the
// tight rows without lowmem still expect it. With lowmem the middle size applies, and the small
// one when the GPU is also as small as 6000 MiB.
const std::array<int64_t, 3> kDefaultPatch = {256, 256, 192};
const std::array<int64_t, 3> kMidPatch = {192, 192, 128};
const std::array<int64_t, 3> kSmallPatch = {128, 128, 96};

// Checks host and GPU pressure separately and together. A tight host turns the arena off and
// halves the thread cap from 16 to 8; a tight GPU that is actually requested sets the workspace to
// 0 and limits GPU memory. lowmem brings the host settings even on a 65536 MiB machine.
TEST(Presets, SummaryTable) {
    struct Row {
        const char* what;
        const char* compute;
        bool lowmem;
        int64_t host_mib;
        // nullopt stands for a GPU whose memory could not be measured. Under lowmem with a GPU
        // requested that still brings the GPU limit, but with the middle patch and not the small
        // one.
        std::optional<int64_t> gpu_mib;
        std::array<int64_t, 3> patch;
        bool arena;
        int32_t workspace;
        uint64_t gpu_limit;
        int32_t threads;  // with 32 hardware threads
    };
    // A host_mib of 0 means unknown and must not count as tight, although it is below the
    // threshold. The pair 14335 and 14336 (14 * 1024) pins that threshold to the exact MiB: the
    // lower value loses the arena and gets 8 threads, the upper one keeps the arena and gets 16.
    const Row rows[] = {
        {"nothing tight", "auto", false, 65536, 20000, kDefaultPatch, true, 1, 0, 16},
        {"memory unknown", "cpu", false, 0, std::nullopt, kDefaultPatch, true, 1, 0, 16},
        {"host tight only", "cpu", false, 8000, std::nullopt, kDefaultPatch, false, 1, 0, 8},
        {"host at 14335 MiB is tight", "cpu", false, 14335, std::nullopt, kDefaultPatch, false, 1, 0, 8},
        {"host at 14336 MiB is not", "cpu", false, 14336, std::nullopt, kDefaultPatch, true, 1, 0, 16},
        {"gpu tight only", "auto", false, 65536, 6000, kDefaultPatch, true, 0, k6GiB, 16},
        {"gpu tight ignored without a GPU request", "cpu", false, 65536, 6000, kDefaultPatch, true, 1, 0, 16},
        {"host and gpu tight", "cuda", false, 8000, 6000, kDefaultPatch, false, 0, k6GiB, 8},
        {"lowmem, no GPU request", "cpu", true, 65536, std::nullopt, kMidPatch, false, 1, 0, 8},
        {"lowmem, small GPU", "auto", true, 65536, 6000, kSmallPatch, false, 0, k6GiB, 8},
        {"lowmem, 10000 MiB GPU", "tensorrt", true, 65536, 10000, kMidPatch, false, 0, k6GiB, 8},
        {"lowmem, GPU unknown", "auto", true, 65536, std::nullopt, kMidPatch, false, 0, k6GiB, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // apply_presets writes into the options it is given, so each row needs a fresh object;
        // values set for one row would otherwise carry over into the next.
        Opts o;
        o.compute = row.compute;
        o.lowmem = row.lowmem;
        // 32 hardware threads lie above both caps, so the thread count that comes back is the cap
        // itself, 16 or 8.
        korv::apply_presets(o, row.host_mib, row.gpu_mib, 32);
        EXPECT_EQ(o.patch, row.patch);
        EXPECT_EQ(o.tuning.arena, row.arena);
        EXPECT_EQ(o.tuning.cudnn_max_workspace, row.workspace);
        EXPECT_EQ(o.tuning.gpu_mem_limit, row.gpu_limit);
        EXPECT_EQ(o.thread, row.threads);
    }
}

// Host, GPU and lowmem all press for changes here, so every value below differs from what the
// presets would choose by themselves. Each *_given flag has to protect its own field.
TEST(Presets, GivenValuesAreNeverOverridden) {
    Opts o;
    o.lowmem = true;
    o.patch = {64, 64, 64};
    o.patch_given = true;
    o.tuning.arena = true;
    o.arena_given = true;
    o.tuning.cudnn_max_workspace = 1;
    o.cudnn_max_workspace_given = true;
    o.tuning.gpu_mem_limit = 0;  // 0 given on a tight GPU stays 0
    o.gpu_mem_limit_given = true;
    // The thread count has no flag of its own: a positive number counts as given, while 0 asks for
    // a computed one.
    o.thread = 32;
    const korv::PresetOutcome p = korv::apply_presets(o, 8000, 6000, 4);
    EXPECT_EQ(o.patch, (std::array<int64_t, 3>{64, 64, 64}));
    EXPECT_TRUE(o.tuning.arena);
    EXPECT_EQ(o.tuning.cudnn_max_workspace, 1);
    EXPECT_EQ(o.tuning.gpu_mem_limit, 0u);
    EXPECT_EQ(o.thread, 32);  // a positive count is kept, beyond the cap
    EXPECT_FALSE(p.auto_threads);
    // The outcome reports that both presets applied to this machine even though each value they
    // would have set was kept.
    EXPECT_TRUE(p.host_preset && p.gpu_preset);
}

// The count is the smaller of the hardware threads and the cap: 2 stays 2, and 64 becomes 16, or 8
// on a tight host. A hardware count of 0 means it could not be determined and falls back to 4.
TEST(Presets, HardwareThreadCount) {
    struct Row { unsigned hardware; int64_t host_mib; int32_t want; };
    const Row rows[] = {{2, 65536, 2}, {0, 65536, 4}, {64, 65536, 16}, {64, 8000, 8}};
    for (const Row& row : rows) {
        Opts o;
        o.compute = "cpu";
        korv::apply_presets(o, row.host_mib, std::nullopt, row.hardware);
        EXPECT_EQ(o.thread, row.want) << row.hardware;
    }
}

// The file counts in kB and the result is in MiB: 8192000 / 1024 = 8000. A missing line or a value
// that is not a number gives 0, which apply_presets takes as unknown memory.
TEST(Meminfo, ReadsMemAvailableOnly) {
    const std::string path = ::testing::TempDir() + "/meminfo";
    struct Row { const char* content; int64_t want; };
    const Row rows[] = {
        {"MemTotal:       32000000 kB\nMemAvailable:    8192000 kB\n", 8000},
        {"MemTotal:       32000000 kB\nMemFree:    8192000 kB\n", 0},  // no MemAvailable line
        {"MemAvailable: lots\n", 0},
    };
    for (const Row& row : rows) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next line reads it. Opening it also truncates what the previous row
        // wrote.
        std::ofstream(path) << row.content;
        EXPECT_EQ(korv::read_host_mib(path.c_str()), row.want) << row.content;
    }
    EXPECT_EQ(korv::read_host_mib("/nonexistent/meminfo"), 0);
    // Without an argument the real machine is read, so this passes only where the system reports
    // its available memory.
    EXPECT_GT(korv::read_host_mib(), 0);
}

// A folder that mirrors /proc/self and the cgroup mounts of one machine.
struct CgroupTree {
    const char* what;
    const char* cgroup;     // /proc/self/cgroup
    const char* mountinfo;  // /proc/self/mountinfo
    // Each path starts with a slash, as it would on a real machine; FakeCgroupRoot puts the
    // temporary root in front.
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    int64_t want_bytes;     // 0: no limit
    // Given as the path inside the tree, without the temporary root, because that is how
    // CgroupLimit reports it.
    const char* want_file;
};

// A folder that mirrors /proc/self and the cgroup files; the tree goes
// when the object does.
struct FakeCgroupRoot {
    // The folder name is fixed, so two live objects share one tree: constructing the second wipes
    // the files of the first. Finish reading one before making the next.
    std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "cgroup_tree";
    FakeCgroupRoot(const char* cgroup, const char* mountinfo,
                   const std::vector<std::pair<std::string, std::string>>& files) {
        // Clears what an interrupted run may have left, since a stale limit file would change the
        // result of the next tree.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "proc/self");
        std::ofstream(root / "proc/self/cgroup") << cgroup;
        std::ofstream(root / "proc/self/mountinfo") << mountinfo;
        for (const auto& [path, content] : files) {
            // Joined as strings on purpose: with the / operator of std::filesystem an absolute
            // right-hand path replaces the left one, and the files would land in the real /sys.
            const std::filesystem::path file = root.string() + path;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << content;
        }
    }
    // Removing a folder that is already gone is not an error, so overlapping objects can both
    // clean up. A copy of the object would delete the tree under the original, so don't copy it.
    ~FakeCgroupRoot() { std::filesystem::remove_all(root); }
};

// The group path comes from proc/self/cgroup, and mountinfo tells where that hierarchy is mounted.
// From there the limit files are read from the process's group up through its parents, and the
// smallest limit is returned with the file that holds it.
TEST(CgroupLimit, ReadsTheProcessGroupAndItsParents) {
    // The fourth field is the group the mount shows as its root and the fifth is the mount point.
    // The file system type and, for v1, the controllers follow the dash.
    const char* v2_mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const char* hybrid_mounts =
        "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    // In the second tree the parent's 7 GiB beats the 8 GiB of the step below it, and the task's
    // own "max" sets nothing. 9223372036854771712 is 2^63 - 4096, which v1 shows when no limit is
    // set, so it must read as no limit. In the container row the mount root /docker/abc is taken
    // off the group path, which leaves memory.max directly under the mount point.
    const CgroupTree trees[] = {
        {"v2: the limit of the process's own group", "0::/slurm/job_7\n", v2_mount,
         {{"/sys/fs/cgroup/slurm/job_7/memory.max", "3221225472\n"}, {"/sys/fs/cgroup/slurm/memory.max", "max\n"}},
         3221225472, "/sys/fs/cgroup/slurm/job_7/memory.max"},
        {"v2: a parent's smaller limit binds the child", "0::/slurm/job_7/step_0/task_0\n", v2_mount,
         {{"/sys/fs/cgroup/slurm/job_7/step_0/task_0/memory.max", "max\n"},
          {"/sys/fs/cgroup/slurm/job_7/step_0/memory.max", "8589934592\n"},
          {"/sys/fs/cgroup/slurm/job_7/memory.max", "7516192768\n"}},
         7516192768, "/sys/fs/cgroup/slurm/job_7/memory.max"},
        {"v2 without limits anywhere", "0::/user.slice\n", v2_mount,
         {{"/sys/fs/cgroup/user.slice/memory.max", "max\n"}}, 0, ""},
        {"hybrid: v2 has no memory controller, v1 holds the limit",
         "4:memory:/process_api/job\n0::/\n", hybrid_mounts,
         {{"/sys/fs/cgroup/memory/process_api/job/memory.limit_in_bytes", "1073741824\n"},
          {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         1073741824, "/sys/fs/cgroup/memory/process_api/job/memory.limit_in_bytes"},
        {"v1 unlimited (2^63 rounded down to a page)", "9:cpu,memory:/\n",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n",
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 0, ""},
        {"container: the mount shows the container's own group", "0::/docker/abc\n",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/memory.max", "536870912\n"}}, 536870912, "/sys/fs/cgroup/memory.max"},
        {"a value that is not a number", "0::/a\n", v2_mount, {{"/sys/fs/cgroup/a/memory.max", "lots\n"}}, 0, ""},
        {"no cgroup file system mounted", "0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, 0, ""},
    };
    for (const CgroupTree& tree : trees) {
        SCOPED_TRACE(tree.what);
        const FakeCgroupRoot fake(tree.cgroup, tree.mountinfo, tree.files);
        const std::optional<korv::CgroupLimit> limit = korv::cgroup_memory_limit(fake.root.string());
        EXPECT_EQ(limit ? limit->bytes : 0, tree.want_bytes);
        EXPECT_EQ(limit ? limit->file : std::string(), tree.want_file);
    }
}

// snakemake --cores N inside one SLURM allocation: the jobs share its
// limit, and a call that planned with the whole limit beside a 1.2 GiB
// neighbour was OOM-killed. Of several limits the one with the least room
// binds; the file cache the kernel drops first is not held.
TEST(CgroupLimit, RoomIsTheLimitLessWhatTheGroupHolds) {
    // 64 bits wide, so that products such as 8192 * kMiB don't overflow an int.
    constexpr int64_t kMiB = 1 << 20;
    const char* v2_mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const struct {
        const char* what;
        const char* cgroup;
        const char* mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        // Held is usage less inactive file cache. First tree: 1330 - 100 = 1230 MiB. In the v1
        // tree the total_ line counts, not the plain inactive_file: 1024 - 256 = 768 MiB. In the
        // second tree the step has 4096 - 512 = 3584 MiB of room and its parent 8192 - 7680 = 512,
        // so the parent is reported despite its larger limit.
        int64_t want_limit, want_held;
        const char* want_file;
    } trees[] = {
        {"v2: a neighbour in the job, 100 MiB of it inactive file cache", "0::/slurm/job_7\n", v2_mount,
         {{"/sys/fs/cgroup/slurm/job_7/memory.max", std::to_string(2560 * kMiB)},
          {"/sys/fs/cgroup/slurm/job_7/memory.current", std::to_string(1330 * kMiB)},
          {"/sys/fs/cgroup/slurm/job_7/memory.stat", "anon 1300000000\nactive_file 1000\ninactive_file " +
                                                         std::to_string(100 * kMiB) + "\n"}},
         2560 * kMiB, 1230 * kMiB, "/sys/fs/cgroup/slurm/job_7/memory.max"},
        {"v2: a parent with a larger limit but less room binds", "0::/slurm/job_7/step_0\n", v2_mount,
         {{"/sys/fs/cgroup/slurm/job_7/step_0/memory.max", std::to_string(4096 * kMiB)},
          {"/sys/fs/cgroup/slurm/job_7/step_0/memory.current", std::to_string(512 * kMiB)},
          {"/sys/fs/cgroup/slurm/job_7/memory.max", std::to_string(8192 * kMiB)},
          {"/sys/fs/cgroup/slurm/job_7/memory.current", std::to_string(7680 * kMiB)}},
         8192 * kMiB, 7680 * kMiB, "/sys/fs/cgroup/slurm/job_7/memory.max"},
        {"v1: usage less the subtree's inactive file cache", "4:memory:/job\n",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", std::to_string(2048 * kMiB)},
          {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", std::to_string(1024 * kMiB)},
          {"/sys/fs/cgroup/memory/job/memory.stat", "inactive_file 1\ntotal_inactive_file " +
                                                        std::to_string(256 * kMiB) + "\n"}},
         2048 * kMiB, 768 * kMiB, "/sys/fs/cgroup/memory/job/memory.limit_in_bytes"},
        {"usage that cannot be read: the whole limit", "0::/a\n", v2_mount,
         {{"/sys/fs/cgroup/a/memory.max", std::to_string(1024 * kMiB)}}, 1024 * kMiB, 0, "/sys/fs/cgroup/a/memory.max"},
    };
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.what);
        const FakeCgroupRoot fake(tree.cgroup, tree.mountinfo, tree.files);
        const std::optional<korv::CgroupLimit> limit = korv::cgroup_memory_limit(fake.root.string());
        // Every tree here has a limit. ASSERT leaves the test when there is none, before the lines
        // below dereference an empty optional.
        ASSERT_TRUE(limit);
        EXPECT_EQ(limit->bytes, tree.want_limit);
        EXPECT_EQ(limit->held, tree.want_held);
        EXPECT_EQ(limit->room(), tree.want_limit - tree.want_held);
        EXPECT_EQ(limit->file, tree.want_file);
    }
}

// The CPU count is quota divided by period, rounded up: 150000 / 100000 gives 2 and 10000 / 100000
// gives 1, so a small quota never yields zero CPUs. "max", a negative quota, and an unreadable
// quota or period all count as no quota.
TEST(CpuQuota, FilesOfBothVersions) {
    const char* v2_mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const char* v1_mounts =
        "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    // The mount point itself contains a comma, as v1 names it after the controllers mounted
    // together.
    const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct/job";
    struct Row {
        const char* what;
        bool v2;
        std::string quota;   // cpu.max, or v1's cpu.cfs_quota_us
        std::string period;  // v1's cpu.cfs_period_us
        std::optional<int> want;
    };
    const Row rows[] = {
        {"v2 without a quota", true, "max 100000\n", "", std::nullopt},
        {"v2 two CPUs", true, "200000 100000\n", "", 2},
        {"v2 one and a half CPUs round up", true, "150000 100000\n", "", 2},
        {"v2 a tenth of a CPU is still one", true, "10000 100000\n", "", 1},
        {"v2 garbage", true, "lots of CPUs\n", "", std::nullopt},
        {"v2 a quota without its period", true, "200000\n", "", std::nullopt},
        {"v2 a negative quota", true, "-200000 100000\n", "", std::nullopt},
        {"v1 without a quota (-1)", false, "-1\n", "100000\n", std::nullopt},
        {"v1 three CPUs", false, "300000\n", "100000\n", 3},
        {"v1 1.5 CPUs round up", false, "150000\n", "100000\n", 2},
        {"v1 garbage period", false, "200000\n", "often\n", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both branches are temporaries of the same type, so the chosen one is built directly in
        // tree. No intermediate object exists whose destructor would delete the files before they
        // are read.
        const FakeCgroupRoot tree =
            row.v2 ? FakeCgroupRoot("0::/job\n", v2_mount, {{"/sys/fs/cgroup/job/cpu.max", row.quota}})
                   : FakeCgroupRoot("2:cpu,cpuacct:/job\n0::/\n", v1_mounts,
                                    {{v1 + "/cpu.cfs_quota_us", row.quota}, {v1 + "/cpu.cfs_period_us", row.period}});
        EXPECT_EQ(korv::cgroup_cpu_quota(tree.root.string()), row.want);
    }
}

// The step's own "max" must not end the search: its parent allows 400000 / 100000 = 4 CPUs and the
// group above that 8, so 4 binds.
TEST(CpuQuota, AParentsSmallerQuotaBindsTheChild) {
    const FakeCgroupRoot tree("0::/slurm/job_7/step_0\n", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                              {{"/sys/fs/cgroup/slurm/job_7/step_0/cpu.max", "max 100000\n"},
                               {"/sys/fs/cgroup/slurm/job_7/cpu.max", "400000 100000\n"},
                               {"/sys/fs/cgroup/slurm/cpu.max", "800000 100000\n"}});
    EXPECT_EQ(korv::cgroup_cpu_quota(tree.root.string()), 4);
    // Replaces the folder that tree still refers to, which is why the quota of tree is read first.
    const FakeCgroupRoot none("0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {});
    EXPECT_EQ(korv::cgroup_cpu_quota(none.root.string()), std::nullopt);
}

// The smallest known count wins, and a later source takes the name only when it is strictly
// smaller, in the order machine, mask, quota. So a mask equal to the machine leaves kMachine, and
// a quota equal to the mask leaves kCpuSet.
TEST(CpuBudget, TheLeastSourceAndItsName) {
    using korv::CpuLimit;
    struct Row {
        const char* what;
        unsigned hardware;
        std::optional<int> affinity, quota;
        int cpus;
        CpuLimit limit;
    };
    // A hardware count of 0 is unknown, not a minimum: the mask's 6 then stands in for the machine
    // and keeps its name. With nothing known the budget is 4, the same fallback apply_presets
    // uses.
    const Row rows[] = {
        {"the whole machine", 15, 15, std::nullopt, 15, CpuLimit::kMachine},
        {"taskset -c 0,1", 15, 2, std::nullopt, 2, CpuLimit::kCpuSet},
        {"a 2-CPU quota", 15, 15, 2, 2, CpuLimit::kCgroupQuota},
        {"a quota that ties the mask leaves it the mask's", 15, 2, 2, 2, CpuLimit::kCpuSet},
        {"a quota above the mask", 15, 2, 4, 2, CpuLimit::kCpuSet},
        {"a quota below the mask", 15, 4, 3, 3, CpuLimit::kCgroupQuota},
        {"a quota above the machine", 4, std::nullopt, 8, 4, CpuLimit::kMachine},
        {"the machine unknown: its mask", 0, 6, std::nullopt, 6, CpuLimit::kMachine},
        {"nothing known", 0, std::nullopt, std::nullopt, 4, CpuLimit::kMachine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const korv::CpuBudget b = korv::cpu_budget_of(row.hardware, row.affinity, row.quota);
        EXPECT_EQ(b.cpus, row.cpus);
        EXPECT_EQ(b.limit, row.limit);
    }
    // This process: at least one CPU, never more than its mask.
    const korv::CpuBudget here = korv::cpu_budget();
    EXPECT_GE(here.cpus, 1);
    // The mask may be unavailable, in which case there is no upper bound to compare with.
    if (const std::optional<int> mask = korv::affinity_cpus()) {
        EXPECT_LE(here.cpus, *mask);
    }
}

// The note names the CPU set or the quota only when that source really decided the count. A given
// count gets no note, and a count set by the machine or by a preset cap is plain auto.
TEST(ThreadSource, BannerNoteOfTheCount) {
    struct Row {
        const char* what;
        int32_t given;  // opts.thread on entry
        korv::CpuBudget cpus;
        int64_t host_mib;
        const char* want;
    };
    // 65536 MiB keeps the cap at 16, above every CPU count used with it, so the budget decides. In
    // the last row the mask allows 12 but the tight host caps at 8, so the mask is not named.
    const Row rows[] = {
        {"given", 2, {2, korv::CpuLimit::kCpuSet}, 65536, ""},
        {"whole machine", 0, {15, korv::CpuLimit::kMachine}, 65536, " (auto)"},
        {"CPU set", 0, {2, korv::CpuLimit::kCpuSet}, 65536, " (CPU set)"},
        {"cgroup quota", 0, {3, korv::CpuLimit::kCgroupQuota}, 65536, " (cgroup quota)"},
        {"the cap of a tight host, not the mask, chose 8", 0, {12, korv::CpuLimit::kCpuSet}, 8000, " (auto)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Opts o;
        o.compute = "cpu";
        o.thread = row.given;
        // Has to run before thread_source_text, which needs both the outcome and the thread count
        // that this call fills in.
        const korv::PresetOutcome p =
            korv::apply_presets(o, row.host_mib, std::nullopt, static_cast<unsigned>(row.cpus.cpus));
        EXPECT_EQ(korv::thread_source_text(p, o, row.cpus), row.want);
    }
}

// Input is in bytes and the budget in MiB: 10 GiB is 10240 MiB, and four fifths of that is 8192.
// In gb_text a GB is 2^30 bytes, so 2899102924 prints as 2.7, and 64 MiB is shown in MB.
TEST(Budget, ShareOfTheUsableMemory) {
    EXPECT_EQ(korv::default_budget_mib(0), 0);  // nothing known: no budget
    // The braces make the shift 64 bits wide; 10 << 30 does not fit in a 32-bit int.
    EXPECT_EQ(korv::default_budget_mib(int64_t{10} << 30), 8192);
    EXPECT_EQ(korv::gb_text(int64_t{3} << 30), "3.0 GB");
    EXPECT_EQ(korv::gb_text(2899102924), "2.7 GB");
    EXPECT_EQ(korv::gb_text(int64_t{64} << 20), "64 MB");
}

}  // namespace
