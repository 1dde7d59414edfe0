#!/usr/bin/env bash
# The whole test suite on aarch64, in an emulated Debian 12 arm64 root.
#
#   sudo tools/arm64_suite.sh
#
# 1. Makes the root with `debootstrap --foreign` (minbase, with g++,
#    python3-dev and python3-venv) and runs its second stage under
#    qemu-user-static; the root is kept in ARM64_ROOT (default
#    /var/tmp/tolvimer-arm64) and reused by later runs.
# 2. Copies the checkout (the files git knows of, and new ones it does not
#    ignore) into the root, installs it with its test extras into a fresh
#    virtual environment there, with CMake and Ninja for the tests' helper
#    executables (build dependencies and wheels for aarch64 from the package
#    index), and runs the test suite, every process an aarch64 one under
#    qemu.
#
# One case is left out: a command run with its standard input closed
# (tests/tools/test_cli.py, "closed standard stream ... standard input"). Under
# binfmt_misc the kernel hands qemu the program as an open file, which takes
# the lowest free descriptor, 0, so the program finds a standard input
# there: a property of the emulation, not of aarch64.
#
# Emulation is slow: expect the first run to take tens of minutes. Needs
# root (debootstrap, chroot, mounts), and binfmt_misc to run aarch64
# programs: the qemu-aarch64 handler of Debian's qemu-user-static is
# registered for the run when it is not there yet and removed afterwards.
# Not a CI stage: .ci/cross_arch.sh checks the core's outputs on aarch64 in
# a few seconds; this checks the module and the filter too, at a price.
# Exits with the status of pytest, or non-zero when a step fails.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ARM64_ROOT=${ARM64_ROOT:-/var/tmp/tolvimer-arm64}
SUITE=${ARM64_SUITE:-bookworm}
MIRROR=${ARM64_MIRROR:-http://deb.debian.org/debian}
BINFMT=/proc/sys/fs/binfmt_misc

log() { printf '\n=== [%s] %s\n' "$(date +%T)" "$*"; }
die() { printf 'arm64_suite: %s\n' "$*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot and mounts)"

if ! command -v debootstrap >/dev/null || [[ ! -f /usr/lib/binfmt.d/qemu-aarch64.conf ]]; then
    log "installing debootstrap and qemu-user-static"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends debootstrap qemu-user-static >/dev/null
fi

mounted=()
registered_binfmt=false
mounted_binfmt=false
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
    if $registered_binfmt; then echo -1 >"$BINFMT/qemu-aarch64" || true; fi
    if $mounted_binfmt; then umount "$BINFMT" || true; fi
}
trap cleanup EXIT

if [[ ! -e "$BINFMT/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" || die "cannot mount binfmt_misc"
    mounted_binfmt=true
fi
if [[ ! -e "$BINFMT/qemu-aarch64" ]]; then
    # Debian's entry has the F flag: the kernel opens the interpreter now,
    # so it needs no copy inside the root.
    grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf >"$BINFMT/register"
    registered_binfmt=true
fi

start=$SECONDS
if [[ ! -f "$ARM64_ROOT/.tolvimer-root-ready" ]]; then
    log "debootstrap $SUITE arm64 into $ARM64_ROOT (first stage)"
    # A run that was killed may have left /dev mounted in there.
    if awk -v root="$ARM64_ROOT/" 'index($2 "/", root) == 1 {found = 1} END {exit !found}' /proc/mounts; then
        die "something is still mounted under $ARM64_ROOT; unmount it first"
    fi
    rm -rf --one-file-system "$ARM64_ROOT"
    debootstrap --foreign --arch=arm64 --variant=minbase \
        --include=g++,make,python3-dev,python3-venv,ca-certificates \
        "$SUITE" "$ARM64_ROOT" "$MIRROR" >"/var/tmp/tolvimer-arm64-debootstrap.log" 2>&1 \
        || { tail -30 /var/tmp/tolvimer-arm64-debootstrap.log >&2; die "debootstrap failed"; }
    log "second stage, under qemu"
    chroot "$ARM64_ROOT" /debootstrap/debootstrap --second-stage >>"/var/tmp/tolvimer-arm64-debootstrap.log" 2>&1 \
        || { tail -30 /var/tmp/tolvimer-arm64-debootstrap.log >&2; die "debootstrap's second stage failed"; }
    touch "$ARM64_ROOT/.tolvimer-root-ready"
    echo "root ready after $((SECONDS - start)) s"
fi

for dir in proc dev sys; do
    mkdir -p "$ARM64_ROOT/$dir"
done
mount -t proc proc "$ARM64_ROOT/proc" || die "cannot mount /proc in the root"
mounted+=("$ARM64_ROOT/proc")
mount --rbind /dev "$ARM64_ROOT/dev" || die "cannot mount /dev in the root"
mounted+=("$ARM64_ROOT/dev")
mount -t sysfs sysfs "$ARM64_ROOT/sys" || die "cannot mount /sys in the root"
mounted+=("$ARM64_ROOT/sys")
cp -L /etc/resolv.conf "$ARM64_ROOT/etc/resolv.conf"
# The host's certificate authorities, for pip in the root: a network that
# reaches the package index through a proxy of its own has its authority
# there.
cp -L /etc/ssl/certs/ca-certificates.crt "$ARM64_ROOT/etc/ssl/certs/host-ca-certificates.crt"

log "copying the checkout"
rm -rf "$ARM64_ROOT/tolvimer"
mkdir -p "$ARM64_ROOT/tolvimer"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard \
    | tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$ARM64_ROOT/tolvimer"

in_root() {
    nice -n 10 chroot "$ARM64_ROOT" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INPUT=1 \
        PIP_CERT=/etc/ssl/certs/host-ca-certificates.crt \
        CMAKE_BUILD_PARALLEL_LEVEL="${ARM64_JOBS:-2}" \
        /bin/bash -c "cd /tolvimer && $1"
}

echo "machine in the root: $(in_root 'uname -m'), $(in_root 'python3 --version')"
step=$SECONDS
log "installing the checkout with its test extras"
in_root 'rm -rf /opt/venv && python3 -m venv /opt/venv && /opt/venv/bin/pip install --quiet ".[test]" cmake ninja'
echo "installed in $((SECONDS - step)) s"

step=$SECONDS
log "test suite on aarch64"
status=0
in_root 'PATH=/opt/venv/bin:$PATH python -m pytest -q -p no:cacheprovider -k "not (closed_standard_stream and input)" tests' \
    || status=$?
echo "pytest exit $status after $((SECONDS - step)) s; $((SECONDS - start)) s in all"
exit "$status"
