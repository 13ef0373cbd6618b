// segduet and segrace: the greeting segment (key 2009). Every run happens in
// a private IPC namespace, where the tests also plant and inspect segments.
#include "report.hpp"
#include "catalogue.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <sys/personality.h>
#include <thread>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ipclab {
namespace {

constexpr key_t greeting_key = IPCLAB_CATALOGUE_segduet_key;
constexpr std::size_t greeting_size = 27;

// A run of a program inside the namespace.
Options in(const IpcNamespace& ns, std::string_view name, Output output = Output::pipe, int cpu = -1)
{
    Options options;
    options.argv = {program(name)};
    options.ipc = &ns;
    options.output = output;
    options.cpu = cpu;
    return options;
}

// Removes the key-2009 segment, if there is one, and returns its text (read
// within its first 27 bytes); nullopt when there is none.
std::optional<std::string> take_segment(const IpcNamespace& ns)
{
    int status = 0;
    const std::string text = ns.told(
        [] {
            const int id = shmget(greeting_key, 0, 0);
            if (id == -1)
                _exit(errno == ENOENT ? 3 : 1);
            const auto* at = static_cast<const char*>(shmat(id, nullptr, SHM_RDONLY));
            if (at == reinterpret_cast<const char*>(-1) || shmctl(id, IPC_RMID, nullptr) != 0)
                _exit(1);
            IpcNamespace::tell(std::string_view(at, strnlen(at, greeting_size)));
        },
        &status);
    EXPECT_TRUE(status == 0 || status == 3) << "inspecting the segment: status " << status;
    return status == 0 ? std::optional(text) : std::nullopt;
}

// Replaces any key-2009 segment with one of `size` bytes that starts with `bytes`.
void plant(const IpcNamespace& ns, std::string_view bytes, std::size_t size = greeting_size, int mode = 0666)
{
    take_segment(ns);
    ASSERT_EQ(ns.run([&] {
        const int id = shmget(greeting_key, size, IPC_CREAT | IPC_EXCL | mode);
        void* address = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1))
            _exit(1);
        memcpy(address, bytes.data(), bytes.size());
    }),
              0)
        << "planting a segment";
}

// Before exec: map the way older kernels did, upwards from a low address,
// so that a segment the program attaches has unmapped memory right after
// it. A search for a terminator that runs past the segment's bytes then
// crashes at the end of the segment, instead of reading on unseen into
// whatever mapping follows it.
void upward_layout()
{
    if (personality(static_cast<unsigned long>(personality(0xffffffff)) | ADDR_COMPAT_LAYOUT) == -1)
        _exit(125);
}

// Whether the layout switch is refused: a container's system call filter
// may (only asked where the place cannot make namespaces, a container).
bool layout_switch_refused()
{
    if (namespaces_here())
        return false;
    const pid_t probe = fork();
    if (probe == 0) {
        upward_layout();
        _exit(0);
    }
    int status = 0;
    return probe < 0 || waitpid(probe, &status, 0) != probe || status != 0;
}

// A run under strace that makes the kernel answer calls with an error:
// `inject` as strace's -e inject= takes it (CALL:error=NAME:when=...).
Options injected(const IpcNamespace& ns, const std::string& name, const std::string& inject)
{
    Options options = in(ns, name);
    const std::string call = inject.substr(0, inject.find(':'));
    options.argv = {program(name)};
    options.strace = {"-f", "-qq", "-e", "trace=" + call, "-e", "inject=" + inject};
    if (sanitized_build())
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot work under ptrace
    return options;
}

// Two CPUs this test may use, to run a program on one and a process that
// shares its segment on the other, so that the two truly run at once;
// -1 for both when there are fewer.
std::array<int, 2> two_cpus()
{
    cpu_set_t set;
    std::array<int, 2> cpus = {-1, -1};
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        return cpus;
    for (int cpu = 0, found = 0; found < 2; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus[found++] = cpu;
    return cpus;
}

// Before exec: run ahead of ordinary processes when allowed (as root), so
// that a program and a process reading its segment on another CPU run at
// the same moments even on a busy machine. Elsewhere nothing changes.
void urgent()
{
    const sched_param first = {.sched_priority = 1};
    (void)sched_setscheduler(0, SCHED_FIFO, &first);  // not allowed: ordinary priority, fewer chances
}

// A stand-in for another program that shares the segment, run beside the
// programs as a Process whose before_exec never returns. It plants a
// key-2009 segment of `size` bytes, every byte `leftover`, says "ready", and
// then, until a program marks the segment for removal, either keeps the text
// full (bytes 0-26 'f', no terminator) or one short of full (bytes 0-25 'f',
// the terminator in byte 26), or, with a terminator in byte 0, reads it as a
// program would, up to its terminator.
// Status: 0, 1 when a byte from 27 on was changed, 2 when the text showed a
// leftover byte, 3 when the segment was never removed.
constexpr char leftover = '#';  // no program appends it
enum class Sharer { keep_full, keep_one_short, watch };

Options sharer(const IpcNamespace& ns, Sharer role, std::size_t size, int cpu)
{
    Options options;
    options.argv = {"/bin/false"};  // never run
    options.ipc = &ns;
    options.cpu = cpu;
    options.before_exec = [role, size] {
        const int id = shmget(greeting_key, size, IPC_CREAT | IPC_EXCL | 0666);
        void* const address = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1))
            _exit(125);
        auto* const bytes = static_cast<char*>(address);
        memset(bytes, leftover, size);
        if (role != Sharer::watch)
            memset(bytes, 'f', greeting_size);
        if (role != Sharer::keep_full)
            bytes[role == Sharer::watch ? 0 : greeting_size - 1] = '\0';
        urgent();
        if (write(STDOUT_FILENO, "ready\n", 6) != 6)
            _exit(125);
        // Room for a slow start of the program on a loaded machine.
        const auto until = std::chrono::steady_clock::now() + hang_bound(8s);
        bool seen = false;
        for (unsigned round = 1;; ++round) {
            for (std::size_t i = 0; i < greeting_size; ++i) {
                if (role != Sharer::watch) {
                    const bool end = role == Sharer::keep_one_short && i == greeting_size - 1;
                    std::atomic_ref(bytes[i]).store(end ? '\0' : 'f');
                    continue;
                }
                const char c = std::atomic_ref(bytes[i]).load();
                seen = seen || c == leftover;
                if (c == '\0' || c == leftover)
                    break;
            }
            shmid_ds state = {};
            if (round % 64 != 0)
                continue;
            if (shmctl(id, IPC_STAT, &state) != 0)
                _exit(125);
            if ((state.shm_perm.mode & SHM_DEST) != 0 && state.shm_nattch == 1)
                break;
            if (std::chrono::steady_clock::now() > until)
                _exit(3);
        }
        const bool kept =
            std::all_of(bytes + greeting_size, bytes + size, [](char c) { return c == leftover; });
        _exit(!kept ? 1 : seen ? 2 : 0);
    };
    return options;
}

// The id of the key-2009 segment now; -1 when there is none.
int segment_id(const IpcNamespace& ns)
{
    return std::stoi(ns.told([] { IpcNamespace::tell(std::to_string(shmget(greeting_key, 0, 0))); }));
}

// Whether the segment `id` is still there after the programs using it have
// ended, and nobody but the sharer has it attached, but it was never marked
// for removal. Given a moment for a late mark, that is certain: no one is
// left to mark it, and the sharer would wait for it in vain.
bool never_marked(const IpcNamespace& ns, int id)
{
    const auto until = std::chrono::steady_clock::now() + hang_bound(1s);
    for (;;) {
        const int status = ns.run([id] {
            shmid_ds state = {};
            _exit(shmctl(id, IPC_STAT, &state) == 0 && (state.shm_perm.mode & SHM_DEST) == 0 &&
                          state.shm_nattch <= 1
                      ? 0
                      : 1);
        });
        if (status != 0 || std::chrono::steady_clock::now() > until)
            return status == 0;
        std::this_thread::sleep_for(50ms);
    }
}
constexpr std::string_view never_marked_cause =
    "segduet ended and left the key-2009 segment behind: its parent never marked it for removal "
    "(shmctl IPC_RMID; segduet.3, segduet.5)";

// No key-2009 segment is left in `ns`: one that is, is taken away, and its
// text said.
void expect_no_segment(const IpcNamespace& ns)
{
    const std::optional<std::string> left = take_segment(ns);
    if (left)
        finding("segment-left", {{"text", *left}});
    EXPECT_EQ(left, std::nullopt) << "a key-2009 segment was left behind, with this text";
}

// ------------------------------------------------------------------ segduet

constexpr std::string_view greeting = "Child append Hello\nParent reads Hello\nParent append HelloWorld!\n\n";

TEST(Segduet, ExactTraceOnEveryOutputAndNoSegmentLeft)
{
    const IpcNamespace ns;
    for (const Output output : all_outputs) {
        for (int i = 0; i < 5; ++i) {
            const Result r = run(in(ns, "segduet", output));
            IPCLAB_WHERE(name_of(output));
            expect_result(r, greeting);
            expect_no_segment(ns);
        }
    }
}

// The child empties whatever was left, even a text with no terminator in a
// segment larger than 27 bytes.
TEST(Segduet, LeftoverSegmentGivesTheSameTrace)
{
    const IpcNamespace ns;
    const std::string full(4096, 'z');
    for (const std::string_view left : {std::string_view("aaa"), std::string_view(full).substr(0, 26),
                                        std::string_view(full).substr(0, 27), std::string_view(full)}) {
        plant(ns, left, std::max(left.size(), greeting_size));
        const Result r = run(in(ns, "segduet"));
        IPCLAB_WHERE(std::to_string(left.size()) + " bytes left");
        expect_result(r, greeting);
        expect_no_segment(ns);
    }
}

// Another program keeps the text full (27 bytes, no terminator), or one
// short of full (26 and the terminator), while segduet runs: every append
// finds no room for a character and its terminator and drops the
// character, and nothing from byte 27 on is read or written. The segment is
// larger and (kept full) holds no terminator at all, so a search that went
// on past the 27 bytes would crash at its end.
TEST(Segduet, FullTextIsNeverWrittenPast)
{
    if (layout_switch_refused())
        return skip_here("the upward address-space layout (personality)");
    const IpcNamespace ns;
    const auto [mine, theirs] = two_cpus();
    for (int i = 0; i < 40; ++i) {
        Process full(sharer(ns, i % 2 == 0 ? Sharer::keep_full : Sharer::keep_one_short, 65536, theirs));
        ASSERT_TRUE(full.wait_for("ready\n"));
        const int id = segment_id(ns);
        Options options = in(ns, "segduet", Output::pipe, mine);
        options.before_exec = [] {
            upward_layout();
            urgent();
        };
        const Result r = run(options);
        ASSERT_TRUE(r.status == 0 && r.err.empty() && r.out.find(leftover) == std::string::npos)
            << "run " << i << ": " << r.describe();
        const bool unmarked = never_marked(ns, id);
        if (unmarked)
            finding("segment-unmarked");
        ASSERT_FALSE(unmarked) << never_marked_cause;
        EXPECT_EQ(full.finish().status, 0) << "run " << i << ": 1: bytes from 27 on changed, 3: not removed";
    }
}

// Leftover bytes lie behind the terminator while segduet appends, and
// another program reads the text all the time. It never meets them: each
// append stores the new terminator before the character.
TEST(Segduet, ReaderNeverMeetsAnUnterminatedText)
{
    const IpcNamespace ns;
    const auto [mine, theirs] = two_cpus();
    for (int i = 0; i < 40; ++i) {
        Process reader(sharer(ns, Sharer::watch, greeting_size, theirs));
        ASSERT_TRUE(reader.wait_for("ready\n"));
        const int id = segment_id(ns);
        std::vector<std::unique_ptr<Process>> runs;
        for (int k = 0; k < 4; ++k) {
            Options options = in(ns, "segduet", Output::pipe, mine);
            options.before_exec = urgent;
            runs.push_back(std::make_unique<Process>(options));
        }
        for (const auto& p : runs) {
            const Result r = p->finish();
            ASSERT_TRUE(r.status == 0 && r.err.empty() && r.out.find(leftover) == std::string::npos)
                << "run " << i << ": " << r.describe();
        }
        const bool unmarked = never_marked(ns, id);
        if (unmarked)
            finding("segment-unmarked");
        ASSERT_FALSE(unmarked) << never_marked_cause;
        EXPECT_EQ(reader.finish().status, 0) << "run " << i << ": 2: leftover bytes seen, 3: not removed";
        take_segment(ns);  // a fresh one, from a run that came after the removal
    }
}

// ------------------------------------------------------------------- errors

TEST(SegmentErrors, UnusableSegmentIsReportedByBothProcesses)
{
    // Without namespaces the program runs under a uid of its own, and a
    // segment of the test's (root's) that only its owner may use is as
    // unusable to it as one no one may use is elsewhere.
    const bool own_uid = !namespaces_here();
    if (own_uid && geteuid() != 0)
        return skip_here("a private IPC namespace, or a uid for the program apart from the test's");
    for (const std::string name : {"segduet", "segrace"}) {
        if (!checked(name))
            continue;
        const IpcNamespace ns;
        plant(ns, "", 10);  // too small for 27 bytes
        Result r = run(in(ns, name));
        const std::string too_small = name + ": shmget(key 2009): Invalid argument\n";
        expect_report(r, name, too_small + too_small, "shmget");

        take_segment(ns);
        Options options = in(ns, name);
        int theirs = -1;
        if (own_uid) {
            theirs = shmget(greeting_key, greeting_size, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_NE(theirs, -1) << "planting a segment: " << strerror(errno);
        } else {
            plant(ns, "", greeting_size, 0);  // no permission for anyone
            options.before_exec = [] { prctl(PR_CAPBSET_DROP, CAP_IPC_OWNER, 0, 0, 0); };  // root too
        }
        r = run(options);
        const std::string denied = name + ": shmget(key 2009): Permission denied\n";
        expect_report(r, name, denied + denied, "shmget");
        if (own_uid) {
            const auto* at = static_cast<const char*>(shmat(theirs, nullptr, SHM_RDONLY));
            EXPECT_TRUE(at != reinterpret_cast<const char*>(-1) && at[0] == '\0')
                << "the segment that was there is left alone";
            if (at != reinterpret_cast<const char*>(-1))
                shmdt(at);
            shmctl(theirs, IPC_RMID, nullptr);
        } else {
            EXPECT_EQ(take_segment(ns), "") << "the segment that was there is left alone";
        }
    }
}

// On failure too segduet's parent ends only after its child: held back by
// the holder (for a second at most, as the parent waits for it), the child
// reports first, and whatever follows segduet in a shell comes after. (The
// shell's own child, segduet, is held for that second too.)
TEST(Segduet, ParentWaitsForItsChildOnFailureToo)
{
    const IpcNamespace ns;
    plant(ns, "", 10);  // too small for 27 bytes
    Options options = in(ns, "segduet");
    options.argv = {"/bin/sh", "-c", "\"$0\"; echo END", program("segduet")};
    options.hold = "child-to-end";
    options.hold_max = 1s;
    const auto start = std::chrono::steady_clock::now();
    Process p(options);
    EXPECT_TRUE(p.wait_for("END\n"));
    const bool waited = std::chrono::steady_clock::now() - start >= 1s;
    if (!waited)
        finding("parent-first");
    EXPECT_TRUE(waited) << "segduet ended before its held child";
    const std::string too_small = "segduet: shmget(key 2009): Invalid argument\n";
    expect_report(p.finish(), "segduet", too_small + too_small, "shmget", 0, "END\n");
}

TEST(SegmentErrors, ForkFailureIsReportedWithStatusOne)
{
    for (const char* name : {"segduet", "segrace"}) {
        if (!checked(name))
            continue;
        const IpcNamespace ns;
        Options options = in(ns, name);
        options.fail_process_creation = true;
        const Result r = run(options);
        expect_report(r, name, "fork() failed: Resource temporarily unavailable\n", "fork");
        expect_no_segment(ns);
    }
}

// ------------------------------------------------------------------ segrace

// The texts of the three lines of one run.
struct Lines {
    std::string reads, parent_append, child_append;
};

// Every way `out` splits into the parent's two lines and the child's line.
// Each process writes only whole lines. On a pipe or a file our processes'
// output is one block each, written when it ends; on a terminal (and from
// another build anywhere) each line goes out on its own, and the other
// process's lines may come between.
std::vector<Lines> parse(std::string_view out, Output output)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0, nl = 0; at < out.size(); at = nl + 1) {
        nl = out.find('\n', at);
        if (nl == std::string_view::npos)
            return {};
        lines.push_back(out.substr(at, nl + 1 - at));
    }
    const unsigned all = (1U << lines.size()) - 1;
    std::vector<Lines> found;
    for (unsigned mask = 0; mask <= all; ++mask) {  // a bit set for each of the child's lines
        const unsigned k = static_cast<unsigned>(std::popcount(mask));
        const bool prefix = mask == (1U << k) - 1;
        const bool suffix = mask == (all & ~((1U << (lines.size() - k)) - 1));
        // Another build may flush its lines at other times: the buffering
        // is ours, not the lesson's.
        if (output != Output::terminal && ours("segrace") && !prefix && !suffix)
            continue;
        std::string c, p;
        for (std::size_t i = 0; i < lines.size(); ++i)
            ((mask >> i) & 1 ? c : p) += lines[i];
        const std::string_view reads = "Parent reads ", appends = "\nParent append ", child = "Child append ";
        const std::size_t mid = p.find(appends);
        if (c.starts_with(child) && p.starts_with(reads) && mid != std::string::npos)
            found.push_back({p.substr(reads.size(), mid - reads.size()),
                             p.substr(mid + appends.size(), p.size() - 1 - mid - appends.size()),
                             c.substr(child.size(), c.size() - 1 - child.size())});
    }
    return found;
}

// Only what the two processes append: at most three 'a', three 'b' and one
// newline, and no 'b' after the newline, which the parent appends last.
bool appended_only(std::string_view text)
{
    const std::size_t nl = text.find('\n');
    return text.find_first_not_of("ab\n") == std::string_view::npos && std::ranges::count(text, 'a') <= 3 &&
           std::ranges::count(text, 'b') <= 3 && std::ranges::count(text, '\n') <= 1 &&
           (nl == std::string_view::npos || text.find('b', nl) == std::string_view::npos);
}

// What every interleaving of one run satisfies when the segment starts out
// holding `left` (its first 27 bytes; empty: a new segment).
bool correct(const Lines& l, std::string_view left = "")
{
    // Before the parent appends, only the child changes the text: it empties
    // it and appends 'a' in the first three bytes, each time behind a new
    // terminator. So the parent reads what was left, or a start of it that
    // the child's 'a's and terminators cut short within three bytes.
    const std::size_t kept = l.reads.find_last_not_of('a') + 1;  // 0 when all are 'a'
    const std::size_t longest = left.size() == greeting_size ? greeting_size : greeting_size - 1;
    return (l.reads == left || (l.reads.size() <= 3 && left.starts_with(l.reads.substr(0, kept)))) &&
           (left.empty() ? appended_only(l.parent_append) : l.parent_append.size() <= longest) &&
           // The child reads after its own appends, which only it can undo.
           appended_only(l.child_append) && !l.child_append.empty() &&
           // "aaa" before the parent's appends: the child had finished.
           (!left.empty() || l.reads != "aaa" || l.parent_append == "aaabbb\n");
}

constexpr std::string_view child_first = "Child append aaa\nParent reads aaa\nParent append aaabbb\n\n";
constexpr std::string_view parent_first = "Parent reads \nParent append bbb\n\nChild append aaa\n";

// Runs segrace on a new segment, on every kind of output in turn, until both
// typical outputs and a late child's fresh segment have been seen.
void race(int cpu)
{
    const IpcNamespace ns;
    int runs = 0;
    int seen_child_first = 0, seen_parent_first = 0, seen_late_child = 0;
    for (; runs < 200 || (runs < 4000 && !(seen_child_first && seen_parent_first && seen_late_child));
         ++runs) {
        const Output output = all_outputs[runs % 3];
        const Result r = run(in(ns, "segrace", output, cpu));
        const std::optional<std::string> left = take_segment(ns);
        // A segment outlives the run only when the child made a fresh one
        // after the parent had removed the old one.
        const auto possible = [&](const Lines& l) {
            return correct(l) && (!left || (*left == "aaa" && l.child_append == "aaa"));
        };
        ASSERT_TRUE(r.status == 0 && r.err.empty() && std::ranges::any_of(parse(r.out, output), possible))
            << "run " << runs << " (output " << static_cast<int>(output) << "): " << r.describe()
            << "\n  segment left: " << left.value_or("none");
        seen_child_first += r.out == child_first;
        seen_parent_first += r.out == parent_first;
        seen_late_child += left.has_value();
    }
    EXPECT_TRUE(seen_child_first && seen_parent_first && seen_late_child)
        << runs << " runs: child first " << seen_child_first << ", parent first " << seen_parent_first
        << ", late child " << seen_late_child;
}

TEST(Segrace, EveryRunIsACorrectInterleavingOnOneCpu) { race(0); }
TEST(Segrace, EveryRunIsACorrectInterleavingOnAnyCpu) { race(-1); }

// Text left by an earlier run shows in "Parent reads " when the parent runs
// first, and never in the child's line: the child empties it. Appends stay within the 27 bytes: a character with no room is
// dropped, and a text with no terminator is read only up to the 27th byte
// (the larger segment has none at all, and unmapped memory after it).
TEST(Segrace, EarlierTextShowsInParentReads)
{
    if (layout_switch_refused())
        return skip_here("the upward address-space layout (personality)");
    const IpcNamespace ns;
    const std::string x(23, 'x'), z(65536, 'z');
    struct Case {
        std::string left;
        std::size_t size;
        std::string appended;
    };
    for (const Case& c : {Case{"aaa", greeting_size, "aaabbb\n"}, Case{x, greeting_size, x + "bbb"},
                          Case{z, z.size(), z.substr(0, greeting_size)}}) {
        const std::string left = c.left.substr(0, greeting_size);  // what the programs may see
        // Each side held back in turn at the fork (the holder), until the
        // other has ended: the parent alone reads what was left and appends
        // to it; the child alone empties it first, whatever was there.
        for (const std::string held : {"child", "parent"}) {
            plant(ns, c.left, c.size);
            Options options = in(ns, "segrace");
            options.before_exec = upward_layout;
            options.hold = held + "-to-end";
            const Result r = run(options);
            const auto readings = parse(r.out, Output::pipe);
            const bool as_held = std::ranges::any_of(readings, [&](const Lines& l) {
                return held == "child" ? l.reads == left && l.parent_append == c.appended
                                       : l.child_append == "aaa" && l.reads == "aaa";
            });
            EXPECT_TRUE(r.status == 0 && r.err.empty() && as_held)
                << c.left.size() << " bytes left, the " << held << " held back until the other had ended: "
                << (held == "child" ? "the parent must read what was left and append to it"
                                    : "the child must empty the text before it appends")
                << "; " << r.describe();
            take_segment(ns);
        }
    }
}

// The child may get the segment just before the parent removes it, and find
// it destroyed when it attaches. That window is too narrow to hit at will, so
// strace makes the kernel answer the first attaches of each process with
// EINVAL, as it does then: a few are retried with a fresh get, and the run
// goes on as usual; one too many gives the report. A process of the test's
// keeps the segment attached meanwhile: removed, it is only marked, and
// Linux still lets its id be attached, so the real window adds no failure
// of its own to the injected ones.
TEST(SegmentErrors, AttachToRemovedSegmentIsRetriedAFewTimes)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return skip_lacking("/usr/bin/strace");
    for (const std::string name : {"segduet", "segrace"}) {
        if (!checked(name))
            continue;
        for (const int failures : {4, 5}) {
            const IpcNamespace ns;
            Options keeper = in(ns, name);
            keeper.argv = {"/bin/false"};  // never run: the keeper waits in before_exec
            keeper.before_exec = [] {
                const int id = shmget(greeting_key, greeting_size, IPC_CREAT | 0666);
                if (id == -1 || shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1))
                    _exit(125);
                (void)!write(STDOUT_FILENO, "attached\n", 9);
                pause();
            };
            Process keep(keeper);
            ASSERT_TRUE(keep.wait_for("attached\n", 30s)) << keep.finish().describe();
            const Result r =
                run(injected(ns, name, "shmat:error=EINVAL:when=1.." + std::to_string(failures)));
            keep.kill();
            keep.finish();
            if (failures == 5) {
                const std::string report = name + ": shmat(key 2009): Invalid argument\n";
                expect_report(r, name, report + report, "shmat");
                continue;
            }
            const bool usual = name == "segduet"
                                   ? r.out == greeting
                                   : std::ranges::any_of(parse(r.out, Output::pipe),
                                                         [](const Lines& l) { return correct(l); });
            EXPECT_TRUE(usual && r.status == 0 && r.err.empty()) << name << ": " << r.describe();
            const std::optional<std::string> left = take_segment(ns);
            const bool none = !left || (name == "segrace" && *left == "aaa");
            if (!none)
                finding("segment-left", {{"text", *left}});
            EXPECT_TRUE(none) << name << " left " << *left;
        }
    }
}

// The permissions of the key-2009 segment in octal ("0666"), or "none".
std::string segment_mode(const IpcNamespace& ns)
{
    int status = 0;
    const std::string mode = ns.told(
        [] {
            shmid_ds state = {};
            const int id = shmget(greeting_key, 0, 0);
            char text[8];
            if (id == -1 || shmctl(id, IPC_STAT, &state) != 0)
                _exit(1);
            IpcNamespace::tell(
                std::string_view(text, snprintf(text, sizeof text, "%04o", state.shm_perm.mode & 0777)));
        },
        &status);
    return status == 0 ? mode : "none";
}

// The parent's removal fails: the report names the call, and the status is
// 1 after the usual output. A segment another run removed first (EIDRM) is
// gone either way, and that is no failure. The failed removal leaves the
// segment, made readable and writable for every user (another user's run
// shares it), by whichever process made it.
TEST(SegmentErrors, FailedRemovalIsReported)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return skip_lacking("/usr/bin/strace");
    for (const std::string name : {"segduet", "segrace"}) {
        if (!checked(name))
            continue;
        for (const std::string error : {"EPERM", "EIDRM"}) {
            const IpcNamespace ns;
            const Result r = run(injected(ns, name, "shmctl:error=" + error));
            const std::string report =
                error == "EPERM" ? name + ": shmctl(key 2009, IPC_RMID): Operation not permitted\n" : "";
            const bool usual = name == "segduet"
                                   ? r.out == greeting
                                   : std::ranges::any_of(parse(r.out, Output::pipe),
                                                         [](const Lines& l) { return correct(l); });
            EXPECT_TRUE(usual) << name << ", " << error << ": " << r.describe();
            expect_report(r, name, report, "shmctl", report.empty() ? 0 : 1, r.out);
            EXPECT_EQ(segment_mode(ns), "0666")
                << name << ", " << error << ": the permissions of the segment left";
        }
    }
}

// Each process flushes and closes its standard output before it ends, so
// a failed write (a full disk, a closed descriptor) is reported by the
// child and by the parent, with status 1; the parent still removes the
// segment. On a terminal opened for reading only each line fails at its
// newline, and the report comes without a reason; segrace's parent, which
// may end first and hang the terminal up, is held back at its fork (the
// holder) until its child has ended.
TEST(SegmentErrors, FailedWriteIsReportedByBothProcesses)
{
    struct Case {
        void (*redirect)();
        std::string reason;  // empty: on the read-only terminal
    };
    const Case full = {[] {
                           const int fd = open("/dev/full", O_WRONLY);
                           if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1)
                               _exit(125);
                       },
                       "No space left on device"};
    const Case closed = {[] { close(STDOUT_FILENO); }, "Bad file descriptor"};
    const Case read_only_terminal = {[] {
                                         const int fd = open("/proc/self/fd/1", O_RDONLY | O_NOCTTY);
                                         if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1)
                                             _exit(125);
                                     },
                                     ""};
    for (const std::string name : {"segduet", "segrace"}) {
        if (!checked(name))
            continue;
        for (const Case& c : {full, closed, read_only_terminal}) {
            const bool held = c.reason.empty() && name == "segrace";
            const IpcNamespace ns;
            Options options = in(ns, name, c.reason.empty() ? Output::terminal : Output::pipe);
            options.before_exec = c.redirect;
            if (held)
                options.hold = "parent";
            const Result r = run(options);
            const std::string report =
                name + ": write error" + (c.reason.empty() ? "" : ": " + c.reason) + "\n";
            expect_report(r, name, report + report, "write");
            const std::optional<std::string> left = take_segment(ns);
            const bool none = !left || (name == "segrace" && *left == "aaa");
            if (!none)
                finding("segment-left", {{"text", *left}});
            EXPECT_TRUE(none) << name << " left " << *left;
        }
    }
}

// ------------------------------------------------------------ runs at once

// Two runs at once in one namespace share the segment; neither fails, and
// every line shows a text of at most 26 characters that the runs appended.
void together(std::string_view first, std::string_view second)
{
    const IpcNamespace ns;
    for (int i = 0; i < 100; ++i) {
        Process pa(in(ns, first)), pb(in(ns, second));
        for (const Result& r : {pa.finish(), pb.finish()}) {
            const auto plausible = [](const Lines& l) {
                return std::ranges::all_of(
                    std::array{l.reads, l.parent_append, l.child_append}, [](const auto& t) {
                        return t.size() < greeting_size &&
                               t.find_first_not_of("HeloWrd!ab\n") == std::string::npos;
                    });
            };
            EXPECT_TRUE(r.status == 0 && r.err.empty() &&
                        std::ranges::any_of(parse(r.out, Output::pipe), plausible))
                << first << " with " << second << ": " << r.describe();
        }
        take_segment(ns);  // a late child's, if any
    }
}

TEST(SharedSegment, TwoSegduetsAtOnce) { together("segduet", "segduet"); }
TEST(SharedSegment, TwoSegracesAtOnce) { together("segrace", "segrace"); }
TEST(SharedSegment, SegduetAndSegraceAtOnce) { together("segduet", "segrace"); }

}  // namespace
}  // namespace ipclab
