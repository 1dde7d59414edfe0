"""`python -m tolvimer_tools` runs the command `tolvimer`."""

import sys

from tolvimer_tools import main

if __name__ == "__main__":
    sys.exit(main())
