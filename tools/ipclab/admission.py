"""Students at once in class mode: another student is let in while the CPUs
and memory have room for one more, as the students' runnable threads and
the available memory say."""

import collections
import os
import time

from . import processes

# Students at once, without --jobs: another is started while the threads of
# the students' processes that are runnable (on a CPU or waiting for one),
# averaged over the last LOAD_SAMPLES seconds, are fewer than the CPUs this
# process may use, memory has room for one more, and fewer than
# MOST_PER_CPU a CPU are running. A student's checks mostly wait (sleeps,
# the steps of the exchange, pagewatch's fifty seconds), so their waits
# overlap; one whose compiles or runs keep the CPUs busy holds the next back.
LOAD_SAMPLES = 5            # one a second, all taken since the last student started
MOST_PER_CPU = 8
STUDENT_MEMORY = 512 << 20  # bytes of available memory another student needs


def available_memory():
    """MemAvailable of /proc/meminfo, in bytes (None where not told)."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


class Admission:
    """When another student may start: at once up to --jobs N, or as the
    load the students' processes make allows (see LOAD_SAMPLES)."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.cpus = len(os.sched_getaffinity(0)) or 1
        self.most = jobs or MOST_PER_CPU * self.cpus
        self.samples = collections.deque(maxlen=LOAD_SAMPLES)
        self.sampled = 0.0
        self.peak = 0

    def describe(self):
        if self.jobs:
            return f"{self.jobs} at a time"
        return f"as many at once as the load allows, up to {self.most}"

    def tick(self):
        """Takes a sample of the load, once a second (without --jobs)."""
        if not self.jobs and time.monotonic() - self.sampled >= 1:
            self.sampled = time.monotonic()
            self.samples.append(processes.runnable_below())

    def may_start(self, running):
        if running >= self.most:
            return False
        if self.jobs or running == 0:
            return True
        if len(self.samples) < LOAD_SAMPLES or sum(self.samples) >= self.cpus * len(self.samples):
            return False
        memory = available_memory()
        return memory is None or memory >= STUDENT_MEMORY

    def started(self, running):
        """A student started: the load it makes shows in fresh samples."""
        self.samples.clear()
        self.peak = max(self.peak, running)
