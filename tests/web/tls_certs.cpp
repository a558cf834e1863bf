/*
 * Makes a throw-away CA and two server certificates by running the openssl command in a scratch
 * directory, and keeps the first failure in error_ so that ready() reports it. The constructor
 * makes the CA before leaf() signs each server key with it, and openssl() runs one command and
 * records its subcommand and standard error.
 */
#include "tests/web/tls_certs.h"

#include <sys/stat.h>

namespace qvl::test {

TlsCerts::TlsCerts() {
  // The CA comes first because each leaf is signed with ca.pem and ca.key; if it fails, no leaf is
  // attempted.
  if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                dir_.file("ca.key"), "-out", ca(), "-days", "2", "-subj", "/CN=QVL test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return;
  // Stops at the first leaf that fails, so error_ names that one.
  if (!leaf("server", "IP:127.0.0.1,DNS:localhost") || !leaf("other", "DNS:other.example"))
    return;
}

bool TlsCerts::leaf(const std::string &name, const std::string &altNames) {
  dir_.write(name + ".ext", "subjectAltName=" + altNames +
                                "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n");
  // req makes the key and signing request; x509 -req then signs it with the CA key and takes the
  // SAN and serverAuth usage from the .ext file.
  bool ok = openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     dir_.file(name + ".key"), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + name}) &&
            openssl({"x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", ca(), "-CAkey", dir_.file("ca.key"),
                     "-CAcreateserial", "-out", dir_.file(name + ".pem"), "-days", "2", "-extfile",
                     dir_.file(name + ".ext")});
  // Runs even when openssl failed; qvlweb refuses a key that others can read.
  chmod(dir_.file(name + ".key").c_str(), 0600);
  return ok;
}

bool TlsCerts::openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  if (run(argv, "", out, err) != 0) {
    error_ = "openssl " + args[0] + ": " + err;
    return false;
  }
  return true;
}

std::string TlsCerts::caSpki() const {
  std::string der, digest, err;
  // openssl x509 -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64
  std::string pem;
  if (run({"/usr/bin/openssl", "x509", "-in", ca(), "-noout", "-pubkey"}, "", pem, err) != 0)
    return "";
  // The PEM public key from the first command is fed to this one on standard input.
  if (run({"/usr/bin/openssl", "pkey", "-pubin", "-outform", "DER", "-out", dir_.file("ca.spki")}, pem, der, err) != 0)
    return "";
  if (run({"/usr/bin/openssl", "dgst", "-sha256", "-binary", "-out", dir_.file("ca.spki.sha256"), dir_.file("ca.spki")},
          "", digest, err) != 0)
    return "";
  std::string b64;
  if (run({"/usr/bin/openssl", "base64", "-A", "-in", dir_.file("ca.spki.sha256")}, "", b64, err) != 0)
    return "";
  // Strips the trailing line end so the value is the bare base64 text.
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r'))
    b64.pop_back();
  return b64;
}

} // namespace qvl::test
