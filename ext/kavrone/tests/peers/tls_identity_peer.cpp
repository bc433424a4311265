// A second process for the TLS identity tests: several start together on one identity file
// that does not exist yet, each waiting for its standard input to end so that all of them
// set up their identity at the same moment. Each then prints the certificate its server
// filters present (PEM) and exits 0, or exits 1 when it has none.
//
// Usage: kavrone_tls_identity_peer <identity file>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kavrone/tls.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <identity file>\n", argv[0]);
    return 2;
  }
  kavrone::tls::set_identity_file(argv[1]);
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  const std::string pem = kavrone::tls::server_certificate_pem();
  if (pem.empty()) return 1;
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  return 0;
}
