// Failure reports, and expected outputs in the shape tools/check shows.
//
// The suite also checks other builds of the programs (tools/check
// --programs DIR sets IPCLAB_PROGRAMS_DIR, and program() follows it). Our
// own programs are held to their exact wording of a failure; another build
// is held to the contract any careful program keeps: a report on standard
// error that names the failing call, the right status, and nothing else on
// standard output than the trace says.
//
//     const Result r = run(options);
//     expect_report(r, "segduet", "segduet: shmget(key 2009): Invalid argument\n", "shmget");
#pragma once

#include "run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace ipclab {

// True when program(name) is our own build of the program.
inline bool ours(std::string_view name)
{
    const std::string built = std::string(IPCLAB_BINARY_DIR) + "/" + std::string(name);
    char used[PATH_MAX];
    char mine[PATH_MAX];
    return realpath(program(name).c_str(), used) != nullptr && realpath(built.c_str(), mine) != nullptr &&
           std::string_view(used) == mine;
}

// For failure messages: the outputs that would have done, one line each;
// recorded as a finding with the standard output that came (`received`),
// which tools/check sets beside the closest of them.
inline std::string expected_stdout(const std::string& received, const std::set<std::string>& outputs)
{
    Values values{{"stream", "stdout"}, {"received", received}};
    for (const std::string& out : outputs)
        values.emplace_back("expected", out);
    finding("output", values);
    std::string lines;
    for (const std::string& out : outputs)
        lines += "\n  expected stdout: " + ::testing::PrintToString(out);
    return lines;
}

// Whether `report` names `call`, in any case ("Fork failed" names fork).
// `call` may list the calls that would do, "read|fgets|getline"; an empty
// one asks for a notice in any words: anything at all.
inline bool names(std::string_view report, std::string_view call)
{
    const auto lower = [](std::string_view text) {
        std::string s(text);
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    if (call.empty())
        return !report.empty();
    const std::string said = lower(report);
    for (std::size_t at = 0;;) {
        const std::size_t bar = call.find('|', at);
        if (said.find(lower(call.substr(at, bar - at))) != std::string::npos)
            return true;
        if (bar == std::string_view::npos)
            return false;
        at = bar + 1;
    }
}

// Checks a run that should have reported a failure of `call`: its status,
// its standard output, and its report on standard error (word for word
// `exact` from our own build of `name`, else one that names `call` in any
// case, or with no `call` a notice in any words; where `exact` is empty,
// nothing at all).
inline void expect_report(const Result& r, std::string_view name, std::string_view exact,
                          std::string_view call, int status = 1, std::string_view out = "")
{
    const int exit_status = r.status;
    const std::string& standard_output = r.out;
    const std::string& standard_error = r.err;
    if (exit_status != status)
        finding("status", {{"expected", std::to_string(status)},
                           {"received", std::to_string(exit_status)},
                           {"peer", r.peer}});
    if (standard_output != out)
        finding("output", {{"stream", "stdout"},
                           {"expected", std::string(out)},
                           {"received", standard_output},
                           {"peer", r.peer}});
    EXPECT_EQ(exit_status, status) << name;
    EXPECT_EQ(standard_output, out) << name;
    const bool exactly = exact.empty() || ours(name);
    if (exactly && standard_error != exact)
        finding("output", {{"stream", "stderr"},
                           {"expected", std::string(exact)},
                           {"received", standard_error},
                           {"peer", r.peer}});
    else if (!exactly && !names(standard_error, call))
        finding(call.empty() ? "no-notice" : "report-names-no",
                {{"call", std::string(call)}, {"received", standard_error}, {"peer", r.peer}});
    if (exactly)
        EXPECT_EQ(standard_error, exact) << name;
    else
        EXPECT_TRUE(names(standard_error, call))
            << name
            << (call.empty() ? ": no notice on standard error" : ": the report on standard error names no ")
            << call << "\n  stderr: " << ::testing::PrintToString(standard_error);
}

}  // namespace ipclab
