"""The package's three ways for a tool to stop early, one class each, so
that every tool catches the same ones: a refusal (no box here, or a
submission that cannot be graded as it is), an interruption (INT, TERM or
HUP reached the tool, which cleans up first) and a stop with a message (a bad
command line, or something missing; said on one line, with a status)."""

import signal


class Refused(Exception):
    """Nothing can be done here as asked; the message says what is missing."""


class Interrupted(Exception):
    """A signal ends the tool; str() is the signal's name."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Stop(Exception):
    """Ends the tool with a message on standard error and a status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status
