// pagewatch's refusals and its growing of a short file, and the peer
// pagepoke: the byte it changes, and what it refuses. Failures of single
// calls are injected with strace, with the fifty one-second sleeps skipped.
#include "report.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace ipclab {
namespace {

constexpr std::string_view a_line = "a b c d e f \n";

std::string mapped_file() { return test_dir() + "/temp_mmap.txt"; }

std::string fifty_a_lines()
{
    std::string s;
    for (int i = 0; i < 50; ++i)
        s += a_line;
    return s;
}

Result run_argv(std::vector<std::string> argv)
{
    Options options;
    options.argv = std::move(argv);
    return run(options);
}

TEST(Pagewatch, RefusesADirectoryOrAFifoInPlaceOfTheFile)
{
    ASSERT_EQ(mkdir(mapped_file().c_str(), 0700), 0);
    Result r = run_argv({program("pagewatch")});
    expect_report(r, "pagewatch", "pagewatch: open(./temp_mmap.txt): Is a directory\n", "open");

    ASSERT_EQ(rmdir(mapped_file().c_str()), 0);
    ASSERT_EQ(mkfifo(mapped_file().c_str(), 0600), 0);
    r = run_argv({program("pagewatch")});
    expect_report(r, "pagewatch", "pagewatch: mmap(./temp_mmap.txt): not a regular file\n", "mmap");
}

// The letters are in the file before the first line is printed: in a file
// of the test directory, and through a symlink to a file on tmpfs (where
// /tmp often lives).
TEST(Pagewatch, GrowsAShortFileToSixBytesThroughASymlinkToo)
{
    struct statfs fs = {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)  // TMPFS_MAGIC
        return skip_lacking("/dev/shm on tmpfs");
    char on_tmpfs[] = "/dev/shm/ipclab-pagewatch.XXXXXX";
    const int fd = mkstemp(on_tmpfs);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const std::string& target : {mapped_file(), std::string(on_tmpfs)}) {
        write_file(target, "xy");
        if (target != mapped_file()) {
            EXPECT_EQ(symlink(target.c_str(), mapped_file().c_str()), 0);
        }
        Options options;
        options.argv = {program("pagewatch")};
        options.output = Output::terminal;
        Process watcher(options);
        EXPECT_TRUE(watcher.wait_for(a_line)) << target << ": " << watcher.out() << watcher.err();
        EXPECT_EQ(read_file(target), "abcdef") << target;
        unlink(mapped_file().c_str());
    }
    unlink(on_tmpfs);
}

// ./temp_mmap.txt a symlink to /proc/sys/kernel/hostname: the file is a
// kernel interface, and nothing is written into it, not even a message
// when standard error was closed and the file took descriptor 2. Each run
// has a private UTS namespace with a host name of its own, so a broken
// build can only change that one; a shell in the namespace prints the host
// name after the run. Where no namespace can be made the program runs as a
// user of its own (program_uid()), who may not write the host name: the
// shell prints the machine's own, unchanged.
TEST(Pagewatch, NeverWritesIntoAKernelInterfaceFile)
{
    const bool own_name = namespaces_here();
    if (!own_name && program_uid() == static_cast<uid_t>(-1))
        return skip_here("a private UTS namespace, or a user of the program's own");
    char machine_name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(machine_name, sizeof machine_name - 1), 0);
    const std::string host = own_name ? "ipclab-uts" : machine_name;
    const bool program_is_root = geteuid() == 0 && program_uid() == static_cast<uid_t>(-1);
    ASSERT_EQ(symlink("/proc/sys/kernel/hostname", mapped_file().c_str()), 0);
    for (const std::string name : {"pagewatch", "pagepoke"}) {
        if (!checked(name))
            continue;
        for (const bool stderr_closed : {false, true}) {
            Options options;
            options.argv = {"/bin/sh", "-c", "\"$0\"; status=$?; cat /proc/sys/kernel/hostname; exit $status",
                            program(name == "pagepoke" ? "peers/pagepoke" : name)};
            options.before_exec = [stderr_closed, own_name, &host] {
                if (own_name &&
                    (!unshare_as_owner(CLONE_NEWUTS) || sethostname(host.data(), host.size()) != 0))
                    _exit(125);
                if (stderr_closed)
                    close(STDERR_FILENO);
            };
            const Result r = run(options);
            const std::string message =
                name + ": mmap(./temp_mmap.txt): on proc, a kernel interface: refused\n";
            // Only root may open the file for writing; others meet EACCES first.
            const std::string denied = name + ": open(./temp_mmap.txt): Permission denied\n";
            EXPECT_EQ(r.out, host + "\n")
                << name << ", stderr closed " << stderr_closed << ": " << r.describe();
            EXPECT_EQ(r.status, 1) << name << ": " << r.describe();
            if (stderr_closed)
                EXPECT_EQ(r.err, "") << name;
            else
                // Another version may refuse the file by other means than
                // ours (fstatfs): a report in any words.
                EXPECT_TRUE(ours(name == "pagepoke" ? "peers/pagepoke" : name)
                                ? r.err == message || (!program_is_root && r.err == denied)
                                : !r.err.empty())
                    << name << ": a report of the refusal on standard error; " << r.describe();
        }
    }
}

// strace's options, with pagewatch's one-second sleeps skipped (they
// return at once).
std::vector<std::string> strace_skipping_sleeps(std::vector<std::string> options)
{
    std::vector<std::string> argv = {"-qq", "-e", "inject=clock_nanosleep:retval=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// The calls of `calls` (strace's names, or a class such as %fstat) that a
// run makes on ./temp_mmap.txt, in order, with sleeps skipped: each one's
// system call name and which call of its kind it is, counted from the
// program's start as strace's when= counts. A call the contract lets a
// program make or not (fstatfs, fallocate...) is made to fail only where
// this record shows it.
std::vector<std::pair<std::string, int>> calls_on_file(const std::string& calls, Options options)
{
    options.strace = strace_skipping_sleeps({"-y", "-e", "trace=" + calls + ",clock_nanosleep"});
    std::istringstream lines(run(options).trace);
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> on_file;
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('('));
        const int count = ++seen[name];
        // munmap names no file: the unmapping of six bytes is the file's.
        if (line.find("temp_mmap.txt>") != std::string::npos ||
            (name == "munmap" && line.find(", 6)") != std::string::npos))
            on_file.emplace_back(name, count);
    }
    return on_file;
}

// Where standard output goes: a pipe, /dev/full, or a terminal opened for
// reading only (each line fails at its newline, and nothing is left for
// the final fclose to find).
enum class Stdout { pipe, full, read_only_terminal };

// Whether a version must make the call a row makes fail: the contract asks
// for it (the mapping, its unmapping, the file's closing); ours makes it,
// though the contract lets another version do without (fstat, fstatfs,
// posix_fallocate: a non-regular file refused by mmap, a kernel file
// refused by other sound means, a short file grown by ftruncate or a
// write at its end); or only other versions make it.
enum class Made { always, by_ours, when_made };

// One run in which a call on the file fails as the kernel could make it
// fail, or standard output cannot be written.
struct Injection {
    std::string program;
    std::string call;   // made to fail on the file (strace's names, comma-separated); empty: none
    std::string named;  // what the report must name: the call, or what its names share
    Made made;
    std::string error;
    std::string before;  // the file's bytes before the run
    Stdout output;
    std::string out;
    std::string err;  // ours, word for word
    int status;
    std::string after;
};

const std::vector<Injection>& injections()
{
    static const std::string fifty = fifty_a_lines();
    static const std::vector<Injection> rows = {
        // A class of calls (%fstat: fstat, newfstatat, statx...) is named
        // in a report by what its members share ("stat").
        {"pagewatch", "%fstat", "stat", Made::by_ours, "EIO", "123456", Stdout::pipe, "",
         "pagewatch: fstat(./temp_mmap.txt): Input/output error\n", 1, "123456"},
        {"pagewatch", "%fstatfs", "statfs", Made::by_ours, "ENOSYS", "123456", Stdout::pipe, "",
         "pagewatch: fstatfs(./temp_mmap.txt): Function not implemented\n", 1, "123456"},
        {"pagewatch", "fallocate", "fallocate", Made::by_ours, "ENOSPC", "ab", Stdout::pipe, "",
         "pagewatch: posix_fallocate(./temp_mmap.txt): No space left on device\n", 1, "ab"},
        // Six bytes or more: never extended, so a failing fallocate is never met.
        {"pagewatch", "fallocate", "fallocate", Made::when_made, "ENOSPC", "1234567", Stdout::pipe, fifty, "",
         0, "abcdef7"},
        {"pagewatch", "ftruncate", "truncate", Made::when_made, "EIO", "ab", Stdout::pipe, "",
         "pagewatch: ftruncate(./temp_mmap.txt): Input/output error\n", 1, "ab"},
        {"pagewatch", "write,pwrite64", "write", Made::when_made, "ENOSPC", "ab", Stdout::pipe, "",
         "pagewatch: write(./temp_mmap.txt): No space left on device\n", 1, "ab"},
        {"pagewatch", "mmap", "mmap", Made::always, "ENOMEM", "123456", Stdout::pipe, "",
         "pagewatch: mmap(./temp_mmap.txt): Cannot allocate memory\n", 1, "123456"},
        {"pagewatch", "close", "close", Made::always, "EIO", "123456", Stdout::pipe, fifty,
         "pagewatch: close(./temp_mmap.txt): Input/output error\n", 1, "abcdef"},
        {"pagewatch", "", "write", Made::always, "", "123456", Stdout::full, "",
         "pagewatch: write error: No space left on device\n", 1, "abcdef"},
        {"pagewatch", "", "write", Made::always, "", "123456", Stdout::read_only_terminal, "",
         "pagewatch: write error: Bad file descriptor\n", 1, "abcdef"},
        {"peers/pagepoke", "mmap", "mmap", Made::always, "ENOMEM", "abcdef", Stdout::pipe, "",
         "pagepoke: mmap(./temp_mmap.txt): Cannot allocate memory\n", 1, "abcdef"},
        {"peers/pagepoke", "", "write", Made::always, "", "abcdef", Stdout::full, "",
         "pagepoke: write error: No space left on device\n", 1, "zbcdef"},
        {"peers/pagepoke", "", "write", Made::always, "", "abcdef", Stdout::read_only_terminal, "",
         "pagepoke: write error: Bad file descriptor\n", 1, "zbcdef"},
        {"peers/pagepoke", "munmap", "munmap", Made::always, "EINVAL", "abcdef", Stdout::pipe,
         "pagepoke: byte 0 of ./temp_mmap.txt: 'a' -> 'z'\n",
         "pagepoke: munmap(./temp_mmap.txt): Invalid argument\n", 1, "zbcdef"},
    };
    return rows;
}

// The options of a run of a row's program, standard output as the row says.
Options options_for(const Injection& injection)
{
    write_file(mapped_file(), injection.before);
    Options options;
    options.argv = {program(injection.program)};
    if (sanitized_build())
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot work under ptrace
    if (injection.output != Stdout::pipe) {
        const bool full = injection.output == Stdout::full;
        options.output = full ? Output::pipe : Output::terminal;
        options.before_exec = [full] {
            const int fd = full ? open("/dev/full", O_WRONLY) : open("/proc/self/fd/1", O_RDONLY | O_NOCTTY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(125);
            close(fd);
        };
    }
    return options;
}

// The run with the row's call made to fail, as the first one on the file,
// counted from its first traced run `first` (the call's name, which of its
// kind).
Result run_with(const Injection& injection, const std::pair<std::string, int>& first)
{
    Options options = options_for(injection);
    // On the read-only terminal the trace tells how many writes were tried.
    std::vector<std::string> strace = strace_skipping_sleeps({});
    if (injection.call == "mmap" || injection.call.starts_with("%")) {
        // Met before the first line, so before any sleep: strace's path
        // filter alone picks the file's own call. (Counting calls would not:
        // a sanitizer's runtime maps memory of its own, more in some runs.)
        strace = {"-qq", "-P", mapped_file(), "-e", "inject=" + injection.call + ":error=" + injection.error};
    } else if (!injection.call.empty()) {
        strace.insert(strace.end(), {"-e", "inject=" + first.first + ":error=" + injection.error +
                                               ":when=" + std::to_string(first.second)});
    }
    options.strace = strace;
    return run(options);
}

// A failed call is reported by its name and the file's, nothing more is
// done, status 1; so is a failed write of the output, and on a terminal the
// first line that fails is the last one tried. A call is made to fail only
// where a first run shows the program made it (Made says when it must).
TEST(PagewatchAndPagepoke, FailedCallsAreReportedByName)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return skip_lacking("/usr/bin/strace");
    for (const Injection& injection : injections()) {
        if (!checked(injection.program))
            continue;
        const std::string what = injection.program + " " +
                                 (!injection.call.empty()            ? injection.call
                                  : injection.output == Stdout::full ? "on /dev/full"
                                                                     : "on a read-only terminal");
        IPCLAB_WHERE(what);
        std::pair<std::string, int> first;
        if (!injection.call.empty()) {
            // The close row: the mapping is unmapped and the file closed at
            // the end; what never came is said, not a report of a close
            // that was never called.
            const bool at_end = injection.call == "close";
            const auto made = calls_on_file(at_end ? "close,munmap" : injection.call, options_for(injection));
            const auto of = [&made](const std::string& name) {
                return std::ranges::find_if(made, [&name](const auto& call) { return call.first == name; });
            };
            if (at_end && (of("munmap") == made.end() || of("close") == made.end())) {
                const std::string unmapped =
                    of("munmap") == made.end() ? "never unmapped its mapping (munmap)" : "";
                const std::string closed =
                    of("close") == made.end() ? "never closed ./temp_mmap.txt (close)" : "";
                finding("unreleased",
                        {{"what", unmapped + (unmapped.empty() || closed.empty() ? "" : " and ") + closed}});
                ADD_FAILURE() << injection.program << ": " << unmapped
                              << (unmapped.empty() || closed.empty() ? "" : " and ") << closed;
                continue;
            }
            const auto call = at_end ? of("close") : made.begin();
            if (call == made.end()) {
                // No such call on the file: nothing to make fail, unless the
                // contract asks for it, or it is ours, which makes it.
                EXPECT_TRUE(injection.made == Made::when_made ||
                            (injection.made == Made::by_ours && !ours(injection.program)))
                    << injection.program << " made no " << injection.call << " call on ./temp_mmap.txt";
                continue;
            }
            first = *call;
        }
        const Result r = run_with(injection, first);
        expect_report(r, injection.program, injection.err, injection.named, injection.status, injection.out);
        EXPECT_EQ(read_file(mapped_file()), injection.after) << what;
        if (injection.output == Stdout::read_only_terminal) {
            const std::string trace = "\n" + r.trace;
            std::size_t tries = 0;
            for (std::size_t at = 0; (at = trace.find("\nwrite(1, ", at)) != std::string::npos; ++at)
                ++tries;
            EXPECT_EQ(tries, 1U) << what << ": the first line that fails must end the output; writes tried";
        }
    }
}

TEST(Pagepoke, ChangesOneByteInPlace)
{
    write_file(mapped_file(), "abcdef and more");
    Result r = run_argv({program("peers/pagepoke")});
    EXPECT_TRUE(r.status == 0 && r.err.empty()) << r.describe();
    EXPECT_EQ(r.out, "pagepoke: byte 0 of ./temp_mmap.txt: 'a' -> 'z'\n");
    r = run_argv({program("peers/pagepoke"), "5", "Q"});
    EXPECT_EQ(r.out, "pagepoke: byte 5 of ./temp_mmap.txt: 'f' -> 'Q'\n") << r.describe();
    EXPECT_EQ(read_file(mapped_file()), "zbcdeQ and more");

    write_file(test_dir() + "/other", "123456");
    r = run_argv({program("peers/pagepoke"), "2", "#", "other"});
    EXPECT_EQ(r.out, "pagepoke: byte 2 of other: '3' -> '#'\n") << r.describe();
    EXPECT_EQ(read_file(test_dir() + "/other"), "12#456");
}

TEST(Pagepoke, RejectsBadArgumentsWithUsage)
{
    write_file(mapped_file(), "abcdef");
    const std::vector<std::vector<std::string>> bad = {
        {"0"},       {"6", "z"}, {"-1", "z"}, {"x", "z"},
        {"00", "z"}, {"0", ""},  {"0", "zz"}, {"0", "z", "temp_mmap.txt", "extra"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv = {program("peers/pagepoke")};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = run_argv(argv);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.describe();
        EXPECT_EQ(r.err.rfind("usage: pagepoke [INDEX CHAR [FILE]]\n", 0), 0U) << r.describe();
    }
    EXPECT_EQ(read_file(mapped_file()), "abcdef");
}

TEST(Pagepoke, RefusesAMissingShortOrNonRegularFile)
{
    const std::string poke = program("peers/pagepoke");
    Result r = run_argv({poke});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "pagepoke: open(./temp_mmap.txt): No such file or directory\n");
    EXPECT_NE(access(mapped_file().c_str(), F_OK), 0) << "created the file";

    write_file(mapped_file(), "abcde");
    r = run_argv({poke});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "pagepoke: mmap(./temp_mmap.txt): shorter than six bytes (start pagewatch first)\n");
    EXPECT_EQ(read_file(mapped_file()), "abcde");

    // With standard error closed, the file would be descriptor 2, and the
    // message would go into it.
    write_file(test_dir() + "/s.txt", "ab");
    Options closed;
    closed.argv = {poke, "0", "z", "s.txt"};
    closed.before_exec = [] { close(STDERR_FILENO); };
    r = run(closed);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(read_file(test_dir() + "/s.txt"), "ab");

    ASSERT_EQ(mkfifo((test_dir() + "/fifo").c_str(), 0600), 0);
    r = run_argv({poke, "0", "z", "fifo"});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "pagepoke: mmap(fifo): not a regular file\n");
}

}  // namespace
}  // namespace ipclab
