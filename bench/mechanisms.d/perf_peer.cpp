// bench/mechanisms: the peer, perf's figure for our pipe round trip.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "mechanisms.hpp"

extern char** environ;

namespace mechanisms {

namespace {

// Runs `perf bench sched pipe` and returns its "usecs/op" (-1 on failure).
// One op of perf's is a round trip: each of its two processes writes four
// bytes into one pipe and reads four bytes from the other.
double perf_pipe_microseconds(int loops)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) == -1)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string count = std::to_string(loops);
    const char* argv[] = {"perf", "bench", "sched", "pipe", "-l", count.c_str(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "perf", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0)
        partner_pid = pid;  // an interrupt ends it too
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while (error == 0 && (got = read(out[0], buffer, sizeof buffer)) != 0)
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    close(out[0]);
    const bool ended_well = error == 0 && reap(pid) == nullptr;
    partner_pid = 0;
    if (!ended_well)
        return -1;
    const std::size_t unit = text.find("usecs/op");
    if (unit == std::string::npos)
        return -1;
    const std::size_t start = text.find_last_of(" \n", unit - 2) + 1;
    return strtod(text.c_str() + start, nullptr);
}

}  // namespace

// perf's figure beside ours, both measured now; perf, like our unpinned
// row, leaves its two processes where the scheduler puts them.
bool compare_with_perf(const Collector& results)
{
    const int runs = smoke ? 1 : 5;
    const int loops = smoke ? 1000 : 100000;
    std::vector<double> figures;
    for (int i = 0; i < runs; ++i) {
        const double us = perf_pipe_microseconds(loops);
        if (us <= 0) {
            fprintf(stderr, "mechanisms: perf bench sched pipe failed (is linux-perf installed?)\n");
            return false;
        }
        figures.push_back(us);
    }
    std::sort(figures.begin(), figures.end());
    const double perf_ns = figures[figures.size() / 2] * 1e3;
    const double ours = net(results, "pipe_round_trip/unpinned");
    printf("\nperf bench sched pipe -l %d (median of %d runs): %s per op, and one op is a round trip\n",
           loops, runs, duration(perf_ns).c_str());
    if (ours < 0)
        return false;
    const double ratio = ours / perf_ns;
    printf("our pipe round trip, unpinned: %s; ours / perf = %.2f (%s ±25%%)\n", duration(ours).c_str(),
           ratio, ratio >= 0.75 && ratio <= 1.25 ? "within" : "NOT within");
    return true;
}

}  // namespace mechanisms
