// bench/mechanisms: the helpers of the measurements.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mechanisms.hpp"

namespace mechanisms {

// The errno left by the failed call is read first, because building the message may overwrite it.
void fail(benchmark::State& state, Failure call)
{
    const int saved = errno;
    std::string message = call;
    if (saved != 0)
        message += std::string(": ") + strerror(saved);
    state.SkipWithError(message.c_str());
}

// Waits for `pid` and tells whether it exited with status 0.
Failure reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            return "waitpid";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Clearing errno keeps fail() from appending an unrelated strerror text, since an exit
        // status is not an errno value.
        errno = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == exit_not_found ? "the tiny program was not found"
                                                                          : "the child did not exit with 0";
    }
    return nullptr;
}

Touched::Touched(std::size_t bytes) : size(bytes)
{
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return;
    (void)madvise(base, size, MADV_NOHUGEPAGE);  // without it, only fewer page-table entries
    // Writing every byte makes each page resident now, so the mapping is fully populated before
    // any measurement uses it.
    memset(base, 1, size);
}

Touched::~Touched()
{
    if (base != MAP_FAILED)
        munmap(base, size);
}

Partner::~Partner()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    // Only EINTR is retried. Clearing partner_pid afterwards stops the interrupt handler from
    // killing a pid that has already been reaped.
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    partner_pid = 0;
}

Pinning::Pinning(Placement placement)
{
    if (placement == Placement::unpinned || sched_getaffinity(0, sizeof before, &before) == -1)
        return;
    // The thread is pinned to the lowest-numbered CPU it was allowed to use, and the destructor
    // restores the saved mask only if this change succeeded.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            changed = sched_setaffinity(0, sizeof one, &one) == 0;
            return;
        }
    }
}

Pinning::~Pinning()
{
    if (changed)
        sched_setaffinity(0, sizeof before, &before);
}

Segment::Segment()
{
    id = shmget(IPC_PRIVATE, static_cast<std::size_t>(page_size), IPC_CREAT | 0600);
    if (id == -1) {
        failure = "shmget";
        return;
    }
    // Publishing the id lets the interrupt handler remove the segment if a signal arrives before
    // IPC_RMID.
    open_segment = id;
    address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
        failure = "shmat";
    // The segment is marked for removal even when shmat failed, so it vanishes once it is no
    // longer attached.
    shmctl(id, IPC_RMID, nullptr);
    open_segment = -1;
}

Segment::~Segment()
{
    if (address != reinterpret_cast<void*>(-1))
        shmdt(address);
}

}  // namespace mechanisms
