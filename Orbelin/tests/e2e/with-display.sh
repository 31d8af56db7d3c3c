#!/bin/sh
# Runs a display test program under its own X server and its own D-Bus
# session bus, both gone when it ends. They get a HOME and XDG folders of
# their own, removed afterwards, so that what the bus starts (the
# accessibility bus) leaves nothing in the caller's. Listing its tests needs
# none of them.
# Programs: chmod dbus-run-session mkdir mktemp rm xvfb-run
for argument in "$@"; do
  [ "$argument" = "--gtest_list_tests" ] && exec "$@"
done
own="$(mktemp -d)" || exit 1
trap 'rm -rf "$own"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$own/home" "$own/config" "$own/data" "$own/cache" "$own/state" "$own/runtime" && chmod 700 "$own/runtime" ||
  exit 1
HOME="$own/home" XDG_CONFIG_HOME="$own/config" XDG_DATA_HOME="$own/data" XDG_CACHE_HOME="$own/cache" \
  XDG_STATE_HOME="$own/state" XDG_RUNTIME_DIR="$own/runtime" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
