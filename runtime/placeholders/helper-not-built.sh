#!/bin/sh
# Stands in for a helper program of the resource directory until that program
# is built; it does nothing and says so.
echo "murlo: $(basename "$0") is not built in this tree" >&2
exit 69
