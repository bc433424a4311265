#!/usr/bin/env bash
# Installs what Olvane needs on Debian 12 and builds the project's own SQLCipher.
# Safe to run again: it asks apt only when a package is missing, and the SQLCipher
# library is cached outside the clone, keyed by version and compile flags.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/deps.sh
. "$here/deps.sh"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "${OLVANE_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all Debian packages present"
    return
  fi
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# SQLCipher from Debian's source package: Debian 12's binary package is too old to
# have the pre-update hook that the database's change events need.
build_sqlcipher() {
  local dest
  dest=$(sqlcipher_dir)
  if [ -f "$dest/lib/libsqlcipher.a" ] && [ -f "$dest/include/sqlite3.h" ] && [ -x "$dest/bin/sqlcipher" ]; then
    echo "setup: SQLCipher cached at $dest"
  else
    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/olvane-sqlcipher.XXXXXX")
    trap 'rm -rf "$scratch"' RETURN
    echo "setup: building SQLCipher $SQLCIPHER_DEB_VERSION in $scratch"

    # A private apt configuration, so that the system's sources stay untouched. The
    # archive address is the one this machine already uses.
    local uris
    uris=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources | head -n 1)
    [ -n "$uris" ] || { echo "setup: no URIs in /etc/apt/sources.list.d/debian.sources" >&2; return 1; }
    mkdir -p "$scratch/parts" "$scratch/lists/partial" "$scratch/cache/archives/partial"
    cat > "$scratch/parts/src.sources" <<SRC
Types: deb-src
URIs: $uris
Suites: $SQLCIPHER_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    local apt_opts=(-o Dir::Etc::sourcelist=- -o "Dir::Etc::sourceparts=$scratch/parts"
                    -o "Dir::State::Lists=$scratch/lists" -o "Dir::Cache=$scratch/cache"
                    -o APT::Sandbox::User=root -q)
    apt-get "${apt_opts[@]}" update
    (cd "$scratch" && apt-get "${apt_opts[@]}" source --download-only --only-source "sqlcipher=$SQLCIPHER_DEB_VERSION")

    local tarball="$scratch/sqlcipher_${SQLCIPHER_VERSION}.orig.tar.gz"
    [ -f "$tarball" ] || { echo "setup: $tarball not downloaded" >&2; return 1; }
    mkdir -p "$scratch/src"
    tar -xzf "$tarball" -C "$scratch/src" --strip-components=1
    (cd "$scratch/src" && ./configure --with-crypto-lib=libcrypto --enable-tempstore=yes >"$scratch/configure.log" 2>&1 \
      || { cat "$scratch/configure.log" >&2; exit 1; })
    # The shell from the same source: the tests' outside reader of our data files (Debian's
    # sqlcipher 3.4.1 cannot read a version-4 file).
    make -C "$scratch/src" sqlite3.c shell.c >"$scratch/make.log" 2>&1 || { tail -50 "$scratch/make.log" >&2; return 1; }

    local cc=cc
    command -v ccache >/dev/null 2>&1 && cc="ccache cc"
    mkdir -p "$scratch/out/lib" "$scratch/out/include" "$scratch/out/bin"
    # shellcheck disable=SC2086
    $cc $SQLCIPHER_CFLAGS -c "$scratch/src/sqlite3.c" -o "$scratch/sqlite3.o"
    # shellcheck disable=SC2086
    $cc $SQLCIPHER_CFLAGS -I"$scratch/src" "$scratch/src/shell.c" "$scratch/sqlite3.o" \
      -o "$scratch/out/bin/sqlcipher" -lcrypto -lpthread -ldl -lm
    ar rcs "$scratch/out/lib/libsqlcipher.a" "$scratch/sqlite3.o"
    cp "$scratch/src/sqlite3.h" "$scratch/src/sqlite3ext.h" "$scratch/out/include/"
    echo "$SQLCIPHER_CFLAGS" > "$scratch/out/flags"

    mkdir -p "$(dirname "$dest")"
    rm -rf "$dest.tmp"
    mv "$scratch/out" "$dest.tmp"
    rm -rf "$dest"
    mv "$dest.tmp" "$dest"
    echo "setup: SQLCipher built into $dest"
  fi
  # CMake looks here unless OLVANE_SQLCIPHER_ROOT says otherwise.
  ln -sfn "$dest" "$(olvane_cache)/sqlcipher"
}

pdns_installed() {
  dpkg-query -W -f='${Status}' pdns-server 2>/dev/null | grep -q 'install ok installed'
}

# The tests start their own pdns_server in namespaces of their own; the service Debian starts
# when it installs the package would answer on the machine's port 53. One that was there
# before is left as it is.
stop_new_pdns_service() {
  pdns_installed || return 0
  if [ -d /run/systemd/system ]; then
    as_root systemctl disable --now pdns.service >/dev/null 2>&1 || true
  elif [ -x /etc/init.d/pdns ]; then
    as_root /etc/init.d/pdns stop >/dev/null 2>&1 || true
  fi
}

pdns_before=no
pdns_installed && pdns_before=yes
install_packages
[ "$pdns_before" = yes ] || stop_new_pdns_service
build_sqlcipher
