// ./tour and tools/outcomes, run as a user runs them: from the top
// directory, against the build under test, with standard output a pipe. The
// tour runs in a private IPC namespace, so the segments it shows and removes
// are its own, and with TMPDIR in the test directory, so whatever it leaves
// there is seen. What the tour did is read from its facts (--facts), one
// JSON object a line; of its words, the tests hold one heading a section.
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/shm.h>
#include <unistd.h>

namespace ipclab {
namespace {

constexpr key_t greeting_key = 2009;
constexpr key_t exchange_key = 12345;
constexpr std::size_t exchange_size = 112;

constexpr std::string_view all_programs[] = {"copysplit",   "greetordered", "greetloose", "nudgegreet",
                                             "segduet",     "segrace",      "parleyhand", "launchcount",
                                             "launchfault", "fetchlist",    "pagewatch"};

std::string facts_file() { return test_dir() + "/facts.jsonl"; }

// The tour (or a tool) with the build under test, no colour, and TMPDIR in
// the test directory; the tour writes its facts to facts_file().
Options tour_options(std::vector<std::string> argv, const IpcNamespace* ns = nullptr)
{
    std::filesystem::create_directories(test_dir() + "/tmp");
    Options options;
    options.argv = std::move(argv);
    if (options.argv[0] == "tour") {
        options.argv.insert(options.argv.begin() + 1, {"--facts", facts_file()});
        std::filesystem::remove(facts_file());
    }
    options.argv[0] = source_dir() + "/" + options.argv[0];
    options.cwd = source_dir();
    // A run of tools/outcomes gets what a hang alone outlasts: beside the
    // suite's own thousands of runs on CPU 0 a sound run can take seconds.
    options.env = {"IPCLAB_BUILD_DIR=" IPCLAB_BINARY_DIR, "NO_COLOR=1", "TMPDIR=" + test_dir() + "/tmp",
                   "IPCLAB_OUTCOMES_TIMEOUT=" + std::to_string(hang_bound(60s).count() / 1000)};
    if (sanitized_build())  // the tour traces nudgegreet, and LeakSanitizer cannot work under ptrace
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.ipc = ns;
    // The tour ends the processes it started by their ids, and the exchange
    // signals ids it reads from a segment: a broken build reaches only
    // processes of its own run.
    options.pid_namespace = true;
    options.timeout = 200s;
    return options;
}

// What the tour left in its TMPDIR (nothing, when all went well).
std::vector<std::string> left_in_tmp()
{
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(test_dir() + "/tmp"))
        left.push_back(entry.path().filename());
    return left;
}

// One fact of the tour: its members, a string as its text, a number or
// true/false as JSON writes it.
using Fact = std::map<std::string, std::string>;

// A JSON string's text, from its opening quote at `at` (left after the
// closing one). The facts are UTF-8 and hold no control character but a
// newline: a \u escape is below 0x20.
std::string json_string(const std::string& line, std::size_t& at)
{
    const std::map<char, char> escaped = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'}};
    std::string text;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
            text += line[at];
        } else if (line.at(++at) == 'u') {
            text += static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16));
            at += 4;
        } else {
            text += escaped.contains(line[at]) ? escaped.at(line[at]) : line[at];
        }
    }
    ++at;
    return text;
}

// The tour's facts (facts_file()): one JSON object a line, whose members
// are strings, whole numbers and true or false.
std::vector<Fact> read_facts()
{
    std::vector<Fact> facts;
    std::istringstream lines(read_file(facts_file()));
    for (std::string line; std::getline(lines, line);) {
        Fact fact;
        std::size_t at = line.find('"');
        while (at != std::string::npos && at < line.size()) {
            const std::string name = json_string(line, at);
            at = line.find_first_not_of(": ", at);
            if (line.at(at) == '"') {
                fact[name] = json_string(line, at);
            } else {
                const std::size_t end = line.find_first_of(",}", at);
                fact[name] = line.substr(at, end - at);
                at = end;
            }
            at = line.find('"', at);
        }
        facts.push_back(fact);
    }
    return facts;
}

// The facts that have every member of `wanted`.
std::vector<Fact> facts_like(const std::vector<Fact>& facts, const Fact& wanted)
{
    std::vector<Fact> found;
    std::copy_if(facts.begin(), facts.end(), std::back_inserter(found), [&wanted](const Fact& fact) {
        return std::all_of(wanted.begin(), wanted.end(), [&fact](const auto& member) {
            return fact.contains(member.first) && fact.at(member.first) == member.second;
        });
    });
    return found;
}

// The one fact like `wanted` (an empty one, and a failure, when there is
// not exactly one).
Fact the_fact(const std::vector<Fact>& facts, const Fact& wanted)
{
    const auto found = facts_like(facts, wanted);
    EXPECT_EQ(found.size(), 1U) << ::testing::PrintToString(wanted);
    return found.size() == 1 ? found[0] : Fact{};
}

// An output as tools/outcomes escapes it, back as its text (\n, \t, \\ and
// \" turned back; other escapes left as they are).
std::string plain(const std::string& shown)
{
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char next = i + 1 < shown.size() ? shown[i + 1] : '\0';
        if (shown[i] == '\\' && (next == 'n' || next == 't' || next == '\\' || next == '"')) {
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            ++i;
        } else {
            text += shown[i];
        }
    }
    return text;
}

// The outputs of a section's runs shown once, in order, as text.
std::vector<std::string> outputs(const std::vector<Fact>& facts, const std::string& name,
                                 const std::string& stdout_is = "pipe")
{
    std::vector<std::string> found;
    for (const Fact& run : facts_like(facts, {{"fact", "run"}, {"section", name}, {"stdout", stdout_is}}))
        found.push_back(run.contains("output") ? plain(run.at("output")) : "");
    return found;
}

// Every section's heading is there, once, in the order of the table, and
// no other; returns how many.
std::size_t check_headings(const std::string& out, const std::vector<std::string_view>& shown)
{
    std::size_t at = 0;
    for (const std::string_view name : shown) {
        const std::size_t number =
            static_cast<std::size_t>(std::find(std::begin(all_programs), std::end(all_programs), name) -
                                     std::begin(all_programs)) +
            1;
        const std::string heading = "== " + std::to_string(number) + "/11 " + std::string(name) + ": ";
        const std::size_t found = out.find(heading, at);
        EXPECT_NE(found, std::string::npos) << heading << " missing in\n" << out;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(regex_count(out, Regex("== [0-9]+/11 [a-z]+: ")), shown.size()) << out;
    return shown.size();
}

// One histogram of tools/outcomes: its header's numbers and its rows, each
// output as shown (quoted, newlines as \n) with its count.
struct Histogram {
    int runs = 0;
    int distinct = 0;
    std::map<std::string, int> rows;
};

// tools/outcomes' own table, read back (the tests of tools/outcomes).
// How many columns a line of UTF-8 takes: its characters.
std::size_t columns(const std::string& line)
{
    return static_cast<std::size_t>(std::count_if(
        line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whether a quoted output is whole: its closing quote came (a row that does
// not fit the tour's 80 columns goes on below, under the text).
bool closed(const std::string& quoted)
{
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        if (quoted[i] == '\\')
            ++i;
        else if (quoted[i] == '"')
            return true;
    }
    return false;
}

std::vector<Histogram> histograms(const std::string& text)
{
    const Regex header(
        R"(^\S+: ([0-9]+) runs? on .*, ([0-9]+) distinct outputs?( \(standard output a pipe\))?$)");
    const Regex row(R"(^ +([0-9]+) +[0-9]+\.[0-9]%  .*  (".*)$)");
    std::vector<Histogram> found;
    std::istringstream lines(text);
    std::string line;
    Match m;
    std::string output;  // the row being read, and the column of its quote
    std::size_t column = 0;
    int count = 0;
    while (std::getline(lines, line)) {
        if (!output.empty() && !closed(output) && line.size() > column &&
            line.find_first_not_of(' ') == column + 1) {
            output += line.substr(column + 1);
            continue;
        }
        if (!output.empty())
            found.back().rows[output] = count;
        output.clear();
        if (regex_match(line, m, header)) {
            found.push_back({std::stoi(m[1]), std::stoi(m[2]), {}});
        } else if (!found.empty() && regex_match(line, m, row)) {
            output = m[2];
            column = columns(line.substr(0, static_cast<std::size_t>(m.position(2))));
            count = std::stoi(m[1]);
        }
    }
    if (!output.empty())
        found.back().rows[output] = count;
    return found;
}

// Every histogram adds up, shows as many rows as its header counts, and
// shows only outputs from `allowed`. Returns how many histograms there are,
// less the shaken one the tour shows of a race that did not show.
std::size_t check_histograms(const std::string& text, int runs, const std::set<std::string>& allowed)
{
    const auto found = histograms(text);
    for (const Histogram& h : found) {
        EXPECT_EQ(h.runs, runs) << text;
        EXPECT_EQ(h.rows.size(), static_cast<std::size_t>(h.distinct)) << text;
        int total = 0;
        for (const auto& [output, count] : h.rows) {
            total += count;
            if (!allowed.empty()) {
                EXPECT_TRUE(allowed.contains(output)) << "unexpected outcome " << output << " in\n" << text;
            }
        }
        EXPECT_EQ(total, runs) << text;
    }
    return found.size() - (text.find("$ tools/outcomes --shake ") != std::string::npos ? 1 : 0);
}

// A section's histograms from the facts, by picture (unpinned, pinned,
// shaken): each adds up, has as many outputs as it counts, no failed run,
// and only outputs from `allowed` (when given).
std::map<std::string, Histogram> pictures(const std::vector<Fact>& facts, const std::string& name,
                                          const std::set<std::string>& allowed = {})
{
    std::map<std::string, Histogram> found;
    for (const Fact& h : facts_like(facts, {{"fact", "histogram"}, {"section", name}})) {
        Histogram& picture = found[h.at("picture")];
        picture.runs = std::stoi(h.at("runs"));
        picture.distinct = std::stoi(h.at("distinct"));
        EXPECT_EQ(h.at("failed_runs"), "0") << name << " " << h.at("picture");
        int total = 0;
        for (const Fact& row :
             facts_like(facts, {{"fact", "outcome"}, {"section", name}, {"picture", h.at("picture")}})) {
            picture.rows[row.at("output")] = std::stoi(row.at("count"));
            total += std::stoi(row.at("count"));
            EXPECT_TRUE(allowed.empty() || allowed.contains(row.at("output"))) << row.at("output");
        }
        EXPECT_EQ(picture.rows.size(), static_cast<std::size_t>(picture.distinct)) << name;
        EXPECT_EQ(total, picture.runs) << name;
    }
    return found;
}

// How many CPUs the tour may use; with one, it shows no pinned histogram.
bool several_cpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1 &&
           access("/usr/bin/taskset", X_OK) == 0;
}

// The pictures a race's section shows besides a shaken one.
std::size_t unshaken(const std::map<std::string, Histogram>& found)
{
    return found.size() - (found.contains("shaken") ? 1 : 0);
}

bool segment_exists(const IpcNamespace& ns, key_t key)
{
    return ns.run([key] { _exit(shmget(key, 0, 0) == -1 ? 3 : 0); }) == 0;
}

// The processes running with this test's TMPDIR in their environment, as
// "PID COMMAND": whatever the tour started, even when reparented. With
// `kill_them`, each gets SIGKILL.
std::vector<std::string> marked_processes(bool kill_them)
{
    const std::string mark = "TMPDIR=" + test_dir() + "/tmp";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end meanwhile: then there is nothing to read.
        std::ifstream environ_file(entry.path() / "environ");
        const std::string environment((std::istreambuf_iterator<char>(environ_file)), {});
        std::size_t at = 0;
        for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
            if (environment.compare(at, end - at, mark) == 0) {
                std::ifstream comm(entry.path() / "comm");
                std::string command;
                std::getline(comm, command);
                left.push_back(pid + " " + command);
                if (kill_them)
                    ::kill(std::stoi(pid), SIGKILL);
                break;
            }
        }
    }
    return left;
}

// What the tour left running. It is killed, so that a failing test leaves
// nothing behind.
std::vector<std::string> left_running() { return marked_processes(true); }

// A stand-in build directory: the build under test, with `replacements`
// (name and script text) in place of some programs.
std::string stand_in_build(const std::vector<std::pair<std::string, std::string>>& replacements)
{
    namespace fs = std::filesystem;
    const std::string dir = test_dir() + "/build";
    fs::create_directories(dir + "/peers");
    for (const std::string_view name : all_programs)
        fs::create_symlink(std::string(IPCLAB_BINARY_DIR) + "/" + std::string(name),
                           dir + "/" + std::string(name));
    for (const auto& entry : fs::directory_iterator(std::string(IPCLAB_BINARY_DIR) + "/peers")) {
        if (entry.is_regular_file() &&
            (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            fs::create_symlink(entry.path(), dir + "/peers/" + entry.path().filename().string());
    }
    for (const auto& [name, text] : replacements) {
        fs::remove(dir + "/" + name);
        write_file(dir + "/" + name, text, 0755);
    }
    return dir;
}

// The quick tour's sections of the fork demonstrations: their outputs and
// histograms (`tables` of them: pinned and not, or one on a single CPU).
void expect_fork_sections(const std::vector<Fact>& facts, std::size_t tables)
{
    const std::string child = R"(Child process has variable a = aaadef\n)";
    const std::string parent = R"(Parent process has variable a = abcbbb\n)";
    const auto copysplit = outputs(facts, "copysplit");
    EXPECT_TRUE(copysplit == std::vector<std::string>{plain(child + parent)} ||
                copysplit == std::vector<std::string>{plain(parent + child)})
        << ::testing::PrintToString(copysplit);
    EXPECT_EQ(unshaken(pictures(facts, "copysplit", {child + parent, parent + child})), tables);

    // nudgegreet: the signal crossing, where strace can trace.
    const Fact tour = the_fact(facts, {{"fact", "tour"}});
    const auto calls = facts_like(facts, {{"fact", "calls"}, {"section", "nudgegreet"}});
    EXPECT_TRUE(
        (!tour.at("strace_missing").empty() && calls.empty()) ||
        (calls.size() == 1 &&
         regex_search(
             plain(calls[0].at("calls")),
             Regex(R"((^|\n)  parent \S+ +kill\(\S+ SIGUSR1\) += 0\n(.*\n)*  child \S+ +--- SIGUSR1 )"))))
        << ::testing::PrintToString(calls);
    for (const std::string name : {"greetordered", "nudgegreet"}) {
        EXPECT_EQ(outputs(facts, name), std::vector<std::string>{"Hello, World!\n"}) << name;
        EXPECT_EQ(unshaken(pictures(facts, name, {R"(Hello, World!\n)"})), tables) << name;
        the_fact(facts, {{"fact", "pinning"}, {"section", name}, {"verdict", "one-output"}});
    }
    // greetloose: either order; where a histogram counts two outcomes, both
    // are there.
    EXPECT_EQ(unshaken(pictures(facts, "greetloose", {R"(Hello, World!\n)", R"(World!\nHello, )"})), tables);
}

// The quick tour's segduet and segrace sections.
void expect_segment_sections(const std::vector<Fact>& facts, const IpcNamespace& ns, std::size_t tables)
{
    // segduet: no key-2009 segment before or after.
    for (const std::string moment : {"before", "after"})
        the_fact(facts,
                 {{"fact", "segment"}, {"section", "segduet"}, {"moment", moment}, {"exists", "false"}});
    EXPECT_EQ(
        outputs(facts, "segduet"),
        std::vector<std::string>{"Child append Hello\nParent reads Hello\nParent append HelloWorld!\n\n"});

    // segrace: whatever the interleaving, every run prints its three lines;
    // a segment left behind is shown, and removed because the tour made it.
    const auto found = pictures(facts, "segrace");
    EXPECT_EQ(unshaken(found), tables);
    for (const auto& [picture, h] : found) {
        for (const auto& [output, count] : h.rows) {
            EXPECT_TRUE(output.find("Child append ") != std::string::npos &&
                        output.find("Parent reads ") != std::string::npos &&
                        output.find("Parent append ") != std::string::npos)
                << output;
        }
    }
    Fact left = the_fact(facts, {{"fact", "left"}, {"section", "segrace"}, {"key", "2009"}});
    const bool shown_run_left_one =
        !facts_like(facts, {{"fact", "segment"}, {"moment", "after-run"}, {"exists", "true"}}).empty();
    if (left["verdict"] == "segment") {
        the_fact(facts, {{"fact", "cleanup"},
                         {"section", "segrace"},
                         {"key", "2009"},
                         {"done", "removed"},
                         {"at_exit", "false"}});
    } else {
        EXPECT_EQ(left["verdict"], shown_run_left_one ? "taken-up" : "none");
    }
    EXPECT_FALSE(segment_exists(ns, greeting_key));
}

// The quick tour's exchange, launchcount and launchfault sections.
void expect_exchange_and_exec_sections(const std::vector<Fact>& facts, const std::string& out,
                                       const IpcNamespace& ns)
{
    // parleyhand: both directions; the exchange segment, which parleyhand
    // never removes, removed by the tour. A line that came while its party
    // waited at the prompt is shown on a line of its own, behind the label.
    const std::string user1 = plain(the_fact(facts, {{"fact", "party"}, {"party", "User1"}})["output"]);
    const std::string user2 = plain(the_fact(facts, {{"fact", "party"}, {"party", "User2"}})["output"]);
    EXPECT_NE(user2.find("User2: Hello from User2\n"), std::string::npos) << user2;
    EXPECT_NE(user1.find("User1: Received From User2: Hello from User2\n"), std::string::npos) << user1;
    EXPECT_NE(user2.find("User2: Received From User1: Hello back from User1\n"), std::string::npos) << user2;
    EXPECT_NE(user1.find("User1: q\n"), std::string::npos) << user1;
    std::string shown = "\n";  // User1's lines as shown, in order, among User2's
    const std::string mark = "\n  User1 | ";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        shown += out.substr(at + mark.size(), out.find('\n', at + 1) - at - mark.size()) + "\n";
    EXPECT_NE(shown.find("\nUser1: \nReceived From User2: Hello from User2\n"), std::string::npos) << shown;
    the_fact(facts, {{"fact", "exchange"}, {"in_time", "true"}});
    EXPECT_EQ(facts_like(facts, {{"fact", "party"}, {"ended_early", "false"}}).size(), 2U);
    the_fact(facts, {{"fact", "cleanup"},
                     {"section", "parleyhand"},
                     {"key", "12345"},
                     {"done", "removed"},
                     {"at_exit", "false"}});
    EXPECT_FALSE(segment_exists(ns, exchange_key));

    // launchcount: the first line is there on a terminal and gone through a pipe.
    const Regex counts(" +[0-9]+ +[0-9]+ +[0-9]+ launchcount.cpp\n");
    const auto on_terminal = outputs(facts, "launchcount", "pseudo-terminal");
    const auto on_pipe = outputs(facts, "launchcount");
    ASSERT_EQ(on_terminal.size(), 1U);
    ASSERT_EQ(on_pipe.size(), 1U);
    EXPECT_TRUE(on_terminal[0].starts_with("I will never be printed!\n") &&
                regex_search(on_terminal[0], counts))
        << on_terminal[0];
    EXPECT_TRUE(regex_match(on_pipe[0], counts)) << on_pipe[0];

    // launchfault: the three lines without "wc", none with an executable
    // one, and no not-found line when it is not executable.
    const std::string status = "Status of executing process: -1 \n";
    const std::string closing = "I will be printed, because exec will fail.\n";
    const auto runs = outputs(facts, "launchfault");
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[0], status + "The is no such file as wc\n" + closing);
    EXPECT_TRUE(regex_match(runs[1], Regex("\\./wc here, started as: wc launchcount.cpp\n"
                                           " +[0-9]+ +[0-9]+ +[0-9]+ launchcount.cpp\n")))
        << runs[1];
    EXPECT_EQ(runs[2], status + closing);
}

TEST(Tour, QuickTourShowsEveryProgramAndWhatItProves)
{
    const IpcNamespace ns;
    const Result r = run(tour_options({"tour", "--quick", "--runs", "20"}, &ns));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "colour with NO_COLOR on a pipe";
    const auto facts = read_facts();
    the_fact(facts, {{"fact", "build"}, {"built", "false"}});  // a complete build is not built again
    EXPECT_EQ(facts_like(facts, {{"fact", "not-built"}}).size(), 0U);
    const std::size_t tables = several_cpus() ? 2 : 1;

    check_headings(r.out, {std::begin(all_programs), std::end(all_programs)});
    EXPECT_EQ(facts_like(facts, {{"fact", "section"}}).size(), std::size(all_programs));
    for (const std::string name : {"fetchlist", "pagewatch"})
        the_fact(facts, {{"fact", "left-out"}, {"section", name}});

    expect_fork_sections(facts, tables);
    expect_segment_sections(facts, ns, tables);
    expect_exchange_and_exec_sections(facts, r.out, ns);
    the_fact(facts, {{"fact", "exit"}, {"status", "0"}});
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});

    // Every line fits 80 columns, but the commands it shows (paths of this
    // machine); the one length it states at the end is the one it measured.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("$ ")) {
            EXPECT_LE(columns(line), 80U) << line;
        }
    }
    const std::string closing = r.out.substr(r.out.rfind("\n\n"));
    EXPECT_EQ(regex_count(closing, Regex("[0-9]+ s\\b")), 1U) << closing;
    EXPECT_NE(closing.find(the_fact(facts, {{"fact", "over"}})["seconds"] + " s"), std::string::npos)
        << closing;
}

// fetchlist without a server: the proxy refuses, so the tour makes a local
// repository, and points git at it through the environment.
TEST(Tour, FetchlistClonesALocalRepositoryWhenTheServerIsOutOfReach)
{
    Options options = tour_options({"tour", "--only", "fetchlist"});
    options.env.push_back("https_proxy=http://127.0.0.1:9");
    options.env.push_back("HTTPS_PROXY=http://127.0.0.1:9");
    const bool had_clone = std::filesystem::exists(source_dir() + "/TarnwickPanel");
    const Result r = run(options);
    ASSERT_EQ(r.status, 0) << r.describe();
    const auto facts = read_facts();
    the_fact(facts, {{"fact", "server"}, {"answered", "false"}});
    const Fact fetch = the_fact(facts, {{"fact", "run"}, {"section", "fetchlist"}, {"status", "0"}});
    EXPECT_TRUE(
        regex_match(fetch.at("environment"), Regex("GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=url\\.\\S+/"
                                                   "\\.insteadOf GIT_CONFIG_VALUE_0=https://github.com/")))
        << fetch.at("environment");
    const std::string output = plain(fetch.at("output"));
    EXPECT_NE(output.find("Cloning into 'TarnwickPanel'...\n"), std::string::npos) << output;
    EXPECT_TRUE(regex_search(output, Regex("\ntotal [0-9]+\n.* Makefile\n.* README.md\n.* src\n"))) << output;
    the_fact(facts, {{"fact", "clone"}, {"names", "Makefile README.md src "}});
    EXPECT_EQ(std::filesystem::exists(source_dir() + "/TarnwickPanel"), had_clone);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// pagewatch: fifty lines, "a" at first and "z" once the peer has changed
// the byte. The lines come as they are printed, so one that pagewatch read
// just before the change may come after the peer has ended.
TEST(Tour, PagewatchShowsTheChangedByte)
{
    const bool had_file = std::filesystem::exists(source_dir() + "/temp_mmap.txt");
    const Result r = run(tour_options({"tour", "--only", "pagewatch"}));
    ASSERT_EQ(r.status, 0) << r.describe();
    const auto facts = read_facts();
    const auto shown = outputs(facts, "pagewatch", "pseudo-terminal");
    ASSERT_EQ(shown.size(), 1U);
    std::string lines;  // pagewatch's lines in order, each by its first byte
    std::istringstream in(shown[0]);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(regex_match(line, Regex("[az] b c d e f "))) << line;
        lines += line.substr(0, 1);
    }
    EXPECT_TRUE(regex_match(lines, Regex("a+z+"))) << lines;
    EXPECT_EQ(lines.size(), 50U) << shown[0];
    const Fact poke = the_fact(facts, {{"fact", "poke"}, {"by", "pagepoke"}});
    EXPECT_GE(std::stoul(poke.at("lines_before")), 1U);
    EXPECT_LE(lines.find('z'), std::stoul(poke.at("lines_after")) + 1) << "an old line after the change";
    EXPECT_GE(lines.find('z'), std::stoul(poke.at("lines_before"))) << "a changed line before the change";
    the_fact(facts, {{"fact", "file"}, {"name", "temp_mmap.txt"}, {"first_bytes", "zbcdef"}});
    EXPECT_EQ(std::filesystem::exists(source_dir() + "/temp_mmap.txt"), had_file);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// A segment that was there before the tour is the user's: the tour leaves
// it. One too small for the parties ends both at once: the tour shows what
// each said and goes on with the sections after the exchange.
TEST(Tour, LeavesAnExchangeSegmentItDidNotMake)
{
    struct Case {
        std::size_t size;
        std::vector<std::string> argv;
        bool exchanged;
        bool seen;  // false: the segment is another tour's, out of this one's private namespace
    };
    const Case cases[] = {{exchange_size, {"tour", "--shared-ipc", "--only", "parleyhand"}, true, true},
                          {50, {"tour", "--shared-ipc", "--quick", "--runs", "1"}, false, true},
                          {50, {"tour", "--only", "parleyhand"}, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("a planted segment of " + std::to_string(c.size) + " bytes, " + c.argv[1]);
        if (!c.seen && access("/usr/bin/unshare", X_OK) != 0)
            continue;  // no unshare: the tour says so, and runs among the machine's segments
        const IpcNamespace ns;
        ASSERT_EQ(ns.run([&c] { _exit(shmget(exchange_key, c.size, IPC_CREAT | 0666) == -1); }), 0);
        const Result r = run(tour_options(c.argv, &ns));
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        const auto facts = read_facts();
        EXPECT_EQ(
            facts_like(
                facts,
                {{"fact", "cleanup"}, {"key", "12345"}, {"done", "left-as-found"}, {"at_exit", "false"}})
                .size(),
            c.seen ? 1U : 0U);
        const Fact user2 = the_fact(facts, {{"fact", "party"}, {"party", "User2"}});
        EXPECT_EQ(plain(user2.at("output")).find("Received From User1: Hello back from User1\n") !=
                      std::string::npos,
                  c.exchanged)
            << user2.at("output");
        for (const std::string party : {"User1", "User2"}) {
            const Fact fact = the_fact(facts, {{"fact", "party"}, {"party", party}});
            EXPECT_EQ(fact.at("ended_early"), c.exchanged ? "false" : "true") << party;
            EXPECT_TRUE(c.exchanged || fact.at("output").find("shmget") != std::string::npos)
                << fact.at("output");
        }
        if (!c.exchanged) {
            check_headings(r.out, {std::begin(all_programs), std::end(all_programs)});
            the_fact(facts, {{"fact", "over"}});
        }
        the_fact(facts, {{"fact", "exchange"}, {"in_time", "true"}});
        EXPECT_FALSE(regex_search(r.out, Regex("\\b1 runs\\b"))) << "a count of one with a plural";
        EXPECT_TRUE(segment_exists(ns, exchange_key));
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
}

// Interrupted during the exchange (Ctrl-C, kill, a closed terminal), the
// tour ends both parties, removes the segment it made and its temporary
// directory, and says so.
TEST(Tour, CleansUpWhenInterrupted)
{
    struct Case {
        int signal;
        bool whole_group;  // as from the terminal; otherwise the tour alone
        int status;
    };
    for (const Case c : {Case{SIGINT, true, 130}, Case{SIGTERM, false, 143}, Case{SIGHUP, true, 129}}) {
        SCOPED_TRACE(sigabbrev_np(c.signal));
        const IpcNamespace ns;
        Process tour(tour_options({"tour", "--shared-ipc", "--only", "parleyhand"}, &ns));
        ASSERT_TRUE(tour.wait_for("\n  User2 | User2: ", 60s)) << tour.out();
        ASSERT_TRUE(segment_exists(ns, exchange_key));
        if (c.whole_group)
            tour.kill(c.signal);
        else
            ASSERT_EQ(::kill(tour.host_pid(), c.signal), 0);
        const Result r = tour.finish();
        EXPECT_EQ(r.status, c.status) << r.describe();
        const auto facts = read_facts();
        the_fact(facts, {{"fact", "cleanup"}, {"key", "12345"}, {"done", "removed"}, {"at_exit", "true"}});
        the_fact(facts, {{"fact", "exit"}, {"status", std::to_string(c.status)}});
        EXPECT_FALSE(segment_exists(ns, exchange_key));
        EXPECT_EQ(left_running(), std::vector<std::string>{});
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
}

// Ctrl-C in `./tour --syscalls --only pagewatch | cat`: cat ends at once,
// script(1) dies of SIGPIPE when it next writes, and strace (which holds off
// fatal signals when it writes to a file) would go on tracing pagewatch for
// the rest of its fifty seconds. The tour ends them itself, also when
// script(1) has died first (killed here), which leaves strace and pagewatch
// no longer below the tour.
TEST(Tour, EndsEveryProcessItStartedWhenInterruptedUnderStrace)
{
    for (const bool script_died_first : {false, true}) {
        SCOPED_TRACE(script_died_first ? "script(1) died first" : "script(1) still running");
        Options options = tour_options({"tour"});
        options.argv = {"/bin/sh", "-c", "\"$0\" --facts \"$1\" --syscalls --only pagewatch | cat",
                        source_dir() + "/tour", facts_file()};
        options.timeout = 30s;
        // Outside a PID namespace: the processes the tour fails to end must
        // outlive the run to be seen, and a namespace would end them with it.
        // The test signals only processes that carry its own TMPDIR.
        options.pid_namespace = false;
        Process tour(options);
        ASSERT_TRUE(tour.wait_for("\na b c d e f \n", 60s)) << tour.out();
        if (!the_fact(read_facts(), {{"fact", "tour"}})["strace_missing"].empty())
            GTEST_SKIP() << "no strace here: " << tour.out();
        if (script_died_first) {
            for (const std::string& process : marked_processes(false)) {
                if (process.ends_with(" script")) {
                    ASSERT_EQ(::kill(std::stoi(process), SIGKILL), 0);
                }
            }
        }
        tour.kill(SIGINT);
        const Result r = tour.finish();
        const auto facts = read_facts();
        EXPECT_EQ(facts_like(facts, {{"fact", "over"}}).size(), 0U) << r.out;
        the_fact(facts, {{"fact", "exit"}, {"status", "130"}});
        EXPECT_EQ(r.err.find("Session terminated"), std::string::npos) << r.err;
        EXPECT_EQ(left_running(), std::vector<std::string>{});
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
}

// The key-2009 segment a late segrace child leaves, made to happen by a
// stand-in segrace: on every run (the tour shows it after the runs and
// removes it, since it made it), or on the shown run only, with the later
// runs removing it (the tour says it is gone, not that none was left).
TEST(Tour, RemovesTheGreetingSegmentSegraceLeft)
{
    if (access("/usr/bin/perl", X_OK) != 0)
        GTEST_SKIP() << "no perl here to make the segment with";
    const std::string segrace = std::string(IPCLAB_BINARY_DIR) + "/segrace";
    const std::string make = "perl -e 'defined shmget(2009, 27, 01666) or die \"shmget: $!\\n\"' || exit 1\n";
    // Runs are boxed apart but share the tour's IPC namespace: a key-2010
    // segment says an earlier run was seen.
    const std::string seen = "perl -e 'exit(defined shmget(2010, 0, 0) ? 0 : 1)'";
    const std::string mark = "perl -e 'shmget(2010, 1, 01600)'";
    const std::pair<std::string, std::string> cases[] = {
        {"'" + segrace + "'\nstatus=$?\n" + make + "exit $status\n", "segment"},
        {seen + " && exec perl -e 'shmctl(shmget(2009, 0, 0), 0, 0)'\n" + mark + "\n" + make, "taken-up"}};
    for (const auto& [script, verdict] : cases) {
        SCOPED_TRACE(verdict);
        std::filesystem::remove_all(test_dir() + "/build");
        const std::string build = stand_in_build({{"segrace", "#!/bin/sh\n" + script}});
        const IpcNamespace ns;
        Options options = tour_options({"tour", "--shared-ipc", "--only", "segrace", "--runs", "2"}, &ns);
        options.env.push_back("IPCLAB_BUILD_DIR=" + build);
        const Result r = run(options);
        ASSERT_EQ(r.status, 0) << r.describe();
        const auto facts = read_facts();
        the_fact(facts, {{"fact", "segment"}, {"moment", "after-run"}, {"exists", "true"}});
        the_fact(facts, {{"fact", "left"}, {"key", "2009"}, {"verdict", verdict}});
        EXPECT_EQ(facts_like(facts, {{"fact", "cleanup"},
                                     {"section", "segrace"},
                                     {"key", "2009"},
                                     {"done", "removed"},
                                     {"at_exit", "false"}})
                      .size(),
                  verdict == "segment" ? 1U : 0U);
        EXPECT_FALSE(segment_exists(ns, greeting_key));
    }
}

// Colour only on a terminal that can show it, and never with NO_COLOR set;
// a terminal is called one.
TEST(Tour, ColoursOnlyATerminalWithoutNoColor)
{
    struct Case {
        Output output;
        std::vector<std::string> env;
        bool colour;
    };
    const Case cases[] = {
        {Output::terminal, {"NO_COLOR", "TERM=xterm"}, true},
        {Output::terminal, {"NO_COLOR=1", "TERM=xterm"}, false},
        {Output::terminal, {"NO_COLOR", "TERM=dumb"}, false},
        {Output::pipe, {"NO_COLOR", "TERM=xterm"}, false},
    };
    for (const Case& c : cases) {
        Options options = tour_options({"tour", "--only", "launchcount"});
        options.output = c.output;
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        const Result r = run(options);
        SCOPED_TRACE(std::string(name_of(c.output)) + " with " + c.env[0] + " " + c.env[1]);
        ASSERT_EQ(r.status, 0) << r.describe();
        check_headings(r.out, {"launchcount"});
        EXPECT_EQ(r.out.find("\x1b[1;36m== 8/11 launchcount") != std::string::npos, c.colour) << r.out;
        // The tour's own output is a terminal, or it says it is not.
        the_fact(read_facts(), {{"fact", "run"},
                                {"section", "launchcount"},
                                {"stdout", c.output == Output::terminal ? "terminal" : "pseudo-terminal"}});
        if (!c.colour) {
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        }
    }
}

// --syscalls shows the calls under each heading; --diagrams (relative to
// where the tour started) draws each program's run at the end: every
// program the quick tour shows, the exchange with its two parties included.
TEST(Tour, SyscallsAreLabelledWithTheProcessThatMadeThem)
{
    Options options =
        tour_options({"tour", "--quick", "--runs", "1", "--syscalls", "--diagrams", "pictures"});
    options.cwd = test_dir();
    const Result r = run(options);
    ASSERT_EQ(r.status, 0) << r.describe();
    const auto facts = read_facts();
    if (!the_fact(facts, {{"fact", "tour"}})["strace_missing"].empty())
        GTEST_SKIP() << "no strace here: " << r.out;
    const std::string nudge = plain(the_fact(facts, {{"fact", "calls"}, {"section", "nudgegreet"}})["calls"]);
    EXPECT_TRUE(regex_search(nudge, Regex(R"((^|\n)  parent [0-9]+ +write\(1, "Hello, ", 7\) += 7\n)")))
        << nudge;
    EXPECT_TRUE(regex_search(nudge, Regex(R"(\n  child [0-9]+ +write\(1, "World!\\n", 7\) += 7\n)")))
        << nudge;
    EXPECT_TRUE(regex_search(nudge, Regex(R"(\n  parent [0-9]+ +kill\([0-9]+, SIGUSR1\) += 0\n)"))) << nudge;
    EXPECT_TRUE(regex_search(nudge, Regex(R"(\n  child [0-9]+ +--- SIGUSR1 )"))) << nudge;
    std::set<std::string> shown;
    std::set<std::string> drawn;
    std::set<std::string> said_drawn;
    for (const std::string_view name : all_programs) {
        const std::string path = test_dir() + "/pictures/" + std::string(name);
        if (facts_like(facts, {{"fact", "left-out"}, {"section", std::string(name)}}).empty())
            shown.emplace(name);
        if (std::filesystem::exists(path + ".mmd") &&
            read_file(path + ".mmd").rfind("sequenceDiagram\n", 0) == 0 &&
            read_file(path + ".json").find("\"traceEvents\"") != std::string::npos)
            drawn.emplace(name);
        if (!facts_like(facts,
                        {{"fact", "diagram"}, {"program", std::string(name)}, {"mermaid", path + ".mmd"}})
                 .empty())
            said_drawn.emplace(name);
    }
    EXPECT_EQ(shown.size(), std::size(all_programs) - 2);
    EXPECT_EQ(drawn, shown) << r.out << r.err;
    EXPECT_EQ(said_drawn, drawn);
}

// What the tour says of a race, from stand-in greetlooses: whose output
// tells whether it may use one CPU or several (pinning changes the leading
// output, said the right way round; with --pause, q stops the tour there);
// that is ordered (the race did not show: shaken runs follow); whose one
// other output comes up once in 100 runs, after the run shown (rare, not a
// change).
TEST(Tour, SaysWhatPinningAndShakingShowedOfARace)
{
    // Runs are boxed apart but share the tour's IPC namespace: a segment
    // counts them.
    const std::string counter = "perl -e '$s = shmget(2011, 1, 01600); shmread($s, $c, 0, 1); "
                                "shmwrite($s, chr(ord($c) + 1), 0, 1); print ord($c)'";
    struct Case {
        std::string greetloose;  // a script, or "=PROGRAM" for a build's program
        std::vector<std::string> argv;
        std::vector<Fact> facts;  // each in the greetloose section
        bool pinned_only;         // the facts need several CPUs
    };
    const Case cases[] = {
        {"#!/bin/sh\nif [ \"$(nproc)\" = 1 ]; then echo pinned; else echo free; fi\n",
         {"tour", "--quick", "--runs", "2", "--pause"},
         {{{"fact", "pinning"}, {"verdict", "leader-changed"}},
          {{"fact", "leader"}, {"picture", "unpinned"}, {"output", R"(free\n)"}, {"most", "true"}},
          {{"fact", "leader"}, {"picture", "pinned"}, {"output", R"(pinned\n)"}, {"most", "true"}}},
         true},
        // Three outputs unpinned, none in most runs; one pinned.
        {"#!/bin/sh\nn=$(" + counter +
             ")\nif [ \"$(nproc)\" = 1 ]; then echo pinned; else echo $((n % 3)); fi\n",
         {"tour", "--only", "greetloose", "--runs", "5"},
         {{{"fact", "leader"}, {"picture", "unpinned"}, {"most", "false"}},
          {{"fact", "leader"}, {"picture", "pinned"}, {"output", R"(pinned\n)"}, {"most", "true"}}},
         true},
        {"=greetordered",
         {"tour", "--only", "greetloose", "--runs", "2"},
         {{{"fact", "race"}, {"verdict", "did-not-show"}},
          {{"fact", "histogram"}, {"picture", "shaken"}, {"runs", "2"}},
          {{"fact", "shaken"}, {"made", "true"}, {"showed", "false"}}},
         false},
        {"#!/bin/sh\nn=$(" + counter + ")\nif [ $n = 1 ]; then echo rare; else echo common; fi\n",
         {"tour", "--only", "greetloose", "--runs", "100"},
         {{{"fact", "seen-in-one"}, {"picture", "unpinned"}, {"output", R"(rare\n)"}, {"count", "1"}},
          {{"fact", "pinning"}, {"verdict", "rare-differences"}},
          {{"fact", "race"}, {"verdict", "hardly-showed"}},
          {{"fact", "shaken"}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greetloose);
        std::filesystem::remove_all(test_dir() + "/build");
        if (c.greetloose.find("perl") != std::string::npos && access("/usr/bin/perl", X_OK) != 0)
            continue;  // no perl here to count the runs with
        Options options = tour_options(c.argv);
        const bool program = c.greetloose.starts_with("=");
        const std::string build = stand_in_build({{"greetloose", program ? "" : c.greetloose}});
        if (program) {
            std::filesystem::remove(build + "/greetloose");
            std::filesystem::create_symlink(std::string(IPCLAB_BINARY_DIR) + "/" + c.greetloose.substr(1),
                                            build + "/greetloose");
            std::filesystem::create_directories(build + "/tools");
            std::filesystem::create_symlink(std::string(IPCLAB_BINARY_DIR) + "/tools/hold",
                                            build + "/tools/hold");
        }
        options.env.push_back("IPCLAB_BUILD_DIR=" + build);
        options.input = "\n\nq\n";
        const Result r = run(options);
        ASSERT_EQ(r.status, 0) << r.describe();
        const auto facts = read_facts();
        EXPECT_EQ(facts_like(facts, {{"fact", "section"}, {"number", "4"}}).size(), 0U) << "went on after q";
        for (Fact wanted : c.facts) {
            wanted["section"] = "greetloose";
            EXPECT_TRUE((c.pinned_only && !several_cpus()) || !facts_like(facts, wanted).empty())
                << ::testing::PrintToString(wanted) << " missing";
        }
        // Every greetloose here ends well, shaken too (a sanitized build's
        // under a tracer as well); an output said to be what most runs give
        // came in more than half, and one not said so in half or fewer.
        pictures(facts, "greetloose");
        EXPECT_EQ(
            facts_like(facts, {{"fact", "pinning"}, {"section", "greetloose"}, {"verdict", "mix-differs"}})
                .size(),
            0U);
        for (const Fact& leader : facts_like(facts, {{"fact", "leader"}})) {
            const Histogram h = pictures(facts, leader.at("section")).at(leader.at("picture"));
            const auto most =
                std::ranges::max_element(h.rows, {}, [](const auto& row) { return row.second; });
            EXPECT_EQ(h.rows.contains(leader.at("output")) ? h.rows.at(leader.at("output")) : -1,
                      most->second)
                << leader.at("output") << " does not lead " << leader.at("picture");
            EXPECT_EQ(leader.at("most") == "true", std::stoi(leader.at("count")) * 2 > h.runs)
                << leader.at("count");
        }
    }
}

TEST(Tour, RejectsWrongOptionsAndExplainsTheRightOnes)
{
    const Result help = run(tour_options({"tour", "--help"}));
    EXPECT_EQ(help.status, 0);
    for (const std::string option : {"--quick", "--only NAME", "--runs N", "--pause", "--syscalls", "--costs",
                                     "--diagrams DIR", "--facts FILE", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    const std::string programs =
        "the programs are: copysplit greetordered greetloose nudgegreet segduet segrace "
        "parleyhand launchcount launchfault fetchlist pagewatch\n";
    const std::pair<std::vector<std::string>, std::string> wrong[] = {
        {{"tour", "--runs", "0"}, "tour: --runs needs a whole number from 1 to 999999, not '0'\n"},
        {{"tour", "--runs"}, "tour: --runs needs a value (see --help)\n"},
        {{"tour", "--only", "segfault"}, "tour: no program 'segfault'; " + programs},
        {{"tour", "--only=segfault"}, "tour: no program 'segfault'; " + programs},
        {{"tour", "--fast"}, "tour: unknown option '--fast' (see --help)\n"},
        {{"tour", "--only", ""}, "tour: no program ''; " + programs},
        {{"tour", "--only", "copysplit", "--facts"}, "tour: --facts needs a value (see --help)\n"},
    };
    for (const auto& [argv, message] : wrong) {
        const Result r = run(tour_options(argv));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
}

// tools/outcomes: every byte visible, counts and shares (to the tenth, cut
// down), the statuses, the first run's standard error, and the CPUs the runs
// could use.
TEST(Outcomes, ShowsEachDistinctOutputWithItsCountShareAndStatus)
{
    const std::string script = test_dir() + "/flip";
    // Odd runs print a tab, a quote, a backslash and no final newline; even
    // runs print their number on standard error and fail.
    write_file(script,
               "#!/bin/sh\n"
               "n=$(cat " +
                   test_dir() + "/n 2>/dev/null || echo 0); echo $((n + 1)) >" + test_dir() +
                   "/n\n"
                   "if [ $((n % 2)) -eq 0 ]; then printf 'a\\tb\"c\\\\d\\n\\033'; else echo oops $n >&2; "
                   "exit 3; fi\n",
               0755);
    Options options = tour_options({"tools/outcomes", script, "7"});
    options.cpu = 0;
    const Result r = run(options);
    ASSERT_EQ(r.status, 0) << r.describe();
    const auto found = histograms(r.out);
    ASSERT_EQ(found.size(), 1U) << r.out;
    EXPECT_EQ(found[0].runs, 7);
    EXPECT_EQ(found[0].rows, (std::map<std::string, int>{{R"("a\tb\"c\\d\n\x1b")", 4}, {R"("")", 3}}))
        << r.out;
    EXPECT_NE(r.out.find("flip: 7 runs on CPU 0 only, 2 distinct outputs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  57.1%  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  42.8%  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 of the runs ended with status 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 of the runs wrote to standard error, the first: \"oops 1\\n\"\n"),
              std::string::npos)
        << r.out;

    const Result missing = run(tour_options({"tools/outcomes", "segfault"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("segfault: no such program"), std::string::npos) << missing.err;
    EXPECT_EQ(run(tour_options({"tools/outcomes", "greetordered", "ten"})).status, 2);

    // Unpinned, the runs may use the CPUs this test may use: a list as the
    // kernel writes it, consecutive CPUs as a range ("CPUs 0-1").
    const Result greet = run(tour_options({"tools/outcomes", "greetordered", "10"}));
    EXPECT_EQ(check_histograms(greet.out, 10, {R"("Hello, World!\n")"}), 1U) << greet.out;
    Match cpus;
    const std::string status = read_file("/proc/self/status");
    ASSERT_TRUE(regex_search(status, cpus, Regex("Cpus_allowed_list:\\s*(\\S+)")));
    EXPECT_NE(greet.out.find(cpus[1].str().find_first_of(",-") == std::string::npos
                                 ? "on CPU " + cpus[1].str() + " only,"
                                 : "on CPUs " + cpus[1].str() + ","),
              std::string::npos)
        << greet.out;
}

// A hostile program cannot hang tools/outcomes, flood it nor end it: a run that
// never ends, or leaves a detached process holding its output, is named and
// ended with all it started (the PID namespace of the run ends only when
// nothing is left in it); a huge output is cut at 64 KiB; one that cannot be
// started is said so, not counted.
TEST(Outcomes, BoundsEveryRunAndEndsAllItStarted)
{
    const std::string count_runs = "#!/bin/sh\nn=$(cat " + test_dir() +
                                   "/n 2>/dev/null || echo 0); echo $((n + 1)) >" + test_dir() + "/n\n";
    const struct {
        const char* name;
        std::string body, runs, err, out;
        std::string absent = "";  // what the output must not hold
        bool shaken = false;      // with --shake: its tracer beside it in the box
    } hostile[] = {
        {"endless", "exec sleep 1000\n", "3", "outcomes: run 1 of 3: endless had not ended after 2 s; it ",
         ""},
        {"detaching", "echo x\n[ $n -eq 1 ] && setsid sleep 1000 &\n", "3",
         "outcomes: run 2 of 3: detaching had ended, but a process it started still held its standard "
         "output ",
         ""},
        {"flood", "head -c 4194304 /dev/zero\n", "2", "", "\\0\\0\"\u2026 4128768 bytes more\n"},
        // It may not end the tool: kill -1 and its parent reach only its own run.
        {"killer", "kill -9 -1 2>/dev/null; kill -9 $PPID 2>/dev/null; echo x\n", "2", "", "  \"x\\n\"\n"},
        // Digits written into every descriptor of the processes beside it
        // would prefix its status, were the status channel in its reach.
        {"forger",
         "for f in /proc/[0-9]*/fd/*; do case $f in /proc/$$/*) ;; *) printf 7 >$f;; esac; done 2>/dev/null\n"
         "echo x\n",
         "2", "", "  \"x\\n\"\n", "ended with status"},
        // What it writes in its folder is bounded by its run's disk, and
        // stays in its box: the folder itself gains nothing.
        {"filler", "for i in $(seq 24); do head -c 4194304 /dev/zero >fill$i; done 2>/dev/null; echo x\n",
         "1", "", "  \"x\\n\"\n"},
        // Shaken, its environment holds nothing of ours: the tracer's
        // command is the box's first process's alone.
        {"told", "env | grep -q -e ^IPCLAB_ -e ^LD_PRELOAD= && echo ours || echo none\n", "2", "",
         "  \"none\\n\"\n", "ours", true},
        // A program the box cannot start (its interpreter is nowhere) makes
        // no run: no table of runs that never were, and a failure.
        {"unstartable", "#!/nonexistent/sh\n", "3",
         "outcomes: " + test_dir() +
             "/unstartable could not be started in its box (No such file or directory)",
         ""},
    };
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        std::filesystem::remove(test_dir() + "/n");
        write_file(test_dir() + "/" + h.name, h.body.starts_with("#!") ? h.body : count_runs + h.body, 0755);
        std::vector<std::string> argv = {"tools/outcomes", "--timeout", "2", test_dir() + "/" + h.name,
                                         h.runs};
        if (h.shaken)
            argv.insert(argv.begin() + 1, "--shake");
        Options options = tour_options(argv);
        options.timeout = 60s;
        const Result r = run(options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, h.err.empty() ? 0 : 1) << r.describe();
        // Which run a detached process is noticed in can move on by one on
        // a loaded machine (it may start only as its run is being ended).
        const Regex run_number("^outcomes: run [0-9]+ of");
        EXPECT_EQ(regex_replace(r.err.substr(0, h.err.size()), run_number, "outcomes: run N of"),
                  regex_replace(h.err, run_number, "outcomes: run N of"));
        if (h.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(h.out), std::string::npos) << r.out.substr(0, 400);
        }
        if (!h.absent.empty()) {
            EXPECT_EQ(r.out.find(h.absent), std::string::npos) << r.out.substr(0, 400);
        }
        EXPECT_FALSE(std::filesystem::exists(test_dir() + "/fill1"));
    }
}

// Interrupted, tools/outcomes ends the run in progress and all it started,
// removes its scratch directory and dies of the signal.
TEST(Outcomes, InterruptedLeavesNothingBehind)
{
    // What a run writes in its folder stays in its box: it tells that it
    // started by a process the test can see, a sleep of its own length.
    const std::string marker = "1000." + std::to_string(getpid());
    write_file(test_dir() + "/sleeper", "#!/bin/sh\nsleep " + marker + " &\nwait\n", 0755);
    const auto sleeping = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            // A process may go as it is read: what was read is enough.
            const int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            char words[4096];
            const ssize_t n = fd < 0 ? -1 : read(fd, words, sizeof words);
            if (fd >= 0)
                close(fd);
            if (n > 0 &&
                std::string_view(words, static_cast<std::size_t>(n)).find(marker) != std::string_view::npos)
                return true;
        }
        return false;
    };
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Shaken: the holder beside the run ends with it.
        Options options = tour_options({"tools/outcomes", "--shake", test_dir() + "/sleeper", "3"});
        options.timeout = 60s;
        Process outcomes(options);
        for (int i = 0; i < 2000 && !sleeping(); ++i)
            usleep(10000);
        ASSERT_TRUE(sleeping());
        outcomes.kill(sig);
        const Result r = outcomes.finish();
        EXPECT_EQ(r.signal, sig) << r.describe();
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
        EXPECT_FALSE(sleeping());
    }
}

// Outputs are told apart byte for byte and shown with every byte visible,
// in the table and in --tsv.
TEST(Outcomes, CountsAndShowsOutputsByteForByte)
{
    // Control bytes and DEL, a NUL, a difference on the second
    // line, or after the first sixteen bytes. Runs alternate between two
    // outputs (printf formats).
    struct Bytes {
        std::string first, second;
        std::string shown_first, shown_second;
    };
    const Bytes bytes[] = {
        {R"(x\001y\177z\n)", R"(x\001y\177Z\n)", R"(x\x01y\x7fz\n)", R"(x\x01y\x7fZ\n)"},
        {R"(a\000b)", R"(a\000c)", R"(a\0b)", R"(a\0c)"},
        {R"(one\ntwo\n)", R"(one\nthree\n)", R"(one\ntwo\n)", R"(one\nthree\n)"},
        {"0123456789abcdef+1", "0123456789abcdef+2", "0123456789abcdef+1", "0123456789abcdef+2"},
    };
    const std::string alternate = test_dir() + "/alternate";
    for (const Bytes& b : bytes) {
        SCOPED_TRACE(b.first);
        std::filesystem::remove(test_dir() + "/n");
        write_file(alternate,
                   "#!/bin/sh\nn=$(cat " + test_dir() + "/n 2>/dev/null || echo 0); echo $((n + 1)) >" +
                       test_dir() + "/n\nif [ $((n % 2)) -eq 0 ]; then printf '" + b.first +
                       "'; else printf '" + b.second + "'; fi\n",
                   0755);
        const Result table = run(tour_options({"tools/outcomes", alternate, "4"}));
        ASSERT_EQ(table.status, 0) << table.describe();
        const auto shown = histograms(table.out);
        ASSERT_EQ(shown.size(), 1U) << table.out;
        EXPECT_EQ(shown[0].rows, (std::map<std::string, int>{{'"' + b.shown_first + '"', 2},
                                                             {'"' + b.shown_second + '"', 2}}))
            << table.out;
        // For programs: count, tab, output without quotes, most frequent
        // first (equal counts in the order first seen).
        std::filesystem::remove(test_dir() + "/n");
        const Result tsv = run(tour_options({"tools/outcomes", "--tsv", "-", alternate, "3"}));
        EXPECT_EQ(tsv.out, "2\t" + b.shown_first + "\n1\t" + b.shown_second + "\n") << tsv.describe();
    }
}

}  // namespace
}  // namespace ipclab
