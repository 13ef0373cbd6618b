// bench/mechanisms: what an interrupt undoes.
#include <climits>
#include <csignal>

#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mechanisms.hpp"

namespace mechanisms {

// The handler reaches these: a helper process that would wait forever, a
// segment between shmget and IPC_RMID, the scratch file between mkstemp and
// unlink.
volatile sig_atomic_t partner_pid = 0;
volatile sig_atomic_t open_segment = -1;
char scratch_path[PATH_MAX] = {};
volatile sig_atomic_t scratch_named = 0;

namespace {

// Undoes what is pending, reaps every child (the partner killed, any other
// about to exit by itself), then dies of the same signal with its default
// action, so that the shell sees an interrupted program. Only system calls.
void clean_up_and_die(int sig)
{
    if (partner_pid > 0)
        kill(partner_pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    if (open_segment >= 0)
        shmctl(open_segment, IPC_RMID, nullptr);
    if (scratch_named != 0)
        unlink(scratch_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool install_clean_up()
{
    struct sigaction action = {};
    action.sa_handler = clean_up_and_die;
    sigfillset(&action.sa_mask);  // the handler runs once, undisturbed
    for (const int sig : fatal_signals)
        if (sigaction(sig, &action, nullptr) == -1)
            return false;
    return true;
}

}  // namespace mechanisms
