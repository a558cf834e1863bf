// A throw-away certificate authority and server certificates, made with the openssl
// command in a scratch directory, for the dashboard's TLS tests.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace qvl::test {

class TlsCerts {
public:
  // A CA, a certificate for 127.0.0.1 and localhost, and one for other.example alone,
  // each signed by the CA; keys of mode 0600.
  TlsCerts();
  bool ready() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  std::string ca() const { return dir_.file("ca.pem"); }
  std::string cert() const { return dir_.file("server.pem"); }
  std::string key() const { return dir_.file("server.key"); }
  std::string otherCert() const { return dir_.file("other.pem"); }
  std::string otherKey() const { return dir_.file("other.key"); }
  // The CA's public key as Chromium's --ignore-certificate-errors-spki-list takes it
  // (SHA-256 of the SubjectPublicKeyInfo, base64).
  std::string caSpki() const;
  const ScratchDir &dir() const { return dir_; }

  // qvlweb's flags for the certificate of 127.0.0.1.
  std::vector<std::string> flags() const { return {"--tls-cert", cert(), "--tls-key", key()}; }

private:
  bool openssl(const std::vector<std::string> &args);
  bool leaf(const std::string &name, const std::string &altNames);
  ScratchDir dir_;
  std::string error_;
};

} // namespace qvl::test
