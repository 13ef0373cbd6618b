// bench/mechanisms: the rows, what Google Benchmark reports of them, and the
// table made of that.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

#include "mechanisms.hpp"

namespace mechanisms {

namespace {

// Sets the bar chart's scale: the slowest process-creation row gets this many '#' characters, and
// every other bar is scaled against it.
constexpr int bar_width = 40;  // characters of the longest bar

}  // namespace

// Builds every row in the order the table prints them: the timing loop and the null call, then the
// creation rows, then the round trips, then the rest. Each name is both the Google Benchmark name
// and the key that net, spread and the notes look results up by.
std::vector<Row> rows()
{
    using namespace std::placeholders;
    std::vector<Row> all = {
        {"loop", "timing loop (subtracted below)", "", empty_loop},
        {"getppid", "null system call: getppid", "", null_call},
    };
    // Lists each kind of process creation with the parent sizes, in MiB, that it is measured at;
    // one row is made for each size.
    const struct {
        const char* name;
        const char* label;
        void (*body)(benchmark::State&, std::size_t);
        std::vector<std::size_t> sizes;
    } creation[] = {
        {"fork_exit_wait", "fork + _exit + wait", fork_exit_wait, {1, 16, 64, 256}},
        {"vfork_exit_wait", "vfork + _exit + wait", vfork_exit_wait, {1, 256}},
        {"fork_exec_wait", "fork + exec + wait (empty_main)", fork_exec_wait, {1, 256}},
        {"posix_spawn_wait", "posix_spawn + wait (empty_main)", posix_spawn_wait, {1, 256}},
    };
    for (const auto& kind : creation) {
        for (const std::size_t size : kind.sizes) {
            // Names the size for the label and the bar, e.g. "256 MiB".
            const std::string mib = std::to_string(size) + " MiB";
            // Forms the bar's label by cutting the label just before " + wait": "fork + _exit +
            // wait" becomes "fork + _exit".
            std::string bar = std::string(kind.label).substr(0, std::string(kind.label).find(" + wait"));
            // The name gets the size as a suffix, e.g. "fork_exit_wait/256", and the body is bound
            // to that size. The memory estimate is the size plus a sixty-fourth of it plus 16: for
            // 256 MiB that is 256 + 4 + 16 = 276, and for 1 MiB it is 1 + 0 + 16 = 17, because the
            // division is integer.
            all.push_back({std::string(kind.name) + "/" + std::to_string(size),
                           std::string(kind.label) + ", parent " + mib, bar + ", " + mib,
                           std::bind(kind.body, _1, size), size + size / 64 + 16});
        }
    }
    // Adds each round trip once per placement, with the suffix "pinned" or "unpinned". The notes
    // and compare_with_perf look up the "/unpinned" names by string, so those names must stay as
    // they are.
    for (const Placement placement : {Placement::pinned, Placement::unpinned}) {
        const bool pinned = placement == Placement::pinned;
        const std::string where = pinned ? "pinned" : "unpinned";
        const std::string shown = pinned ? ", one CPU" : ", unpinned";
        all.push_back({"signal_round_trip/" + where, "signal round trip" + shown, "",
                       std::bind(signal_round_trip, _1, placement)});
        all.push_back({"pipe_round_trip/" + where, "pipe round trip" + shown, "",
                       std::bind(pipe_round_trip, _1, placement)});
        all.push_back({"busy_wait_round_trip/" + where, "busy-wait round trip" + shown, "",
                       std::bind(busy_wait_round_trip, _1, placement)});
    }
    // Rows that give no memory figure take Row's default of 16 MiB; the two first_touch rows give
    // 32.
    const Row rest[] = {
        {"fresh_segment", "shmget + shmat + shmdt + IPC_RMID", "", fresh_segment},
        {"existing_segment", "shmat + shmdt of an existing segment", "", existing_segment},
        {"first_touch/shared_file", "first store to a page, MAP_SHARED file", "",
         std::bind(first_touch, _1, Backing::shared_file), 32},
        {"first_touch/private_anonymous", "first store to a page, private anonymous", "",
         std::bind(first_touch, _1, Backing::private_anonymous), 32},
        {"store_to_mapped_page", "store to an already mapped page", "", store_to_mapped_page},
        {"maps_scan", "one scan of /proc/PID/maps", "", maps_scan},
    };
    all.insert(all.end(), std::begin(rest), std::end(rest));
    return all;
}

// Keeps one time per row. The median aggregate is kept when there is one, and a plain iteration
// run is kept only in smoke mode. Every error-free iteration run is also added to the repetitions,
// which spread reads for the fastest and the slowest.
void Collector::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs) {
        const std::string& name = run.run_name.function_name;
        // If a row reports an error more than once, the last message is the one kept.
        if (run.error_occurred)
            errors[name] = run.error_message;
        else if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : smoke)
            nanoseconds[name] = run.GetAdjustedRealTime();
        if (!run.error_occurred && run.run_type == Run::RT_Iteration)
            repetitions[name].push_back(run.GetAdjustedRealTime());
    }
}

// Clears the progress line: "\r" returns to the start of the line and "\033[K" erases to its end,
// so the table begins on a clean line.
void Collector::Finalize()
{
    if (progress)
        fprintf(stderr, "\r\033[K");
}

void Collector::starting(const std::string& label)
{
    // Every repetition calls the body again with the same label, so a repeated label is ignored.
    // This way `started` counts rows, not repetitions.
    if (!progress || label == current)
        return;
    current = label;
    // Counts whole seconds since the Collector was constructed, which is when `began` was set.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    fprintf(stderr, "\rmeasuring %zu of %zu: %s (%lld s) \033[K", ++started, total, label.c_str(),
            static_cast<long long>(seconds.count()));
}

namespace {

// A time (less the timing loop's) that would show as 0.0 ns: below what
// the loop resolves, not free.
constexpr double below_resolution = 0.05;

}  // namespace

// 1.2 ns, 340 ns, 12.5 µs, 3.1 ms; "< 0.1 ns" below resolution.
std::string duration(double ns)
{
    // Picks the precision by size: 3.14 gives "3.1 ns", 340.2 gives "340 ns", 1234 gives "1.23
    // µs", 12500 gives "12.5 µs", and 31000000 gives "31.0 ms".
    char text[32];
    if (ns < below_resolution)
        return "< 0.1 ns";
    if (ns < 10)
        snprintf(text, sizeof text, "%.1f ns", ns);
    else if (ns < 1e3)
        snprintf(text, sizeof text, "%.0f ns", ns);
    else if (ns < 1e6)
        snprintf(text, sizeof text, "%.*f µs", ns < 1e4 ? 2 : 1, ns / 1e3);
    else
        snprintf(text, sizeof text, "%.*f ms", ns < 1e7 ? 2 : 1, ns / 1e6);
    return text;
}

namespace {

// Formats a ratio. It keeps no decimals from 10 up, one decimal from 1 up, and two significant
// digits below 1: 23.4 gives "23", 2.34 gives "2.3", and 0.234 gives "0.23".
std::string multiple(double ratio)
{
    char text[32];
    snprintf(text, sizeof text, ratio >= 10 ? "%.0f" : ratio >= 1 ? "%.1f" : "%.2g", ratio);
    return text;
}

// The rfind(prefix, 0) call is a starts-with test. The function returns an empty string when the
// file cannot be read or no line matches.
std::string first_line_with(const char* path, const char* prefix)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

}  // namespace

// CPU, kernel, whether virtual, and the load when we started.
void print_machine(bool private_ipc)
{
    std::string cpu = first_line_with("/proc/cpuinfo", "model name");
    // The model name is the text after the colon and the space that follows it.
    cpu = cpu.empty() ? "unknown CPU" : cpu.substr(cpu.find(':') + 2);
    // The leading space makes "hypervisor" match only as a word that follows another flag.
    const bool virtual_machine =
        first_line_with("/proc/cpuinfo", "flags").find(" hypervisor") != std::string::npos;
    utsname system = {};
    uname(&system);
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    // Reads the first field of /proc/loadavg, the one-minute load average.
    loadavg >> load;
    printf("machine: %s, %ld CPUs, Linux %s, %s; load average %s\n", cpu.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), system.release,
           virtual_machine ? "virtual (hypervisor flag set)" : "no hypervisor flag", load.c_str());
    printf("segments in %s\n",
           private_ipc ? "a private IPC namespace" : "the IPC namespace we were started in");
}

namespace {

// `text` padded to `width` columns on the left or right (µ is two bytes but
// one column).
std::string padded(const std::string& text, int width, bool right)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
    // character. For example, "1.23 µs" is 8 bytes but 7 columns. Text wider than `width` gets no
    // fill and is not cut.
    int columns = 0;
    for (const char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const std::string fill(static_cast<std::size_t>(std::max(0, width - columns)), ' ');
    return right ? fill + text : text + fill;
}

}  // namespace

// A row's median, less the timing loop's; -1 when it has none.
double net(const Collector& results, const std::string& name)
{
    // Returns -1 for a row with no kept time, whether it failed, was skipped or never ran. The
    // loop row, or any row when the loop has no result, gives its raw time. Otherwise the loop's
    // median is subtracted and the result clamped at 0: 52.3 ns less 1.1 ns gives 51.2 ns.
    const auto found = results.nanoseconds.find(name);
    if (found == results.nanoseconds.end())
        return -1;
    const auto loop = results.nanoseconds.find("loop");
    return name == "loop" || loop == results.nanoseconds.end() ? found->second
                                                               : std::max(found->second - loop->second, 0.0);
}

namespace {

// The spread of a row's repetitions: the fastest and the slowest, each less
// the timing loop's median, as for the median; {-1, -1} when it has none.
std::pair<double, double> spread(const Collector& results, const std::string& name)
{
    const auto found = results.repetitions.find(name);
    // A row needs both its repetitions and a net time; an errored row gets {-1, -1}.
    if (found == results.repetitions.end() || found->second.empty() || net(results, name) < 0)
        return {-1, -1};
    const auto [fastest, slowest] = std::minmax_element(found->second.begin(), found->second.end());
    const auto loop_median = results.nanoseconds.find("loop");
    // Subtracts the loop's median from each end, not the loop's own fastest or slowest.
    const double loop = name == "loop" || loop_median == results.nanoseconds.end() ? 0 : loop_median->second;
    return {std::max(*fastest - loop, 0.0), std::max(*slowest - loop, 0.0)};
}

// True when two rows' spreads overlap: their difference is within the
// spread, and this run cannot tell them apart.
bool within_spread(const Collector& results, const std::string& a, const std::string& b)
{
    const auto [a_low, a_high] = spread(results, a);
    const auto [b_low, b_high] = spread(results, b);
    // Two ranges overlap when each one starts no later than the other ends. For example, 10–12 and
    // 11–15 overlap, while 10–12 and 13–15 do not. A row without a spread never counts as
    // overlapping.
    return a_low >= 0 && b_low >= 0 && a_low <= b_high && b_low <= a_high;
}

}  // namespace

// The table, then process creation against the parent's size as bars. With
// `with_spread`, each row also shows its spread.
void print_table(const std::vector<Row>& all, const Collector& results, bool with_spread)
{
    constexpr int label_width = 48;
    // The "null calls" column divides each row by getppid's net time.
    const double unit = net(results, "getppid");
    bool below = false;  // a row shows a time below resolution
    printf("\n%s %10s %10s%s\n", padded("operation", label_width, false).c_str(),
           smoke ? "one run" : "median", "null calls", with_spread ? "  spread: fastest - slowest" : "");
    for (const Row& row : all) {
        const double ns = net(results, row.name);
        const std::string label = padded(row.label, label_width, false);
        // A row is marked skipped only if it also has no time; otherwise it counts as failed,
        // showing its error or "not run".
        if (ns < 0 && results.skipped.contains(row.name)) {
            printf("%s skipped: %s\n", label.c_str(), results.skipped.at(row.name).c_str());
        } else if (ns < 0) {
            const auto error = results.errors.find(row.name);
            printf("%s failed: %s\n", label.c_str(),
                   error == results.errors.end() ? "not run" : error->second.c_str());
        } else {
            // The loop row, and every row when getppid has no time, leave the column blank. A time
            // below resolution shows as "~0" instead of being divided.
            const bool comparable = row.name != "loop" && unit > 0;
            const auto [fastest, slowest] = spread(results, row.name);
            const std::string range =
                with_spread && fastest >= 0 ? "  " + duration(fastest) + " - " + duration(slowest) : "";
            below = below || ns < below_resolution;
            printf("%s %s %10s%s\n", label.c_str(), padded(duration(ns), 10, true).c_str(),
                   !comparable             ? ""
                   : ns < below_resolution ? "~0"
                                           : multiple(ns / unit).c_str(),
                   range.c_str());
        }
    }
    if (below)
        printf("< 0.1 ns: within 0.05 ns of the timing loop's own time, which is subtracted:\n"
               "below what this loop resolves, not free.\n");
    // The slowest bar row sets the scale. If no bar row has a time, the chart is left out.
    double longest = 0;
    for (const Row& row : all)
        if (!row.bar.empty())
            longest = std::max(longest, net(results, row.name));
    if (longest <= 0)
        return;
    printf("\nstarting a process against the memory the parent has touched:\n");
    for (const Row& row : all) {
        const double ns = net(results, row.name);
        if (row.bar.empty() || ns < 0)
            continue;
        // Scales the bar and rounds it, with at least one '#': with the longest at 400 µs, a 12 µs
        // row gives 40 × 12 / 400 = 1.2, so 1, and a 200 µs row gives 20.
        const int width = std::max(1, static_cast<int>(std::lround(bar_width * ns / longest)));
        printf("%-24s %s %s\n", row.bar.c_str(),
               padded(std::string(static_cast<std::size_t>(width), '#'), bar_width, false).c_str(),
               duration(ns).c_str());
    }
}

// For ./tour --costs: what to notice, with this machine's numbers.
void print_notes(const Collector& results)
{
    const auto at = [&results](const char* name) {
        // Prints "(not measured)" in place of a time for a row whose net value is -1.
        const double ns = net(results, name);
        return ns < 0 ? std::string("(not measured)") : duration(ns);
    };
    // Said of a comparison whose two rows this run cannot tell apart.
    const auto apart = [&results](const char* a, const char* b) {
        return within_spread(results, a, b)
                   ? "\n  The difference is within the spread: this run cannot tell these two apart."
                   : "";
    };
    printf("\nWhat to notice (spread: the fastest and the slowest of the %d repetitions; where two rows'\n"
           "spreads overlap, the difference between them is within it, and this run cannot tell which is "
           "faster):\n",
           repetitions);
    // This note is printed only when both 1 MiB rows have spreads. It then says either that the
    // spreads overlap, that exec is slower, or that exec came out faster.
    if (spread(results, "fork_exec_wait/1").first >= 0 && spread(results, "fork_exit_wait/1").first >= 0) {
        const bool within = within_spread(results, "fork_exec_wait/1", "fork_exit_wait/1");
        const bool exec_slower = net(results, "fork_exec_wait/1") > net(results, "fork_exit_wait/1");
        printf(
            "- fork + exec took %s and fork + _exit %s, both with 1 MiB touched:\n  %s.\n",
            at("fork_exec_wait/1").c_str(), at("fork_exit_wait/1").c_str(),
            within ? "the difference is within the spread, so this run cannot tell the two apart"
            : exec_slower
                ? "beyond the spread, what exec adds is loading and starting a program"
                : "exec came out faster, beyond the spread: a sign that the load changed while it measured");
    }
    printf(
        "- fork took %s with 1 MiB touched and %s with 256 MiB: it copies the parent's page tables, so it\n"
        "  grows with the memory the parent has touched; vfork (%s) and posix_spawn (%s) borrow the\n"
        "  parent's memory until the child execs or exits, and stay flat.%s\n",
        at("fork_exit_wait/1").c_str(), at("fork_exit_wait/256").c_str(), at("vfork_exit_wait/256").c_str(),
        at("posix_spawn_wait/256").c_str(), apart("fork_exit_wait/1", "fork_exit_wait/256"));
    const double signal = net(results, "signal_round_trip/unpinned");
    // The ratio falls back to 0.0 unless the pipe has a positive time, so it never divides by zero
    // or by -1.
    const double pipe = net(results, "pipe_round_trip/unpinned");
    printf("- A signal round trip took %s, %.1f times a pipe round trip (%s, both unpinned): each costs a\n"
           "  system call to send and one to wait on each side, and a wake-up each way, so a signal is no\n"
           "  shortcut; it only carries less (no data, just the news that it came).%s\n",
           at("signal_round_trip/unpinned").c_str(), pipe > 0 ? signal / pipe : 0.0,
           at("pipe_round_trip/unpinned").c_str(),
           apart("signal_round_trip/unpinned", "pipe_round_trip/unpinned"));
    printf(
        "- The busy-wait round trip took %s unpinned and %s pinned to one CPU: with a CPU for each side\n"
        "  it needs no system call and beats every other round trip, but each side burns a whole CPU\n"
        "  while it waits; when the two share a CPU (pinned, or on a busy machine) the waiter spins until\n"
        "  the scheduler takes the CPU away, and a round trip costs whole time slices.%s\n",
        at("busy_wait_round_trip/unpinned").c_str(), at("busy_wait_round_trip/pinned").c_str(),
        apart("busy_wait_round_trip/unpinned", "busy_wait_round_trip/pinned"));
}

}  // namespace mechanisms
