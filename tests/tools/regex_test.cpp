// The tests' regular expressions (tests/helper/regex.cpp): ECMAScript's
// syntax, as the tests write it, matched by the C library's POSIX ones.
#include "run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ipclab {
namespace {

TEST(Regex, MatchesTheTestsPatternsAsECMAScriptDoes)
{
    // A pattern, a text, and the match and groups a search finds (none: no match).
    const struct {
        const char* pattern;
        std::string text;
        std::vector<std::string> found;
    } rows[] = {
        {R"((\d+)-(\w+)\s(\S+))", "id 42-ab_c\tx/y z", {"42-ab_c\tx/y", "42", "ab_c", "x/y"}},
        {"a.c", "a\nc a\rc abc", {"abc"}},  // "." is not a line's end
        {R"(x\n(y))", "x\ny", {"x\ny", "y"}},
        {R"(\"(\w)\1\")",
         R"(say "oo")",
         {R"("oo")", "o"}},  // an escape that is not special; a back-reference
        {R"([\d\s]+)", "ab1 2c", {"1 2"}},
        {"^b", "ab\nb", {}},
    };
    for (const auto& row : rows) {
        Match m;
        EXPECT_EQ(regex_search(row.text, m, Regex(row.pattern)), !row.found.empty()) << row.pattern;
        EXPECT_EQ(std::vector<std::string>(m.groups.begin(), m.groups.end()), row.found) << row.pattern;
    }
    // "^" is the text's start, also for the matches after the first.
    EXPECT_EQ(regex_count("ab\nab ab", Regex("^ab")), 1U);
    EXPECT_EQ(regex_count("a1b22c333", Regex("[0-9]+")), 3U);
    EXPECT_EQ(regex_replace("aa\naa", Regex("^a"), "b"), "ba\naa");
    EXPECT_EQ(regex_replace("x=1, y=22", Regex(R"((\w)=(\d+))"), "$2:$1 [$&] $$"),
              "1:x [x=1] $, 22:y [y=22] $");
    EXPECT_TRUE(regex_match("abc", Regex("a.c")));
    EXPECT_FALSE(regex_match("abcd", Regex("a.c")));
    // What POSIX has no form for is refused, not matched otherwise.
    for (const char* refused : {"(?:a)b", "a*?", R"([\S])"})
        EXPECT_THROW(Regex{refused}, std::invalid_argument) << refused;
}

}  // namespace
}  // namespace ipclab
