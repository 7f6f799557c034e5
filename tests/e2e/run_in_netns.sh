#!/bin/sh
# Runs a command in a private network namespace whose only interface is its
# loopback, brought up here: the daemon under test can take fixed ports and
# nothing it does reaches the machine's network.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
