// What each mechanism of the demonstrations costs, measured on this machine.
//
// Every measurement is a Google Benchmark loop over one operation (a system
// call, a fork, a round trip between two processes...). Times are wall-clock
// (processes are involved, so CPU time of one process would miss the other's
// share), taken as the median of 11 repetitions after a warm-up, and
// reported per operation. The table then gives each median, with the cost of
// the timing loop itself subtracted, as a multiple of a null system call.
// A row that would not fit under the memory limit of our cgroup (v1 or v2)
// is skipped, with the reason in the table, rather than get us killed.
//
// Usage: bench/mechanisms [--json FILE] [--tour] [--peer] [--smoke]
//   --json FILE  also write Google Benchmark's own JSON report to FILE
//   --tour       also show each row's spread (its fastest and slowest
//                repetition), and end with notes on what to notice, saying
//                where a difference is within the spread (./tour --costs)
//   --peer       also run `perf bench sched pipe` and compare its round trip
//                with ours
//   --smoke      run every operation once (checks that everything works;
//                the times mean nothing)
//   --keep-ipc-namespace  make segments in the IPC namespace it was started
//                in (tests give it a private one of their own)
// Options of Google Benchmark (--benchmark_filter=...) are passed on.
//
// Segments are made in a private IPC namespace when the system allows one,
// are private (IPC_PRIVATE) and are marked for removal as soon as they are
// attached. Helper processes die with this one, the scratch file is
// unlinked as soon as it is open, and an interrupt removes whatever is left
// before the process ends: nothing stays behind, even on Ctrl-C.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "mechanisms.hpp"

namespace mechanisms {

bool smoke = false;        // --smoke: one operation each
std::string tiny_program;  // bench/empty_main, built next to this program
long page_size = 4096;

namespace {

constexpr double seconds_per_repetition = 0.1;  // at least, timed
constexpr double warm_up_seconds = 0.1;         // before the first repetition

// A private IPC namespace: our segments are invisible to everybody else and
// vanish with us. As an ordinary user, a user namespace comes with it.
bool enter_private_ipc_namespace()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWIPC) == 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) == -1)
        return false;
    const auto put = [](const char* path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        file.close();
        return !file.fail();
    };
    return put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// bench/empty_main, next to this program.
std::string find_tiny_program()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "empty_main";
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + "empty_main";
}

struct Settings {
    std::string json;
    bool tour = false;
    bool peer = false;
    bool keep_ipc_namespace = false;
    std::vector<char*> benchmark_arguments;  // for Google Benchmark
};

[[noreturn]] void usage(int status)
{
    fprintf(status == 0 ? stdout : stderr,
            "usage: bench/mechanisms [--json FILE] [--tour] [--peer] [--smoke] [--keep-ipc-namespace]\n"
            "                        [--benchmark_...]\n");
    exit(status);
}

Settings parse(int argc, char** argv)
{
    Settings settings;
    settings.benchmark_arguments.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--json" && i + 1 < argc)
            settings.json = argv[++i];
        else if (argument == "--tour")
            settings.tour = true;
        else if (argument == "--peer")
            settings.peer = true;
        else if (argument == "--smoke")
            smoke = true;
        else if (argument == "--keep-ipc-namespace")
            settings.keep_ipc_namespace = true;
        else if (argument.rfind("--benchmark_", 0) == 0)
            settings.benchmark_arguments.push_back(argv[i]);
        else
            usage(argument == "--help" ? 0 : 2);
    }
    return settings;
}

}  // namespace

}  // namespace mechanisms

int main(int argc, char** argv)
{
    using namespace mechanisms;
    Settings settings = parse(argc, argv);
    // --json FILE becomes Google Benchmark's own file output, in JSON.
    if (!settings.json.empty()) {
        static char json_format[] = "--benchmark_out_format=json";
        settings.json = "--benchmark_out=" + settings.json;
        settings.benchmark_arguments.push_back(settings.json.data());
        settings.benchmark_arguments.push_back(json_format);
    }
    int benchmark_argc = static_cast<int>(settings.benchmark_arguments.size());
    benchmark::Initialize(&benchmark_argc, settings.benchmark_arguments.data());
    if (benchmark::ReportUnrecognizedArguments(benchmark_argc, settings.benchmark_arguments.data()))
        return 2;

    page_size = sysconf(_SC_PAGESIZE);
    tiny_program = find_tiny_program();
    if (access(tiny_program.c_str(), X_OK) == -1) {
        fprintf(stderr, "mechanisms: %s: %s (build it: cmake --workflow --preset default)\n",
                tiny_program.c_str(), strerror(errno));
        return 1;
    }
    if (!install_clean_up()) {
        fprintf(stderr, "mechanisms: sigaction: %s\n", strerror(errno));
        return 1;
    }
    const bool private_ipc = !settings.keep_ipc_namespace && enter_private_ipc_namespace();

    const std::vector<Row> all = rows();
    Collector results;
    // A row that would not fit under the cgroup's memory limit would get the
    // whole process killed, table and all: it is left out, with the reason.
    const Headroom room = memory_headroom();
    for (const Row& row : all) {
        if (row.mebibytes * mebibyte > room.bytes) {
            results.skipped[row.name] = "needs about " + in_mebibytes(row.mebibytes * mebibyte) +
                                        ", and the memory limit of " + in_mebibytes(room.limit) + " (" +
                                        room.file + ") leaves " + in_mebibytes(room.bytes);
            continue;
        }
        benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(
            row.name.c_str(), [&results, body = row.body, label = row.label](benchmark::State& state) {
                results.starting(label);
                body(state);
            });
        registered->UseRealTime()->Unit(benchmark::kNanosecond);
        if (smoke)
            registered->Iterations(1)->Repetitions(1);
        else
            registered->MinTime(seconds_per_repetition)
                ->MinWarmUpTime(warm_up_seconds)
                ->Repetitions(repetitions);
    }

    print_machine(private_ipc);
    if (smoke)
        printf("smoke run: one operation each, the times mean nothing\n");
    else
        printf("median of %d repetitions after a warm-up, wall clock, per operation\n", repetitions);
    if (!results.skipped.empty())
        printf("memory limit %s (%s), %s of it free: %zu rows that need more are skipped\n",
               in_mebibytes(room.limit).c_str(), room.file.c_str(), in_mebibytes(room.bytes).c_str(),
               results.skipped.size());
    fflush(stdout);
    results.total = all.size() - results.skipped.size();
    results.progress = isatty(STDERR_FILENO) != 0;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();

    print_table(all, results, settings.tour);
    if (settings.tour)
        print_notes(results);
    const bool compared = !settings.peer || compare_with_perf(results);
    return results.errors.empty() && compared ? 0 : 1;
}
