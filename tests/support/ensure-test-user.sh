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
echo "$user"
