# Sourced by the scripts that fetch Debian packages from a further suite.
# Prints "URI KEYRING" of the machine's own Debian entry for suite $1, so the extra suite is
# fetched from wherever this machine already gets Debian from.
own_debian_source() {
  local codename=$1 f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    awk -v RS= '/Suites:[^\n]*'"$codename"'([ \n]|$)/ && !/security/ {print; exit}' "$f" |
      awk '/^URIs:/ {u=$2} /^Signed-By:/ {k=$2} END {print u, k}'
  elif [ -f /etc/apt/sources.list ]; then
    awk -v c="$codename" '$1=="deb" && $0 !~ /security/ {
        k=""; u=""
        for (i=2;i<=NF;i++) {
          if ($i ~ /^\[/) { if (match($0, /signed-by=[^] ]+/)) k=substr($0, RSTART+10, RLENGTH-10); continue }
          if ($i ~ /\]$/) continue
          if (u=="") u=$i; else if ($i==c) { print u, k; exit }
        }
      }' /etc/apt/sources.list
  fi
}
