"""`python3 -m grendlock`: the package's command line."""
import sys

from grendlock._cli import main

sys.exit(main())
