"""python -m korvex dis|globals|stats FILE: inspects pickle streams without loading them."""
import sys

from korvex._inspect import main

if __name__ == "__main__":
    sys.exit(main())
