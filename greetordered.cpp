// greetordered: ordering parent and child by waiting.
//
// The child writes "Hello, " and the parent writes "World!". The parent
// waits for the child to end before it writes, and the child's buffered
// fragment is written out as part of ending, so the greeting is in order
// on a terminal, a pipe or a file alike.
//
// Run: build/greetordered

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

static int close_output(int status);

int main()
{
    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork() failed");
        return 1;
    }

    // Both processes wait. The parent returns once its child has ended; the
    // child has no children of its own, so its wait fails at once (ECHILD),
    // and that failure is the expected one: nothing to check.
    (void)wait(nullptr);

    if (pid == 0) {
        // Child: no newline, so the fragment stays buffered until the end.
        fputs("Hello, ", stdout);
        return close_output(0);
    }

    // Parent: the child, and with it "Hello, ", is already out.
    fputs("World!\n", stdout);
    return close_output(0);
}

// Standard output is written out at the latest when it is closed, so a full
// disk or a closed descriptor shows here: each process that has printed
// closes it itself before it ends, as careful utilities do, and gets the
// status to end with. ferror_unlocked (one thread: no lock needed) catches
// a write that failed earlier, such as the newline's flush on a terminal,
// whose errno is gone by now.
static int close_output(int status)
{
    const bool failed_earlier = ferror_unlocked(stdout) != 0;
    const bool closed = fclose(stdout) == 0;
    if (closed && !failed_earlier)
        return status;
    // errno is read only here, on failure: a failed fclose sets it, and the
    // common path stays clear of it (each libc function a process first
    // calls costs it a symbol lookup).
    const int error = closed ? 0 : errno;  // 0: the reason went with the earlier line
    fprintf(stderr, "greetordered: write error%s%s\n", error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
    return 1;
}
