#!/usr/bin/env bash
# Lets this amd64 machine run aarch64 programs, also inside an empty root (the linux tests'):
# installs qemu-user-static and registers it with binfmt_misc with the fix-binary flag (F), so
# the kernel opens qemu when it is registered, not from inside the root. Where the kernel does
# not let it (a container without the privilege, say), it says so; the aarch64 test then says
# why and is skipped.
set -euo pipefail

bash "$(dirname "$0")/install-packages.sh" qemu-user-static binfmt-support
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
    echo "binfmt_misc cannot be mounted here: aarch64 programs will not run" >&2
fi
# Debian's registration (/usr/share/binfmts/qemu-aarch64) asks for the F flag.
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-aarch64" ]; then
  "${as_root[@]}" update-binfmts --enable qemu-aarch64 ||
    echo "qemu-aarch64 cannot be registered with binfmt_misc here" >&2
fi
if [ -e "$binfmt/qemu-aarch64" ]; then
  printf 'qemu-aarch64: %s\n' "$(tr '\n' ' ' <"$binfmt/qemu-aarch64")"
fi
