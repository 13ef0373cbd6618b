// Runs the built programs as a user would, for black-box tests.
//
// A program runs in its own session and process group, in the test's
// temporary directory unless told otherwise. Its standard output is a pipe,
// a regular file or a pseudo-terminal; standard error is always a pipe.
// Output is read until every process that holds it has closed it, so a
// child that outlives its parent is still heard. Every run has a deadline:
// past it the whole process group is killed and the test fails with a
// message that names the program and shows what it printed.
//
// Use:
//   TEST(Greetordered, ChildBeforeParent)
//   {
//       ipclab::Options options;
//       options.argv = {ipclab::program("greetordered")};
//       options.output = ipclab::Output::terminal;
//       const ipclab::Result r = ipclab::run(options);
//       ipclab::expect_result(r, "Hello, World!\n");  // out, err "" and status 0
//   }
// and, to talk to a program while it runs:
//   ipclab::IpcNamespace ns;             // System V keys of the test's own
//   options.ipc = &ns;
//   options.pid_namespace = true;        // ids it signals reach only this run
//   ipclab::Process user2(options);
//   ASSERT_TRUE(user2.wait_for("User2: "));
//   user2.write("q\n");
//   ipclab::expect_result(user2.finish(), "User2: ");
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ipclab {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A bound that only a hang should outlast (a run's deadline, a wait for
// output): `base` for the default build, stretched as CTest's own limit for
// a test of this build is (the sanitizers slow every program down), so that
// a hang is still reported with its output before CTest ends the test.
// Process applies it to Options::timeout and to every wait_for.
constexpr Millis hang_bound(Millis base) { return base * IPCLAB_TEST_TIMEOUT_S / 240; }

// Where standard output goes.
enum class Output {
    pipe,      // fully buffered by stdio
    file,      // a regular file in the test directory, read back at the end
    terminal,  // a pseudo-terminal: line buffered by stdio
};

// Every kind of standard output, for tests that check all three.
constexpr Output all_outputs[] = {Output::pipe, Output::file, Output::terminal};

// "pipe", "file" or "terminal": for failure messages.
const char* name_of(Output output);
// Names the output in GoogleTest's messages and parameterised test names.
void PrintTo(Output output, std::ostream* os);

// A private System V IPC namespace (with a user namespace when not root).
// Segments made in it are invisible to the rest of the machine and vanish
// with it. Several runs may share one, so programs meet each other's
// segments as they would on a real machine.
class IpcNamespace {
public:
    IpcNamespace();
    ~IpcNamespace();
    IpcNamespace(const IpcNamespace&) = delete;
    IpcNamespace& operator=(const IpcNamespace&) = delete;

    // Joins the namespace. Only for a freshly forked, single-threaded child.
    void enter() const;

    // Runs `body` in a child process inside the namespace and returns its
    // exit status (0 when `body` returns normally, 125 when it cannot join).
    // Use it to prepare or inspect segments with the system calls directly.
    int run(const std::function<void()>& body) const;
    // The same, returning what `body` passed to tell() (and its status in
    // `status`): the bytes come through a pipe of the test's, not a file
    // that a program's leftover process could replace.
    std::string told(const std::function<void()>& body, int* status = nullptr) const;
    // In a body given to told(): passes `bytes` back to the test.
    static void tell(std::string_view bytes);

private:
    int user_fd_ = -1;  // -1 when running as root: no user namespace needed
    int ipc_fd_ = -1;
};

class Process;

struct Options {
    // argv[0] is a path; program("name") gives the path of a built program.
    std::vector<std::string> argv;
    // Working directory; empty means the test's own temporary directory.
    std::string cwd;
    // Changes to the inherited environment: "NAME=value" sets, "NAME" removes.
    std::vector<std::string> env;
    // Written to standard input, which is then closed (see also Process).
    std::string input;
    Output output = Output::pipe;
    // Standard input is the same pseudo-terminal (needs Output::terminal).
    // The terminal does not echo, and writes output bytes unchanged.
    bool terminal_input = false;
    // Join this namespace before exec.
    const IpcNamespace* ipc = nullptr;
    // Make fork, vfork and clone fail with EAGAIN (clone3 with ENOSYS, so
    // the C library falls back to clone) through a seccomp filter installed
    // just before exec.
    bool fail_process_creation = false;
    // Pin to this CPU (-1: leave the affinity as it is).
    int cpu = -1;
    // Run in a private PID namespace, with its own /proc (and a user
    // namespace when not root), so that whatever process ids the program
    // signals — planted ones, 0, -1 — it reaches only processes of this run.
    // The namespace's process 1 is a small init of ours, which starts the
    // program as process 2, adopts its orphans and lives until the last
    // process in the namespace has ended; the Result is the program's.
    // pid() is then the program's id inside (what getpid() gives it).
    // Where no namespace can be made (namespaces_here()), the program runs
    // as a user of its own instead (program_uid(): it can signal only the
    // processes of that user, the check's own), and the run's first
    // process, a child subreaper of the test's user, stands in for the
    // init: it adopts the orphans and ends when the last has ended; pid()
    // is then the program's id on the machine.
    bool pid_namespace = false;
    // Join the PID namespace of that run (started with pid_namespace and the
    // same `ipc`), so that programs of both runs can signal each other. The
    // namespace ends with that run: start it first, finish it last. Without
    // namespaces, a run of its own as pid_namespace makes it, beside the
    // other under the same program user.
    const Process* pid_namespace_of = nullptr;
    // Runs in the child just before exec (after the namespaces are joined).
    // Throwing or returning with errno set is not possible there: call
    // _exit(125) on failure.
    std::function<void()> before_exec;
    // Run the program under strace with these options (-f, -e trace=...,
    // -e inject=...; not -o, -p or a command): Result::trace is its record.
    // The program stops itself just before exec, and strace attaches to it
    // from outside its ancestry (in its PID namespace, if any), so neither
    // strace nor its record is the program's to reach: strace is not the
    // program's parent, its record is a file without a name, and, started
    // from a copy that may only be executed (IPCLAB_STRACE, which
    // tools/check gives), strace is not dumpable either.
    std::vector<std::string> strace;
    // Hold a side of every fork back, from outside the program: its tracer
    // (build/tools/hold, attached as strace is above, and instead of it: a
    // process has one tracer) keeps that side in a ptrace stop until the
    // other has ended, replaced its program or begun to wait ("child",
    // "parent", "parent-then-child": see tools/hold.cpp), or has ended or
    // replaced its program ("child-to-end", "parent-to-end"), or for
    // hold_max (not stretched). The kernel reports every new process to the
    // tracer, however it was made; nothing of ours is loaded into the
    // program or reaches its environment.
    std::string hold;
    Millis hold_max = Millis(60000);
    // The tracer's record (Result::trace, in strace's words: see
    // tools/hold.cpp) of every call of the write family with its bytes,
    // every call that makes a process, the waits, the signals delivered and
    // each process's end; held or not. Not with strace.
    bool record = false;
    // Shake every fork (tools/hold --shake) with this seed: the test
    // process's IPCLAB_SHAKE_SEED (tools/check --shake) gives one to every
    // run that has no tracer of its own, each run its own (seed/run number).
    std::string shake_seed;
    // For the whole run, from start to the last byte of output, on the
    // default build (stretched by hang_bound for a slower build).
    Millis timeout = Millis(10000);
    // Standard input, error and (Output::pipe) output are sockets, not
    // pipes: no other process can open a socket through /proc, so one that
    // may read this run's /proc (parleyhand reads its first party's maps)
    // still cannot write into its output or read its input.
    bool sealed = false;
    // The program cannot trace, nor read or write the memory of, any process
    // already running in its PID namespace (ptrace and process_vm_* fail,
    // /proc/PID/mem is /dev/null in a mount namespace of its own), though it
    // may read their /proc otherwise. Needs a PID namespace.
    bool confined = false;
    // Among the runs tools/check is told of (IPCLAB_RUN_TIMES); a run's
    // strace is not.
    bool counted = true;
};

// Each output is kept up to this many bytes; the rest is counted, not
// kept, so that a program that floods its output cannot flood the test.
constexpr std::size_t output_kept = std::size_t{256} * 1024;

struct Result {
    std::string out;
    std::string err;
    std::size_t out_dropped = 0;  // bytes past output_kept, not kept
    std::size_t err_dropped = 0;
    int status = -1;  // exit status, or -1 when ended by a signal or timed out
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;
    std::string trace;  // strace's record (Options::strace), or the holder's (Options::record)
    // One of our peers (build/peers/NAME), which a check runs beside the
    // program under check: NAME; its findings are not the program's.
    std::string peer;

    // For failure messages: status, signal, and both outputs quoted.
    std::string describe() const;
};

// A running program, for tests that talk to it while it runs.
class Process {
    struct Launch {};  // the run alone, its strace not started (for strace's own run)

public:
    explicit Process(Options options);
    Process(Launch /*unused*/, Options options);
    ~Process();  // kills the process group if it is still there
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The program's process id as it sees it itself: in a PID namespace its
    // id there, which is what it stores or prints.
    pid_t pid() const { return program_pid_; }
    // The program's id as this test sees it (the same as pid() outside a
    // PID namespace), for signalling the program alone; -1 once it is gone.
    pid_t host_pid() const;

    // Sends bytes to standard input (Options::input was sent first).
    void write(std::string_view bytes);
    // End of input: closes the pipe, or sends the EOF character on a terminal.
    void close_input();

    // Reads output until standard output holds `text` at or after byte
    // `from`, or `within` (stretched by hang_bound) has passed. Returns
    // whether it was seen.
    bool wait_for(std::string_view text, Millis within = Millis(5000), std::size_t from = 0);
    // Reads whatever output comes within `period` (for "nothing more
    // arrives" checks).
    void drain(Millis period);

    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

    // Sends a signal to the whole process group.
    void kill(int sig = SIGKILL);

    // Closes input, waits until the program has ended and all its output
    // is read, and returns what happened. On timeout the process group is
    // killed and the test fails with a message.
    Result finish();

private:
    int open_stdout();
    bool read_program_pid(int report);
    void open_namespaces();
    void feed_input();
    bool pump(std::chrono::steady_clock::time_point until);
    void reap(bool block);
    void signal_group(int sig);
    void fail_timeout(const char* what, const std::string& waiting);
    void start_tracer(Millis timeout);
    Result finish_run();
    bool await(const std::function<bool()>& done);

    Options options_;
    pid_t pid_ = -1;          // our child, leader of the run's process group
    pid_t program_pid_ = -1;  // see pid()
    int pidfd_ = -1;
    int ns_pid_fd_ = -1;  // pid_namespace: the namespaces others may join
    int ns_mnt_fd_ = -1;
    int ns_user_fd_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int out_file_ = -1;                // Output::file: the file, whose name is already gone
    std::unique_ptr<Process> tracer_;  // strace or the holder, attached to the program
    std::string pending_input_;
    bool close_after_input_ = false;
    bool exited_ = false;
    bool finished_ = false;
    bool partial_line_ = false;  // the last byte sent was not a newline
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point started_;  // when the program was started
    bool counted_ = false;  // among the runs tools/check is told of (IPCLAB_RUN_TIMES)
    Result result_;
};

// Runs a program to its end.
Result run(const Options& options);

// Checks a finished run, each part with its own EXPECT_EQ so that a failure
// shows both sides of what differs (and the whole run).
void expect_result(const Result& r, std::string_view out, std::string_view err = "", int status = 0);

// The path of a built program: program("copysplit") is build/copysplit.
std::string program(std::string_view name);
// Whether a table's row for program `name` runs: always, but when
// tools/check checks one program (IPCLAB_CHECKED_PROGRAM), only its rows.
bool checked(std::string_view name);
// Whether this place can make namespaces: tools/check sets
// IPCLAB_NO_NAMESPACES (to the reason) where it cannot, in a container that
// forbids them. There an IpcNamespace is the place's own, and a run that
// needs a PID namespace is not started: the test is skipped with the reason
// (skip_here), and tools/check reports it as SKIP, whatever came after.
bool namespaces_here();
void skip_here(std::string_view what);
// Where no namespace can be made: Landlock rules for the test process and
// everything it starts (main calls it first). Nothing may open a file under
// /proc for writing (the /proc/PID/mem of a process beside a confined
// program among them), and a traced run's program may not read /proc at
// all, where "TracerPid:" would tell it that it is held. False where the
// kernel, or a container's rules, give no Landlock.
bool restrict_paths_here();
// Skips the test for what this machine lacks (a tool, a filesystem), which
// any machine may install or mount: return skip_lacking("/usr/bin/strace").
void skip_lacking(std::string_view what);
// What a check found, as data: tools/check reads it from GoogleTest's XML
// report (a property "finding.N" of the test, N from 1 in the order found)
// and says it to the learner (tools/ipclab/causes.py, a sentence for each
// cause); GoogleTest's own messages are for people (tools/check --verbose)
// and no tool reads them. A cause key and its values, each a text; a name
// given more than once holds a list (the outputs that would do). Record it
// beside the EXPECT or ADD_FAILURE that fails:
//
//     finding("killed", {{"process", "child"}, {"signal", "SIGUSR1"}});
using Values = std::vector<std::pair<std::string, std::string>>;
void finding(std::string_view cause, const Values& values = {});
// Where in a check its findings are made ("pipe", "/dev/full"), for the
// rest of the scope: GoogleTest's SCOPED_TRACE for its messages, and the
// value "where" of each finding recorded meanwhile (the innermost), which
// a finding that says it otherwise gives as empty.
#define IPCLAB_WHERE(text)                                                                                   \
    const std::string ipclab_where_text_(text);                                                              \
    SCOPED_TRACE(ipclab_where_text_);                                                                        \
    const ::ipclab::Where ipclab_where_(ipclab_where_text_)
class Where {
public:
    explicit Where(const std::string& text);
    ~Where();
    Where(const Where&) = delete;
    Where& operator=(const Where&) = delete;
};
// `bytes` as a JSON string, the one quoting of a program's bytes that the
// tests and the tools share: a byte below 0x20 or above 0x7e is written
// \u00XX, one code point a byte, so that any bytes (a tab, bytes that are
// not UTF-8) come back exactly as they were.
std::string json_text(std::string_view bytes);
// The uid (also the group) every program a test starts runs as, where it
// is not the test process's own, or (uid_t)-1: tools/check in a place
// without namespaces (IPCLAB_PROGRAM_UID) runs the test process as root
// with the few capabilities it needs (changing user, signalling the
// programs, reaching the folders it shares with them) and each program
// under the check's own uid, with none. A process of one uid cannot
// signal, trace or open a process of another: the program reaches neither
// the test process nor the first process of its run. The test process
// uses files as that user (its filesystem uid): the folders and files it
// makes, its terminals included, are the programs' to use, as anywhere
// else, and it reads their /proc as their own user may.
uid_t program_uid();
// What a process sleeps in, from /proc, in a learner's words: "wait() for
// a child to end", "sigsuspend() for a signal", "write() to descriptor 1, a
// full pipe", "running, not waiting", "stopped"; "?" when /proc does not
// say. The failure of a run that had to be ended says it of each of its
// processes ("it was waiting: nudgegreet in wait() for a child to end, its
// child in sigsuspend() for a signal").
std::string waiting_in(pid_t pid);
// Forgets a timed-out run: from the first one on, the rest of a test starts
// no program (each such run fails at once), so that a program that never
// ends costs one timeout per test, not one per run. Called as a test starts;
// it also starts afresh the count of runs and their times that a run writes
// to the file IPCLAB_RUN_TIMES names, when set (tools/check reads it when a
// check runs out of time: a slow program, or a hung one?).
void forget_timeouts();
// The repository's top directory.
std::string source_dir();
// The current test's temporary directory (made before each test, removed after).
const std::string& test_dir();
// Whether a table test runs its row named `what`: every row, unless
// IPCLAB_ROWS is set (tools/mutants sets it for a fault that names its row,
// so that a table of slow rows costs one row a fault), then those whose
// name holds that text. A table none of whose rows is so named fails; one
// whose named rows do not run here (as root only, say) is skipped.
bool row_chosen(std::string_view what);
void expect_some_row_ran(int rows_named, int rows_run);
// True when the programs are built with sanitizers.
constexpr bool sanitized_build()
{
#ifdef IPCLAB_SANITIZE
    return true;
#else
    return false;
#endif
}

// Reads and writes whole files (test fixtures, checks of what a program left).
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Makes the calling process root of a new user namespace that maps its own
// ids, and unshares `flags` (CLONE_NEWNS, CLONE_NEWIPC...) with it; as root,
// only unshares `flags`. For before_exec hooks. Returns false on failure.
bool unshare_as_owner(int flags);

// For before_exec hooks: no new namespace, no mount and no other layout,
// from here on, as a container engine's default seccomp rules have it
// (unshare, setns, mount, a clone with a CLONE_NEW* flag and personality
// but for a few values fail with EPERM; clone3 with ENOSYS, so that the C
// library falls back to clone). Returns false on failure.
bool forbid_new_namespaces();

// Regular expressions, written in ECMAScript's syntax and matched by the C
// library's POSIX extended ones (regex.cpp translates: \d, \s, \w, \n, "."
// as any character but a line's end...; it refuses what POSIX has no form
// for: "(?:", lookaround, lazy quantifiers). std::regex's templates cost
// four seconds of compile. POSIX takes the longest of the matches that
// start first, where ECMAScript takes the first alternative that matches:
// write a pattern whose groups do not depend on which one wins. A match
// (regex_match) is of the whole text.
struct RegexCompiled;
class Regex {
public:
    explicit Regex(const std::string& pattern);
    explicit Regex(const char* pattern) : Regex(std::string(pattern)) {}
    const RegexCompiled& compiled() const { return *compiled_; }

private:
    std::shared_ptr<const RegexCompiled> compiled_;
};
// A group of a match: its text, and str() as std::smatch's groups have.
struct MatchGroup : std::string {
    std::string str() const { return *this; }
};
// What a search or a match found: each group's text and where it began
// (-1 for a group that took no part).
struct Match {
    std::vector<MatchGroup> groups;
    std::vector<std::ptrdiff_t> positions;
    const MatchGroup& operator[](std::size_t i) const { return groups.at(i); }
    std::ptrdiff_t position(std::size_t i) const { return positions.at(i); }
    std::ptrdiff_t length(std::size_t i) const { return static_cast<std::ptrdiff_t>(groups.at(i).size()); }
};
bool regex_search(const std::string& text, const Regex& regex);
bool regex_search(const std::string& text, Match& found, const Regex& regex);
bool regex_match(const std::string& text, const Regex& regex);
bool regex_match(const std::string& text, Match& found, const Regex& regex);
std::string regex_replace(const std::string& text, const Regex& regex, const std::string& with);
// How many times `regex` matches in `text`, one match after another.
std::size_t regex_count(const std::string& text, const Regex& regex);

}  // namespace ipclab
