#!/usr/bin/env bash
# Makes the unprivileged login that every SSH test fixture connects as: login shell /bin/sh, a known password
# and no start-up files in its home, so a login waits on nothing a test did not set up. Idempotent; needs root.
# Prints the user name.
set -euo pipefail
user=${CORVANE_TEST_USER:-corvane-test}
pass=${CORVANE_TEST_PASSWORD:-corvane-test-pw}
if [ "$(id -u)" != 0 ]; then
  echo "ensure-test-user.sh: needs root" >&2
  exit 1
fi
# Done before, and nothing changed since (same shell, same password hash, no start-up files): the user database
# is left alone, as rewriting it takes seconds on a loaded machine and every sshd fixture comes through here.
stamp=/run/lock/corvane-test-user.done
state() {
  getent passwd "$user" | cut -d: -f1,7
  getent shadow "$user" | cut -d: -f2
  printf '%s' "$pass" | sha256sum
  home=$(getent passwd "$user" | cut -d: -f6)
  stat -c '%U %F' "$home" 2>/dev/null || true
  ls -A "$home" 2>/dev/null | grep -xE '\.(profile|bashrc|bash_profile|bash_login|bash_logout|shrc)' || true
}
if [ -f "$stamp" ] && [ "$(state)" = "$(cat "$stamp")" ]; then
  echo "$user"
  exit 0
fi
# Test processes run in parallel: one at a time edits the user database.
exec 9>/run/lock/corvane-test-user.lock
flock 9
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$user"
fi
usermod --shell /bin/sh "$user" >/dev/null
home=$(getent passwd "$user" | cut -d: -f6)
mkdir -p "$home"
chown "$user:" "$home"
rm -f "$home/.profile" "$home/.bashrc" "$home/.bash_profile" "$home/.bash_login" "$home/.bash_logout" "$home/.shrc"
echo "$user:$pass" | chpasswd
state >"$stamp"
echo "$user"
