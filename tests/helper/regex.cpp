// The tests' regular expressions: the C library's POSIX extended regular
// expressions (regcomp), behind the facade run.hpp declares, in the
// ECMAScript syntax the tests write, translated. std::regex's templates
// cost four seconds of compile; these cost nothing but a call.
#include "run.hpp"

#include <regex.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string_view>

namespace ipclab {

struct RegexCompiled {
    regex_t regex{};
    bool compiled = false;
    ~RegexCompiled()
    {
        if (compiled)
            regfree(&regex);
    }
};

namespace {

[[noreturn]] void refuse(const std::string& pattern, const std::string& why)
{
    throw std::invalid_argument("regular expression " + pattern + ": " + why);
}

// A pattern in ECMAScript's syntax, as POSIX's: \d, \s and \w (and their
// complements) as bracket expressions, \n and \t as the characters, "." as
// any character but a line's end (POSIX's "." also matches those), and an
// escaped character that is not special as itself. \b and back-references
// are the C library's own. What has no POSIX form is refused: a
// non-capturing group or lookaround ("(?"), a lazy quantifier, an escape
// in a bracket expression other than \d, \s, \w, \n, \t and \\.
std::string posix_pattern(const std::string& pattern)
{
    std::string posix;
    bool in_brackets = false;
    bool after_quantifier = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (in_brackets) {
            if (c == '[' && next == ':') {  // a class, [:space:], whole
                const std::size_t end = pattern.find(":]", i + 2);
                if (end == std::string::npos)
                    refuse(pattern, "an unclosed class");
                posix.append(pattern, i, end + 2 - i);
                i = end + 1;
                continue;
            }
            if (c == ']')
                in_brackets = false;
            if (c != '\\') {
                posix += c;
                continue;
            }
            static const std::map<char, std::string> in_bracket = {{'d', "0-9"},        {'s', "[:space:]"},
                                                                   {'w', "[:alnum:]_"}, {'n', "\n"},
                                                                   {'t', "\t"},         {'\\', "\\"}};
            const auto found = in_bracket.find(next);
            if (found == in_bracket.end())
                refuse(pattern, std::string("\\") + next + " in a bracket expression");
            posix += found->second;
            ++i;
            continue;
        }
        if (c == '?' && after_quantifier)
            refuse(pattern, "a lazy quantifier");
        after_quantifier = c == '*' || c == '+' || c == '?' || c == '}';
        if (c == '(' && next == '?')
            refuse(pattern, "a group that does not capture, or lookaround");
        if (c == '[') {
            in_brackets = true;
            posix += c;
            if (next == '^')
                posix += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']')
                refuse(pattern, "an empty bracket expression");
        } else if (c == '.') {
            posix += "[^\n\r]";
        } else if (c != '\\') {
            posix += c;
        } else {
            static const std::map<char, std::string> escaped = {
                {'d', "[0-9]"},        {'D', "[^0-9]"},        {'s', "[[:space:]]"}, {'S', "[^[:space:]]"},
                {'w', "[[:alnum:]_]"}, {'W', "[^[:alnum:]_]"}, {'n', "\n"},          {'t', "\t"},
                {'r', "\r"},           {'b', "\\b"},           {'B', "\\B"}};
            const auto found = escaped.find(next);
            if (found != escaped.end())
                posix += found->second;
            else if ((next >= '1' && next <= '9') ||  // a back-reference, or a special character
                     std::string_view(".[]()*+?{}|^$\\").find(next) != std::string_view::npos)
                posix += std::string("\\") + next;
            else if (next != '\0' && !std::isalnum(static_cast<unsigned char>(next)))
                posix += next;
            else
                refuse(pattern, std::string("the escape \\") + next);
            ++i;
        }
    }
    if (in_brackets)
        refuse(pattern, "an unclosed bracket expression");
    return posix;
}

}  // namespace

Regex::Regex(const std::string& pattern) : compiled_(nullptr)
{
    auto made = std::make_shared<RegexCompiled>();
    const int error = regcomp(&made->regex, posix_pattern(pattern).c_str(), REG_EXTENDED);
    if (error != 0) {
        char reason[256];
        regerror(error, &made->regex, reason, sizeof reason);
        throw std::invalid_argument("regular expression " + pattern + ": " + reason);
    }
    made->compiled = true;
    compiled_ = std::move(made);
}

namespace {

// The first match in `text` that starts at `from` or after, with its groups
// (-1 for a group that took no part). The text before `from` stays in view:
// `^` matches at the text's start only, as a search from the start of what
// is left of it would not say.
bool next_match(const std::string& text, std::size_t from, const Regex& regex,
                std::vector<regmatch_t>& groups)
{
    groups.assign(regex.compiled().regex.re_nsub + 1, regmatch_t{});
    groups[0].rm_so = static_cast<regoff_t>(from);
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    return regexec(&regex.compiled().regex, text.c_str(), groups.size(), groups.data(), REG_STARTEND) == 0;
}

Match found_in(const std::string& text, const std::vector<regmatch_t>& groups)
{
    Match found;
    for (const regmatch_t& g : groups) {
        const bool took_part = g.rm_so >= 0;
        found.groups.push_back(MatchGroup{took_part ? text.substr(static_cast<std::size_t>(g.rm_so),
                                                                  static_cast<std::size_t>(g.rm_eo - g.rm_so))
                                                    : std::string()});
        found.positions.push_back(took_part ? g.rm_so : -1);
    }
    return found;
}

}  // namespace

bool regex_search(const std::string& text, const Regex& regex)
{
    std::vector<regmatch_t> groups;
    return next_match(text, 0, regex, groups);
}

bool regex_search(const std::string& text, Match& found, const Regex& regex)
{
    std::vector<regmatch_t> groups;
    const bool any = next_match(text, 0, regex, groups);
    found = any ? found_in(text, groups) : Match{};
    return any;
}

// The whole text: the longest of the matches that start where it starts.
bool regex_match(const std::string& text, Match& found, const Regex& regex)
{
    std::vector<regmatch_t> groups;
    const bool whole = next_match(text, 0, regex, groups) && groups[0].rm_so == 0 &&
                       static_cast<std::size_t>(groups[0].rm_eo) == text.size();
    found = whole ? found_in(text, groups) : Match{};
    return whole;
}

bool regex_match(const std::string& text, const Regex& regex)
{
    Match found;
    return regex_match(text, found, regex);
}

// Every match replaced, one after another, by `with`, in which $& is the
// match, $N its group N and $$ a dollar sign.
std::string regex_replace(const std::string& text, const Regex& regex, const std::string& with)
{
    std::string replaced;
    std::size_t at = 0;
    std::vector<regmatch_t> groups;
    while (at <= text.size() && next_match(text, at, regex, groups)) {
        const auto start = static_cast<std::size_t>(groups[0].rm_so);
        const auto end = static_cast<std::size_t>(groups[0].rm_eo);
        replaced.append(text, at, start - at);
        for (std::size_t i = 0; i < with.size(); ++i) {
            const char next = i + 1 < with.size() ? with[i + 1] : '\0';
            if (with[i] == '$' && next == '$') {
                replaced += '$';
                ++i;
            } else if (with[i] == '$' && next == '&') {
                replaced.append(text, start, end - start);
                ++i;
            } else if (with[i] == '$' && next >= '0' && next <= '9' &&
                       static_cast<std::size_t>(next - '0') < groups.size()) {
                const regmatch_t& g = groups[static_cast<std::size_t>(next - '0')];
                if (g.rm_so >= 0)
                    replaced.append(text, static_cast<std::size_t>(g.rm_so),
                                    static_cast<std::size_t>(g.rm_eo - g.rm_so));
                ++i;
            } else {
                replaced += with[i];
            }
        }
        if (end == start && end < text.size())
            replaced += text[end];  // an empty match: the next one starts a character on
        at = end == start ? end + 1 : end;
    }
    if (at < text.size())
        replaced.append(text, at, std::string::npos);
    return replaced;
}

std::size_t regex_count(const std::string& text, const Regex& regex)
{
    std::size_t count = 0;
    std::vector<regmatch_t> groups;
    for (std::size_t at = 0; at <= text.size() && next_match(text, at, regex, groups); ++count) {
        const auto end = static_cast<std::size_t>(groups[0].rm_eo);
        at = end == static_cast<std::size_t>(groups[0].rm_so) ? end + 1 : end;
    }
    return count;
}

}  // namespace ipclab
