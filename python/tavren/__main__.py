"""`python -m tavren`: the same command line as the `tavren` script."""

import sys

from .cli import main

sys.exit(main())
