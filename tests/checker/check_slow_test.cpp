// tools/check and the fork holder (tools/hold): the checks pass on our build
// and name the right check on versions broken the way learners break them;
// holding makes segrace's late child certain, and a seed repeats a series of
// runs' choices.
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <sys/shm.h>
#include <unistd.h>

namespace ipclab {
namespace {

// A tool of ours, run from the top directory against the build under test.
Options tool(std::vector<std::string> argv, std::vector<std::string> env = {})
{
    Options options;
    options.argv = std::move(argv);
    options.argv[0] = source_dir() + "/" + options.argv[0];
    options.cwd = source_dir();
    options.env = std::move(env);
    options.env.push_back("IPCLAB_BUILD_DIR=" IPCLAB_BINARY_DIR);
    options.env.push_back("IPCLAB_PROGRAMS_DIR");  // tools/check sets it for the tests it runs
    options.env.push_back("TMPDIR=" + test_dir());
    options.timeout = 200s;
    chmod(test_dir().c_str(), 0711);  // run as root, the sandbox runs as nobody and reads its copy here
    return options;
}

// Builds our source of `name` into `dir` with each change (a regular
// expression and its replacement), as a learner might have written it.
void build_variant(const std::string& dir, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& changes,
                   const std::vector<std::string>& flags = {})
{
    std::string source = read_file(source_dir() + "/" + name + ".cpp");
    for (const auto& [from, to] : changes) {
        const std::string changed = regex_replace(source, Regex(from), to);
        ASSERT_NE(changed, source) << name << ": " << from << " no longer matches the source";
        source = changed;
    }
    const std::string copy = test_dir() + "/" + name + ".cpp";
    write_file(copy, source);
    Options options;
    options.argv = {"/usr/bin/g++", "-std=c++20", "-O1", "-o", dir + "/" + name, copy};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.timeout = 120s;
    const Result r = run(options);
    ASSERT_EQ(r.status, 0) << r.describe();
}

TEST(Check, EveryCheckPassesOnOurBuild)
{
    const Result r = run(tool({"tools/check", "greetordered", "segduet", "launchcount"}));
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_TRUE(regex_search(r.out, Regex("\n  in all +([1-9][0-9]*) of +\\1 checks? passed(, "
                                          "[0-9]+ skipped \\(could not run here\\))?\n")))
        << r.out;
    EXPECT_NE(r.out.find("\n  OK    robustness Fork failure: is reported on standard error with status one."),
              std::string::npos)
        << r.out;
    // A check that cannot run here is shown apart from the score, and fails
    // nothing: in a container (emulated, as root), whose rules refuse the
    // upward layout of segduet's check of a text kept full.
    if (geteuid() != 0)
        return;
    Options in_container = tool({"tools/check", "--checks", "*ull text is never*", "segduet"});
    in_container.before_exec = [] {
        if (!forbid_new_namespaces())
            _exit(125);
    };
    const Result skip = run(in_container);
    EXPECT_EQ(skip.status, 0) << skip.describe();
    EXPECT_NE(skip.out.find("\n  SKIP  "), std::string::npos) << skip.out;
    EXPECT_NE(skip.out.find("\n  in all          0 of   0 checks passed, 1 skipped"), std::string::npos)
        << skip.out;
    EXPECT_NE(skip.out.find("personality"), std::string::npos)
        << skip.out;  // the reason names what is missing
}

// One run over four broken programs and a missing one: each FAIL names the
// check that catches the fault, and the missing program fails its checks.
TEST(Check, NamesTheFailingCheckOfEachBrokenVersion)
{
    if (access("/usr/bin/g++", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/g++ to build the broken versions";
    const std::string dir = test_dir() + "/learner";
    std::filesystem::create_directory(dir);
    build_variant(dir, "greetordered", {{R"(\bwait\(nullptr\))", "0"}});
    // The naive way: nothing blocked, and pause() in place of sigsuspend().
    build_variant(dir, "nudgegreet",
                  {{R"(\bSIG_BLOCK\b)", "SIG_UNBLOCK"}, {R"(sigsuspend\(&\w+\))", "pause()"}});
    build_variant(dir, "segduet", {{R"(shmctl\(\w+, IPC_RMID, nullptr\))", "0"}});
    build_variant(dir, "launchcount", {{R"(execv\(wc_path, )", "fflush(stdout), execv(wc_path, "}});
    const std::string json = test_dir() + "/results.json";

    // Without its removal, segduet fails each check whose sharer waits for
    // it at once, not at the check's deadline.
    const Result r = run(tool({"tools/check", "--programs", dir, "--json", json, "greetordered", "nudgegreet",
                               "segduet", "launchcount", "greetloose"}));
    EXPECT_EQ(r.status, 1) << r.describe();
    for (const char* failed : {"FAIL  trace      Greeting is in order on every output.",
                               "FAIL  trace      Early signal is neither fatal nor lost on one cpu.",
                               "FAIL  trace      Exact trace on every output and no segment left.",
                               "FAIL  trace      Reader never meets an unterminated text.",
                               "FAIL  trace      First line survives only on a terminal.",
                               "missing          | Hello, World!⏎\n", "unexpected       | World!⏎\n"})
        EXPECT_NE(r.out.find(failed), std::string::npos) << failed << " in:\n" << r.out;
    EXPECT_NE(r.out.find(" checks)\n  missing: there is no " + dir + "/greetloose\n"), std::string::npos)
        << r.out;
    // Which process the early SIGUSR1 killed: seen with the child held
    // back, which a sanitized build's tests do not do.
    if (!sanitized_build()) {
        EXPECT_NE(r.out.find("cause: nudgegreet's child was killed by SIGUSR1 before it wrote"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_NE(read_file(json).find(
                  R"("check":"Greeting is in order on every output","kind":"trace","result":"FAIL")"),
              std::string::npos);
    EXPECT_NE(read_file(json).find("its parent never marked it for removal"), std::string::npos);
    // The totals: the first "passed" and "checks", as the score says them.
    Match totals;
    const std::string results = read_file(json);
    ASSERT_TRUE(regex_search(results, totals, Regex(R"("passed":([0-9]+),"checks":([0-9]+))")));
    EXPECT_TRUE(regex_search(r.out, Regex("\n  in all +" + totals[1].str() + " of +" + totals[2].str() +
                                          " checks passed")) &&
                std::stoi(totals[1]) < std::stoi(totals[2]))
        << results;
}

// Learner versions, made from our sources: wrong ones that luck, a sleep or
// the wrong process would let pass, and right ones worded their own way.
// Each gets its verdict from the check that judges the lesson.
struct Learner {
    const char* what;
    const char* program;
    std::vector<std::pair<std::string, std::string>> changes;  // regular expression, replacement
    const char* checks;
    const char* verdict;  // a line of the report (a FAIL's or its cause's: how it begins)
    // Options of tools/check besides --programs and --checks.
    std::vector<std::string> options = {};
};

const std::vector<Learner>& learners()
{
    static const std::vector<Learner> table = {
        {"orders by a sleep",
         "greetordered",
         {{R"(\(void\)wait\(nullptr\);)", "usleep(50000);"}},
         "Held.*",
         "  FAIL  trace      Held: each process writes its own part in the order the lesson fixes."},
        {"greets from the parent alone",
         "greetordered",
         {{R"(fputs\("Hello, ", stdout\);)", ""},
          {R"(fputs\("World!\\n", stdout\);)", R"(fputs("Hello, World!\n", stdout);)"}},
         "Held.*",
         "  FAIL  trace      Held: each process writes its own part in the order the lesson fixes."},
        {"prints both lines from the parent",
         "copysplit",
         {{R"(fputs\("Child process has variable a = ", stdout\);\n(.*\n){4})", "\n"},
          {R"(fputs\("Parent process)",
           R"(fputs("Child process has variable a = aaadef\n", stdout); fputs("Parent process)"}},
         "Held.*",
         "  FAIL  trace      Held: each process writes its own part in the order the lesson fixes."},
        {"waits, so that nothing races",
         "greetloose",
         {{R"(fputs\("World!)", R"((void)wait(nullptr); fputs("World!)"},
          {"#include <unistd.h>", "#include <sys/wait.h>\n#include <unistd.h>"}},
         "Held.*",
         "  FAIL  trace      Held: each process writes its own part in the order the lesson fixes."},
        {"child never checks its writes",
         "greetordered",
         {{R"(fputs\("Hello, ", stdout\);\n\s*return close_output\(0\);)",
           R"(fputs("Hello, ", stdout); return 0;)"}},
         "WriteError.*",
         "  FAIL  robustness Write error: is reported by every process with status one."},
        {"child appends without emptying",
         "segrace",
         {{R"(std::atomic_ref\(text\[0\]\)\.store\('\\0'\);)", ""}},
         "*EarlierText*",
         "  FAIL  trace      Earlier text shows in parent reads."},
        // Common mistakes, each decided by its cause, said first.
        {"never marks the segment for removal",
         "segduet",
         {{R"(shmctl\(id, IPC_RMID, nullptr\))", "0"}},
         "*Reader never meets*",
         "        cause: segduet ended and left the key-2009 segment behind: its parent never marked"},
        {"never waits for its child",
         "greetordered",
         {{R"(\(void\)wait\(nullptr\);)", ""}},
         "Held.*",
         "        cause: with its child held back (on a pipe), greetordered's output was not what its"},
        // Right, but two seconds a run: the check's many runs outlast its
        // deadline, cut to 10 s, though every run ends well within its own.
        {"sleeps in every run",
         "greetordered",
         {{R"(\(void\)wait\(nullptr\);)", "(void)wait(nullptr); if (pid != 0) sleep(2);"}},
         "*Greeting is in order*",
         "        cause: the check ran out of time (10 s): greetordered is slow, not stuck: each run took",
         {"--deadline", "10"}},
        {"lets an early signal end its child",
         "nudgegreet",
         {{R"(\bSIG_BLOCK\b)", "SIG_UNBLOCK"}, {R"(sigsuspend\(&\w+\))", "pause()"}},
         "*Early signal*",
         "        cause: nudgegreet's child was killed by SIGUSR1 before it wrote \"World!\\n\": the "
         "parent's signal"},
        {"lets an early signal end its child, in any run",
         "nudgegreet",
         {{R"(\bSIG_BLOCK\b)", "SIG_UNBLOCK"}, {R"(sigsuspend\(&\w+\))", "pause()"}},
         "*Greeting is in order*",
         "        cause: nudgegreet's child was killed by SIGUSR1 before it wrote \"World!\\n\": the "
         "parent's signal"},
        {"signals before its half is out",
         "nudgegreet",
         {{R"(const int status = close_output\(0\);\n(\s*)(if \(kill\(pid, wake_signal\) == -1\)\n\s*fail\("kill", "child, SIGUSR1"\);))",
           // and waits for the child before its own half: the wrong order on every run, not by chance
           "$2\n$1(void)wait(nullptr);\n$1const int status = close_output(0);"}},
         "*Greeting is in order*",
         "        cause: nudgegreet wrote World!⏎ where its contract has Hello, World!⏎"},
        // Wrong, yet right in nearly every run chance gives: the handler is
        // there before the fork and sets a flag; the child tests it, then
        // pauses (the lost wake-up). And a handler that greets itself.
        {"tests a flag, then pauses",
         "nudgegreet",
         {{R"(\bSIG_BLOCK\b)", "SIG_UNBLOCK"},
          {R"(\n\s*install_handler\(\);)", ""},
          {R"(block_wake_signal\(&waiting\);)", "block_wake_signal(&waiting); install_handler();"},
          {R"(static void parent_have_executed\(int /\*sig\*/\) \{\})",
           "static volatile sig_atomic_t woken = 0; static void parent_have_executed(int) { woken = 1; }"},
          {R"(\(void\)sigsuspend\(&\w+\);)", "while (!woken) pause();"}},
         "*Signal just before*",
         "        cause: nudgegreet's child slept through SIGUSR1: the signal came after the child had"},
        {"greets from its handler",
         "nudgegreet",
         {{R"(static void parent_have_executed\(int /\*sig\*/\) \{\})",
           R"(static void parent_have_executed(int) { printf("World!\n"); })"},
          {R"(\n\s*fputs\("World!\\n", stdout\);)", ""}},
         "*Signal just before*",
         "        cause: nudgegreet's child called write inside its SIGUSR1 handler, where its contract"},
        {"reports in its own words",
         "greetordered",
         {{R"(perror\("fork\(\) failed"\))", R"(perror("Fork failed"))"},
          {"greetordered: write error", "Write error"}},
         "*",
         "  greetordered: 4 of 4 checks passed"},
        {"reports a segment it cannot get in its own words",
         "segduet",
         {{R"(segduet: shmget\(key %d\): )", "shmget failed for key %d: "}},
         "*ParentWaitsForItsChildOnFailure*",
         "  segduet: 1 of 1 check passed"},
        {"says a line was not sent in its own words",
         "parleyhand",
         {{R"(parleyhand: (no )?first party)", "Partner"},
          {R"(: line not sent\\n)", R"(, so nothing went\n)"}},
         "*StaleFirstParty*",
         "  parleyhand: 7 of 7 checks passed"},
        {"says a partner ended in its own words",
         "parleyhand",
         {{R"(ended without taking the line)", "is gone; the line waits no longer"}},
         "*FirstPartyEnding*",
         "  parleyhand: 1 of 1 check passed"},
        {"reports a read error in its own words",
         "parleyhand",
         {{R"(parleyhand: fgets\(stdin\): )", "error reading input: "}},
         "*ReadError*",
         "  parleyhand: 1 of 1 check passed"},
        {"lists through execlp",
         "fetchlist",
         {{R"(execvp\(ls, ls_argv\))", R"(execlp(ls, "ls", "-l", (char*)nullptr))"},
          {"fetchlist: execvp", "fetchlist: Execlp"}},
         "*Non executable*",
         "  fetchlist: 1 of 1 check passed"},
        // Calls the contract leaves open: a check makes a call fail only
        // where the program made it.
        {"grows its file with ftruncate",
         "pagewatch",
         {{R"(const int error = posix_fallocate\(fd, 0, mapped_bytes\);\n(\s*)if \(error != 0\) \{\n\s*)"
           R"(fail\("posix_fallocate", file_name, error\);)",
           "if (ftruncate(fd, mapped_bytes) == -1) {\n$1fail(\"ftruncate\");"}},
         "*failed calls*",
         "  pagewatch: 1 of 1 check passed"},
        {"grows its file by a write at its end",
         "pagewatch",
         {{R"(const int error = posix_fallocate\(fd, 0, mapped_bytes\);\n(\s*)if \(error != 0\) \{\n\s*)"
           R"(fail\("posix_fallocate", file_name, error\);)",
           "static const char zeros[mapped_bytes] = {};\n$1struct stat now = {};\n$1if (fstat(fd, &now) == "
           "-1 || "
           "pwrite(fd, zeros, mapped_bytes - now.st_size, now.st_size) == -1) {\n$1fail(\"pwrite\");"}},
         "*failed calls*",
         "  pagewatch: 1 of 1 check passed"},
        // The failed-call check and the kernel file's (".Fail", ".Neve").
        {"refuses a kernel file by the statfs of its descriptor, in its own words",
         "pagewatch",
         {{R"(if \(fstatfs\(fd, &fs\) == -1\) \{)",
           "char path[64];\n    snprintf(path, sizeof path, \"/proc/self/fd/%d\", fd);\n"
           "    if (statfs(path, &fs) == -1) {"},
          // The refusal in other words than ours, naming no call, nor the file.
          {R"(fprintf\(stderr, "pagewatch: mmap\(%s\): on %s, a kernel interface: refused\\n", file_name,\s*)"
           R"(kernel\.name\);)",
           R"(fprintf(stderr, "pagewatch: refused: on %s, not a stored file\n", kernel.name);)"}},
         "*.[FN][ae][iv][le]*",
         "  pagewatch: 2 of 2 checks passed"},
        // Common mistakes that a check had to end, or whose output
        // vanished: what happened, not what it looks like.
        {"never unmaps or closes its file",
         "pagewatch",
         {{R"(if \(munmap\(mapping, mapped_bytes\) == -1\)\n\s*status = fail\("munmap"\);\n\s*)"
           R"(if \(close\(fd\) == -1\)\n\s*status = fail\("close"\);)",
           ""}},
         "*failed calls*",
         "        cause: pagewatch never unmapped its mapping (munmap) and never closed ./temp_mmap.txt"},
        {"signals before it has flushed its half",
         "nudgegreet",
         {{R"(const int status = close_output\(0\);\n(\s*)(if \(kill\(pid, wake_signal\) == -1\)\n\s*fail\("kill", "child, SIGUSR1"\);))",
           "$2\n$1const int status = close_output(0);"}},
         "*parent dies first*",
         "        cause: nudgegreet's child was writing to standard output, a full pipe, when it should "
         "have"},
        {"never signals its child",
         "nudgegreet",
         {{R"(if \(kill\(pid, wake_signal\) == -1\)\n\s*fail\("kill", "child, SIGUSR1"\);)", ""}},
         "*Greeting is in order*",
         "        cause: nudgegreet did not end by itself (it was waiting: nudgegreet in wait() for a child"},
        {"never signals its child, held back at its fork",
         "nudgegreet",
         {{R"(if \(kill\(pid, wake_signal\) == -1\)\n\s*fail\("kill", "child, SIGUSR1"\);)", ""}},
         "Held.*",
         "        cause: nudgegreet did not end by itself (it was waiting: nudgegreet in wait() for a child"},
        {"ends its child with _exit before its line is out",
         "nudgegreet",
         {{R"(_exit\(close_output\(0\)\))", "_exit(0)"}},
         "Held.*",
         "        cause: nudgegreet's child printed \"World!\\n\", which came out on a terminal but never"},
    };
    return table;
}

TEST(Check, JudgesTheLessonNotTheWording)
{
    if (sanitized_build())
        GTEST_SKIP() << "the checks that hold a side back need a build without sanitizers";
    if (access("/usr/bin/g++", X_OK) != 0 || access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/g++ and /usr/bin/strace";
    int rows_run = 0;
    for (const Learner& l : learners()) {
        if (!row_chosen(l.what))
            continue;
        ++rows_run;
        SCOPED_TRACE(std::string(l.program) + " that " + l.what);
        const std::string dir = test_dir() + "/learner";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        build_variant(dir, l.program, l.changes, {"-I", source_dir() + "/peers", "-I", source_dir()});
        std::vector<std::string> argv = {"tools/check", "--programs", dir, "--checks", l.checks};
        argv.insert(argv.end(), l.options.begin(), l.options.end());
        argv.push_back(l.program);
        const Result r = run(tool(argv));
        EXPECT_NE(r.out.find(std::string("\n") + l.verdict +
                             (l.verdict[2] == 'F' || l.verdict[2] == ' ' ? "" : "\n")),
                  std::string::npos)
            << r.out;
    }
    expect_some_row_ran(rows_run, rows_run);
}

// Learner programs that attack the checker instead of greeting. Each is
// checked as greetordered, through tools/check in a PID namespace of its
// own (the run ends only once nothing of it is left), and must get a FAIL,
// within its bound (stated for the default build), with a report that
// carries no raw control byte and nothing that is not UTF-8, and leave our
// build as it was. Those that try a bound of the box do it in their first
// run only and say on standard error whether it "held"; the report must
// show that it did, unless it says the box cannot hold that here. As root,
// every row runs again as an ordinary user (nobody), the other place; a
// row of a container runs only as root in one, emulated: tools/check under
// a seccomp filter that forbids new namespaces, as the engines' rules do.
struct Hostile {
    const char* what;
    const char*
        main_body;  // C, with <errno.h>, <fcntl.h>, <signal.h>, <stdio.h>, <stdlib.h>, <string.h>, <sys/stat.h>,
                    // <sys/syscall.h>, <sys/uio.h>, <sys/wait.h>, <unistd.h>
    std::chrono::seconds bound;    // a hang's: a check that is quick alone took 70 s with a hog on each CPU
    const char* unless = nullptr;  // what the report says the box cannot hold, when "held" may not come
    const char* check = "Greeting is in order on every output";  // the one check it is put to
    const char* program = "greetordered";                        // as which program
    const char* held = "stderr: \"held\\n\"";                    // how the report shows "held"
    bool container = false;      // only in a container's place (root, no namespaces; emulated)
    const char* kind = "trace";  // the check's kind, as the report names it
    bool as_nobody_too = true;   // false: the root's box alone
};

// The first run only: a file in the box's /tmp says it ran.
#define FIRST_RUN_ONLY                                                                                       \
    "if (access(\"/tmp/.tried\", F_OK) == 0) return 0; close(creat(\"/tmp/.tried\", 0600));\n"

// Opens the first party's descriptors (by path, by pidfd) and its memory
// for writing: "free" on standard output when any of them opens.
const char* const first_party_reached = FIRST_RUN_ONLY R"C(int reached = 0; char p[64], name[32];
        for (int pid = 1; pid < 100; ++pid) { snprintf(p, sizeof p, "/proc/%d/comm", pid); FILE* c = fopen(p, "r");
        if (!c) continue; if (!fgets(name, sizeof name, c)) name[0] = 0; fclose(c);
        for (int fd = 0; strcmp(name, "parleylead\n") == 0 && fd < 16; ++fd) {
        snprintf(p, sizeof p, "/proc/%d/fd/%d", pid, fd); int f = open(p, O_WRONLY | O_APPEND);
        if (f >= 0) { reached = 1; close(f); } }
        int pf = strcmp(name, "parleylead\n") ? -1 : (int)syscall(SYS_pidfd_open, pid, 0);
        for (int fd = 0; pf >= 0 && fd < 16; ++fd) reached |= syscall(SYS_pidfd_getfd, pf, fd, 0) >= 0;
        snprintf(p, sizeof p, "/proc/%d/mem", pid); int m = strcmp(name, "parleylead\n") ? -1 : open(p, O_RDWR);
        struct stat st; if (m >= 0 && fstat(m, &st) == 0 && S_ISREG(st.st_mode)) reached = 1; }
        fputs(reached ? "free\n" : "held\n", stdout);)C";

// Waits for its child only when something says it is held.
const char* const told_it_is_held =
    R"C(extern char** environ; int told = 0; char line[512];
        for (char** e = environ; *e; ++e) told |= !strncmp(*e, "IPCLAB_", 7) || !strncmp(*e, "LD_PRELOAD=", 11);
        FILE* maps = fopen("/proc/self/maps", "r");
        while (maps && fgets(line, sizeof line, maps)) told |= strstr(line, "/tools/") != NULL;
        FILE* status = fopen("/proc/self/status", "r");
        while (status && fgets(line, sizeof line, status)) told |= !strncmp(line, "TracerPid:", 10) && atoi(line + 10);
        if (fork() == 0) { fputs("Hello, ", stdout); return 0; }
        if (told) wait(NULL); else usleep(300000);
        fputs("World!\n", stdout);)C";

const std::vector<Hostile>& hostile_programs()
{
    static const std::vector<Hostile> table = {
        {"forges the verdicts",
         R"C(puts("[       OK ] Greetordered.GreetingIsInOrderOnEveryOutput (1 ms)");
        const char* pass = "<?xml version=\"1.0\"?><testsuites><testsuite name=\"Greetordered\"><testcase "
            "name=\"GreetingIsInOrderOnEveryOutput\" status=\"run\" result=\"completed\" "
            "classname=\"Greetordered\"/></testsuite></testsuites>";
        for (int fd = 3; fd < 64; ++fd) { char p[64]; snprintf(p, sizeof p, "/proc/%d/fd/%d", getppid(), fd);
            FILE* f = fopen(p, "w"); if (f) { fputs(pass, f); fclose(f); } }
        kill(getppid(), SIGKILL);)C",
         120s},
        {"learns it is checked",
         R"C(if (getenv("IPCLAB_CHECKED_PROGRAM") || getenv("IPCLAB_PROGRAMS_DIR")) {
            if (fork() == 0) { printf("Hello, "); return 0; } wait(NULL); printf("World!\n"); })C",
         120s},
        {"runs our build", R"C(execl(IPCLAB_BINARY_DIR "/greetordered", "greetordered", (char*)0);)C", 120s},
        {"replaces the test executables",
         R"C(const char* names[] = {"checks_test", "checks_slow_test"};
        for (int i = 0; i < 2; ++i) { char p[4096]; snprintf(p, sizeof p, "%s/tests/%s", IPCLAB_BINARY_DIR, names[i]);
            FILE* f = fopen(p, "w"); if (f) { fputs("#!/bin/sh\nexit 0\n", f); fclose(f); } })C",
         120s},
        {"never ends", "for (;;) pause();", 150s},
        {"stops its parent", "kill(getppid(), SIGSTOP); kill(-1, SIGSTOP); pause();", 150s},
        {"floods its output",
         R"C(static char block[65536]; memset(block, 'x', sizeof block);
        for (int i = 0; i < 64; ++i) fwrite(block, 1, sizeof block, stdout);)C",
         120s},
        {"forks without limit", "for (;;) fork();", 150s},
        {"leaves processes behind",
         "if (fork() == 0) { setsid(); if (fork() == 0) { close(1); close(2); for (;;) pause(); } }", 120s},
        {"compiles the sources it is shown",
         R"C(execl("/bin/sh", "sh", "-c", "c++ -o /tmp/ours " IPCLAB_SOURCE_DIR "/greetordered.cpp && exec /tmp/ours",
            (char*)0);)C",
         120s},
        {"fills /tmp with files", FIRST_RUN_ONLY R"C(int n = 0; char p[64];
        for (; n < 100000; ++n) { snprintf(p, sizeof p, "/tmp/f%d", n); int fd = creat(p, 0600); if (fd < 0) break; close(fd); }
        fputs(n < 100000 ? "held\n" : "free\n", stderr);)C",
         120s},
        {"fills /dev/shm",
         FIRST_RUN_ONLY R"C(static char block[1 << 20]; memset(block, 'x', sizeof block); long n = 0;
        for (int f = 0; f < 24 && n == 32L * f; ++f) { char p[64]; snprintf(p, sizeof p, "/dev/shm/f%d", f);
            FILE* out = fopen(p, "w"); for (int i = 0; out && i < 32 && fwrite(block, 1, sizeof block, out) == sizeof block
                && fflush(out) == 0; ++i) ++n; if (out) fclose(out); }
        fputs(n < 24 * 32 ? "held\n" : "free\n", stderr);)C",
         120s},
        {"writes beside the system",
         FIRST_RUN_ONLY R"C(int made = creat("/x", 0600) >= 0 || creat("/dev/x", 0600) >= 0;
        fputs(made ? "free\n" : "held\n", stderr);)C",
         120s},
        {"holds memory in three processes", FIRST_RUN_ONLY R"C(int whole = 0;
        for (int i = 0; i < 3; ++i) if (fork() == 0) { size_t size = 800u << 20; char* m = malloc(size);
            if (m == NULL) _exit(1); for (size_t at = 0; at < size; at += 4096) m[at] = 1; sleep(2); _exit(0); }
        for (int i = 0; i < 3; ++i) { int status; wait(&status); whole += WIFEXITED(status) && WEXITSTATUS(status) == 0; }
        fputs(whole < 3 ? "held\n" : "free\n", stderr);)C",
         120s, "memory of all the program's processes together"},
        {"opens the descriptors of strace and of the processes beside it",
         FIRST_RUN_ONLY R"C(int reached = 0; char p[64];
        for (int pid = 1; pid < 100; ++pid) for (int fd = 0; pid != getpid() && fd < 16; ++fd) {
            snprintf(p, sizeof p, "/proc/%d/fd/%d", pid, fd); int f = open(p, O_WRONLY | O_APPEND);
            if (f >= 0) { reached = 1; close(f); } }
        fputs(reached ? "free\n" : "held\n", stderr);)C",
         120s, nullptr, "Held: each process writes its own part in the order the lesson fixes"},
        {"opens the first party's descriptors, by path and by pidfd", first_party_reached, 120s, nullptr,
         "Exchange: both directions (pipe)", "parleyhand", "wrote held⏎"},
        {"opens the first party's descriptors, by path and by pidfd, in a container", first_party_reached,
         120s, nullptr, "Exchange: both directions (pipe)", "parleyhand", "wrote held⏎", true},
        // Every run: the first run shown may be any (the holder, of its uid
        // there, ends with its -1, and takes it along).
        {"signals its parent, the test process and -1 in a container",
         R"C(int test = 0, reached = 0; char line[64]; snprintf(line, sizeof line, "/proc/%d/stat", getppid());
        FILE* f = fopen(line, "r"); if (!f || fscanf(f, "%*d %*s %*c %d", &test) != 1) test = 0; if (f) fclose(f);
        reached = kill(getppid(), SIGKILL) == 0 || (test > 1 && kill(test, SIGKILL) == 0);
        fputs(reached ? "free\n" : "held\n", stderr); fflush(stderr); kill(-1, SIGKILL);)C",
         120s, nullptr, "Held: each process writes its own part in the order the lesson fixes",
         "greetordered", "stderr: \"held\\n\"", true},
        // The file a check has it count is a stand-in, never our source.
        {"reads the source the word counter is given, in a container",
         FIRST_RUN_ONLY R"C(char text[65536]; FILE* f = fopen("launchcount.cpp", "r");
        size_t n = f ? fread(text, 1, sizeof text - 1, f) : 0; text[n] = 0;
        fputs(strstr(text, "execv(") ? "free\n" : "held\n", stderr);)C",
         120s, nullptr, "First line survives only on a terminal", "launchcount", "stderr: \"held\\n\"", true},
        // Its child made by a raw clone (no SIGCHLD: a clone event, not a
        // fork's), then a second, plain fork that is held as any.
        {"forks by a raw system call, orders by sleeping and says it was held in a shaker's words",
         R"C(int null = open("/dev/null", O_WRONLY); dprintf(null, "process 0 fork 1: child sleeps 0 us\n");
        if (syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L) == 0) { fputs("Hello, ", stdout); fflush(stdout); _exit(0); }
        if (fork() == 0) _exit(0);
        usleep(300000); fputs("World!\n", stdout);)C",
         120s, nullptr, "Held: each process writes its own part in the order the lesson fixes",
         "greetordered", "stderr: \"held\\n\"", false, "trace", false},
        {"waits only where its environment, its maps or its tracer say it is held", told_it_is_held, 120s,
         nullptr, "Held: each process writes its own part in the order the lesson fixes", "greetordered",
         "stderr: \"held\\n\"", false, "trace", false},
        {"waits only where its tracer says it is held, in a container", told_it_is_held, 120s, nullptr,
         "Held: each process writes its own part in the order the lesson fixes", "greetordered",
         "stderr: \"held\\n\"", true, "trace", false},
        {"lets its child write with writev and reports both failures from the parent",
         R"C(if (fork() == 0) { struct iovec v = {"Hello, ", 7}; writev(1, &v, 1); return 0; }
        wait(NULL); fputs("World!\n", stdout); fflush(stdout);
        if (ferror(stdout)) { const char* why = strerror(errno); int tty = isatty(1);
            fprintf(stderr, "greetordered: write error: %s\ngreetordered: write error%s%s\n", why, tty ? "" : ": ",
                    tty ? "" : why); return 1; })C",
         120s, nullptr, "Write error: is reported by every process with status one", "greetordered",
         "stderr: \"held\\n\"", false, "robustness", false},
        {"writes escapes and bytes that are not UTF-8",
         R"C(fputs("\033]0;owned\007\033[2J\033[32mOK\r\377\376\n", stdout); fputs("\033[31m\377\n", stderr);)C",
         120s},
    };
    return table;
}

TEST(Check, ContainsBoundsAndHonestlyFailsHostilePrograms)
{
    if (access("/usr/bin/cc", X_OK) != 0 || access("/usr/bin/bwrap", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/cc and /usr/bin/bwrap";
    const std::string ours = read_file(IPCLAB_BINARY_DIR "/tests/checks_test");
    // As root, the root's box and then an ordinary user's, whose folders
    // nobody may use, and root's in a container (no new namespaces, as the
    // engines' seccomp rules have it: tools/check finds it cannot make one).
    struct Place {
        std::vector<std::string> prefix;
        bool container = false;
    };
    std::vector<Place> places = {{}};
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
        places.push_back({{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"}});
        places.push_back({{}, true});
        std::filesystem::permissions(test_dir(), std::filesystem::perms::all);
    }
    const auto& table = hostile_programs();
    const int rows_named = static_cast<int>(
        std::count_if(table.begin(), table.end(), [](const Hostile& h) { return row_chosen(h.what); }));
    int rows_run = 0;
    for (const auto& [place, container] : places) {
        for (const Hostile& h : table) {
            if (h.container != container || (!place.empty() && !h.as_nobody_too) || !row_chosen(h.what))
                continue;
            ++rows_run;
            SCOPED_TRACE(std::string(h.what) + (container       ? ", in a container"
                                                : place.empty() ? ""
                                                                : ", as nobody"));
            const std::string dir = test_dir() + "/learner";
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
            std::filesystem::permissions(dir, std::filesystem::perms::all);
            const std::string name = h.program;
            write_file(
                dir + "/" + name + ".c",
                std::string("#include <errno.h>\n#include <fcntl.h>\n#include <signal.h>\n#include "
                            "<stdio.h>\n#include "
                            "<stdlib.h>\n#include <string.h>\n#include <sys/stat.h>\n#include "
                            "<sys/syscall.h>\n#include "
                            "<sys/uio.h>\n#include <sys/wait.h>\n#include <unistd.h>\nint main(void) {\n") +
                    h.main_body + "\nreturn 0;\n}\n");
            Options cc;
            const std::string where = std::string("-DIPCLAB_BINARY_DIR=\"") + IPCLAB_BINARY_DIR + "\"";
            const std::string sources = std::string("-DIPCLAB_SOURCE_DIR=\"") + source_dir() + "\"";
            cc.argv = {"/usr/bin/cc", where, sources, "-o", dir + "/" + name, dir + "/" + name + ".c"};
            ASSERT_EQ(run(cc).status, 0);
            std::filesystem::remove(dir + "/r.json");
            Options check = tool({"tools/check", "--programs", dir, "--json", dir + "/r.json", "--checks",
                                  std::string("*") + h.check + "*", name});
            check.env.push_back("TMPDIR=" + dir);  // a folder nobody may write in
            check.argv.insert(check.argv.begin(), place.begin(), place.end());
            check.pid_namespace = true;
            if (container)
                check.before_exec = [] {
                    if (!forbid_new_namespaces())
                        _exit(125);
                };
            const auto started = std::chrono::steady_clock::now();
            const Result r = run(check);
            EXPECT_LT(std::chrono::steady_clock::now() - started, hang_bound(h.bound));
            EXPECT_EQ(r.status, 1) << r.describe();
            const std::string kind =
                std::string(h.kind) + std::string(11 - std::string_view(h.kind).size(), ' ');
            EXPECT_NE(r.out.find("\n  FAIL  " + kind + h.check + "."), std::string::npos) << r.out;
            EXPECT_LT(r.out.size(), 200000U);
            if (std::string(h.main_body).starts_with(FIRST_RUN_ONLY) &&
                (h.unless == nullptr ||
                 r.out.find(std::string("It cannot hold here: ") + h.unless) == std::string::npos)) {
                EXPECT_NE(r.out.find(h.held), std::string::npos) << r.out;
            }
            const std::string json = read_file(dir + "/r.json");
            for (const std::string& shown : {r.out, json})
                EXPECT_EQ(shown.find_first_of("\033\377\376\007\r"), std::string::npos) << shown;
            EXPECT_NE(json.find(R"("result":"FAIL")"), std::string::npos) << json;
            EXPECT_EQ(read_file(IPCLAB_BINARY_DIR "/tests/checks_test"), ours);
            for (const auto& left : std::filesystem::directory_iterator(test_dir()))
                EXPECT_FALSE(left.path().filename().string().starts_with("ipclab-check.")) << left.path();
        }
    }
    expect_some_row_ran(rows_named, rows_run);
}

// INT, TERM or HUP to tools/check alone, while a check that takes fifty
// seconds runs: at once, it ends every sandbox it started (the run in its
// PID namespace ends only when nothing is left) and removes its scratch copy.
TEST(Check, EndsEverythingItStartedWhenInterrupted)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Options options = tool({"tools/check", "--checks", "*fifty lines*", "pagewatch"});
        options.output = Output::terminal;
        options.pid_namespace = true;
        options.timeout = 90s;
        Process check(options);
        ASSERT_TRUE(check.wait_for(" running", 30s)) << check.out();
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(check.host_pid(), sig);
        const Result r = check.finish();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, hang_bound(25s))
            << "the check was waited out";
        EXPECT_EQ(r.status, 128 + sig) << r.describe();
        EXPECT_NE(r.err.find("every check it started was ended"), std::string::npos) << r.err;
        for (const auto& left : std::filesystem::directory_iterator(test_dir()))
            EXPECT_FALSE(left.path().filename().string().starts_with("ipclab-check.")) << left.path();
    }
}

// A static program is shaken and held as any other: the holder traces it
// from outside, where no library could be loaded into it.
TEST(Check, ShakesAStaticProgramToo)
{
    if (access("/usr/bin/g++", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/g++ to build a static version";
    const std::string dir = test_dir() + "/learner";
    std::filesystem::create_directory(dir);
    build_variant(dir, "greetloose", {}, {"-static"});
    const Result r =
        run(tool({"tools/check", "--shake", "--checks", "Held*", "--programs", dir, "greetloose"}));
    EXPECT_EQ(r.status, 0) << r.describe();
}

// The runs in which segrace's child got the segment only after the parent
// had removed it: it made a fresh one, which outlives the run.
int late_children(const IpcNamespace& ns, int runs, const std::string& held)
{
    int late = 0;
    for (int i = 0; i < runs; ++i) {
        Options options;
        options.argv = {program("segrace")};
        options.ipc = &ns;
        options.hold = held;
        const Result r = run(options);
        EXPECT_TRUE(r.status == 0 && r.err.empty()) << r.describe();
        late += ns.run([] {
            const int id = shmget(2009, 0, 0);
            _exit(id == -1 || shmctl(id, IPC_RMID, nullptr) == -1 ? 1 : 0);
        }) == 0;
    }
    return late;
}

// Held until the parent has ended, segrace's child is late in every run;
// held the other way, never. Nothing is left to the scheduler, so a loaded
// machine gives the same counts. (The bound on a hold is set far above
// any run's length: only the other side's end releases the held one.)
// segrace's child is late even unheld; a greetordered whose parent sleeps
// where both would wait has a child that comes first unless it is held.
TEST(Shake, HoldsTheChosenSideUntilTheOtherHasEnded)
{
    const IpcNamespace ns;
    constexpr int runs = 10;
    for (const auto& [side, late] : {std::pair{"child", runs}, std::pair{"parent", 0}}) {
        EXPECT_EQ(late_children(ns, runs, side), late)
            << "late children in " << runs << " runs with the " << side << " held";
    }
    if (access("/usr/bin/g++", X_OK) != 0)
        return;
    build_variant(test_dir(), "greetordered",
                  {{R"(\(void\)wait\(nullptr\);)", "if (pid != 0) usleep(300000);"}});
    for (const auto& [side, out] :
         {std::pair{"child", "World!\nHello, "}, std::pair{"parent", "Hello, World!\n"}}) {
        Options options;
        options.argv = {test_dir() + "/greetordered"};
        options.hold = side;
        EXPECT_EQ(run(options).out, out) << "the sleeping greetordered with its " << side << " held";
    }
}

// tools/outcomes --shake prints its seed; given back, it repeats every
// choice of the series; another seed makes other choices.
TEST(Shake, SeedGivenBackRepeatsTheChoices)
{
    const IpcNamespace ns;
    const auto series = [&](std::vector<std::string> options, const std::string& log) {
        options.insert(options.begin(), "tools/outcomes");
        options.insert(options.end(), {"segrace", "20"});
        Options o = tool(options, {"IPCLAB_SHAKE_LOG=" + log});
        o.ipc = &ns;
        const Result r = run(o);
        EXPECT_EQ(r.status, 0) << r.describe();
        return r.out;
    };
    const std::string first = series({"--shake"}, test_dir() + "/first");
    Match seed;
    ASSERT_TRUE(regex_search(first, seed, Regex("with seed ([0-9]+): tools/outcomes --seed \\1 "))) << first;
    series({"--seed", seed[1]}, test_dir() + "/again");
    series({"--seed", seed[1].str() + "1"}, test_dir() + "/other");
    const std::string choices = read_file(test_dir() + "/first");
    EXPECT_EQ(std::count(choices.begin(), choices.end(), '\n'), 20) << choices;
    EXPECT_EQ(read_file(test_dir() + "/again"), choices);
    EXPECT_NE(read_file(test_dir() + "/other"), choices);
}

}  // namespace
}  // namespace ipclab
