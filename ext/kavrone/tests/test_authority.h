#pragma once
// Throw-away certificate material made with the openssl tool at run time, in a folder of the
// test's own: a certificate authority, leaf certificates it signs for given subject alternative
// names, and self-signed ones. EC P-256 keys, SHA-256 signatures, valid for a day.

#include <atomic>
#include <fstream>
#include <string>

#include "peer_process.h"

namespace kavrone::test {

// A certificate and its key, PEM files.
struct tls_leaf {
  std::string cert;
  std::string key;
};

class test_authority {
public:
  // The authority's files are "<name>.pem" and "<name>.key" in `folder`.
  test_authority(std::string folder, const std::string& name) : folder_(std::move(folder)) {
    cert_ = folder_ + "/" + name + ".pem";
    key_ = folder_ + "/" + name + ".key";
    run_peer({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key_, "-out", cert_, "-subj", "/CN=Olvane test authority " + name, "-days", "1", "-sha256",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }

  // The authority's certificate: what a client trusts.
  const std::string& certificate() const { return cert_; }

  // A server certificate signed by this authority; `san` as openssl writes it ("IP:127.0.0.1",
  // "DNS:localhost").
  tls_leaf issue(const std::string& name, const std::string& san) const {
    const tls_leaf leaf{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
    const std::string request = folder_ + "/" + name + ".csr";
    const std::string extensions = folder_ + "/" + name + ".ext";
    run_peer({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", leaf.key, "-out", request, "-subj", "/CN=" + name});
    std::ofstream(extensions) << "subjectAltName=" << san
                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    static std::atomic<int> serial{1000};
    run_peer({"openssl", "x509", "-req", "-in", request, "-CA", cert_, "-CAkey", key_, "-set_serial",
              std::to_string(++serial), "-out", leaf.cert, "-days", "1", "-sha256", "-extfile", extensions});
    return leaf;
  }

  // A certificate that signs itself, naming `san` all the same.
  static tls_leaf self_signed(const std::string& folder, const std::string& name, const std::string& san) {
    const tls_leaf leaf{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    run_peer({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", leaf.key, "-out", leaf.cert, "-subj", "/CN=" + name, "-days", "1", "-sha256", "-addext",
              "subjectAltName=" + san});
    return leaf;
  }

private:
  std::string folder_;
  std::string cert_;
  std::string key_;
};

}  // namespace kavrone::test
