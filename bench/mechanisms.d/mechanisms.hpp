// What the parts of bench/mechanisms share: the settings of a measurement,
// the helper types, and the functions one part calls in another. The parts,
// one file each in this directory: main.cpp (what it measures and how to run
// it), interrupt.cpp (what an interrupt undoes), helpers.cpp,
// measurements.cpp, memory_limit.cpp (the memory limit), table.cpp and
// perf_peer.cpp (the peer: perf's figure).
#pragma once

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace mechanisms {

constexpr int repetitions = 11;        // the median is taken over this many
constexpr int warm_up_operations = 2;  // untimed, before each repetition
constexpr std::size_t mebibyte = std::size_t{1} << 20;
constexpr int exit_not_found = 127;     // the tiny program was not found
constexpr int exit_not_runnable = 126;  // it was found but could not run

// Set once by main, before anything is measured.
extern bool smoke;                // --smoke: one operation each
extern std::string tiny_program;  // bench/empty_main, built next to this program
extern long page_size;

// ------------------------------------------------- what an interrupt undoes

// The handler reaches these: a helper process that would wait forever, a
// segment between shmget and IPC_RMID, the scratch file between mkstemp and
// unlink.
extern volatile sig_atomic_t partner_pid;
extern volatile sig_atomic_t open_segment;
extern char scratch_path[PATH_MAX];
extern volatile sig_atomic_t scratch_named;

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Installs the handler for each of fatal_signals; false when sigaction fails.
bool install_clean_up();

// ---------------------------------------------------------------- helpers

// One operation's outcome: nullptr, or the name of the call that failed
// (errno says why; errno 0 means the name says it all).
using Failure = const char*;

void fail(benchmark::State& state, Failure call);

// The timed loop of every measurement but the page touches: a few untimed
// operations first (caches, branch predictors and the kernel's paths warm,
// a new helper process scheduled), then one operation per iteration.
template <typename Operation> void measure(benchmark::State& state, Operation operation)
{
    for (int i = 0; i < (smoke ? 0 : warm_up_operations); ++i) {
        errno = 0;
        if (const Failure failure = operation()) {
            fail(state, failure);
            return;
        }
    }
    for (auto _ : state) {
        if (const Failure failure = operation()) {
            fail(state, failure);
            break;
        }
    }
}

// Waits for `pid` and tells whether it exited with status 0.
Failure reap(pid_t pid);

// Memory the parent has touched, page by page, so that fork has page tables
// to copy. Small pages only: a transparent huge page would stand for 512.
struct Touched {
    void* base = MAP_FAILED;
    std::size_t size = 0;
    explicit Touched(std::size_t bytes);
    ~Touched();
    Touched(const Touched&) = delete;
    Touched& operator=(const Touched&) = delete;
};

// The second process of a round trip. It dies with us (PR_SET_PDEATHSIG,
// even if we are killed), and is killed and reaped when the measurement
// ends. Its body never returns.
struct Partner {
    pid_t pid = -1;
    template <typename Body> explicit Partner(Body body)
    {
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
                _exit(1);  // the parent is gone already, or could go unnoticed
            for (const int sig : fatal_signals)
                signal(sig, SIG_DFL);  // the parent cleans up, not we
            body();
            _exit(0);
        }
        if (pid > 0)
            partner_pid = pid;
    }
    ~Partner();
    Partner(const Partner&) = delete;
    Partner& operator=(const Partner&) = delete;
};

// Pins this process, and the partners it forks meanwhile, to one CPU (the
// first it may use), or leaves them where the scheduler puts them.
enum class Placement { pinned, unpinned };

struct Pinning {
    cpu_set_t before = {};
    bool changed = false;
    explicit Pinning(Placement placement);
    ~Pinning();
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;
};

// A one-page segment, attached and at once marked for removal: the system
// destroys it when the last process detaches or ends, whatever happens.
struct Segment {
    int id = -1;
    void* address = reinterpret_cast<void*>(-1);
    Failure failure = nullptr;
    Segment();
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
};

// ----------------------------------------------------------- measurements

// Each is the body of one benchmark, and of one row of the table; the sizes
// are in MiB that the parent has touched.
void empty_loop(benchmark::State& state);
void null_call(benchmark::State& state);
void fork_exit_wait(benchmark::State& state, std::size_t mebibytes);
void vfork_exit_wait(benchmark::State& state, std::size_t mebibytes);
void fork_exec_wait(benchmark::State& state, std::size_t mebibytes);
void posix_spawn_wait(benchmark::State& state, std::size_t mebibytes);
void signal_round_trip(benchmark::State& state, Placement placement);
void pipe_round_trip(benchmark::State& state, Placement placement);
void busy_wait_round_trip(benchmark::State& state, Placement placement);
void fresh_segment(benchmark::State& state);
void existing_segment(benchmark::State& state);

enum class Backing { shared_file, private_anonymous };

void first_touch(benchmark::State& state, Backing backing);
void store_to_mapped_page(benchmark::State& state);
void maps_scan(benchmark::State& state);

// ------------------------------------------------------- the memory limit

// How much more memory this process may take before the kernel kills it for
// its cgroup's memory limit, and the tightest limit (the file that sets it,
// its value). `bytes` stays UINT64_MAX when no limit applies.
struct Headroom {
    std::uint64_t bytes = UINT64_MAX;
    std::uint64_t limit = 0;
    std::string file;
};

Headroom memory_headroom();

std::string in_mebibytes(std::uint64_t bytes);

// ------------------------------------------------------------- the table

// One line of the table, in the order shown. `name` is Google Benchmark's
// (and the JSON's); `bar`, when set, puts the row in the chart of process
// creation against the parent's size; `mebibytes` is about what it takes at
// most (what it touches, a child's page tables, the program itself).
struct Row {
    std::string name;
    std::string label;
    std::string bar;
    std::function<void(benchmark::State&)> body;
    std::uint64_t mebibytes = 16;
};

std::vector<Row> rows();

// Collects each benchmark's median (or, in smoke mode, its one run) for
// the table, and says on standard error what has been measured so far.
class Collector : public benchmark::BenchmarkReporter {
public:
    std::map<std::string, double> nanoseconds;               // by name, per operation
    std::map<std::string, std::string> errors;               // by name
    std::map<std::string, std::string> skipped;              // by name: why it was not run
    std::map<std::string, std::vector<double>> repetitions;  // by name: each one's time per operation

    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;
    // Says which row is being measured, as its body is first called (each
    // repetition calls it again: the line changes with the row), and how
    // long the measuring has taken so far.
    void starting(const std::string& label);
    bool progress = false;
    std::size_t total = 0;
    std::string current;      // the row being measured
    std::size_t started = 0;  // rows whose measuring has started
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// 1.2 ns, 340 ns, 12.5 µs, 3.1 ms; "< 0.1 ns" below resolution.
std::string duration(double ns);

// A row's median, less the timing loop's; -1 when it has none.
double net(const Collector& results, const std::string& name);

// CPU, kernel, whether virtual, and the load when we started.
void print_machine(bool private_ipc);

// The table, then process creation against the parent's size as bars. With
// `with_spread`, each row also shows its spread.
void print_table(const std::vector<Row>& all, const Collector& results, bool with_spread);

// For ./tour --costs: what to notice, with this machine's numbers.
void print_notes(const Collector& results);

// ------------------------------------------------- the peer: perf's figure

// perf's figure beside ours, both measured now; perf, like our unpinned
// row, leaves its two processes where the scheduler puts them.
bool compare_with_perf(const Collector& results);

}  // namespace mechanisms
