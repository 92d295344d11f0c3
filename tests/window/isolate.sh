# Sourced by the window tests before they start anything: runs the calling script again inside a network
# namespace with only loopback (the page looks for updates at every start; the built-in service must be out
# of reach, and the test's own servers are on 127.0.0.1), then under a session bus of its own that starts no
# services (GTK and WebKit want one). Without a namespace the test is skipped, never run open.
# Needs `here` (the tests/window folder); uses the caller's "$0" and arguments.
if [ "${CORVANE_SMOKE_NETNS:-}" != 1 ]; then
  for flags in --net "--net --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $flags ip link set lo up 2>/dev/null; then
      # shellcheck disable=SC2086
      CORVANE_SMOKE_NETNS=1 exec unshare $flags -- sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
    fi
  done
  echo "SKIP: no network namespace (unshare --net) available"
  exit 77
fi
if [ "${CORVANE_SMOKE_BUS:-}" != 1 ] && command -v dbus-run-session >/dev/null; then
  CORVANE_SMOKE_BUS=1 exec dbus-run-session --config-file="$here/session-bus.conf" -- "$0" "$@"
fi
