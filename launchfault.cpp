// launchfault: detecting and reporting a failed exec.
//
// execv takes its first argument as a path and makes no search of PATH, so
// the bare name "wc" means a file called wc in the working directory. There
// normally is none: execv returns -1 with errno set, and the program goes on
// to report it. Had it succeeded, none of the lines below would be written.
//
// Run: build/launchfault            (from the top directory)
// Put an executable file named wc in the working directory and the exec
// succeeds; put a non-executable one there and errno is EACCES instead.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static int close_output(int status);

int main()
{
    char launched[] = "wc";                  // a path relative to the working directory
    char source_file[] = "launchcount.cpp";  // what wc would count

    char* wc_argv[] = {launched, source_file, nullptr};
    const int result = execv(launched, wc_argv);
    // errno first: printf may change it.
    const int saved_errno = errno;

    printf("%s %i \n", "Status of executing process:", result);
    if (result == -1 && saved_errno == ENOENT)
        printf("%s%s\n", "The is no such file as ", launched);
    puts("I will be printed, because exec will fail.");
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
    fprintf(stderr, "launchfault: write error%s%s\n", error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
    return 1;
}
