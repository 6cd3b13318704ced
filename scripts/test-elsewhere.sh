#!/usr/bin/env bash
# Runs the test suite the way a user of another machine would. On request only: each run takes
# tens of minutes.
#
#   scripts/test-elsewhere.sh debian [SUITE]   a fresh Debian chroot (SUITE trixie by default,
#                                              or bookworm) made with debootstrap: the README's
#                                              scripts/test.sh there, end-to-end tests included
#   scripts/test-elsewhere.sh armhf            the tests cross-built for 32-bit ARM against the
#                                              armhf libraries of Debian 13 and run under
#                                              qemu-user (without the end-to-end and bench tests)
#
# Tests the committed HEAD, as a fresh clone would. Needs root, debootstrap and, for armhf,
# qemu-user-static and binfmt-support. RVX_CHROOTS (default /var/tmp/rvx-chroots) holds the
# chroots, which are kept for the next run; RVX_CPUS (a processor list such as 0-1, default all)
# the processors the run may use, and so its number of parallel jobs.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "test-elsewhere.sh: run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
chroots=${RVX_CHROOTS:-/var/tmp/rvx-chroots}
cpus=${RVX_CPUS:-0-$(($(nproc) - 1))}
# shellcheck source=scripts/debian-source.sh
. "$here/scripts/debian-source.sh"

usage() { sed -n '2,15s/^# \{0,1\}//p' "$0" >&2; exit 2; }

# A minimal Debian of the suite, made once.
make_chroot() {
  local suite=$1 root=$2 uri keyring
  [ -x "$root/bin/bash" ] && return 0
  command -v debootstrap >/dev/null || { echo "test-elsewhere.sh: install debootstrap" >&2; exit 1; }
  read -r uri keyring < <(own_debian_source "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")") || true
  [ -n "${uri:-}" ] || { echo "test-elsewhere.sh: no Debian source entry found on this machine" >&2; exit 1; }
  mkdir -p "$chroots"
  debootstrap --variant=minbase --include=ca-certificates ${keyring:+--keyring="$keyring"} "$suite" "$root" "$uri"
}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"; done
  mounted=()
}
trap unmount_all EXIT

mount_system() {
  local root=$1
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's own local certificate authorities (a site's TLS proxy, for example), so that
  # apt and npm inside reach what the machine itself reaches.
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
  fi
}

# The committed tree, as a fresh clone has it, in /root/rvx of the chroot.
copy_sources() {
  local root=$1
  rm -rf "$root/root/rvx"
  mkdir -p "$root/root/rvx"
  git -C "$here" archive HEAD | tar -x -C "$root/root/rvx"
}

in_chroot() {
  local root=$1
  shift
  nice taskset -c "$cpus" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -euo pipefail -c "$@"
}

run_debian() {
  local suite=${1:-trixie}
  local root="$chroots/$suite"
  make_chroot "$suite" "$root"
  mount_system "$root"
  copy_sources "$root"
  in_chroot "$root" 'cd /root/rvx && time scripts/test.sh'
}

# Cross-built on an amd64 Debian 13 with its armhf libraries; the kernel runs the armhf
# programs through qemu-user (binfmt), also those the tests start themselves.
armhf_packages="crossbuild-essential-armhf cmake ninja-build pkg-config git rapidjson-dev
  socat python3-pymodbus python3-serial-asyncio openssl iproute2 nodejs libc6:armhf
  libmodbus-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf libboost-dev:armhf
  libboost-filesystem-dev:armhf libboost-date-time-dev:armhf libboost-system-dev:armhf
  libbotan-2-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  libopen62541-1.4-dev:armhf libmbedtls-dev:armhf"

run_armhf() {
  local root="$chroots/trixie-armhf-build"
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || {
    echo "test-elsewhere.sh: armhf programs do not run here: install qemu-user-static and binfmt-support" \
      "(and enable them: update-binfmts --enable qemu-arm)" >&2
    exit 1
  }
  make_chroot trixie "$root"
  mount_system "$root"
  copy_sources "$root"
  in_chroot "$root" "
    dpkg --add-architecture armhf
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(echo $armhf_packages)
    cd /root/rvx
    cat >armhf.cmake <<'EOF'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
EOF
    export PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig
    cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=armhf.cmake
    time cmake --build build-armhf
    time ctest --test-dir build-armhf -LE 'e2e|bench' -j \$(nproc) --output-on-failure"
}

case "${1:-}" in
debian) run_debian "${2:-}" ;;
armhf) run_armhf ;;
*) usage ;;
esac
