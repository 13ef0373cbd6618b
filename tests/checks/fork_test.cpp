// copysplit, greetordered, greetloose and nudgegreet: exact traces on every
// kind of standard output, the report of a failed fork and of a failed
// write, and nudgegreet's child when its parent is gone.
#include "report.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace ipclab {
namespace {

Result run_program(std::string_view name, Output output)
{
    Options options;
    options.argv = {program(name)};
    options.output = output;
    // nudgegreet signals the id fork gave it: in a namespace of its own, a
    // broken build can signal nothing else.
    options.pid_namespace = name == "nudgegreet";
    return run(options);
}

std::string fate_with_child_held(const std::string& name);

// Runs a program `times` times on each kind of output and checks that every
// output is one of `allowed` and that it ended with status 0 and nothing on
// standard error. Returns the outputs seen. The first run that lacks a
// part is made again with the child held back, to say which process a
// signal ended, if one did.
std::set<std::string> outcomes(std::string_view name, const std::set<std::string>& allowed, int times)
{
    std::set<std::string> seen;
    bool replayed = false;
    for (const Output output : all_outputs) {
        for (int i = 0; i < times; ++i) {
            const Result r = run_program(name, output);
            const bool right = allowed.contains(r.out) && r.status == 0 && r.err.empty();
            const bool replay = !right && !replayed && !r.timed_out && r.out.size() < allowed.begin()->size();
            replayed = replayed || replay;
            EXPECT_TRUE(right) << name << " on a " << name_of(output) << ": " << r.describe()
                               << expected_stdout(r.out, allowed)
                               << (replay ? fate_with_child_held(std::string(name)) : "");
            seen.insert(r.out);
        }
    }
    return seen;
}

TEST(Copysplit, EachProcessShowsOnlyItsOwnChange)
{
    const std::string child = "Child process has variable a = aaadef\n";
    const std::string parent = "Parent process has variable a = abcbbb\n";
    outcomes("copysplit", {child + parent, parent + child}, 20);
}

TEST(Greetordered, GreetingIsInOrderOnEveryOutput)
{
    const auto seen = outcomes("greetordered", {"Hello, World!\n"}, 30);
    if (seen.size() != 1)
        finding("outputs-vary", {{"count", std::to_string(seen.size())}});
    EXPECT_EQ(seen.size(), 1U) << "the runs gave " << seen.size()
                               << " different outputs: the greeting must come in order every time";
}

TEST(Greetloose, EitherHalfMayComeFirst)
{
    outcomes("greetloose", {"Hello, World!\n", "World!\nHello, "}, 30);
}

TEST(Nudgegreet, GreetingIsInOrderOnEveryOutput) { outcomes("nudgegreet", {"Hello, World!\n"}, 30); }

// Which process wrote which bytes to a descriptor, from the holder's record
// (Options::record, tools/hold.cpp: every byte as \xNN, each call of the
// write family alike): the forking process is "parent", the process its
// fork made "child", any other "other". A call split around another
// process's ("<unfinished ...>", "<... clone resumed>") gives its result on
// the second line.
struct Writes {
    std::map<std::string, std::string> by;      // "parent 1", "child 2": the bytes, in order
    std::map<std::string, std::string> killed;  // "parent", "child": the signal that ended it ("SIGUSR1")
    // "child": the call of the write family a handler of that process made
    // between a signal's delivery ("--- SIGUSR1") and the handler's return
    // (rt_sigreturn), which the record has: the
    // call ("write"), what it wrote, the signal.
    struct Call {
        std::string call, bytes, signal;
    };
    std::map<std::string, Call> in_handler;
    // "child": the wait it began after a handler had run and never left:
    // the call ("pause"), and the signal caught (in Call::signal).
    std::map<std::string, Call> slept_after_catch;
    bool forked = false;
    bool held = false;  // the holder held a side: "# held" lines, its own
};

// The bytes of the record's -xx text ("\\x57\\x6f").
std::string unhex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 4 <= hex.size(); at += 4)
        bytes += static_cast<char>(std::stoi(hex.substr(at + 2, 2), nullptr, 16));
    return bytes;
}

// The calls of the write family, by name, as the record names them.
#define WRITE_FAMILY                                                                                         \
    "write|writev|pwrite64|pwritev2?|sendto|sendm?msg|vmsplice|sendfile|splice|tee|copy_file_range"

// A write's line in the record (-xx), whatever call of the write family
// made it: the process (1), the call (2), the descriptor (3), the bytes (4).
const Regex& write_call()
{
    static const Regex line(R"(^(\d+) +()" WRITE_FAMILY R"()\((\d+), \"((\\x[0-9a-f]{2})*)\")");
    return line;
}

// From the record: what each handler wrote, and
// the wait a process began after a handler had run and never left. A
// handler runs from the signal's delivery ("--- SIGUSR1") to its return
// (rt_sigreturn); a signal that no handler caught (an ignored SIGCHLD)
// has no return, and the next delivery starts afresh.
void read_handlers(const std::vector<std::string>& record, const std::string& parent,
                   const std::string& child, Writes& w)
{
    Match m;
    const auto who_is = [&](const std::string& pid) {
        return pid == parent ? "parent" : pid == child ? "child" : "other";
    };
    // By process: the signal being handled, what the handler wrote, the
    // last handler that returned, and the wait begun after it.
    std::map<std::string, std::string> handling, caught;
    std::map<std::string, Writes::Call> handler_wrote, waiting;
    const Regex delivered(R"(^(\d+) +--- (SIG[A-Z0-9]+) )");
    const Regex written(R"(^(\d+) +()" WRITE_FAMILY R"()\()");
    const Regex handler_return(R"(^(\d+) +rt_sigreturn\()");
    const Regex wait_begun(R"(^(\d+) +(pause|rt_sigsuspend|rt_sigtimedwait)\((.*)$)");
    const Regex wait_resumed(R"(^(\d+) +<\.\.\. (pause|rt_sigsuspend|rt_sigtimedwait) resumed>(.*)$)");
    // A wait's line with its result; "= ?": it never returned, or a signal
    // cut it short (a handler's return then follows).
    const auto wait_ended = [](const std::string& rest) {
        return rest.find(" = ") != std::string::npos && rest.find("= ?") == std::string::npos;
    };
    for (const std::string& line : record) {
        if (regex_search(line, m, delivered)) {
            handling[m[1]] = m[2];
            handler_wrote.erase(m[1]);
        } else if (regex_search(line, m, written) && handling.contains(m[1]) &&
                   !handler_wrote.contains(m[1])) {
            Match bytes;
            handler_wrote[m[1]] = {m[2].str(), regex_search(line, bytes, write_call()) ? unhex(bytes[4]) : "",
                                   handling[m[1]]};
        } else if (regex_search(line, m, handler_return) && handling.contains(m[1])) {
            if (handler_wrote.contains(m[1]))
                w.in_handler[who_is(m[1])] = handler_wrote[m[1]];
            caught[m[1]] = handling[m[1]];
            waiting.erase(m[1]);  // a wait that a handler ended
            handling.erase(m[1]);
            handler_wrote.erase(m[1]);
        } else if (regex_search(line, m, wait_begun) && caught.contains(m[1])) {
            if (wait_ended(m[3]))
                waiting.erase(m[1]);
            else
                waiting[m[1]] = {m[2].str(), "", caught[m[1]]};
        } else if (regex_search(line, m, wait_resumed) && wait_ended(m[3])) {
            waiting.erase(m[1]);
        }
    }
    for (const auto& [pid, wait] : waiting)
        w.slept_after_catch[who_is(pid)] = wait;
}

Writes writes_in(const std::string& log)
{
    Writes w;
    std::string parent;
    std::string child;
    std::istringstream lines(log);
    // Enough for any of our programs; a program that forks without end
    // leaves a record too long to be worth reading.
    std::vector<std::string> record;
    for (std::string line; record.size() < 10000 && std::getline(lines, line);) {
        w.held = w.held || line.starts_with("# held ");
        record.push_back(line);
    }
    // The fork first: on a loaded machine the child may write, and end,
    // before the tracer sees its parent's fork return.
    // The process (1) and the child's id (5).
    const Regex fork_call(R"(^(\d+) +((clone3?|v?fork)\(|<\.\.\. (clone3?|v?fork) resumed>).*= (\d+)$)");
    const Regex write_resumed(R"(^(\d+) +<\.\.\. write resumed>)");
    const Regex restarted(R"(= \? ERESTART)");
    const Regex killed(R"(^(\d+) +\+\+\+ killed by (SIG[A-Z0-9]+))");
    Match m;
    for (const std::string& line : record) {
        if (regex_search(line, m, fork_call)) {
            parent = m[1];
            child = m[5];
            w.forked = true;
            break;
        }
    }
    // A write that a signal cut short before it wrote anything ("= ?
    // ERESTARTSYS": under ptrace even an ignored SIGCHLD does this to a
    // terminal write) is made again by the kernel: it counts once, when
    // its result is known. A failed write (a full disk) still counts.
    std::map<std::string, std::pair<std::string, std::string>> unfinished;  // by process: where, what
    read_handlers(record, parent, child, w);
    for (const std::string& line : record) {
        if (regex_search(line, m, killed) && (m[1] == parent || m[1] == child)) {
            w.killed[m[1] == parent ? "parent" : "child"] = m[2];
        } else if (regex_search(line, m, write_call())) {
            const std::string who = m[1] == parent ? "parent" : m[1] == child ? "child" : "other";
            const std::pair<std::string, std::string> write{who + " " + m[3].str(), unhex(m[4])};
            if (line.ends_with("<unfinished ...>"))
                unfinished[m[1]] = write;
            else if (!regex_search(line, restarted))
                w.by[write.first] += write.second;
        } else if (regex_search(line, m, write_resumed) && unfinished.contains(m[1])) {
            if (!regex_search(line, restarted))
                w.by[unfinished[m[1]].first] += unfinished[m[1]].second;
            unfinished.erase(m[1]);
        }
    }
    return w;
}

// What ended a process of the record that a signal killed, in words: "the
// child was killed by SIGUSR1 before it wrote" (on standard output), or
// after it had written "..."; empty when no signal ended one.
std::string killed_in(const Writes& w)
{
    std::string said;
    for (const auto& [who, sig] : w.killed) {
        const std::string wrote = w.by.contains(who + " 1") ? w.by.at(who + " 1") : "";
        finding("killed", {{"process", who}, {"signal", sig}, {"wrote", wrote}});
        said += "\nthe " + who + " was killed by " + sig +
                (wrote.empty() ? " before it wrote" : " after it wrote " + ::testing::PrintToString(wrote));
    }
    return said;
}

// A process that wrote nothing on standard output through a pipe (`w`, a
// run with `held` held back), though no signal ended it, is run again so on
// a terminal, where stdio writes each line at its newline: a part written
// there only was printed, and then lost in the stdio buffer when the
// process ended without flushing it (_exit, unlike exit or a return from
// main, does not). In words, or empty.
std::string lost_at_end(const std::string& name, const std::string& held, const Writes& w)
{
    std::string said;
    for (const std::string who : {"parent", "child"}) {
        if (!w.forked || w.by.contains(who + " 1") || w.killed.contains(who) || !said.empty())
            continue;
        Options options;
        options.argv = {program(name)};
        options.record = true;
        options.hold = held;
        options.output = Output::terminal;
        options.pid_namespace = true;
        const Writes there = writes_in(run(options).trace);
        if (there.by.contains(who + " 1") && !there.killed.contains(who)) {
            finding("lost-buffer", {{"process", who}, {"text", there.by.at(who + " 1")}});
            said = "\nthe " + who + "'s " + ::testing::PrintToString(there.by.at(who + " 1")) +
                   " was lost at its end: written on a terminal, where each line goes out at its newline, "
                   "never through a pipe";
        }
    }
    return said;
}

// Runs `name` again with its child held back at the fork (by the holder,
// its tracer, as a busy CPU may hold it), recorded: which of its processes
// a signal killed, and when, in words (killed_in), with the run named;
// empty when none was.
std::string fate_with_child_held(const std::string& name)
{
    Options options;
    options.argv = {program(name)};
    options.record = true;
    options.hold = "child";
    options.pid_namespace = true;
    const Writes w = writes_in(run(options).trace);
    const std::string said = killed_in(w) + lost_at_end(name, "child", w);
    return said.empty() ? said : said + "\n(" + name + " run again, its child held back at the fork)";
}

// A run the holder held no side of: it saw no new process (one that made
// none, or ended before its fork), so the order was never put to the test.
constexpr const char* not_held =
    " was never held back: its tracer saw no new process of it (did it fork at all?)";

// Each side of the fork held back in turn (by the holder, the program's
// tracer) until the other has ended or waits: an order the program fixes
// holds both ways, an order left to the scheduler comes out each way once.
// And each half comes from the process the lesson names.
TEST(Held, EachProcessWritesItsOwnPartInTheOrderTheLessonFixes)
{
    struct Case {
        const char* name;
        std::string child_part;
        std::string parent_part;
        bool fixed;  // the order is the lesson's; else the scheduler's
    };
    const Case cases[] = {
        {"copysplit", "Child process has variable a = aaadef\n", "Parent process has variable a = abcbbb\n",
         false},
        {"greetordered", "Hello, ", "World!\n", true},
        {"greetloose", "Hello, ", "World!\n", false},
        {"nudgegreet", "World!\n", "Hello, ", true},
    };
    for (const Case& c : cases) {
        if (!checked(c.name))
            continue;
        const std::string in_order =
            c.fixed && c.name[0] == 'n' ? c.parent_part + c.child_part : c.child_part + c.parent_part;
        for (const std::string held : {"child", "parent"}) {
            const std::string first_free =
                held == "child" ? c.parent_part + c.child_part : c.child_part + c.parent_part;
            for (const Output output : all_outputs) {
                IPCLAB_WHERE(std::string(c.name) + " with its " + held + " held back, on a " +
                             name_of(output));
                Options options;
                options.argv = {program(c.name)};
                options.record = true;
                options.hold = held;
                options.output = output;
                options.pid_namespace = true;
                const Result r = run(options);
                const std::string expected = c.fixed ? in_order : first_free;
                const Writes w = writes_in(r.trace);
                const bool right = r.out == expected && r.status == 0 && r.err.empty();
                if (!right)
                    finding("held", {{"process", held}, {"output", name_of(output)}, {"where", ""}});
                EXPECT_TRUE(right) << c.name << ": " << r.describe()
                                   << (r.timed_out ? "" : killed_in(w))  // else the test's kill
                                   << expected_stdout(r.out, {expected});
                EXPECT_TRUE(w.held) << c.name << not_held;
                const auto part = [&w](const std::string& who) {
                    return w.by.contains(who) ? w.by.at(who) : std::string();
                };
                const bool own_parts = part("child 1") + "|" + part("parent 1") + part("other 1") ==
                                       c.child_part + "|" + c.parent_part;
                if (!own_parts)
                    finding("own-parts", {{"child", c.child_part}, {"parent", c.parent_part}});
                EXPECT_TRUE(own_parts)
                    << c.name << ": the child must write \"" << c.child_part << "\" and the parent \""
                    << c.parent_part << "\" on standard output, each its own part; they wrote: "
                    << ::testing::PrintToString(w.by)
                    << (own_parts || r.timed_out || output == Output::terminal
                            ? ""
                            : lost_at_end(c.name, held, w));
            }
        }
    }
}

// The signal's worst moment, held on purpose, and what the handler does:
// the parent is held at the fork until its child begins to wait, and the
// child, just before that wait begins, until its parent has signalled and
// waits in turn (the holder's "parent-then-child"). A
// child that looks at a flag and then calls pause() has caught SIGUSR1 by
// then and sleeps for good (the lost wake-up: a run that never ends); one
// that blocks SIGUSR1 and lets it in only inside sigsuspend finds it
// pending there. In the record, between the signal's delivery and the
// handler's return, a handler that writes (printf, on a terminal at its
// newline) shows its call of the write family.
TEST(Nudgegreet, SignalJustBeforeTheWaitIsCaughtByAHandlerThatOnlyRecords)
{
    for (const Output output : all_outputs) {
        IPCLAB_WHERE(std::string("SIGUSR1 sent in the child's last moment before its wait, on a ") +
                     name_of(output));
        Options options;
        options.argv = {program("nudgegreet")};
        options.record = true;
        options.hold = "parent-then-child";
        options.output = output;
        options.pid_namespace = true;
        const Result r = run(options);
        const Writes w = writes_in(r.trace);
        std::string slept;
        for (const auto& [who, wait] : w.slept_after_catch) {
            finding("slept-through", {{"process", who}, {"signal", wait.signal}, {"call", wait.call}});
            slept += "\nthe " + who + " caught " + wait.signal + ", then began to wait in " + wait.call +
                     "(), and nothing woke it";
        }
        EXPECT_TRUE(r.out == "Hello, World!\n" && r.status == 0 && r.err.empty())
            << "nudgegreet: " << r.describe() << slept << expected_stdout(r.out, {"Hello, World!\n"});
        EXPECT_TRUE(w.held) << "nudgegreet" << not_held;
        for (const auto& [who, call] : w.in_handler) {
            finding("handler-call", {{"process", who}, {"call", call.call}, {"signal", call.signal}});
            ADD_FAILURE() << "the " << who << " called " << call.call
                          << (call.bytes.empty() ? "" : " (" + ::testing::PrintToString(call.bytes) + ")")
                          << " inside its " << call.signal
                          << " handler, where a handler may only record that the signal came";
        }
        if (r.timed_out)
            break;  // the runs after one that timed out are not made
    }
}

// The parent may signal before the child has installed its handler or has
// suspended; on one CPU that happens often. The child must neither die of
// the early signal nor sleep through it. Every fourth run comes from a
// shell that writes END once nudgegreet has ended: the parent ends only
// after its child, so END always comes after "World!". (Fewer runs under the
// sanitizers, whose start-up makes each run ten times slower.)
TEST(Nudgegreet, EarlySignalIsNeitherFatalNorLostOnOneCpu)
{
    const int runs = sanitized_build() ? 500 : 2000;
    // Every run joins one PID namespace, held by a sleeping process: cheaper
    // than a namespace for each of the runs.
    Options holder;
    holder.argv = {"/bin/sh", "-c", "echo up; exec sleep 600"};
    holder.pid_namespace = true;
    holder.timeout = 600s;
    Process namespace_holder(holder);
    ASSERT_TRUE(namespace_holder.wait_for("up\n"));
    for (int i = 0; i < runs; ++i) {
        const bool from_shell = i % 4 == 0;
        Options options;
        options.argv = {program("nudgegreet")};
        if (from_shell)
            options.argv = {"/bin/sh", "-c", program("nudgegreet") + "; echo END"};
        options.cpu = 0;
        options.timeout = 30s;  // only a failing run waits it out: room for a loaded CPU 0
        options.pid_namespace_of = &namespace_holder;
        const Result r = run(options);
        const bool right = r.out == (from_shell ? "Hello, World!\nEND\n" : "Hello, World!\n") &&
                           r.status == 0 && r.err.empty();
        // Which process ended without its part, and why, is seen again
        // with the child held back: the parent ends by itself either way.
        ASSERT_TRUE(right) << "run " << i << ": " << r.describe()
                           << (right || r.timed_out || r.out.find("World!") != std::string::npos
                                   ? ""
                                   : fate_with_child_held("nudgegreet"));
    }
}

// The child's process id, once `parent` has one (from /proc), or 0.
pid_t child_of(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

// True once `pid` sleeps in sigsuspend: its mask then lets SIGUSR1 in.
bool lets_sigusr1_in(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:"))
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGUSR1 - 1))) == 0;
    return false;
}

// Standard output on a pipe whose reader the test holds: full (so that the
// parent's flush blocks) or with the reader closed at once (so that the
// flush kills the parent with SIGPIPE, as in "nudgegreet | true").
struct Pipe {
    int read_fd = -1;
    int write_fd = -1;
};

Pipe stdout_pipe(bool full)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    if (full) {
        const std::string block(4096, 'x');
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
        return {fds[0], fds[1]};
    }
    close(fds[0]);
    return {-1, fds[1]};
}

// Only the parent can wake the child: a parent that dies first must take
// the child with it. On one CPU the parent mostly dies at its flush before
// the child has even run; with a full pipe, closed once the child sleeps in
// sigsuspend, it dies while the child waits for it. A child left behind
// holds standard error open, and the run times out.
TEST(Nudgegreet, ChildEndsWhenItsParentDiesFirst)
{
    for (const bool child_asleep : {false, true}) {
        for (int i = 0; i < (child_asleep ? 5 : 100); ++i) {
            const Pipe out = stdout_pipe(child_asleep);
            Options options;
            options.argv = {program("nudgegreet")};
            options.cpu = child_asleep ? -1 : 0;
            options.timeout = 3s;
            options.before_exec = [fd = out.write_fd] {
                if (dup2(fd, STDOUT_FILENO) < 0)
                    _exit(125);
            };
            Process p(options);
            close(out.write_fd);
            if (child_asleep) {
                pid_t child = 0;
                for (int tries = 0; tries < 3000 && (child == 0 || !lets_sigusr1_in(child)); ++tries) {
                    child = child == 0 ? child_of(p.pid()) : child;
                    usleep(1000);
                }
                if (child == 0 || !lets_sigusr1_in(child)) {
                    // The run's time is spent: whether the child outlives its
                    // parent cannot be seen in it.
                    finding("never-slept", {{"waiting", child == 0 ? "" : waiting_in(child)}});
                    ADD_FAILURE() << "the child never slept in sigsuspend"
                                  << (child == 0 ? "" : ": it was in " + waiting_in(child));
                    close(out.read_fd);
                    return;
                }
                close(out.read_fd);
            }
            const Result r = p.finish();
            if (r.timed_out)
                finding("outlived");
            ASSERT_FALSE(r.timed_out)
                << (child_asleep ? "child asleep" : "on one CPU") << ": the child outlived its parent";
            ASSERT_EQ(r.signal, SIGPIPE) << r.describe();
            ASSERT_EQ(r.err, "");
        }
    }
}

TEST(ForkFailure, IsReportedOnStandardErrorWithStatusOne)
{
    for (const char* name : {"copysplit", "greetordered", "greetloose", "nudgegreet"}) {
        if (!checked(name))
            continue;
        for (const Output output : all_outputs) {
            Options options;
            options.argv = {program(name)};
            options.output = output;
            options.fail_process_creation = true;
            // A nudgegreet that went on after the failure would signal -1:
            // every process it may signal.
            options.pid_namespace = true;
            const Result r = run(options);
            IPCLAB_WHERE(name_of(output));
            expect_report(r, name, "fork() failed: Resource temporarily unavailable\n", "fork");
        }
    }
}

// A full disk or a closed standard output is reported by every process
// that wrote, child and parent, and ends it with status 1; nothing is lost
// in silence. So is a terminal opened for reading only: there a line fails
// at its newline and leaves nothing for the final flush, and the report
// comes without a reason, the errno being long gone; a fragment without a
// newline fails at the final flush, with its reason. Where the parent may
// end first, its end hangs the terminal up, and the hangup would end the
// child before it writes: there the parent is held back at its fork (the
// holder) until the child has ended.
TEST(WriteError, IsReportedByEveryProcessWithStatusOne)
{
    struct Case {
        const char* name;
        int processes;        // how many processes write
        int fragments;        // how many of them end without a newline (they report first)
        bool parent_may_end;  // first: held back on a terminal
    };
    const Case cases[] = {{"copysplit", 2, 0, true},
                          {"greetordered", 2, 1, false},
                          {"greetloose", 2, 1, true},
                          {"nudgegreet", 2, 1, false},
                          {"launchfault", 1, 0, false}};
    enum Mode { full, closed, read_only_terminal };
    for (const Mode mode : {full, closed, read_only_terminal}) {
        const std::string reason = mode == full ? "No space left on device" : "Bad file descriptor";
        for (const Case& c : cases) {
            const bool held = mode == read_only_terminal && c.parent_may_end;
            if (!checked(c.name))
                continue;
            Options options;
            options.argv = {program(c.name)};
            options.output = mode == read_only_terminal ? Output::terminal : Output::pipe;
            if (held)
                options.hold = "parent";
            options.before_exec = [mode] {
                const int other = mode == closed ? -1
                                  : mode == full ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                                                 : open("/proc/self/fd/1", O_RDONLY | O_NOCTTY | O_CLOEXEC);
                if (mode == closed ? close(STDOUT_FILENO) != 0 : other < 0 || dup2(other, STDOUT_FILENO) < 0)
                    _exit(125);
            };
            std::string expected;
            for (int i = 0; i < c.processes; ++i) {
                const bool with_reason = mode != read_only_terminal || i < c.fragments;
                expected += std::string(c.name) + ": write error" + (with_reason ? ": " + reason : "") + "\n";
            }
            IPCLAB_WHERE(mode == closed ? "closed" : mode == full ? "/dev/full" : "read-only terminal");
            // On a full disk, the record tells which process wrote, by
            // whatever call of the write family: each one that wrote its
            // output reports its own failure.
            options.record = mode == full;
            const Result r = run(options);
            expect_report(r, c.name, expected, "write");
            const Writes w = writes_in(r.trace);
            for (const char* who : {"parent", "child"}) {
                const std::string out = std::string(who) + " 1";
                const std::string err = std::string(who) + " 2";
                const bool reported =
                    !w.by.contains(out) || (w.by.contains(err) && names(w.by.at(err), "write"));
                if (!reported)
                    finding("unreported-write", {{"process", who}});
                EXPECT_TRUE(reported)
                    << c.name << ": the " << who << " wrote " << ::testing::PrintToString(w.by.at(out))
                    << " to the full disk, and must report its own failure to write on standard error; it "
                       "wrote "
                    << ::testing::PrintToString(w.by.contains(err) ? w.by.at(err) : "") << " there";
            }
        }
    }
}

}  // namespace
}  // namespace ipclab
