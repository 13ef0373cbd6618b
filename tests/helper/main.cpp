// The main of every test executable: each test gets a fresh temporary
// directory ($TMPDIR/ipclab-test.*), removed when it ends, and the process adopts the orphans of
// the programs it runs so that they can be reaped and never outlive a test.
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace ipclab {
namespace {

std::string current_dir;

class TestDirectories : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        forget_timeouts();
        // In $TMPDIR when set (tools/mutants points it into its scratch
        // copy, so that an interrupted run leaves nothing behind), else /tmp.
        const char* tmpdir = getenv("TMPDIR");
        std::string pattern =
            std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/ipclab-test.XXXXXX";
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            perror("mkdtemp");
            std::abort();
        }
        current_dir = made;
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::error_code ignored;
        std::filesystem::remove_all(current_dir, ignored);
        current_dir.clear();
    }
};

// Under CTest (IPCLAB_SKIPPED_DIR set), a skipped test leaves its reason in
// a file of that directory, named after the test: CTest's summary names
// skipped tests, and tests/helper/skipped_reasons.py then says why.
class SkipReasons : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { reason.clear(); }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.skipped())
            reason += (reason.empty() ? "" : "; ") + std::string(result.message());
    }
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        const char* dir = getenv("IPCLAB_SKIPPED_DIR");
        if (dir == nullptr || *dir == '\0' || !test.result()->Skipped())
            return;
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::string file = name;
        std::replace(file.begin(), file.end(), '/', '_');
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        std::ofstream(std::string(dir) + "/" + file) << name << "\n" << reason << "\n";
    }
    std::string reason;
};

}  // namespace

const std::string& test_dir() { return current_dir; }

}  // namespace ipclab

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A program that stops reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The programs a test runs must not reach the test process: nothing it
    // inherited (a descriptor its results go to) is handed down to them,
    // and, not dumpable, it cannot be traced nor its /proc entries opened
    // by another process of the same user. Nor are the processes it forks,
    // until they have closed what they inherited of it (run.cpp).
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    prctl(PR_SET_DUMPABLE, 0);
    // Where the programs run as a user of their own, the test uses files as
    // that user (its real and effective uid stay root's, out of their
    // reach): what it makes is theirs to use, as a test's folder is its
    // programs' anywhere else, and it reads their /proc as they may.
    if (const uid_t uid = ipclab::program_uid(); uid != static_cast<uid_t>(-1)) {
        setfsgid(uid);
        setfsuid(uid);
        if (setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(uid)) {
            perror("setfsuid");
            return 125;
        }
    }
    // Where there are no namespaces, Landlock rules keep /proc from being
    // written (and, in a traced run, read) by what the test starts.
    ipclab::restrict_paths_here();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ipclab::TestDirectories);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ipclab::SkipReasons);
    return RUN_ALL_TESTS();
}
