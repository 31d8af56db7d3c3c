#!/bin/sh
# Runs a display test program under its own X server and its own D-Bus
# session bus, both gone when it ends. Listing its tests needs neither.
# Programs: dbus-run-session xvfb-run
for argument in "$@"; do
  [ "$argument" = "--gtest_list_tests" ] && exec "$@"
done
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
