#!/usr/bin/env bash
# setup.sh: makes a fresh Debian or Ubuntu image ready to grade: installs
# what it lacks (as root) and builds ipclab's programs and the test
# executables the checker runs. Run once, when the platform builds its
# image from the bundle (ipclab in ./ipclab beside this script), or from
# tools/autograder in a clone.
set -euo pipefail

here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
if [[ -f $here/ipclab/CMakeLists.txt ]]; then
    top=$here/ipclab
else
    top=$(cd "$here/../.." && pwd)
fi

# What grading needs, from ipclab's one list of what a machine needs.
mapfile -t needed < <(awk -F '\t' '/^[a-z]/ && $2 ~ /(^|,)grade(,|$)/ {print $1}' "$top/tools/dependencies.tsv")
missing=()
for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "setup.sh: ${missing[*]} missing; run as root to install them" >&2
        exit 1
    fi
    echo "setup.sh: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# The oldest tools this builds with are those of the platforms' default
# images (Ubuntu 22.04): say so plainly where a tool is older still.
too_old() { # NAME HAVE WANT
    if [[ $(printf '%s\n%s\n' "$3" "$2" | sort -V | head -n1) != "$3" ]]; then
        echo "setup.sh: $1 $2 is too old: ipclab needs $1 $3 or newer" >&2
        return 0
    fi
    return 1
}
old=0
too_old cmake "$(cmake --version | sed -n '1s/[^0-9]*\([0-9.]*\).*/\1/p')" 3.22 && old=1
too_old g++ "$(g++ -dumpfullversion)" 11 && old=1
too_old python3 "$(python3 -c 'import platform; print(platform.python_version())')" 3.10 && old=1
((old == 0)) || exit 1

# Only what grading needs: the programs, peers and the checks' executables.
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j "$(nproc)" --target check_executables
# Where no namespace can be had (a platform's container), a student's
# program runs under a uid of its check's own beside this tree: it must
# neither read our sources nor run our programs in place of its own. The
# grader, root, owns the tree and goes on reading it.
if [[ $(id -u) -eq 0 ]]; then
    chown root: "$top" && chmod 0700 "$top"
fi
echo "setup.sh: ipclab built in $top/build"
