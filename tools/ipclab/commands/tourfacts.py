"""tourfacts: appends one of the tour's facts to its facts file (./tour
--facts FILE calls it; see tools/ipclab/tourfacts.py for the format).

  tourfacts FILE KIND [NAME=TEXT | NAME:=NUMBER | NAME<=FILE | measured@=FILE]...

NAME:=NUMBER takes a whole number, true or false; NAME<=FILE a file's bytes,
escaped as tools/outcomes escapes an output; measured@=FILE the --json file
of tools/outcomes, which makes a histogram's lines."""

import argparse
import sys

from ..tourfacts import append


def main(argv):
    p = argparse.ArgumentParser(prog="tourfacts", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("kind")
    p.add_argument("members", nargs="*")
    args = p.parse_args(argv)
    try:
        append(args.file, args.kind, args.members)
    except (OSError, ValueError, KeyError) as error:
        print(f"tour: the fact {args.kind} could not be written to {args.file}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
