#!/usr/bin/env bash
# Runs a real OpenSSH server in the foreground on 127.0.0.1:PORT for the integration tests.
#   start-sshd.sh DIR PORT [KEYTYPE [SSHD-ARGS...]]
# DIR gets the host key (ssh_host_key, ssh_host_key.pub), a client key (client_key) authorised for the current
# user, and sshd_config. Keys are made once per DIR, so a restart keeps the host key.
set -euo pipefail
dir=$1 port=$2 keytype=${3:-ed25519}
shift $(($# < 3 ? $# : 3))  # what remains goes to sshd (e.g. -o Ciphers=... for the benchmarks)
mkdir -p "$dir"
[ -f "$dir/ssh_host_key" ] || ssh-keygen -q -t "$keytype" -N '' -f "$dir/ssh_host_key"
[ -f "$dir/client_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
chmod 0600 "$dir/ssh_host_key" "$dir/client_key" "$dir/authorized_keys"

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
PermitRootLogin prohibit-password
AllowTcpForwarding yes
LogLevel ERROR
# In-process: no login shell (and none of its start-up files) between the client and the file server.
Subsystem sftp internal-sftp
CONF
# Privilege separation wants its empty folder when run as root.
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config" "$@"
