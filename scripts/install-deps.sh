#!/usr/bin/env bash
# Installs everything the gateway needs to build, run and test on Debian 12 or 13.
# Safe to run again: it only installs what is missing.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "install-deps.sh: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

base_packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-dev
  libmodbus-dev libspdlog-dev libfmt-dev rapidjson-dev
  libboost-filesystem-dev libboost-date-time-dev libboost-system-dev libboost-dev
  libbotan-2-dev libgtest-dev libgmock-dev libbenchmark-dev
  socat python3-pymodbus python3-serial-asyncio openssl iproute2
)
# open62541 1.4 (with mbed TLS 3.6) ships with Debian 13 ("trixie").
trixie_packages=(libopen62541-1.4-dev libmbedtls-dev)
# The pinned node-opcua needs Node.js 20.19 or newer (Debian 12 has 18, Debian 13 20.19);
# a machine may already have a recent enough one of its own.
node_major_minor_needed="20 19"

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# shellcheck source=scripts/debian-source.sh
. "$(dirname "$0")/debian-source.sh"

add_trixie_suite() {
  local list=/etc/apt/sources.list.d/rvx-trixie.sources pin=/etc/apt/preferences.d/rvx-trixie
  [ -f "$list" ] && return 0
  read -r uri keyring < <(own_debian_source "$codename") || true
  [ -n "${uri:-}" ] || { echo "install-deps.sh: no Debian source entry found for $codename" >&2; exit 1; }
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: trixie"
    echo "Components: main"
    [ -n "${keyring:-}" ] && echo "Signed-By: $keyring"
  } >"$list"
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' >"$pin"
}

node_is_recent() {
  command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 || return 1
  # shellcheck disable=SC2086
  node -e 'const [M, m] = process.versions.node.split(".").map(Number);
           process.exit(M > +process.argv[1] || (M === +process.argv[1] && m >= +process.argv[2]) ? 0 : 1)' \
    $node_major_minor_needed
}

updated=no
apt_update() { [ "$updated" = yes ] || { apt-get update -qq; updated=yes; }; }

todo=$(missing "${base_packages[@]}")
if [ -n "$todo" ]; then
  apt_update
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $todo
fi

todo=$(missing "${trixie_packages[@]}")
if [ -n "$todo" ]; then
  if [ "$codename" = bookworm ]; then
    add_trixie_suite
    updated=no
    apt_update
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends -t trixie $todo
  else
    apt_update
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $todo
  fi
fi

if ! node_is_recent; then
  if [ "$codename" = bookworm ]; then
    add_trixie_suite
    updated=no
    apt_update
    apt-get install -y -qq --no-install-recommends -t trixie nodejs npm
  else
    apt_update
    apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  node_is_recent || { echo "install-deps.sh: Node.js $(node --version 2>/dev/null) is older than the end-to-end client needs" >&2; exit 1; }
fi

# node-opcua for the end-to-end suite, pinned by the committed lock file.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/e2e/package-lock.json" ] && [ ! -d "$here/tests/e2e/node_modules" ]; then
  (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
