#!/bin/sh
# Runs a program under a window manager on the X display already set (xvfb-run's),
# as on a desktop: the window manager first, the program once it manages the
# screen. The exit code is the program's.
#   run_with_window_manager.sh /usr/bin/openbox <program> [arguments...]
set -u
manager=$1
shift
ready=$(mktemp -u)
"$manager" --sm-disable --startup "touch $ready" &
pid=$!
tries=0
while [ ! -e "$ready" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "run_with_window_manager: $manager did not start" >&2
    kill "$pid" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
rm -f "$ready"
"$@"
status=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit "$status"
