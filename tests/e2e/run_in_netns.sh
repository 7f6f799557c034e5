#!/bin/sh
# Runs a command in a private network and mount namespace whose only
# interface is its loopback, brought up here: the daemon under test can take
# fixed ports and test addresses, nothing it does reaches the machine's
# network, and a test may bind-mount its own resolv.conf (mounts made here
# stay private to the namespace).
exec unshare --net --mount --propagation private -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
