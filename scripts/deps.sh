# Shared by the set-up and build scripts: what the project needs and where it caches it.

OLVANE_PACKAGES=(
  # tool chain
  cmake ninja-build g++ clang libclang-rt-14-dev lld ccache pkg-config make tcl
  # libraries
  libssl-dev libuv1-dev libyajl-dev libmsgpack-cxx-dev libhttp-parser-dev liburiparser-dev
  zlib1g-dev libclips-dev libhpdf-dev
  # reference libraries the tests and benchmarks compare against
  libldns-dev libcups2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-msgpack python3-websockets python3-dnspython
  python3-jsonpatch
  # real peers the tests talk to
  microsocks curl jq bind9-dnsutils iproute2 systemd cups-daemon cups-client zip
  openssl gnutls-bin nodejs node-ws cups-ipp-utils tinyproxy wrk nginx-light sqlite3 stunnel4
  knot-dnsutils knot dnsperf avahi-daemon avahi-utils libavahi-client-dev clips dbus-daemon
  # the public DNS zone servers (the master's zone client; behind stunnel4 in its tests)
  pdns-server pdns-backend-sqlite3
  # printed documents checked (print tasks): structure and page sizes
  qpdf poppler-utils
  # the URF to PDF benchmark's reference converter (rastertopdf)
  cups-filters-core-drivers
  # the browser that loads the web application
  chromium-headless-shell
  # the helper's account look-ups (PAM) and their test doubles
  libpam0g-dev pamtester libnss-wrapper libpam-wrapper
  # the helper's SNMP supply probe (snmpwalk) and the agent its tests ask
  snmp snmpd
  # the SQLCipher source download
  apt debian-archive-keyring
)

SQLCIPHER_VERSION=4.6.1
SQLCIPHER_DEB_VERSION=4.6.1-2
SQLCIPHER_SUITE=trixie
SQLCIPHER_CFLAGS="-O2 -fPIC -DNDEBUG -DSQLITE_HAS_CODEC -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_TEMP_STORE=2 -DSQLCIPHER_CRYPTO_OPENSSL"

olvane_cache() {
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/olvane"
}

sqlcipher_dir() {
  local key
  key=$(printf '%s\n%s\n' "$SQLCIPHER_CFLAGS" "$(cc --version 2>/dev/null | head -1)" | sha1sum | cut -c1-12)
  echo "$(olvane_cache)/sqlcipher-$SQLCIPHER_DEB_VERSION-$key"
}
