// greetloose: the same greeting as greetordered, without the wait.
//
// The child writes "Hello, " and the parent writes "World!" and a newline.
// Nothing orders them, so either half may come first: "Hello, World!" and a
// newline, or "World!", a newline, and then "Hello, " after the prompt.
//
// Run: build/greetloose      (run it many times: tools/outcomes greetloose)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static int close_output(int status);

int main()
{
    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork() failed");
        return 1;
    }

    if (pid == 0) {
        // Child: the fragment is written out when the child ends.
        fputs("Hello, ", stdout);
        return close_output(0);
    }

    // Parent: does not wait, and may end before the child.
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
    fprintf(stderr, "greetloose: write error%s%s\n", error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
    return 1;
}
