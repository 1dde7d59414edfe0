"""`python -m tolvimer_cli` runs the command `tolvimer`."""

import sys

from tolvimer_cli import main

if __name__ == "__main__":
    sys.exit(main())
