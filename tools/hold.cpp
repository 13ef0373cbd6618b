// hold: holds a side of every fork back, or shakes every fork, from outside
// the program, as its tracer (ptrace); and, when asked, records what the
// kernel showed it: every call of the write family with its bytes, every
// call that makes a process, the calls that wait, the signals delivered and
// how each process ended.
//
// Nothing of ours runs inside the program or reaches its environment. The
// kernel reports each new process to its tracer, however the program made
// it (fork, vfork, clone, clone3, or a raw system call), and a held process
// simply stays in its ptrace stop, which the program cannot tell from being
// descheduled. This process makes itself not dumpable: the program, under
// the same uid, cannot trace it, read its memory or take its descriptors.
//
//   hold [--hold SIDE | --shake [--seed TEXT]] [--max-ms N] [--record FILE]
//        [--log FILE] (-p PID | [--] COMMAND [ARGUMENT...])
//
// --hold SIDE   no chance at all: at every fork, SIDE ("child" or "parent")
//               is held until the other has ended, replaced its program, or
//               begun to wait for a child or a signal (wait4, waitid, pause,
//               rt_sigsuspend, rt_sigtimedwait; a sleep does not count), or
//               for --max-ms at the most (default 2000). "child-to-end",
//               "parent-to-end": until the other has ended or replaced its
//               program, whatever it waits for. "parent-then-child": the
//               parent is held as with "parent"; then the child, at that
//               wait, before the wait begins, until its parent has ended,
//               replaced its program, forked again or waits itself: a
//               signal the parent sends meanwhile is delivered to the child
//               before its wait begins (after it last looked at a flag, the
//               lost wake-up) or, blocked as it should be, stays pending.
// --shake       at every fork, the parent or the child (drawn) is held for
//               0 to --max-ms (default 5) milliseconds, so that interleavings
//               the scheduler rarely gives become common. --seed TEXT gives
//               the same choices again; without it a seed is drawn and
//               written to standard error, to be given back.
// --record FILE the record, one line per event, in strace's words (-xx):
//               `PID write(1, "\x48\x69", 2) = 2`; a call of the write
//               family shows its descriptor and the bytes it was given (up
//               to 4096), whatever the call (writev, pwrite64, sendmsg...);
//               `PID clone() = CHILD`; `PID --- SIGUSR1 ---`; `PID +++ killed
//               by SIGUSR1 +++`; a wait as `PID pause( <unfinished ...>`, then
//               `PID <... pause resumed>) = RESULT`; each hold as a line
//               starting "# held".
// --log FILE    each choice, one line per fork: "process 1.2 fork 1: child
//               held 1234 us" (process 1.2: the first process's second child).
// -p PID        a process that has stopped itself (SIGSTOP) and waits to be
//               traced; hold seizes it and ends, status 0, once it and every
//               process it made have ended. With a COMMAND, hold starts it
//               and ends as it did.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t bytes_kept = 4096;  // of each write, as strace -s 4096

enum class Mode { none, child, parent, child_to_end, parent_to_end, parent_then_child, shake };

struct Settings {
    Mode mode = Mode::none;
    std::string seed;
    bool seeded = false;
    long max_ms = -1;
    FILE* record = nullptr;
    FILE* log = nullptr;
    pid_t attach = 0;
    char** command = nullptr;
};

struct Tracee {
    std::string name;         // "1", "1.2": its place in the family
    unsigned forks = 0;       // how many processes it made so far
    std::uint64_t state = 0;  // its generator (splitmix64)
    bool seen = false;        // its first stop came (a new child's, or the seized one's)
    bool known = false;       // its parent's fork told us who it is
    bool parked = false;      // stopped, and not resumed because held (or not yet known)
    bool turn = false;        // parent-then-child: held at its next wait, in turn
    pid_t parent = 0;         // the tracee that made it
    long rewind = -1;         // a wait skipped to be made again once released: its number
    long call = -1;           // the call it is in (entry seen, exit not yet)
    std::string entry;        // that call's line, printed at its exit
    pid_t made = 0;           // the process its call made, by the id this tracer sees
};

struct Hold {
    pid_t held;
    pid_t releaser;  // 0: time alone releases it
    bool by_wait;    // the releaser's wait releases it too, not only its end or exec
    bool turn;       // parent-then-child's second hold: the releaser's next fork releases it too
    Clock::time_point until;
};

Settings settings;
std::map<pid_t, Tracee> tracees;
std::vector<Hold> holds;
int root_status = 0;
pid_t root = 0;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "hold: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::uint64_t next_random(std::uint64_t& state)
{
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// FNV-1a: any text is a seed.
std::uint64_t hash(const std::string& text)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

const char* call_name(long nr)
{
    switch (nr) {
    case SYS_write:
        return "write";
    case SYS_writev:
        return "writev";
    case SYS_pwrite64:
        return "pwrite64";
    case SYS_pwritev:
        return "pwritev";
    case SYS_pwritev2:
        return "pwritev2";
    case SYS_sendto:
        return "sendto";
    case SYS_sendmsg:
        return "sendmsg";
    case SYS_sendmmsg:
        return "sendmmsg";
    case SYS_vmsplice:
        return "vmsplice";
    case SYS_sendfile:
        return "sendfile";
    case SYS_splice:
        return "splice";
    case SYS_tee:
        return "tee";
    case SYS_copy_file_range:
        return "copy_file_range";
    case SYS_fork:
        return "fork";
    case SYS_vfork:
        return "vfork";
    case SYS_clone:
        return "clone";
    case SYS_clone3:
        return "clone3";
    case SYS_wait4:
        return "wait4";
    case SYS_waitid:
        return "waitid";
    case SYS_pause:
        return "pause";
    case SYS_rt_sigsuspend:
        return "rt_sigsuspend";
    case SYS_rt_sigtimedwait:
        return "rt_sigtimedwait";
    case SYS_rt_sigreturn:
        return "rt_sigreturn";
    default:
        return nullptr;
    }
}

// The calls that end a side's part for now: it waits for a child or a signal.
bool waits(long nr)
{
    return nr == SYS_wait4 || nr == SYS_waitid || nr == SYS_pause || nr == SYS_rt_sigsuspend ||
           nr == SYS_rt_sigtimedwait;
}
bool makes_process(long nr)
{
    return nr == SYS_fork || nr == SYS_vfork || nr == SYS_clone || nr == SYS_clone3;
}

bool writes(long nr)
{
    return call_name(nr) != nullptr && !waits(nr) && !makes_process(nr) && nr != SYS_rt_sigreturn;
}

// Which argument of a write-family call is the descriptor written to.
int written_descriptor(long nr)
{
    return nr == SYS_splice || nr == SYS_copy_file_range ? 2 : nr == SYS_tee ? 1 : 0;
}

// Up to `room` bytes of the tracee's memory at `at`.
std::string peek(pid_t pid, std::uint64_t at, std::size_t length, std::size_t room)
{
    std::string bytes(std::min(length, room), '\0');
    if (bytes.empty())
        return bytes;
    iovec local = {bytes.data(), bytes.size()};
    iovec remote = {reinterpret_cast<void*>(at), bytes.size()};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// The bytes an array of `count` iovecs at `at` gives, up to bytes_kept.
std::string gather(pid_t pid, std::uint64_t at, std::uint64_t count)
{
    std::string bytes;
    const std::string table =
        peek(pid, at, std::min<std::uint64_t>(count, 1024) * sizeof(iovec), 1024 * sizeof(iovec));
    for (std::size_t i = 0; i + sizeof(iovec) <= table.size() && bytes.size() < bytes_kept;
         i += sizeof(iovec)) {
        iovec v;
        std::memcpy(&v, table.data() + i, sizeof v);
        bytes +=
            peek(pid, reinterpret_cast<std::uintptr_t>(v.iov_base), v.iov_len, bytes_kept - bytes.size());
    }
    return bytes;
}

// The bytes a write-family call was given.
std::string written_bytes(pid_t pid, long nr, const std::uint64_t* args)
{
    switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_sendto:
        return peek(pid, args[1], args[2], bytes_kept);
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_vmsplice:
        return gather(pid, args[1], args[2]);
    case SYS_sendmsg:
    case SYS_sendmmsg: {
        // sendmmsg: the first message's bytes only.
        const std::string head = peek(pid, args[1], sizeof(msghdr), sizeof(msghdr));
        if (head.size() < sizeof(msghdr))
            return "";
        msghdr m;
        std::memcpy(&m, head.data(), sizeof m);
        return gather(pid, reinterpret_cast<std::uintptr_t>(m.msg_iov), m.msg_iovlen);
    }
    default:
        return "";  // the bytes come from another descriptor
    }
}

std::string hex(const std::string& bytes)
{
    std::string text;
    char cell[5];
    for (const char c : bytes) {
        std::snprintf(cell, sizeof cell, "\\x%02x", static_cast<unsigned char>(c));
        text += cell;
    }
    return text;
}

// A line of the record (`format` is always one of this file's own).
template <typename... Values> void record(const char* format, Values... values)
{
    if (settings.record != nullptr)
        std::fprintf(settings.record, format, values...);
}

const char* signal_name(int sig)
{
    static char text[16];
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev == nullptr)
        std::snprintf(text, sizeof text, "SIG%d", sig);
    else
        std::snprintf(text, sizeof text, "SIG%s", abbrev);
    return text;
}

bool held(pid_t pid)
{
    for (const Hold& h : holds)
        if (h.held == pid)
            return true;
    return false;
}

// Whether the tracee's system calls are to be seen: all of them for the
// record; else only while its wait would let a held process go, or it is
// to be held at its wait in turn, or its skipped wait is to be made again.
// Otherwise it runs with no stop but its forks, execs and end: each stop
// costs a switch to this process and back, which a loaded machine makes
// slow.
bool calls_seen(pid_t pid)
{
    if (settings.record != nullptr)
        return true;
    const auto t = tracees.find(pid);
    if (t != tracees.end() && (t->second.turn || t->second.rewind >= 0))
        return true;
    return std::ranges::any_of(holds, [pid](const Hold& h) { return h.releaser == pid && h.by_wait; });
}

// Lets a stopped tracee go on, injecting `sig`.
void resume(pid_t pid, int sig = 0)
{
    const auto request = calls_seen(pid) ? PTRACE_SYSCALL : PTRACE_CONT;
    if (ptrace(request, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) == -1 &&
        errno != ESRCH)
        fail("ptrace(PTRACE_CONT)");
}

// A stop is over: the tracee goes on, unless a hold keeps it parked there.
void go_on(pid_t pid, Tracee& t)
{
    if (held(pid) || !t.known)
        t.parked = true;
    else
        resume(pid);
}

// Ends every hold `pass` says is over, and lets go whoever is no longer held.
template <typename Pass> void release(Pass pass)
{
    std::vector<pid_t> freed;
    std::erase_if(holds, [&](const Hold& h) {
        const bool over = pass(h);
        if (over)
            freed.push_back(h.held);
        return over;
    });
    for (const pid_t pid : freed) {
        const auto t = tracees.find(pid);
        if (t != tracees.end() && t->second.parked && t->second.known && !held(pid)) {
            t->second.parked = false;
            resume(pid);
        }
    }
}

void hold(pid_t held_pid, pid_t releaser, long ms, bool turn = false)
{
    const bool by_wait = settings.mode != Mode::child_to_end && settings.mode != Mode::parent_to_end;
    holds.push_back({held_pid, releaser, by_wait, turn, Clock::now() + std::chrono::milliseconds(ms)});
    record("# held %d until %d %s, for %ld ms at the most\n", held_pid, releaser,
           by_wait ? "ends, replaces its program or waits" : "ends or replaces its program", ms);
}

long max_ms() { return settings.max_ms >= 0 ? settings.max_ms : settings.mode == Mode::shake ? 5 : 2000; }

// A fork, clone or vfork of `parent` made `child`: the child is named and
// given its own generator, and a side is held.
void forked(pid_t parent, pid_t child, bool vfork)
{
    Tracee& p = tracees[parent];
    Tracee& c = tracees[child];
    ++p.forks;
    c.name = p.name + "." + std::to_string(p.forks);
    c.state = hash("child") ^ next_random(p.state);
    c.parent = parent;
    c.known = true;
    release([&](const Hold& h) { return h.turn && h.releaser == parent; });  // an earlier child's turn comes
    const Mode m = settings.mode;
    if (m == Mode::shake) {
        const std::uint64_t draw = next_random(p.state);
        const bool child_waits = (draw & 1U) != 0 || vfork;  // a vfork's parent waits anyway
        const long us = static_cast<long>((draw >> 1U) % (static_cast<std::uint64_t>(max_ms()) * 1000 + 1));
        if (settings.log != nullptr)
            std::fprintf(settings.log, "process %s fork %u: %s held %ld us\n", p.name.c_str(), p.forks,
                         child_waits ? "child" : "parent", us);
        holds.push_back(
            {child_waits ? child : parent, 0, false, false, Clock::now() + std::chrono::microseconds(us)});
    } else if (m == Mode::child || m == Mode::child_to_end) {
        if (!vfork)  // a vfork's parent waits for its child anyway
            hold(child, parent, max_ms());
    } else if (m != Mode::none) {
        hold(parent, child, max_ms());
        c.turn = m == Mode::parent_then_child;
    }
    if (c.parked && !held(child)) {
        c.parked = false;
        resume(child);
    }
}

// The other side of a fork ended its part: it ended, replaced its program,
// or (`waiting`) began to wait.
void part_ended(pid_t pid, bool waiting)
{
    release([&](const Hold& h) { return h.releaser == pid && (h.by_wait || !waiting); });
}

// A system call's entry: recorded, and a wait releases whoever waits for it.
// Returns false when the tracee stays (held in turn before its wait).
bool call_entered(pid_t pid, Tracee& t, long nr, const std::uint64_t* args)
{
    t.call = nr;
    const char* name = call_name(nr);
    if (name != nullptr && settings.record != nullptr) {
        if (nr == SYS_rt_sigreturn) {
            record("%d rt_sigreturn() = 0\n", pid);
        } else if (writes(nr)) {
            t.entry = std::string(name) + "(" + std::to_string(args[written_descriptor(nr)]) + ", \"" +
                      hex(written_bytes(pid, nr, args)) + "\", ...)";
        } else if (waits(nr) && t.rewind < 0) {
            record("%d %s( <unfinished ...>\n", pid, name);
            t.entry = std::string("<... ") + name + " resumed>)";
        } else if (makes_process(nr)) {
            t.entry = std::string(name) + "()";
        }
    }
    if (!waits(nr) || t.rewind >= 0)
        return true;
    part_ended(pid, true);
    if (!t.turn)
        return true;
    t.turn = false;
    if (tracees.find(t.parent) == tracees.end())
        return true;  // its parent is gone: nothing to wait for
#if defined(__x86_64__)
    // Held before the wait begins: the call is skipped now, and made again
    // once the child goes on, after any signal sent meanwhile is delivered.
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == -1)
        return true;
    regs.orig_rax = static_cast<unsigned long long>(-1);
    if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == -1)
        return true;
    t.rewind = nr;
    if (settings.record != nullptr) {
        record("%d <... %s resumed>) = ? (held before it began)\n", pid, call_name(nr));
        t.entry.clear();
    }
    hold(pid, t.parent, max_ms(), true);
    return false;
#else
    return true;
#endif
}

void call_exited(pid_t pid, Tracee& t, long result)
{
#if defined(__x86_64__)
    if (t.rewind >= 0) {
        user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
            regs.rax = static_cast<unsigned long long>(t.rewind);
            regs.rip -= 2;  // the syscall instruction, made again
            (void)ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        }
        t.rewind = -1;
        t.call = -1;
        return;
    }
#endif
    if (!t.entry.empty()) {
        // A call a signal cut short, to be made again: no result yet.
        if (result <= -512 && result >= -516)
            record("%d %s = ? ERESTART\n", pid, t.entry.c_str());
        else if (makes_process(t.call) && result > 0 && t.made > 0)
            // The id in this tracer's PID namespace, as every line has it,
            // not the one the program got back in its own.
            record("%d %s = %d\n", pid, t.entry.c_str(), t.made);
        else
            record("%d %s = %ld\n", pid, t.entry.c_str(), result);
        t.entry.clear();
        t.made = 0;
    }
    t.call = -1;
}

void syscall_stop(pid_t pid, Tracee& t)
{
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        go_on(pid, t);
        return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        std::uint64_t args[6];
        std::memcpy(args, info.entry.args, sizeof args);
        if (!call_entered(pid, t, static_cast<long>(info.entry.nr), args)) {
            t.parked = true;
            return;
        }
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        call_exited(pid, t, static_cast<long>(info.exit.rval));
    }
    go_on(pid, t);
}

void ended(pid_t pid, int status)
{
    if (WIFEXITED(status))
        record("%d +++ exited with %d +++\n", pid, WEXITSTATUS(status));
    else
        record("%d +++ killed by %s%s +++\n", pid, signal_name(WTERMSIG(status)),
               WCOREDUMP(status) ? " (core dumped)" : "");
    if (pid == root)
        root_status = status;
    part_ended(pid, false);
    release([&](const Hold& h) { return h.held == pid; });
    tracees.erase(pid);
}

// A ptrace event: a new process, an exec, or a stop.
void event_stop(pid_t pid, Tracee& t, int event, int sig)
{
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        const pid_t c = static_cast<pid_t>(child);
        t.made = c;
        if (event == PTRACE_EVENT_CLONE) {
            // A thread is no new process: it is known at once, never held.
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/task/%d", pid, c);
            if (access(path, F_OK) == 0) {
                Tracee& thread = tracees[c];
                thread.known = true;
                thread.name = t.name;
                if (thread.parked) {
                    thread.parked = false;
                    resume(c);
                }
                go_on(pid, t);
                return;
            }
        }
        forked(pid, c, event == PTRACE_EVENT_VFORK);
    } else if (event == PTRACE_EVENT_EXEC) {
        part_ended(pid, false);
    } else if (event == PTRACE_EVENT_STOP && !t.seen) {
        // A new child's first stop: it waits (parked) until it is known.
    } else if (event == PTRACE_EVENT_STOP &&
               (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)) {
        // A group-stop: stopped until SIGCONT, as it would be untraced.
        if (ptrace(PTRACE_LISTEN, pid, nullptr, nullptr) == -1 && errno != ESRCH)
            fail("ptrace(PTRACE_LISTEN)");
        return;
    }
    t.seen = true;
    go_on(pid, t);
}

void stopped(pid_t pid, int status)
{
    Tracee& t = tracees[pid];
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (sig == (SIGTRAP | 0x80)) {
        syscall_stop(pid, t);
    } else if (event != 0) {
        event_stop(pid, t, event, sig);
    } else if (!t.seen) {
        t.seen = true;  // a new child's first stop (SIGSTOP)
        go_on(pid, t);
    } else {
        // A signal about to be delivered: it is, now or once released.
        record("%d --- %s ---\n", pid, signal_name(sig));
        resume(pid, sig);
    }
}

// The nearest end of a hold by time, from now, in milliseconds; -1 when no
// hold is bounded (every hold ends with its time, so: when none is held).
// Between events this process sleeps: a run whose processes all sleep is
// seen to sleep (a hang), not to be busy.
int next_deadline_ms()
{
    if (holds.empty())
        return -1;
    const auto now = Clock::now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(holds.front().until - now);
    for (const Hold& h : holds)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(h.until - now));
    return static_cast<int>(std::max<long>(wait.count(), 0));
}

void trace()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    for (;;) {
        const auto now = Clock::now();
        release([&](const Hold& h) { return h.until <= now; });
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid == -1 && errno == ECHILD)
            return;
        if (pid == -1 && errno != EINTR)
            fail("waitpid");
        if (pid <= 0) {
            // SIGCHLD, blocked, stays pending until taken here: none is lost.
            const int ms = next_deadline_ms();
            const timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
            if (ms < 0)
                sigwaitinfo(&child, nullptr);
            else
                sigtimedwait(&child, nullptr, &left);
        } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
            ended(pid, status);
        } else if (WIFSTOPPED(status)) {
            stopped(pid, status);
        }
    }
}

constexpr long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;

// The first process, seized: named, and given the seed's generator.
void seized(pid_t pid)
{
    root = pid;
    Tracee& t = tracees[pid];
    t.name = "1";
    t.known = true;
    t.seen = true;
    t.state = hash(settings.seed);
}

// Seizes `pid`, stopped (it stopped itself), as the first process.
void seize(pid_t pid)
{
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == -1)
        fail("ptrace(PTRACE_SEIZE)");
    seized(pid);
}

// Starts the command, stopped, and seizes it: hold is its parent.
void start(char** command)
{
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        // Dumpable, as this process is not, for its parent to seize it.
        prctl(PR_SET_DUMPABLE, 1);
        raise(SIGSTOP);
        // cppcheck-suppress unreachableCode ; raise returns once the process is continued
        execvp(command[0], command);
        std::fprintf(stderr, "hold: %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))
        fail("start the command");
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == -1) {
        const int why = errno;
        kill(pid, SIGKILL);
        errno = why;
        fail("ptrace(PTRACE_SEIZE)");
    }
    seized(pid);
    kill(pid, SIGCONT);
}

FILE* open_for_appending(const char* path)
{
    FILE* file = std::fopen(path, "ae");
    if (file == nullptr) {
        std::fprintf(stderr, "hold: %s: %s\n", path, std::strerror(errno));
        std::exit(2);
    }
    // Line by line: whoever reads it may have to end this process first
    // (a run that never ends), and must still find every line before.
    std::setvbuf(file, nullptr, _IOLBF, 0);
    return file;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: hold [--hold SIDE | --shake [--seed TEXT]] [--max-ms N] [--record FILE] "
                         "[--log FILE] (-p PID | [--] COMMAND [ARGUMENT...])\n");
    std::exit(2);
}

void parse(int argc, char** argv)
{
    const std::map<std::string, Mode> sides = {{"child", Mode::child},
                                               {"parent", Mode::parent},
                                               {"child-to-end", Mode::child_to_end},
                                               {"parent-to-end", Mode::parent_to_end},
                                               {"parent-then-child", Mode::parent_then_child}};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--")
            return void(settings.command = argv + i + 1);
        if (option == "--shake") {
            settings.mode = Mode::shake;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        char* end = nullptr;
        if (option == "--hold" && sides.contains(value)) {
            settings.mode = sides.at(value);
        } else if (option == "--seed") {
            settings.mode = Mode::shake;
            settings.seed = value;
            settings.seeded = true;
        } else if (option == "--max-ms") {
            settings.max_ms = std::strtol(value, &end, 10);
            if (*end != '\0' || settings.max_ms < 0 || settings.max_ms > 600000)
                usage();
        } else if (option == "--record") {
            settings.record = open_for_appending(value);
        } else if (option == "--log") {
            settings.log = open_for_appending(value);
        } else if (option == "-p") {
            settings.attach = static_cast<pid_t>(std::strtol(value, &end, 10));
            if (*end != '\0' || settings.attach <= 0)
                usage();
        } else {
            usage();
        }
    }
    settings.command = argv + i;
}

}  // namespace

int main(int argc, char** argv)
{
    // Out of the program's reach: not to be traced, read or signalled
    // through /proc by a process of the same uid.
    prctl(PR_SET_DUMPABLE, 0);
    parse(argc, argv);
    if ((settings.attach > 0) == (settings.command != nullptr && settings.command[0] != nullptr))
        usage();
    if (settings.mode == Mode::shake && !settings.seeded) {
        std::uint64_t drawn = 0;
        if (getrandom(&drawn, sizeof drawn, 0) != sizeof drawn)
            drawn = static_cast<std::uint64_t>(time(nullptr)) ^ static_cast<std::uint64_t>(getpid());
        settings.seed = std::to_string(drawn % 1000000000);
        std::fprintf(stderr, "hold: seed %s (--seed %s repeats these choices)\n", settings.seed.c_str(),
                     settings.seed.c_str());
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    if (settings.attach > 0)
        seize(settings.attach);
    else
        start(settings.command);
    trace();
    for (FILE* file : {settings.record, settings.log})
        if (file != nullptr && std::fclose(file) != 0)
            fail("write the record");
    if (settings.attach > 0 || WIFEXITED(root_status))
        return settings.attach > 0 ? 0 : WEXITSTATUS(root_status);
    signal(WTERMSIG(root_status), SIG_DFL);
    prctl(PR_SET_DUMPABLE, 0);
    raise(WTERMSIG(root_status));
    return 128 + WTERMSIG(root_status);
}
