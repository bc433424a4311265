# Libraries come from Debian's packages, except SQLCipher, which scripts/setup.sh builds
# from Debian's source package into a cache outside the clone.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
find_package(msgpack REQUIRED CONFIG NAMES msgpack msgpackc-cxx)
# http-parser ships no pkg-config or CMake file.
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(olvane_http_parser UNKNOWN IMPORTED GLOBAL)
set_target_properties(olvane_http_parser PROPERTIES
  IMPORTED_LOCATION "${HTTP_PARSER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${HTTP_PARSER_INCLUDE_DIR}")
add_library(olvane::http_parser ALIAS olvane_http_parser)

set(OLVANE_SQLCIPHER_ROOT "" CACHE PATH "Folder holding SQLCipher's include/ and lib/ (default: the set-up script's cache)")
if(NOT OLVANE_SQLCIPHER_ROOT)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_olvane_cache "$ENV{XDG_CACHE_HOME}/olvane")
  else()
    set(_olvane_cache "$ENV{HOME}/.cache/olvane")
  endif()
  set(OLVANE_SQLCIPHER_ROOT "${_olvane_cache}/sqlcipher")
endif()
set(_sqlcipher_dir "${OLVANE_SQLCIPHER_ROOT}")
if(NOT EXISTS "${_sqlcipher_dir}/lib/libsqlcipher.a" OR NOT EXISTS "${_sqlcipher_dir}/include/sqlite3.h")
  message(FATAL_ERROR "SQLCipher not found under ${OLVANE_SQLCIPHER_ROOT}: run scripts/setup.sh")
endif()

# The only SQLite linked into the programs: its header shadows the system's sqlite3.h.
add_library(olvane_sqlcipher STATIC IMPORTED GLOBAL)
set_target_properties(olvane_sqlcipher PROPERTIES
  IMPORTED_LOCATION "${_sqlcipher_dir}/lib/libsqlcipher.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_sqlcipher_dir}/include"
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC;SQLITE_ENABLE_PREUPDATE_HOOK;SQLITE_ENABLE_SESSION"
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads;${CMAKE_DL_LIBS};m")
add_library(olvane::sqlcipher ALIAS olvane_sqlcipher)
