"""The commands: each module here parses a tool's command line, says its usage
and runs it (main), with the signals it ends on; the work is in the modules
of the package they import."""
