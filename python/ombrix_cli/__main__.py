import sys

from ombrix_cli.cli import main

sys.exit(main())
