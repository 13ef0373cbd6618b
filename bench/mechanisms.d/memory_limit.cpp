// bench/mechanisms: the memory limit of our cgroup (v1 or v2), under which
// every row must fit.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mechanisms.hpp"

namespace mechanisms {

namespace {

// A number from a cgroup file: its first word, or the word after `key` on
// the line that starts with it. False when missing or not a number ("max").
bool read_number(const std::string& path, const char* key, std::uint64_t& number)
{
    std::ifstream file(path);
    std::string word;
    while (file >> word) {
        if (key != nullptr && word != key) {
            file.ignore(LLONG_MAX, '\n');
            continue;
        }
        if (key != nullptr && !(file >> word))
            return false;
        char* end = nullptr;
        errno = 0;
        number = strtoull(word.c_str(), &end, 10);
        return errno == 0 && end != word.c_str() && *end == '\0';
    }
    return false;
}

// Every level from `dir` up to the hierarchy's `top`: a limit applies to the
// usage of its whole subtree, less the inactive file cache (reclaimed before
// anything is killed).
void limit_levels(Headroom& room, std::string dir, const std::string& top, const char* limit_file,
                  const char* usage_file, const char* cache_key)
{
    for (;;) {
        std::uint64_t limit = 0;
        std::uint64_t charged = 0;
        std::uint64_t cache = 0;
        // cgroup v1 writes "no limit" as a huge page-aligned number.
        if (read_number(dir + "/" + limit_file, nullptr, limit) && limit < (std::uint64_t{1} << 60) &&
            read_number(dir + "/" + usage_file, nullptr, charged)) {
            if (!read_number(dir + "/memory.stat", cache_key, cache) || cache > charged)
                cache = 0;
            const std::uint64_t used = charged - cache;
            const std::uint64_t left = limit > used ? limit - used : 0;
            if (left < room.bytes)
                room = {left, limit, dir + "/" + limit_file};
        }
        if (dir.size() <= top.size())
            return;
        dir.erase(dir.rfind('/'));
    }
}

}  // namespace

// Our cgroups from /proc/self/cgroup: "0::PATH" for cgroup v2 (mounted at
// /sys/fs/cgroup, or /sys/fs/cgroup/unified beside v1), "N:...,memory,...:PATH"
// for the v1 memory controller (at /sys/fs/cgroup/memory).
Headroom memory_headroom()
{
    Headroom room;
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        // Appended in place, not "," + substr + ",": GCC 12 at -O3 warns
        // (-Wrestrict) about the temporaries of that concatenation.
        std::string controllers = ",";
        controllers.append(line, first + 1, second - first - 1).push_back(',');
        std::string path = line.substr(second + 1);
        if (path == "/")
            path.clear();
        if (controllers == ",,") {
            for (const std::string top : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                limit_levels(room, top + path, top, "memory.max", "memory.current", "inactive_file");
        } else if (controllers.find(",memory,") != std::string::npos) {
            const std::string top = "/sys/fs/cgroup/memory";
            limit_levels(room, top + path, top, "memory.limit_in_bytes", "memory.usage_in_bytes",
                         "total_inactive_file");
        }
    }
    return room;
}

std::string in_mebibytes(std::uint64_t bytes) { return std::to_string(bytes / mebibyte) + " MiB"; }

}  // namespace mechanisms
