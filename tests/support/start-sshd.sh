#!/usr/bin/env bash
# Runs a real OpenSSH server in the foreground on 127.0.0.1:PORT for the integration tests.
#   start-sshd.sh DIR PORT [KEYTYPE [SSHD-ARGS...]]
# DIR gets the host key (ssh_host_key, ssh_host_key.pub), a client key (client_key), sshd_config and login_user,
# the name the client key logs in as: run as root, the unprivileged test user (tests/support/ensure-test-user.sh:
# login shell /bin/sh, no start-up files), since root's own start-up files can stall a login for a minute; else
# the current user. Keys are made once per DIR, so a restart keeps the host key.
set -euo pipefail
dir=$1 port=$2 keytype=${3:-ed25519}
shift $(($# < 3 ? $# : 3))  # what remains goes to sshd (e.g. -o Ciphers=... for the benchmarks)
mkdir -p "$dir"
[ -f "$dir/ssh_host_key" ] || ssh-keygen -q -t "$keytype" -N '' -f "$dir/ssh_host_key"
[ -f "$dir/client_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
chmod 0600 "$dir/ssh_host_key" "$dir/client_key"
if [ "$(id -u)" = 0 ]; then
  user=$(bash "$(dirname "$0")/ensure-test-user.sh")
  # sshd reads the key list as the login user.
  chmod 0755 "$dir"
  chmod 0644 "$dir/authorized_keys"
  root_login=no
else
  user=$(id -un)
  chmod 0600 "$dir/authorized_keys"
  root_login=prohibit-password
fi
echo "$user" >"$dir/login_user"

cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin $root_login
AllowTcpForwarding yes
LogLevel ERROR
# In-process: no login shell (and none of its start-up files) between the client and the file server.
Subsystem sftp internal-sftp
CONF
# Privilege separation wants its empty folder when run as root.
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config" "$@"
