"""ipclab's tools, one module a concern.

    catalogue   the programs (tools/catalogue.tsv) and the checks of
                each (tools/contracts.tsv)
    paths       the top of the tree, the build directory, a program's path
    text        bytes made safe to show: on a terminal, in a file, in CSV
    processes   a child subreaper, its descendants, ending them all
    strace      reading strace's record of a run
    gtest       listing a test executable's tests, reading its XML report

The commands in tools/ (check, trace, outcomes, mutants) are thin
entry points over these and over the modules of the same names: check (and
grading, its class mode), trace (and calls, its --calls view), outcomes and
mutants.
"""
