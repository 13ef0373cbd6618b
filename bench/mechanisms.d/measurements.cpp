// bench/mechanisms: the measurements, one benchmark body each.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mechanisms.hpp"

extern char** environ;

namespace mechanisms {

namespace {

constexpr std::size_t pages_per_region = 4096;  // fresh pages mapped at a time

}  // namespace

// The timing loop alone, subtracted from every other row of the table: the
// loop of `measure` with an operation that does nothing but return its
// verdict, which the compiler must not know (an empty loop would be
// compiled away, and nothing subtracted).
void empty_loop(benchmark::State& state)
{
    measure(state, []() -> Failure {
        Failure none = nullptr;
        benchmark::DoNotOptimize(none);
        return none;
    });
}

// The cheapest trip into the kernel and back, the unit of the table: what
// any system call costs before it does anything.
void null_call(benchmark::State& state)
{
    measure(state, []() -> Failure {
        benchmark::DoNotOptimize(getppid());
        return nullptr;
    });
}

// fork copies the parent's page tables (and marks every page copy-on-write),
// so its cost grows with the memory the parent has touched.
void fork_exit_wait(benchmark::State& state, std::size_t mebibytes)
{
    const Touched memory(mebibytes * mebibyte);
    if (memory.base == MAP_FAILED)
        return fail(state, "mmap");
    measure(state, []() -> Failure {
        const pid_t pid = fork();
        if (pid == -1)
            return "fork";
        if (pid == 0)
            _exit(0);  // child
        return reap(pid);
    });
}

// vfork copies nothing: the child borrows the parent's memory, and the
// parent sleeps until the child exits or execs. Flat, whatever the size.
void vfork_exit_wait(benchmark::State& state, std::size_t mebibytes)
{
    const Touched memory(mebibytes * mebibyte);
    if (memory.base == MAP_FAILED)
        return fail(state, "mmap");
    measure(state, []() -> Failure {
        const pid_t pid = vfork();
        if (pid == -1)
            return "vfork";
        if (pid == 0)
            _exit(0);  // child: only _exit or exec are allowed here
        return reap(pid);
    });
}

// The classic way to start a program: copy the parent, then replace the
// copy, throwing away the page tables fork just built.
void fork_exec_wait(benchmark::State& state, std::size_t mebibytes)
{
    const Touched memory(mebibytes * mebibyte);
    if (memory.base == MAP_FAILED)
        return fail(state, "mmap");
    const char* path = tiny_program.c_str();
    measure(state, [path]() -> Failure {
        const pid_t pid = fork();
        if (pid == -1)
            return "fork";
        if (pid == 0) {  // child
            char* const argv[] = {const_cast<char*>(path), nullptr};
            execv(path, argv);
            _exit(errno == ENOENT ? exit_not_found : exit_not_runnable);
        }
        return reap(pid);
    });
}

// posix_spawn starts a program without copying the parent (the C library
// uses a vfork-like clone), so it stays flat too.
void posix_spawn_wait(benchmark::State& state, std::size_t mebibytes)
{
    const Touched memory(mebibytes * mebibyte);
    if (memory.base == MAP_FAILED)
        return fail(state, "mmap");
    const char* path = tiny_program.c_str();
    measure(state, [path]() -> Failure {
        char* const argv[] = {const_cast<char*>(path), nullptr};
        pid_t pid = -1;
        const int error = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
        if (error != 0) {
            errno = error;
            return "posix_spawn";
        }
        return reap(pid);
    });
}

namespace {

// Takes the next `sig`, which the caller has blocked.
bool take_signal(const sigset_t& wanted)
{
    while (sigwaitinfo(&wanted, nullptr) == -1)
        if (errno != EINTR)
            return false;
    return true;
}

}  // namespace

// nudgegreet's mechanism, both ways: kill, and the other side, with the
// signal blocked, takes it with sigwaitinfo. Blocked before the fork (the
// partner inherits the mask), an early signal stays pending, never lost.
void signal_round_trip(benchmark::State& state, Placement placement)
{
    const Pinning pinning(placement);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &wanted, &before) == -1)
        return fail(state, "sigprocmask");
    const pid_t parent = getpid();
    {
        const Partner partner([&wanted, parent] {
            while (take_signal(wanted) && kill(parent, SIGUSR1) == 0) {
            }
        });
        if (partner.pid == -1)
            fail(state, "fork");
        else
            measure(state, [&wanted, &partner]() -> Failure {
                if (kill(partner.pid, SIGUSR1) == -1)
                    return "kill";
                return take_signal(wanted) ? nullptr : "sigwaitinfo";
            });
    }
    // The partner is gone; a reply it sent before it died must not kill us.
    const timespec now = {0, 0};
    while (sigtimedwait(&wanted, nullptr, &now) > 0) {
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Two pipes, one each way, and four bytes that go there and back: the round
// trip `perf bench sched pipe` times.
void pipe_round_trip(benchmark::State& state, Placement placement)
{
    const Pinning pinning(placement);
    int there[2];
    int back[2];
    if (pipe2(there, O_CLOEXEC) == -1)
        return fail(state, "pipe2");
    if (pipe2(back, O_CLOEXEC) == -1) {
        fail(state, "pipe2");
        close(there[0]);
        close(there[1]);
        return;
    }
    {
        const Partner partner([&there, &back] {
            std::int32_t word = 0;
            while (read(there[0], &word, sizeof word) == sizeof word &&
                   write(back[1], &word, sizeof word) == sizeof word) {
            }
        });
        if (partner.pid == -1)
            fail(state, "fork");
        else
            measure(state, [&there, &back]() -> Failure {
                std::int32_t word = 0;
                if (write(there[1], &word, sizeof word) != sizeof word)
                    return "write";
                return read(back[0], &word, sizeof word) == sizeof word ? nullptr : "read";
            });
    }
    for (const int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
}

// parleyhand's mechanism: a word in a shared segment, and each side spins
// until the other has changed it. No system call at all; on two CPUs the
// cost is the cache line moving between them, and each side burns a CPU
// while it waits. Pinned to one CPU, a waiter spins until the scheduler
// takes the CPU away, and only then can the other side answer.
void busy_wait_round_trip(benchmark::State& state, Placement placement)
{
    const Pinning pinning(placement);
    const Segment segment;
    if (segment.failure != nullptr)
        return fail(state, segment.failure);
    std::atomic_ref<std::uint32_t> ball(*static_cast<std::uint32_t*>(segment.address));
    ball.store(0);
    // We serve odd numbers, the partner returns each as the next even one.
    const Partner partner([&ball] {
        for (std::uint32_t expected = 1;; expected += 2) {
            while (ball.load(std::memory_order_acquire) != expected) {
            }
            ball.store(expected + 1, std::memory_order_release);
        }
    });
    if (partner.pid == -1)
        return fail(state, "fork");
    std::uint32_t serve = 1;
    measure(state, [&ball, &serve]() -> Failure {
        ball.store(serve, std::memory_order_release);
        while (ball.load(std::memory_order_acquire) != serve + 1) {
        }
        serve += 2;
        return nullptr;
    });
}

// What a fresh segment costs from start to end, as segduet's parent and
// child pay it (get, attach, detach, remove).
void fresh_segment(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(page_size);
    measure(state, [size]() -> Failure {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id == -1)
            return "shmget";
        open_segment = id;
        void* address = shmat(id, nullptr, 0);
        const int attach_errno = errno;
        if (address != reinterpret_cast<void*>(-1))
            shmdt(address);
        if (shmctl(id, IPC_RMID, nullptr) == -1)
            return "shmctl(IPC_RMID)";
        open_segment = -1;
        errno = attach_errno;
        return address == reinterpret_cast<void*>(-1) ? "shmat" : nullptr;
    });
}

// Attaching a segment that exists already (as parleyhand does with its
// first party's), and detaching it: a mapping made and unmade.
void existing_segment(benchmark::State& state)
{
    const Segment segment;  // held attached, so that it lives on
    if (segment.failure != nullptr)
        return fail(state, segment.failure);
    const int id = segment.id;
    measure(state, [id]() -> Failure {
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1))
            return "shmat";
        return shmdt(address) == -1 ? "shmdt" : nullptr;
    });
}

namespace {

// A region of fresh pages, of a file (MAP_SHARED, like pagewatch's) or
// anonymous and private; `renew` replaces it with fresh ones.
struct Region {
    int fd = -1;  // the file, or -1 for anonymous memory
    std::size_t size = pages_per_region * static_cast<std::size_t>(page_size);
    char* base = nullptr;
    bool renew()
    {
        if (base != nullptr)
            munmap(base, size);
        base = nullptr;
        // Truncating drops the file's pages: the next stores find holes.
        if (fd >= 0 && (ftruncate(fd, 0) == -1 || ftruncate(fd, static_cast<off_t>(size)) == -1))
            return false;
        void* address = fd >= 0
                            ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                            : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address == MAP_FAILED)
            return false;
        base = static_cast<char*>(address);
        (void)madvise(base, size, MADV_NOHUGEPAGE);  // else one fault could fill 512 pages
        return true;
    }
    ~Region()
    {
        if (base != nullptr)
            munmap(base, size);
        if (fd >= 0)
            close(fd);
    }
};

// A scratch file in $TMPDIR (or /tmp), unlinked as soon as it is open.
int scratch_file()
{
    const char* dir = getenv("TMPDIR");
    snprintf(scratch_path, sizeof scratch_path, "%s/ipclab-mechanisms.XXXXXX",
             dir != nullptr && *dir != '\0' ? dir : "/tmp");
    scratch_named = 1;
    const int fd = mkostemp(scratch_path, O_CLOEXEC);
    if (fd >= 0)
        unlink(scratch_path);
    scratch_named = 0;
    return fd;
}

}  // namespace

// The first store to a page: a page fault that finds (file) or makes
// (anonymous) a zeroed page and maps it. One page per iteration; every
// pages_per_region stores, the region is replaced with the timer stopped.
void first_touch(benchmark::State& state, Backing backing)
{
    Region region;
    if (backing == Backing::shared_file && (region.fd = scratch_file()) == -1)
        return fail(state, "mkostemp");
    if (!region.renew())
        return fail(state, "mmap");
    // Warm-up: a few stores, on pages the loop will not reuse.
    std::size_t next = smoke ? 0 : warm_up_operations;
    for (std::size_t page = 0; page < next; ++page)
        region.base[page * static_cast<std::size_t>(page_size)] = 1;
    for (auto _ : state) {
        if (next == pages_per_region) {
            state.PauseTiming();
            const bool renewed = region.renew();
            state.ResumeTiming();
            if (!renewed) {
                fail(state, "mmap");
                break;
            }
            next = 0;
        }
        *static_cast<volatile char*>(region.base + next * static_cast<std::size_t>(page_size)) = 1;
        ++next;
    }
}

// A store to a page that is mapped already: no kernel, just memory.
void store_to_mapped_page(benchmark::State& state)
{
    const Touched page(static_cast<std::size_t>(page_size));
    if (page.base == MAP_FAILED)
        return fail(state, "mmap");
    volatile char* byte = static_cast<char*>(page.base);
    char value = 0;
    measure(state, [byte, &value]() -> Failure {
        *byte = ++value;
        return nullptr;
    });
}

namespace {

// Whether /proc/PID/maps of `pid` lists the segment `id`: System V segments
// appear as /SYSV<key in hex> with the segment id as inode number. Read with
// stdio, line by line, as parleyhand reads it before each line it sends.
Failure find_segment_in_maps(pid_t pid, int id)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE* maps = fopen(path, "re");
    if (maps == nullptr)
        return "fopen(/proc/PID/maps)";
    char* line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    while (!found && getline(&line, &capacity, maps) != -1) {
        // address perms offset device inode path: skip four fields
        const char* field = line;
        for (int skip = 0; skip < 4 && field != nullptr; ++skip)
            if ((field = strchr(field, ' ')) != nullptr)
                ++field;
        if (field == nullptr)
            continue;
        char* end = nullptr;
        const unsigned long inode = strtoul(field, &end, 10);
        found = end != field && inode == static_cast<unsigned long>(id) &&
                strncmp(end + strspn(end, " "), "/SYSV", 5) == 0;
    }
    free(line);
    fclose(maps);
    errno = 0;
    return found ? nullptr : "the segment is not in /proc/PID/maps";
}

}  // namespace

void maps_scan(benchmark::State& state)
{
    const Segment segment;
    if (segment.failure != nullptr)
        return fail(state, segment.failure);
    const Partner partner([] {  // inherits the attachment, and waits
        for (;;)
            pause();
    });
    if (partner.pid == -1)
        return fail(state, "fork");
    const pid_t pid = partner.pid;
    const int id = segment.id;
    measure(state, [pid, id]() -> Failure { return find_segment_in_maps(pid, id); });
}

}  // namespace mechanisms
