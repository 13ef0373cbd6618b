// The tests' regular expressions: std::regex compiled here once, behind the
// facade run.hpp declares, so that no test file instantiates its templates.
#include "run.hpp"

#include <iterator>
#include <regex>

namespace ipclab {

struct RegexCompiled {
    std::regex regex;
};

Regex::Regex(const std::string& pattern)
    : compiled_(std::make_shared<const RegexCompiled>(RegexCompiled{std::regex(pattern)}))
{
}

namespace {

Match found_in(const std::smatch& m)
{
    Match found;
    for (std::size_t i = 0; i < m.size(); ++i) {
        found.groups.push_back(MatchGroup{m[i].str()});
        found.positions.push_back(m[i].matched ? m.position(i) : -1);
    }
    return found;
}

}  // namespace

bool regex_search(const std::string& text, const Regex& regex)
{
    return std::regex_search(text, regex.compiled().regex);
}

bool regex_search(const std::string& text, Match& found, const Regex& regex)
{
    std::smatch m;
    const bool any = std::regex_search(text, m, regex.compiled().regex);
    found = any ? found_in(m) : Match{};
    return any;
}

bool regex_match(const std::string& text, const Regex& regex)
{
    return std::regex_match(text, regex.compiled().regex);
}

bool regex_match(const std::string& text, Match& found, const Regex& regex)
{
    std::smatch m;
    const bool whole = std::regex_match(text, m, regex.compiled().regex);
    found = whole ? found_in(m) : Match{};
    return whole;
}

std::string regex_replace(const std::string& text, const Regex& regex, const std::string& with)
{
    return std::regex_replace(text, regex.compiled().regex, with);
}

std::size_t regex_count(const std::string& text, const Regex& regex)
{
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), regex.compiled().regex), std::sregex_iterator()));
}

}  // namespace ipclab
