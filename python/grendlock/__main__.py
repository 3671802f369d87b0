"""`python3 -m grendlock`: the package's command line."""
import sys

try:
    from grendlock._cli import main
except KeyboardInterrupt:  # Ctrl-C while numpy loads: the same end as later on
    sys.stderr.write("python3 -m grendlock: interrupted\n")
    sys.exit(130)

sys.exit(main())
