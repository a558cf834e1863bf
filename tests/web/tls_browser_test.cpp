// The dashboard over https in Debian's headless Chromium (driven by playwright-core),
// with the test CA as a trust anchor of a throw-away NSS database in the browser's HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "tests/support/web_lab.h"
#include "tests/web/tls_certs.h"

namespace qvl::test {
namespace {

// A HOME whose NSS database (where Chromium on Linux finds the user's certificates)
// trusts the CA to name web servers; "" when certutil fails.
std::string homeTrusting(const ScratchDir &dir, const std::string &ca, std::string &error) {
  std::string db = "sql:" + dir.file("home/.pki/nssdb"), out, err;
  std::filesystem::create_directories(dir.file("home/.pki/nssdb"));
  if (run({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"}, "", out, err) != 0 ||
      run({"/usr/bin/certutil", "-A", "-d", db, "-n", "QVL test CA", "-t", "C,,", "-i", ca}, "", out, err) != 0) {
    error = "certutil: " + out + err;
    return "";
  }
  return dir.file("home");
}

int chromium(const WebLab &lab, const std::string &home, const char *mode, std::string &out, std::string &err) {
  return run({"/usr/bin/env", "node", sourcePath("tests/web/tls.mjs"), lab.url(), mode}, "", out, err,
             {std::string("QVL_WEB_NPM=") + QVL_WEB_NPM_DIR, "HOME=" + home});
}

TEST(TlsBrowser, ThePageOverHttpsIsLiveAndAWrongNameIsRefused) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ready()) << certs.error();
  ScratchDir dir;
  std::string error, out, err;
  std::string home = homeTrusting(dir, certs.ca(), error);
  ASSERT_FALSE(home.empty()) << error;
  {
    WebLab lab(certs.flags());
    ASSERT_TRUE(lab.ready()) << lab.error();
    EXPECT_EQ(chromium(lab, home, "trusted", out, err), 0) << out << err << "\nqvlweb:\n" << lab.webLog();
    std::cout << out;
  }
  // The same CA signed it, but for other.example: the name does not match 127.0.0.1.
  WebLab other({"--tls-cert", certs.otherCert(), "--tls-key", certs.otherKey()});
  ASSERT_TRUE(other.ready()) << other.error();
  EXPECT_EQ(chromium(other, home, "refused", out, err), 0) << out << err;
  std::cout << out;
}

} // namespace
} // namespace qvl::test
