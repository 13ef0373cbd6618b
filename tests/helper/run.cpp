#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace ipclab {
namespace {

using Clock = std::chrono::steady_clock;

// In a forked child: report what failed on standard error (the test sees
// it) and end with 125, which no program under test uses.
[[noreturn]] void child_fail(const char* what)
{
    const int saved = errno;
    dprintf(STDERR_FILENO, "ipclab test helper: %s: %s\n", what, strerror(saved));
    _exit(125);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A pipe, or for a sealed run a pair of sockets, which no process can open
// through /proc (close-on-exec either way): [0] is read, [1] written.
bool channel(int fds[2], bool sealed)
{
    return sealed ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 : pipe2(fds, O_CLOEXEC) == 0;
}

// Closes every descriptor above standard error but `a` and `b` (a < b).
void close_all_but(int a, int b)
{
    close_range(STDERR_FILENO + 1, static_cast<unsigned>(a) - 1, 0);
    close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
    close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
}

bool write_id_map(const char* file, unsigned id)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[64];
    const int len = snprintf(line, sizeof line, "%u %u 1\n", id, id);
    const bool ok = write_all(fd, std::string_view(line, static_cast<std::size_t>(len)));
    close(fd);
    return ok;
}

// Makes fork, vfork and clone fail with EAGAIN, and clone3 with ENOSYS so
// that the C library falls back to clone and fails there.
#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "add this architecture's audit constant"
#endif

// Installs a seccomp filter that answers each listed call (its number)
// with the action given, allows every other call, and meets a call of
// another architecture with `foreign`. No allocation: for a forked child.
bool answer_calls(std::initializer_list<std::pair<long, unsigned>> answers, unsigned foreign)
{
    sock_filter filter[32] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, foreign),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::size_t size = 4;
    for (const auto& [call, action] : answers) {
        filter[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1);
        filter[size++] = BPF_STMT(BPF_RET | BPF_K, action);
    }
    filter[size++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog fprog = {static_cast<unsigned short>(size), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

bool deny_process_creation()
{
    constexpr unsigned eagain = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
    constexpr unsigned enosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    return answer_calls(
        {
            {__NR_clone3, enosys},
            {__NR_clone, eagain},
#ifdef __NR_fork
            {__NR_fork, eagain},
#endif
#ifdef __NR_vfork
            {__NR_vfork, eagain},
#endif
        },
        SECCOMP_RET_ALLOW);
}

// Where the test process runs as a user of its own and the programs under
// another (tools/check in a container, IPCLAB_PROGRAM_UID): the calling
// process takes the programs' uid and group, no supplementary groups and no
// capability, and cannot gain one by exec (no_new_privs). A program can then
// signal, trace or open nothing of the test's: neither the test process nor
// the first process of its run. Whether there is such a user (else nothing
// changes). No allocation: for a forked child.
bool become_program_user()
{
    const uid_t uid = program_uid();
    if (uid == static_cast<uid_t>(-1))
        return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        child_fail("become the program's user");
    if (syscall(SYS_capset, &header, none) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        child_fail("drop the capabilities");
    return true;
}

}  // namespace

bool forbid_new_namespaces()
{
    constexpr unsigned eperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr unsigned enosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    constexpr unsigned new_namespace = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                       CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
    const auto is = [](long call, unsigned char then, unsigned char otherwise) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), then, otherwise);
    };
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        is(__NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, enosys),  // the C library falls back to clone
        is(__NR_unshare, 8, 0),
        is(__NR_setns, 7, 0),
        is(__NR_mount, 6, 0),
        is(__NR_clone, 2, 0),
        is(__NR_personality, 5, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // its flags (low half)
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, new_namespace, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, eperm),
        // personality: only the values the engines allow (none, UNAME26,
        // their READ_IMPLIES_EXEC, and the query).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x8, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x20000, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x20008, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, eperm),
    };
    sock_fprog fprog = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

namespace {

// Each name in the directory `path` (by getdents64: no allocation in a
// forked child).
template <typename F> void for_each_entry(const char* path, F each)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(8) char buffer[4096];
    long n;
    while ((n = getdents64(fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.')
                each(entry->d_name);
        }
    }
    close(fd);
}

// The entries at the top of the tree, listed before any Landlock rule
// holds the test process (it may not list "/" afterwards), for every later
// set of rules (restrict_paths), which opens each by path alone (O_PATH,
// which the rules do not govern). A rule for "/" itself would cover /proc.
struct TopEntry {
    char path[NAME_MAX + 2];
    bool proc;
    bool folder;
};
TopEntry top_entries[64];
std::size_t top_count = 0;
bool paths_restricted = false;

// Landlock rules for this process and everything it starts from now on,
// kept across exec and never lifted: every entry at the top of the tree may
// be read and written, but /proc, which may be read (`proc_readable`) or
// not at all. What is not opened by path (pipes, sockets) is not theirs to
// rule. No allocation: for a forked child too.
bool restrict_paths(bool proc_readable)
{
    constexpr __u64 file = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;
    constexpr __u64 folder = file | LANDLOCK_ACCESS_FS_READ_DIR;
    constexpr __u64 read_only = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    landlock_ruleset_attr attr = {};
    attr.handled_access_fs = folder;
    const int rules = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (rules < 0)
        return false;
    bool made = top_count > 0;
    for (std::size_t i = 0; i < top_count; ++i) {
        const TopEntry& entry = top_entries[i];
        if (entry.proc && !proc_readable)
            continue;
        landlock_path_beneath_attr rule = {};
        rule.parent_fd = open(entry.path, O_PATH | O_CLOEXEC);
        rule.allowed_access = entry.proc ? read_only : entry.folder ? folder : file;
        made = made && rule.parent_fd >= 0 &&
               syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
        if (rule.parent_fd >= 0)
            close(rule.parent_fd);
    }
    made = made && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    close(rules);
    return made;
}

// Keeps a program from the processes beside it that it may still read
// (parleyhand reads its first party's /proc/PID/maps): in a mount
// namespace of its own, the memory file of every other process there is
// /dev/null (its threads' too), and ptrace, process_vm_readv,
// process_vm_writev and pidfd_getfd (its descriptors) fail with EPERM.
bool confine()
{
    const auto untraceable = [] {
        constexpr unsigned eperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
        return answer_calls({{__NR_ptrace, eperm},
                             {__NR_process_vm_readv, eperm},
                             {__NR_process_vm_writev, eperm},
                             {__NR_pidfd_getfd, eperm}},
                            SECCOMP_RET_KILL_PROCESS);
    };
    // Without a mount namespace, the test's Landlock rules keep every
    // /proc/PID/mem from being opened for writing (restrict_paths_here).
    if (!namespaces_here())
        return paths_restricted && untraceable();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char self[32];
    snprintf(self, sizeof self, "%d", getpid());
    bool covered = true;
    for_each_entry("/proc", [&](const char* pid) {
        if (pid[0] < '1' || pid[0] > '9' || strcmp(pid, self) == 0)
            return;
        char path[96];
        snprintf(path, sizeof path, "/proc/%s/task", pid);
        for_each_entry(path, [&](const char* task) {
            char mem[96];
            snprintf(mem, sizeof mem, "/proc/%s/task/%s/mem", pid, task);
            covered = covered && (mount("/dev/null", mem, nullptr, MS_BIND, nullptr) == 0 || errno == ENOENT);
        });
        snprintf(path, sizeof path, "/proc/%s/mem", pid);
        covered = covered && (mount("/dev/null", path, nullptr, MS_BIND, nullptr) == 0 || errno == ENOENT);
    });
    return covered && untraceable();
}

// The environment for the child: ours, with the test's changes applied.
std::vector<std::string> child_environment(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    // The suite's own settings (IPCLAB_...) are not the program's business:
    // a program must not learn where our build is, nor that it is checked.
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "IPCLAB_", 7) != 0)
            env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::size_t eq = change.find('=');
        const std::string name = change.substr(0, eq);
        std::erase_if(env, [&](const std::string& entry) {
            return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
                   entry[name.size()] == '=';
        });
        if (eq != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// Set by a run that timed out; the test's later runs are not started.
bool timed_out_in_this_test = false;
// Set by a run this place cannot give (skip_here): the test is SKIP, and the
// runs it started beside that one are ended at once, not waited out.
bool skipped_in_this_test = false;

// The runs of the current test, for tools/check: when the check runs out of
// time it tells a slow program (every run ended, each took long) from one
// that hung. Where IPCLAB_RUN_TIMES names a file (the checker gives a pipe
// of its own), a line is written after every start and end of a run:
//   ended N total_ms T longest_ms L timed_out X running R oldest_ms A
// N runs ended, in T ms together, the longest in L ms; X of them reached
// their deadline; R runs are going, the oldest for A ms. The setting is
// the suite's own: child_environment keeps it from the programs.
struct RunTimes {
    std::mutex lock;
    long ended = 0;
    long long total_ms = 0;
    long long longest_ms = 0;
    long timed_out = 0;
    std::multiset<Clock::time_point> running;
};

RunTimes& run_times()
{
    static RunTimes times;
    return times;
}

long long ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<Millis>(to - from).count();
}

// Writes the line above; the caller holds the lock. A file is rewritten,
// a pipe gets one more line: its reader keeps the last.
void tell_run_times(const RunTimes& times)
{
    const char* path = getenv("IPCLAB_RUN_TIMES");
    if (path == nullptr || *path == '\0')
        return;
    const auto now = Clock::now();
    char line[256];
    const int len =
        snprintf(line, sizeof line,
                 "ended %ld total_ms %lld longest_ms %lld timed_out %ld running %zu oldest_ms %lld\n",
                 times.ended, times.total_ms, times.longest_ms, times.timed_out, times.running.size(),
                 times.running.empty() ? 0LL : ms_between(*times.running.begin(), now));
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    (void)write_all(fd, std::string_view(line, static_cast<std::size_t>(len)));
    close(fd);
}

void run_started(Clock::time_point started)
{
    RunTimes& times = run_times();
    const std::lock_guard<std::mutex> held(times.lock);
    times.running.insert(started);
    tell_run_times(times);
}

// A run is over: `ended` when it was waited to its end (timed out or not),
// else it was only killed with its Process and is not counted.
void run_over(Clock::time_point started, bool ended, bool timed_out)
{
    RunTimes& times = run_times();
    const std::lock_guard<std::mutex> held(times.lock);
    const auto found = times.running.find(started);
    if (found != times.running.end())
        times.running.erase(found);
    if (ended) {
        const long long ms = ms_between(started, Clock::now());
        ++times.ended;
        times.total_ms += ms;
        times.longest_ms = std::max(times.longest_ms, ms);
        times.timed_out += timed_out ? 1 : 0;
    }
    tell_run_times(times);
}

// Appends `bytes` to `kept` up to output_kept bytes; counts the rest.
void keep(std::string& kept, std::size_t& dropped, std::string_view bytes)
{
    const std::size_t room = output_kept - std::min(output_kept, kept.size());
    kept.append(bytes.substr(0, room));
    dropped += bytes.size() - std::min(room, bytes.size());
}

std::string visible(std::string_view bytes)
{
    std::string q = "\"";
    for (const char c : bytes) {
        if (c == '\n')
            q += "\\n";
        else if (c == '\r')
            q += "\\r";
        else if (c == '"' || c == '\\')
            (q += '\\') += c;
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            q += hex;
        } else
            q += c;
    }
    return q + "\"";
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string s;
    for (const std::string& a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

// ---------------------------------------------------------------- namespaces

bool unshare_as_owner(int flags)
{
    if (geteuid() == 0)
        return unshare(flags) == 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | flags) != 0)
        return false;
    // A process that is not dumpable cannot write its own maps: dumpable
    // for as long as that takes (it may still hold the test's descriptors).
    const int was = prctl(PR_GET_DUMPABLE);
    prctl(PR_SET_DUMPABLE, 1);
    const int fd = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        write_all(fd, "deny");
        close(fd);
    }
    const bool mapped = write_id_map("/proc/self/uid_map", uid) && write_id_map("/proc/self/gid_map", gid);
    prctl(PR_SET_DUMPABLE, was);
    return mapped;
}

// Without namespaces a test shares the place's IPC namespace, where its
// segment checks run one at a time: each starts as in a fresh namespace,
// without the segments an earlier one left (an injected failed removal, a
// late child's).
static void remove_segments()
{
    struct shm_info info {};
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int index = 0; index <= highest; ++index) {
        struct shmid_ds ds {};
        const int id = shmctl(index, SHM_STAT, &ds);
        if (id >= 0)
            (void)shmctl(id, IPC_RMID, nullptr);
    }
}

static void remove_segments_left()
{
    if (program_uid() != static_cast<uid_t>(-1)) {
        // The programs' segments are their user's, which alone may remove them.
        const pid_t pid = fork();
        if (pid == 0) {
            become_program_user();
            remove_segments();
            _exit(0);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return;
    }
    remove_segments();
}

IpcNamespace::IpcNamespace()
{
    if (!namespaces_here()) {
        remove_segments_left();
        return;  // the place's own, as tools/check says: its segment checks run one at a time
    }
    // A child makes the namespace and waits; we open handles to it, which
    // keep it alive after the child is gone.
    int ready[2];
    int done[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // It holds only its two pipes, and is dumpable: the test opens its
        // namespaces through /proc.
        close_all_but(std::min(ready[1], done[0]), std::max(ready[1], done[0]));
        prctl(PR_SET_DUMPABLE, 1);
        const char ok = unshare_as_owner(CLONE_NEWIPC) ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1)
            _exit(1);
        char c;
        while (read(done[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char ok = 'n';
    const bool answered = pid > 0 && read(ready[0], &ok, 1) == 1;
    if (answered && ok == 'y') {
        const std::string proc = "/proc/" + std::to_string(pid) + "/ns/";
        if (geteuid() != 0)
            user_fd_ = open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC);
        ipc_fd_ = open((proc + "ipc").c_str(), O_RDONLY | O_CLOEXEC);
    }
    close(done[1]);
    close(ready[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    if (ipc_fd_ < 0 || (geteuid() != 0 && user_fd_ < 0))
        ADD_FAILURE() << "cannot make a private IPC namespace"
                      << (geteuid() != 0 ? " (user namespaces may be disabled)" : "");
}

IpcNamespace::~IpcNamespace()
{
    if (user_fd_ >= 0)
        close(user_fd_);
    if (ipc_fd_ >= 0)
        close(ipc_fd_);
}

void IpcNamespace::enter() const
{
    if (!namespaces_here())
        return;
    if (user_fd_ >= 0 && setns(user_fd_, CLONE_NEWUSER) != 0)
        child_fail("setns(user namespace)");
    if (setns(ipc_fd_, CLONE_NEWIPC) != 0)
        child_fail("setns(IPC namespace)");
}

int IpcNamespace::run(const std::function<void()>& body) const
{
    const pid_t pid = fork();
    if (pid == 0) {
        enter();
        become_program_user();  // the segments are the programs' user's
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
int tell_fd = -1;  // in a child of IpcNamespace::told: where tell() writes
}  // namespace

std::string IpcNamespace::told(const std::function<void()>& body, int* status) const
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        tell_fd = p[1];
        enter();
        become_program_user();
        body();
        _exit(0);
    }
    close(p[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; pid > 0 && (n = read(p[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    close(p[0]);
    int how = 0;
    const bool reaped = pid > 0 && waitpid(pid, &how, 0) == pid;
    if (status != nullptr)
        *status = !reaped ? -1 : WIFEXITED(how) ? WEXITSTATUS(how) : 128 + WTERMSIG(how);
    return bytes;
}

void IpcNamespace::tell(std::string_view bytes)
{
    if (!write_all(tell_fd, bytes))
        _exit(125);
}

// ------------------------------------------------------------------ Process

namespace {

// Whether a run has a tracer of ours: strace, or the holder (held, recorded
// or shaken).
bool traced(const Options& options)
{
    return !options.strace.empty() || !options.hold.empty() || options.record || !options.shake_seed.empty();
}

// Everything the child needs, made before the fork: after it, the child only
// makes system calls and reports failures with strings built here.
struct ChildPlan {
    const Options* options = nullptr;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    std::string chdir_failure;
    std::string exec_failure;
    int in = -1;  // the child's standard input, output and error
    int out = -1;
    int err = -1;
    int report = -1;  // PID namespace runs: the program writes its own id here
    // Joining another run's PID namespace: its user (or -1), mount and PID
    // namespaces.
    int join_user = -1;
    int join_mnt = -1;
    int join_pid = -1;
};

ChildPlan plan_child(const Options& options)
{
    ChildPlan plan;
    plan.options = &options;
    plan.cwd = options.cwd.empty() ? test_dir() : options.cwd;
    plan.chdir_failure = "chdir " + plan.cwd;
    plan.exec_failure = "exec " + options.argv[0];
    std::vector<std::string> changes = options.env;
    if (sanitized_build() && (options.fail_process_creation || traced(options))) {
        // LeakSanitizer checks at exit from a tracer it clones, which the
        // filter forbids, and which cannot trace a process that has one
        // already; it would add its own complaint to standard error.
        const char* asan = getenv("ASAN_OPTIONS");
        changes.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
    }
    plan.env = child_environment(changes);
    for (const std::string& e : plan.env)
        plan.envp.push_back(const_cast<char*>(e.c_str()));
    plan.envp.push_back(nullptr);
    for (const std::string& a : options.argv)
        plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    return plan;
}

// Without capabilities before exec (an ordinary user's exec ends with none
// anyway): a program that may only be executed, not read (strace and the
// partners under tools/check), then starts not dumpable, out of reach of
// other processes of the user, even in a user namespace of the test's own.
void drop_capabilities()
{
    if (geteuid() == 0)
        return;  // root's programs keep what root has
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        child_fail("capset");
}

// A traced run: holds nothing of the test's any more, lets strace attach
// (dumpable, and allowed by Yama where it restricts ptrace to ancestors),
// and stops until the test has seen strace attached; exec comes next.
void stop_for_tracer()
{
    close_range(STDERR_FILENO + 1, ~0U, 0);
    if (prctl(PR_SET_DUMPABLE, 1) != 0)
        child_fail("prctl(PR_SET_DUMPABLE)");
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // EINVAL without Yama
    kill(getpid(), SIGSTOP);
}

// The program itself: signals as a shell would leave them, then exec.
[[noreturn]] void exec_program(const ChildPlan& plan)
{
    const Options& options = *plan.options;
    if (plan.report >= 0) {
        const pid_t self = getpid();  // as the program will see it
        if (::write(plan.report, &self, sizeof self) != static_cast<ssize_t>(sizeof self))
            child_fail("report the process id");
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (chdir(plan.cwd.c_str()) != 0)
        child_fail(plan.chdir_failure.c_str());
    if (options.cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(options.cpu, &cpus);
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            child_fail("sched_setaffinity");
    }
    if (options.ipc != nullptr && !options.pid_namespace && options.pid_namespace_of == nullptr)
        options.ipc->enter();  // otherwise joined before the PID namespace
    // What the test does before exec (a segment planted, a file opened)
    // is done as the program's own user, as it is where they share one.
    const bool own_user = become_program_user();
    if (options.before_exec)
        options.before_exec();
    if (options.fail_process_creation && !deny_process_creation())
        child_fail("seccomp");
    if (options.confined && !confine())
        child_fail("confine the program");
    if (!own_user)
        drop_capabilities();
    // Held without a PID namespace to hide the tracer in, the program may
    // not read /proc: there its status would name the tracer, and the
    // holder's command line say what it is.
    if (traced(options) && !options.confined && paths_restricted && !restrict_paths(false))
        child_fail("keep /proc from the program");
    if (traced(options))
        stop_for_tracer();
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    child_fail(plan.exec_failure.c_str());
}

// Ends the way `status` (from waitpid) says: the same exit status, or the
// same signal, without a second core dump.
[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    prctl(PR_SET_DUMPABLE, 0);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // cppcheck-suppress unreachableCode ; raise returns when the signal is caught
    _exit(128 + sig);
}

// The processes between the test and the program ignore what is sent to the
// run's process group: only the program is to see it. SIGCHLD keeps its
// default, or children would be reaped unseen.
void ignore_group_signals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGCHLD && sig != SIGKILL && sig != SIGSTOP && sig != SIGCONT)
            signal(sig, SIG_IGN);
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            _exit(125);
    return status;
}

// The processes between the test and the program never exec, so descriptors
// marked close-on-exec (the test's ends of the pipes: end of input could
// never come) are closed by hand, all but those the child still needs.
void close_cloexec_descriptors(const ChildPlan& plan)
{
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        child_fail("open /proc/self/fd");
    alignas(8) char buffer[4096];
    long n;
    while ((n = getdents64(dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
            const bool needed = fd == dir || fd == plan.report || fd == plan.join_user ||
                                fd == plan.join_mnt || fd == plan.join_pid;
            if (entry->d_name[0] != '.' && fd > STDERR_FILENO && !needed &&
                (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
                close(fd);
        }
    }
    close(dir);
}

// Whether a process of the namespace is none of our init's business: ended
// and waiting only to be reaped, or started by a run that joined (its
// parent is outside, so its parent id reads 0 here). That run waits for it;
// if its first process dies, the test process (a subreaper outside) adopts
// it, not our init. But a traced run's strace joined to trace the program:
// the namespace (and strace with it) ends only once strace has written
// all of its record (`joined_too`).
bool not_ours(const char* pid, bool joined_too)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    char stat[512] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
    if (fd >= 0)
        close(fd);
    const char* state = got > 0 ? strrchr(stat, ')') : nullptr;  // ") S PPID ..."
    if (state == nullptr || state[1] == '\0' || state[2] == '\0')
        return true;
    return state[2] == 'Z' || state[2] == 'X' || (!joined_too && strncmp(state + 3, " 0 ", 3) == 0);
}

// Whether /proc (the namespace's own) lists a live process of ours other
// than the init itself.
bool others_in_namespace(bool joined_too)
{
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool others = false;
    alignas(8) char buffer[4096];
    long n;
    while (!others && (n = getdents64(fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            const char* name = entry->d_name;
            if (name[0] >= '0' && name[0] <= '9' && strcmp(name, "1") != 0 && !not_ours(name, joined_too))
                others = true;
            at += entry->d_reclen;
        }
    }
    close(fd);
    return others;
}

// Forks the program, lets go of the run's descriptors, and reaps every
// process that ends below this one (its orphans come to it) until none is
// left and `wait_more` says no more will come. The program's wait status.
// No allocation (a forked child): `wait_more` is any callable, not a std::function.
template <typename WaitMore>
int run_and_reap(const ChildPlan& plan, const char* fork_failure, WaitMore wait_more)
{
    const pid_t program_pid = fork();
    if (program_pid == 0)
        exec_program(plan);
    if (program_pid < 0)
        child_fail(fork_failure);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.report})
        close(fd);
    int program_status = 0;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == program_pid)
            program_status = status;
        if (ended == -1 && errno != EINTR && !wait_more())
            return program_status;
    }
}

// Process 1 of a private PID namespace: mounts the namespace's /proc, starts
// the program as process 2, adopts every orphan of the namespace, and ends
// only when none of them is left in it (runs that joined wait for their own).
// Then it hands the program's wait status to its parent.
[[noreturn]] void namespace_init(const ChildPlan& plan, int status_fd)
{
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        child_fail("mount /proc in the PID namespace");
    const int program_status = run_and_reap(plan, "fork the program in the PID namespace", [&] {
        if (!others_in_namespace(traced(*plan.options)))
            return false;
        const timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
        return true;
    });
    const ssize_t sent = ::write(status_fd, &program_status, sizeof program_status);
    _exit(sent == static_cast<ssize_t>(sizeof program_status) ? 0 : 125);
}

// The run's first process, outside: makes a PID namespace (and a mount
// namespace for its /proc), waits for its init and ends as the program did.
[[noreturn]] void start_in_new_pid_namespace(const ChildPlan& plan)
{
    constexpr int flags = CLONE_NEWPID | CLONE_NEWNS;
    if (plan.options->ipc != nullptr) {
        plan.options->ipc->enter();  // as owner of its user namespace, if any
        if (unshare(flags) != 0)
            child_fail("unshare(PID and mount namespaces)");
    } else if (!unshare_as_owner(flags)) {
        child_fail("unshare(PID and mount namespaces)");
    }
    close_cloexec_descriptors(plan);
    // Holding nothing of the test's now, dumpable: the test opens the
    // namespaces through /proc, for runs that join them.
    prctl(PR_SET_DUMPABLE, 1);
    // Our /proc mount must not reach the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("mount --make-rprivate /");
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        child_fail("pipe");
    ignore_group_signals();
    const pid_t init = fork();
    if (init == 0)
        namespace_init(plan, status_pipe[1]);
    if (init < 0)
        child_fail("fork the PID namespace's init");
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.report, status_pipe[1]})
        close(fd);
    const int init_status = wait_child(init);
    int program_status = 0;
    if (read(status_pipe[0], &program_status, sizeof program_status) == sizeof program_status)
        end_as(program_status);
    end_as(init_status);  // killed before it could tell
}

// The run's first process, outside: joins another run's PID namespace, starts
// the program in it, and ends as the program did.
[[noreturn]] void start_in_joined_pid_namespace(const ChildPlan& plan)
{
    if (plan.options->ipc != nullptr)
        plan.options->ipc->enter();
    close_cloexec_descriptors(plan);  // while /proc/self is still ours
    if (plan.join_user >= 0 && plan.options->ipc == nullptr && setns(plan.join_user, CLONE_NEWUSER) != 0)
        child_fail("setns(user namespace)");
    if (setns(plan.join_mnt, CLONE_NEWNS) != 0 || setns(plan.join_pid, CLONE_NEWPID) != 0)
        child_fail("setns(mount and PID namespaces)");
    ignore_group_signals();
    const pid_t program_pid = fork();
    if (program_pid == 0)
        exec_program(plan);
    if (program_pid < 0)
        child_fail("fork the program in the PID namespace");
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, plan.report})
        close(fd);
    end_as(wait_child(program_pid));
}

// Where no PID namespace can be made, the run's first process stands in
// for the namespace's init: a child subreaper, it starts the program,
// adopts every process the program leaves (however it detached), waits
// until none is left and ends as the program did. It keeps the test's
// user, out of reach of a program that runs as its own
// (become_program_user); pid() is then the program's id on the machine.
[[noreturn]] void start_under_subreaper(const ChildPlan& plan)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        child_fail("prctl(PR_SET_CHILD_SUBREAPER)");
    close_cloexec_descriptors(plan);
    ignore_group_signals();
    end_as(run_and_reap(plan, "fork the program", [] { return false; }));
}

// The child of the test process. Its own session: the whole tree can be
// killed as one group, and no terminal becomes its controlling terminal, so
// nothing is sent SIGHUP when the first process ends before its child.
[[noreturn]] void start_child(const ChildPlan& plan)
{
    setsid();
    if (dup2(plan.in, STDIN_FILENO) < 0 || dup2(plan.out, STDOUT_FILENO) < 0 ||
        dup2(plan.err, STDERR_FILENO) < 0)
        child_fail("dup2");
    if ((plan.options->pid_namespace || plan.options->pid_namespace_of != nullptr) && !namespaces_here())
        start_under_subreaper(plan);
    if (plan.options->pid_namespace_of != nullptr)
        start_in_joined_pid_namespace(plan);
    if (plan.options->pid_namespace)
        start_in_new_pid_namespace(plan);
    exec_program(plan);
}

}  // namespace

// Makes standard output for the child (returned; -1 on failure) and keeps
// our end in out_fd_ (a pipe or a terminal) or out_file_ (a file, whose
// name goes at once: no other process can open it by name).
int Process::open_stdout()
{
    int out_child = -1;
    if (options_.output == Output::terminal) {
        // Output bytes pass unchanged (no \n -> \r\n), input comes in
        // lines and is not echoed, and no character raises a signal.
        termios mode = {};
        cfmakeraw(&mode);
        mode.c_cflag |= CREAD;
        mode.c_lflag |= ICANON;
        mode.c_cc[VEOF] = 4;
        mode.c_cc[VMIN] = 1;
        if (openpty(&out_fd_, &out_child, nullptr, &mode, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return -1;
        }
        fcntl(out_fd_, F_SETFD, FD_CLOEXEC);
        fcntl(out_child, F_SETFD, FD_CLOEXEC);
    } else if (options_.output == Output::file) {
        // In $TMPDIR when set, as the test directories are (see main.cpp).
        const char* tmpdir = getenv("TMPDIR");
        std::string path =
            std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/ipclab-out.XXXXXX";
        out_child = mkostemp(path.data(), O_CLOEXEC);
        if (out_child < 0) {
            ADD_FAILURE() << "mkostemp: " << strerror(errno);
            return -1;
        }
        out_file_ = fcntl(out_child, F_DUPFD_CLOEXEC, 0);
        unlink(path.c_str());
        if (out_file_ < 0) {
            ADD_FAILURE() << "dup: " << strerror(errno);
            close(out_child);
            return -1;
        }
    } else {
        int p[2];
        if (!channel(p, options_.sealed)) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return -1;
        }
        out_fd_ = p[0];
        out_child = p[1];
    }
    return out_child;
}

// The run we join: its namespaces, opened through its first process, which
// lives as long as the namespace.
void Process::open_namespaces()
{
    const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
    ns_pid_fd_ = open((ns + "pid_for_children").c_str(), O_RDONLY | O_CLOEXEC);
    ns_mnt_fd_ = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (geteuid() != 0 && options_.ipc == nullptr)
        ns_user_fd_ = open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
    // A short run may be over already; nothing can join it then.
    const bool over = errno == ENOENT || errno == ESRCH;
    if ((ns_pid_fd_ < 0 || ns_mnt_fd_ < 0 ||
         (geteuid() != 0 && options_.ipc == nullptr && ns_user_fd_ < 0)) &&
        !over)
        ADD_FAILURE() << "cannot open the namespaces of " << joined(options_.argv) << ": " << strerror(errno);
}

// PID namespace runs: the program's id as it sees it, sent before exec.
bool Process::read_program_pid(int report)
{
    pollfd ready = {report, POLLIN, 0};
    const auto left = std::chrono::duration_cast<Millis>(deadline_ - Clock::now()).count();
    pid_t inside = -1;
    const bool told = poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) == 1 &&
                      read(report, &inside, sizeof inside) == static_cast<ssize_t>(sizeof inside);
    close(report);
    if (!told) {
        timed_out_in_this_test = true;  // its deadline is spent: the test's other runs are not started
        ADD_FAILURE() << joined(options_.argv) << ": did not start in its PID namespace";
        return false;
    }
    program_pid_ = inside;
    return true;
}

namespace {

// A file of /proc/PID, or "" once the process is gone.
std::string read_proc(pid_t pid, const char* name)
{
    std::string text(4096, '\0');
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? 0 : read(fd, text.data(), text.size());
    if (fd >= 0)
        close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// The holder (tools/hold.cpp), where the build is (tools/check shows a
// copy there that may only be executed).
// The fork holder to run: tools/check's copy, which may only be executed
// (without namespaces our build itself is out of the program's uid's reach).
std::string hold_path()
{
    const char* copy = getenv("IPCLAB_HOLD");
    return copy != nullptr && *copy != '\0' ? copy : IPCLAB_BINARY_DIR "/tools/hold";
}

// Runs shaken by tools/check --shake: the seed, for each run its own.
Options shaken(Options options)
{
    const char* seed = getenv("IPCLAB_SHAKE_SEED");
    if (seed != nullptr && *seed != '\0' && !traced(options)) {
        static unsigned long runs = 0;
        options.shake_seed = std::string(seed) + "/" + std::to_string(++runs);
    }
    return options;
}

// The strace to run: tools/check's copy, which may only be executed.
std::string strace_path()
{
    const char* copy = getenv("IPCLAB_STRACE");
    return copy != nullptr && *copy != '\0' ? copy : "/usr/bin/strace";
}

// The state letter of a process ("T" stopped, "t" stopped by its tracer),
// and its tracer's id, from /proc; '\0' and -1 once it is gone.
char state_of(pid_t pid)
{
    const std::string stat = pid > 0 ? read_proc(pid, "stat") : "";
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

pid_t tracer_of(pid_t pid)
{
    const std::string status = pid > 0 ? read_proc(pid, "status") : "";
    const std::size_t at = status.find("\nTracerPid:");
    return at == std::string::npos ? -1 : static_cast<pid_t>(strtol(status.c_str() + at + 11, nullptr, 10));
}

// The fields of /proc/PID/stat after the name: state, parent, group, session.
struct Stat {
    char state = '\0';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

Stat stat_of(pid_t pid)
{
    const std::string text = read_proc(pid, "stat");
    const std::size_t paren = text.rfind(')');  // ") S PPID PGRP SID ..."
    Stat s;
    if (paren == std::string::npos || paren + 3 >= text.size())
        return s;
    s.state = text[paren + 2];
    char* end = nullptr;
    s.parent = static_cast<pid_t>(strtol(text.c_str() + paren + 3, &end, 10));
    s.group = static_cast<pid_t>(strtol(end, &end, 10));
    s.session = s.group > 0 ? static_cast<pid_t>(strtol(end, nullptr, 10)) : 0;
    return s;
}

// The calls a process of a lesson sleeps in, in a learner's words.
struct Sleep {
    long call;
    const char* words;
};
constexpr Sleep sleeps[] = {
    {SYS_wait4, "wait() for a child to end"},
    {SYS_waitid, "waitid() for a child to end"},
    {SYS_rt_sigsuspend, "sigsuspend() for a signal"},
#ifdef SYS_pause
    {SYS_pause, "pause() for a signal"},
#endif
    {SYS_rt_sigtimedwait, "sigwait() for a signal"},
    {SYS_clock_nanosleep, "a sleep"},
#ifdef SYS_nanosleep
    {SYS_nanosleep, "a sleep"},
#endif
    {SYS_futex, "futex(), a lock"},
    {SYS_ppoll, "poll()"},
#ifdef SYS_poll
    {SYS_poll, "poll()"},
#endif
    {SYS_msgrcv, "msgrcv()"},
    {SYS_semop, "semop()"},
};

}  // namespace

std::string waiting_in(pid_t pid)
{
    const Stat state = stat_of(pid);
    if (state.state == 'Z')
        return "ended, not yet waited for";
    if (state.state == 'T' || state.state == 't')
        return "stopped";
    const std::string call_line = read_proc(pid, "syscall");  // "NUMBER ARG1 ..." or "running"
    if (call_line.starts_with("running") || state.state == 'R')
        return "running, not waiting";
    char* end = nullptr;
    long call = strtol(call_line.c_str(), &end, 10);
    call = end == call_line.c_str() ? -1 : call;                        // no number: /proc did not say
    const unsigned long fd = call < 0 ? 0 : strtoul(end, nullptr, 16);  // "0x1"
    for (const Sleep& known : sleeps)
        if (known.call == call)
            return known.words;
    if (call == SYS_read || call == SYS_write) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const bool on_pipe =
            readlink(link.c_str(), target, sizeof target - 1) > 0 && strncmp(target, "pipe:", 5) == 0;
        return std::string(call == SYS_read ? "read() from descriptor " : "write() to descriptor ") +
               std::to_string(fd) + (on_pipe ? call == SYS_read ? ", an empty pipe" : ", a full pipe" : "");
    }
    // The kernel function it sleeps in, where the call is none of the above.
    std::string wchan = read_proc(pid, "wchan");
    if (call >= 0)
        return "system call " + std::to_string(call) +
               (wchan.empty() || wchan == "0" ? "" : " (" + wchan + ")");
    return wchan.empty() || wchan == "0" ? "?" : wchan;
}

namespace {

// What each process of the run (its session, but for our own helpers: the
// test executable's forks) sleeps in, for the failure of a run that had to
// be ended: "nudgegreet in wait() for a child to end, its child in
// sigsuspend() for a signal". A process with the name of its parent is
// its child; further down, a grandchild.
std::string run_waiting_in(pid_t session)
{
    char ours[PATH_MAX] = {};
    if (readlink("/proc/self/exe", ours, sizeof ours - 1) < 0)
        return "";
    const std::string our_name = read_proc(getpid(), "comm");
    std::map<pid_t, std::pair<Stat, std::string>> processes;  // id: its stat and its name
    DIR* proc = opendir("/proc");
    for (const dirent* entry = proc ? readdir(proc) : nullptr; entry != nullptr; entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
        char exe[PATH_MAX] = {};
        const Stat state = stat_of(pid);
        const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
        std::string name = read_proc(pid, "comm");
        // Ours are forks of the test executable (whose link a fork not yet
        // dumpable hides: then its name tells).
        if (state.session != session || name == our_name ||
            (readlink(exe_link.c_str(), exe, sizeof exe - 1) > 0 && strcmp(exe, ours) == 0))
            continue;
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        processes[pid] = {state, name};
    }
    if (proc != nullptr)
        closedir(proc);
    std::string said;
    std::size_t told = 0;
    for (const auto& [pid, process] : processes) {
        if (++told > 6) {  // a program that forks without end: the first few tell
            said += ", and " + std::to_string(processes.size() - 6) + " processes more";
            break;
        }
        const auto parent = processes.find(process.first.parent);
        const bool child = parent != processes.end() && parent->second.second == process.second;
        bool grandchild = false;
        if (child) {
            const auto grandparent = processes.find(parent->second.first.parent);
            grandchild = grandparent != processes.end() && grandparent->second.second == process.second;
        }
        const std::string who = !child ? process.second : grandchild ? "a grandchild" : "its child";
        const std::string words = waiting_in(pid);
        const bool in_call = words.find("()") != std::string::npos || words == "a sleep" ||
                             words.starts_with("write") || words.starts_with("read") ||
                             words.starts_with("system call");
        said += (said.empty() ? "" : ", ") + who + (in_call ? " in " : " ") + words;
    }
    return said;
}

}  // namespace

pid_t Process::host_pid() const
{
    const Process* owner = options_.pid_namespace ? this : options_.pid_namespace_of;
    if (owner == nullptr)
        return pid_;
    if (!namespaces_here())
        return program_pid_;  // no namespace: the id it sees is the machine's
    // The process in the run's PID namespace whose last NSpid is ours.
    char want[64] = {};
    const std::string fd_link = "/proc/self/fd/" + std::to_string(owner->ns_pid_fd_);
    if (owner->ns_pid_fd_ < 0 || readlink(fd_link.c_str(), want, sizeof want - 1) < 0)
        return -1;
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    for (const dirent* entry = proc ? readdir(proc) : nullptr; entry != nullptr && found < 0;
         entry = readdir(proc)) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        char ns[64] = {};
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
            readlink((dir + "/ns/pid").c_str(), ns, sizeof ns - 1) < 0 || strcmp(ns, want) != 0)
            continue;
        const std::string status = read_proc(std::stoi(entry->d_name), "status");  // "" once ended
        const std::size_t line = status.find("\nNSpid:");
        const std::size_t end = status.find('\n', line + 1);
        if (line == std::string::npos || end == std::string::npos)
            continue;
        const std::size_t last = status.find_last_of(" \t", end - 1);
        if (std::stoi(status.substr(last + 1, end - last - 1)) == program_pid_)
            found = std::stoi(entry->d_name);
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Polls until `done` or the run's deadline; whether `done` came.
bool Process::await(const std::function<bool()>& done)
{
    while (!done()) {
        if (Clock::now() >= deadline_)
            return false;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// A traced run: once the program has stopped itself before exec, strace or
// the holder attaches to it from a run of its own, and the program goes on.
void Process::start_tracer(Millis timeout)
{
    pid_t target = -1;
    const bool stopped = await([&] {
        target = host_pid();
        reap(false);
        return state_of(target) == 'T' || exited_;
    });
    if (!stopped || state_of(target) != 'T')
        return;  // it failed before exec, or never stopped: its run says so
    Options tracing;
    if (!options_.strace.empty()) {
        tracing.argv = {strace_path()};
        tracing.argv.insert(tracing.argv.end(), options_.strace.begin(), options_.strace.end());
        tracing.argv.insert(tracing.argv.end(), {"-o", "/dev/stdout"});
    } else {
        tracing.argv = {hold_path()};
        if (!options_.hold.empty())
            tracing.argv.insert(tracing.argv.end(), {"--hold", options_.hold, "--max-ms",
                                                     std::to_string(options_.hold_max.count())});
        else if (!options_.shake_seed.empty())
            tracing.argv.insert(tracing.argv.end(), {"--seed", options_.shake_seed});
        if (options_.record)
            tracing.argv.insert(tracing.argv.end(), {"--record", "/dev/stdout"});
    }
    // strace joins the program's PID namespace, so that its record has the
    // ids the program sees. The holder stays outside it: there the program
    // cannot see it, and its /proc/self/status says "TracerPid: 0", held or
    // not (one that waits only when it sees a tracer would pass a hold).
    const bool beside = namespaces_here() && !options_.strace.empty();
    tracing.argv.insert(tracing.argv.end(), {"-p", std::to_string(beside ? program_pid_ : target)});
    tracing.output = Output::file;
    tracing.ipc = options_.ipc;
    if (beside)
        tracing.pid_namespace_of = options_.pid_namespace ? this : options_.pid_namespace_of;
    tracing.timeout = timeout;
    tracing.counted = false;
    const std::string tracing_name = tracing.argv[0].substr(tracing.argv[0].rfind('/') + 1);
    tracer_ = std::make_unique<Process>(Launch{}, std::move(tracing));
    // strace's start-up may take long on a loaded machine. One that ended
    // (reaped at once) failed to attach, or attached and traced a program
    // that ended at once: finish() holds it to its status and words.
    deadline_ = Clock::now() + hang_bound(Millis(60000));
    if (!await([&] {
            tracer_->reap(false);
            return tracer_of(target) > 0 || tracer_->exited_;
        }))
        ADD_FAILURE() << tracing_name << " did not attach to " << joined(options_.argv);
    // The program's own time starts now: strace's start-up on a loaded
    // machine is not the program's doing.
    deadline_ = Clock::now() + options_.timeout;
    ::kill(target, SIGCONT);
}

Process::Process(Options options) : Process(Launch{}, shaken(options))
{
    const bool in_namespace = options_.pid_namespace || options_.pid_namespace_of != nullptr;
    if (!options_.strace.empty() && (!options_.hold.empty() || options_.record))
        ADD_FAILURE() << "strace, and hold or record: a process has one tracer";
    if (traced(options_) && pid_ > 0 && !(in_namespace && program_pid_ == pid_))
        start_tracer(options.timeout);
}

Process::Process(Launch /*unused*/, Options options) : options_(std::move(options))
{
    if (!options_.argv.empty() && options_.argv.front().find("/peers/") != std::string::npos)
        result_.peer = options_.argv.front().substr(options_.argv.front().rfind('/') + 1);
    options_.timeout = hang_bound(options_.timeout);
    deadline_ = Clock::now() + options_.timeout;
    exited_ = true;  // until the program is running
    if (options_.argv.empty()) {
        ADD_FAILURE() << "Process: no argv";
        return;
    }
    if (options_.terminal_input && options_.output != Output::terminal)
        ADD_FAILURE() << "terminal_input needs Output::terminal";
    if (timed_out_in_this_test) {
        finding("hung-before");
        ADD_FAILURE() << joined(options_.argv) << ": not run, since an earlier run of this test timed out";
        result_.timed_out = true;
        return;
    }
    if (options_.confined && !namespaces_here() && !paths_restricted) {
        // Another uid would hide the first party's maps with its memory:
        // the same permission guards both, and only a mount namespace or
        // Landlock can cover the one and leave the other.
        skip_here("a mount namespace of the program's own, or Landlock, either of which keeps the memory of "
                  "the process beside it, whose /proc/PID/maps it reads, out of its reach");
        skipped_in_this_test = true;
        return;
    }
    const Process* owner = options_.pid_namespace_of;
    if (owner != nullptr && namespaces_here() &&
        (owner->ns_pid_fd_ < 0 || owner->options_.ipc != options_.ipc)) {
        ADD_FAILURE() << "pid_namespace_of: a run with pid_namespace and the same ipc";
        return;
    }
    ChildPlan plan = plan_child(options_);
    plan.out = open_stdout();
    if (plan.out < 0)
        return;
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    const bool in_namespace = options_.pid_namespace || owner != nullptr;
    if (!channel(err_pipe, options_.sealed) ||
        (!options_.terminal_input && !channel(in_pipe, options_.sealed)) ||
        (in_namespace && pipe2(report, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    plan.in = options_.terminal_input ? plan.out : in_pipe[0];
    plan.err = err_pipe[1];
    plan.report = report[1];
    if (owner != nullptr) {
        plan.join_user = owner->ns_user_fd_;
        plan.join_mnt = owner->ns_mnt_fd_;
        plan.join_pid = owner->ns_pid_fd_;
    }

    pid_ = fork();
    if (pid_ == 0)
        start_child(plan);
    const int fork_errno = errno;
    for (const int fd : {plan.out, err_pipe[1], in_pipe[0], report[1]})
        if (fd >= 0)
            close(fd);
    err_fd_ = err_pipe[0];
    in_fd_ = options_.terminal_input ? out_fd_ : in_pipe[1];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(fork_errno);
        return;
    }
    exited_ = false;
    program_pid_ = pid_;
    started_ = Clock::now();
    counted_ = options_.counted;
    if (counted_)
        run_started(started_);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (in_namespace && read_program_pid(report[0]) && options_.pid_namespace && namespaces_here())
        open_namespaces();
    for (const int fd : {out_fd_, err_fd_, in_fd_})
        fcntl(fd, F_SETFL, O_NONBLOCK);  // -1 (none) just fails
    pending_input_ = options_.input;
    close_after_input_ = !options_.input.empty();
}

Process::~Process()
{
    if (pid_ > 0 && !finished_) {
        kill(SIGKILL);
        reap(true);
    }
    if (counted_)
        run_over(started_, false, false);
    for (const int fd : {pidfd_, out_fd_, err_fd_, ns_pid_fd_, ns_mnt_fd_, ns_user_fd_})
        if (fd >= 0)
            close(fd);
    if (in_fd_ >= 0 && in_fd_ != out_fd_)
        close(in_fd_);
    if (out_file_ >= 0)
        close(out_file_);
}

void Process::write(std::string_view bytes)
{
    pending_input_ += bytes;
    pump(Clock::now());
}

void Process::close_input()
{
    close_after_input_ = true;
    pump(Clock::now());
}

void Process::kill(int sig)
{
    if (pid_ > 0 && !finished_)
        signal_group(sig);
}

// Once the run's first process is reaped its id is free, and a group of
// that id may be another's. Where the test process may signal other
// checks' processes (root in a container, program_uid()), only its own
// children left in the group are signalled then (orphans it adopted: their
// ids stay its own until it reaps them), round after round as the orphans
// of those it ended come to it.
void Process::signal_group(int sig)
{
    if (!exited_ || program_uid() == static_cast<uid_t>(-1)) {
        // Before the child has made its own group there is no such group.
        if (::kill(-pid_, sig) == -1 && errno == ESRCH && !exited_)
            ::kill(pid_, sig);
        return;
    }
    for (int round = 0; round < 100 && ::kill(-pid_, 0) == 0; ++round) {
        bool found = false;
        DIR* proc = opendir("/proc");
        for (const dirent* entry = proc ? readdir(proc) : nullptr; entry != nullptr; entry = readdir(proc)) {
            const pid_t each = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
            const Stat state = each > 0 ? stat_of(each) : Stat{};
            if (state.parent == getpid() && state.group == pid_ && state.state != 'Z') {
                found = true;
                ::kill(each, sig);
            }
        }
        if (proc != nullptr)
            closedir(proc);
        if (!found || sig != SIGKILL)
            return;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Reaps the processes of our group: the program itself and any of its
// children that were left to us (the test process is a subreaper).
void Process::reap(bool block)
{
    if (pid_ <= 0)
        return;
    const auto record = [this](const siginfo_t& info) {
        if (info.si_pid != pid_)
            return;
        exited_ = true;
        if (info.si_code == CLD_EXITED)
            result_.status = info.si_status;
        else
            result_.signal = info.si_status;
    };
    siginfo_t info = {};
    if (!exited_ && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG)) == 0)
        record(info);
    // The program itself may end between the two calls, so this one can
    // collect it too.
    for (;;) {
        info = {};
        if (waitid(P_PGID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
            return;
        record(info);
    }
}

// Standard input: what is pending, then end of input if asked.
void Process::feed_input()
{
    if (in_fd_ < 0)
        return;
    while (!pending_input_.empty()) {
        const ssize_t n = ::write(in_fd_, pending_input_.data(), pending_input_.size());
        if (n > 0) {
            partial_line_ = pending_input_[static_cast<std::size_t>(n) - 1] != '\n';
            pending_input_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        pending_input_.clear();  // the reader is gone
        close_after_input_ = true;
    }
    if (pending_input_.empty() && close_after_input_) {
        if (in_fd_ == out_fd_) {
            // Terminal: EOF is the EOF character at the start of a line.
            // After a partial line, the first EOF character only
            // ends that line's read; the second is the end of input.
            const std::string_view eof = partial_line_ ? "\x04\x04" : "\x04";
            if (::write(in_fd_, eof.data(), eof.size()) == static_cast<ssize_t>(eof.size()) ||
                errno != EAGAIN) {
                in_fd_ = -1;
                close_after_input_ = false;
            }
        } else {
            close(in_fd_);
            in_fd_ = -1;
            close_after_input_ = false;
        }
    }
}

// Moves bytes until `until`; returns false once there is nothing left to
// wait for (program ended and every output closed).
bool Process::pump(Clock::time_point until)
{
    for (;;) {
        feed_input();

        pollfd fds[4];
        nfds_t count = 0;
        if (out_fd_ >= 0 && options_.output != Output::file)
            fds[count++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0)
            fds[count++] = {err_fd_, POLLIN, 0};
        if (pidfd_ >= 0 && !exited_)
            fds[count++] = {pidfd_, POLLIN, 0};
        if (in_fd_ >= 0 && in_fd_ != out_fd_ && !pending_input_.empty())
            fds[count++] = {in_fd_, POLLOUT, 0};
        const bool output_open = (out_fd_ >= 0 && options_.output != Output::file) || err_fd_ >= 0;
        if (exited_ && !output_open)
            return false;

        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<Millis>(until - now).count();
        const int timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
        const int ready = poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR)
            return false;

        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == pidfd_) {
                reap(false);
                continue;
            }
            if (fds[i].fd == in_fd_ && in_fd_ != out_fd_)
                continue;  // writable again, or the reader is gone: next round
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                const bool err = fds[i].fd == err_fd_;
                keep(err ? result_.err : result_.out, err ? result_.err_dropped : result_.out_dropped,
                     std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of file; on a terminal, EIO once no process holds it.
                if (fds[i].fd == out_fd_) {
                    close(out_fd_);
                    if (in_fd_ == out_fd_)
                        in_fd_ = -1;
                    out_fd_ = -1;
                } else {
                    close(err_fd_);
                    err_fd_ = -1;
                }
            }
        }
        if (!exited_)
            reap(false);
        if (Clock::now() >= until)
            return true;
    }
}

bool Process::wait_for(std::string_view text, Millis within, std::size_t from)
{
    if (skipped_in_this_test)
        within = Millis(0);  // nothing a skipped test waits for counts
    const auto until = std::min(Clock::now() + hang_bound(within), deadline_);
    for (;;) {
        if (result_.out.size() >= from && result_.out.find(text, from) != std::string::npos)
            return true;
        if (Clock::now() >= until || !pump(std::min(until, Clock::now() + Millis(10))))
            return result_.out.size() >= from && result_.out.find(text, from) != std::string::npos;
    }
}

void Process::drain(Millis period)
{
    const auto until = std::min(Clock::now() + period, deadline_);
    while (Clock::now() < until && pump(until)) {
    }
}

void Process::fail_timeout(const char* what, const std::string& waiting)
{
    result_.timed_out = true;
    timed_out_in_this_test = true;
    finding("hang", {{"ms", std::to_string(options_.timeout.count())},
                     {"waiting", waiting},
                     {"received", result_.out},
                     {"peer", result_.peer}});
    ADD_FAILURE() << joined(options_.argv) << ": " << what << " after " << options_.timeout.count()
                  << " ms; killed its process group\n"
                  << (waiting.empty() ? "" : "  it was waiting: " + waiting + "\n")
                  << "  stdout so far: " << visible(result_.out) << "\n"
                  << "  stderr so far: " << visible(result_.err);
}

Result Process::finish()
{
    finish_run();
    if (tracer_) {
        if (result_.timed_out) {
            // Its program's deadline is past, and so is strace's: ended
            // with it, strace has no timeout of its own to report.
            tracer_->kill(SIGKILL);
            tracer_->deadline_ = Clock::now() + hang_bound(Millis(10000));
        }
        const Result traced = tracer_->finish_run();
        result_.trace = traced.out;
        // A run that timed out ended its strace too: no news of the tracer's.
        EXPECT_TRUE(result_.timed_out || (traced.status == 0 && traced.err.empty()))
            << tracer_->options_.argv[0] << ", tracing " << joined(options_.argv)
            << ", did not end well: " << traced.describe();
        tracer_.reset();
    }
    return result_;
}

Result Process::finish_run()
{
    if (pid_ <= 0)
        return result_;
    if (skipped_in_this_test)
        kill(SIGKILL);
    close_input();
    while (pump(deadline_)) {
        if (Clock::now() >= deadline_) {
            const std::string waiting = run_waiting_in(pid_);
            kill(SIGKILL);
            fail_timeout(exited_ ? "output still held open" : "still running", waiting);
            // Collect what the dying group still wrote, then reap it.
            const auto grace = Clock::now() + Millis(2000);
            while (pump(grace) && Clock::now() < grace) {
            }
            reap(true);
            result_.status = -1;
            break;
        }
    }
    reap(false);
    signal_group(SIGKILL);  // nothing of this run stays behind
    reap(false);
    finished_ = true;
    if (counted_) {
        run_over(started_, true, result_.timed_out);
        counted_ = false;
    }
    if (out_file_ >= 0) {
        result_.out.clear();
        char buffer[65536];
        ssize_t n;
        for (off_t at = 0; (n = pread(out_file_, buffer, sizeof buffer, at)) > 0; at += n)
            keep(result_.out, result_.out_dropped, std::string_view(buffer, static_cast<std::size_t>(n)));
        close(out_file_);
        out_file_ = -1;
    }
    return result_;
}

std::string Result::describe() const
{
    // Said only in a failure's message: the run is what was found.
    finding("run", {{"status", std::to_string(status)},
                    {"signal", signal != 0 && !timed_out ? strsignal(signal) : ""},
                    {"received", out},
                    {"stderr", err},
                    {"peer", peer}});
    std::string s = "status " + std::to_string(status);
    // A run past its deadline was killed by the test, not by itself.
    if (signal != 0 && !timed_out)
        s += ", killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    if (timed_out)
        s += ", timed out: ended by the test";
    const auto more = [](std::size_t dropped) {
        return dropped == 0 ? std::string() : " ... " + std::to_string(dropped) + " bytes more";
    };
    return s + "\n  stdout: " + visible(out) + more(out_dropped) + "\n  stderr: " + visible(err) +
           more(err_dropped);
}

Result run(const Options& options)
{
    Process process(options);
    return process.finish();
}

void expect_result(const Result& r, std::string_view out, std::string_view err, int status)
{
    if (r.out != out)
        finding(
            "output",
            {{"stream", "stdout"}, {"expected", std::string(out)}, {"received", r.out}, {"peer", r.peer}});
    if (r.err != err)
        finding(
            "output",
            {{"stream", "stderr"}, {"expected", std::string(err)}, {"received", r.err}, {"peer", r.peer}});
    if (r.status != status)
        finding(
            "status",
            {{"expected", std::to_string(status)}, {"received", std::to_string(r.status)}, {"peer", r.peer}});
    EXPECT_EQ(r.out, out) << r.describe();
    EXPECT_EQ(r.err, err) << r.describe();
    EXPECT_EQ(r.status, status) << r.describe();
}

const char* name_of(Output output)
{
    switch (output) {
    case Output::pipe:
        return "pipe";
    case Output::file:
        return "file";
    case Output::terminal:
        return "terminal";
    }
    return "?";
}

void PrintTo(Output output, std::ostream* os) { *os << name_of(output); }

// -------------------------------------------------------------------- paths

std::string program(std::string_view name)
{
    // tools/check points the tests at other builds of the programs, beside
    // copies of our partners and peers that may only be executed.
    const char* dir = getenv("IPCLAB_PROGRAMS_DIR");
    const bool elsewhere = dir != nullptr && *dir != '\0';
    return std::string(elsewhere ? dir : IPCLAB_BINARY_DIR) + "/" + std::string(name);
}

std::string source_dir()
{
    // tools/check, where it cannot show a stand-in at our sources' path,
    // names the folder that holds it.
    const char* dir = getenv("IPCLAB_SOURCE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : IPCLAB_SOURCE_DIR;
}

bool row_chosen(std::string_view what)
{
    const char* rows = getenv("IPCLAB_ROWS");
    return rows == nullptr || what.find(rows) != std::string_view::npos;
}

void expect_some_row_ran(int rows_named, int rows_run)
{
    EXPECT_GT(rows_named, 0) << "no row of the table is named with \"" << getenv("IPCLAB_ROWS") << "\"";
    if (rows_named > 0 && rows_run == 0)
        GTEST_SKIP() << "the rows named with \"" << getenv("IPCLAB_ROWS") << "\" do not run in this place";
}

bool checked(std::string_view name)
{
    const char* only = getenv("IPCLAB_CHECKED_PROGRAM");
    return only == nullptr || *only == '\0' || name == only;
}

void forget_timeouts()
{
    timed_out_in_this_test = false;
    skipped_in_this_test = false;
    RunTimes& times = run_times();
    const std::lock_guard<std::mutex> held(times.lock);
    times.ended = times.timed_out = 0;
    times.total_ms = times.longest_ms = 0;
}

bool namespaces_here() { return getenv("IPCLAB_NO_NAMESPACES") == nullptr; }

bool restrict_paths_here()
{
    if (namespaces_here())
        return false;
    for_each_entry("/", [](const char* name) {
        TopEntry entry = {};
        snprintf(entry.path, sizeof entry.path, "/%s", name);
        entry.proc = strcmp(name, "proc") == 0;
        struct stat st = {};
        // A link to nothing is left out: nothing can be opened through it.
        if (stat(entry.path, &st) != 0 || top_count == std::size(top_entries))
            return;
        entry.folder = S_ISDIR(st.st_mode);
        top_entries[top_count++] = entry;
    });
    paths_restricted = restrict_paths(true);
    return paths_restricted;
}

std::string json_text(std::string_view bytes)
{
    std::string q = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            (q += '\\') += c;
        else if (byte < 0x20 || byte > 0x7e) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", byte);
            q += code;
        } else
            q += c;
    }
    return q + "\"";
}

namespace {

// Values as a JSON object's members: a name given more than once, a list.
std::string json_members(const Values& values)
{
    std::string members;
    std::set<std::string> done;
    for (const auto& [name, value] : values) {
        if (!done.insert(name).second)
            continue;
        std::vector<std::string> all;
        for (const auto& [other, text] : values)
            if (other == name)
                all.push_back(json_text(text));
        std::string joined_values = all.size() == 1 ? all[0] : "[";
        for (std::size_t i = 0; all.size() > 1 && i < all.size(); ++i)
            joined_values += (i == 0 ? "" : ",") + all[i];
        members += "," + json_text(name) + ":" + joined_values + (all.size() > 1 ? "]" : "");
    }
    return members;
}

// Findings after this many different ones in one test are left out: the
// first say it.
constexpr int findings_kept = 16;

// The IPCLAB_WHERE of this thread's scopes, innermost last.
thread_local std::vector<std::string> where_stack;

}  // namespace

Where::Where(const std::string& text) { where_stack.push_back(text); }

Where::~Where() { where_stack.pop_back(); }

void finding(std::string_view cause, const Values& values)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool placed = std::ranges::any_of(values, [](const auto& value) { return value.first == "where"; });
    const std::string where =
        placed || where_stack.empty() ? "" : ",\"where\":" + json_text(where_stack.back());
    const std::string found = "{\"cause\":" + json_text(cause) + json_members(values) + where + "}";
    // A finding made again (the same fault in run after run) is recorded once.
    int count = 0;
    for (int i = 0; test != nullptr && i < test->result()->test_property_count(); ++i) {
        const ::testing::TestProperty& made = test->result()->GetTestProperty(i);
        if (std::string_view(made.key()).starts_with("finding.") && made.value() == found)
            return;
        count += std::string_view(made.key()).starts_with("finding.");
    }
    if (count < findings_kept)
        ::testing::Test::RecordProperty("finding." + std::to_string(count + 1), found);
}

uid_t program_uid()
{
    static const uid_t uid = [] {
        const char* given = getenv("IPCLAB_PROGRAM_UID");
        char* end = nullptr;
        const unsigned long n = given != nullptr && *given != '\0' ? strtoul(given, &end, 10) : 0;
        return end != nullptr && *end == '\0' && n > 0 && n < 0xffffffffUL ? static_cast<uid_t>(n)
                                                                           : static_cast<uid_t>(-1);
    }();
    return uid;
}

void skip_here(std::string_view what)
{
    const char* why = getenv("IPCLAB_NO_NAMESPACES");
    ::testing::Test::RecordProperty("skip", "{\"reason\":\"place\",\"needs\":" + json_text(what) +
                                                ",\"why\":" + json_text(why != nullptr ? why : "") + "}");
    GTEST_SKIP() << "needs " << what << ", which this place cannot give" << (why != nullptr ? ": " : "")
                 << (why != nullptr ? why : "");
}

void skip_lacking(std::string_view what)
{
    ::testing::Test::RecordProperty("skip", "{\"reason\":\"lacking\",\"needs\":" + json_text(what) + "}");
    GTEST_SKIP() << "needs " << what;
}

std::string read_file(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return bytes;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || !write_all(fd, bytes))
        ADD_FAILURE() << "write " << path << ": " << strerror(errno);
    if (fd >= 0) {
        fchmod(fd, mode);
        close(fd);
    }
}

}  // namespace ipclab
