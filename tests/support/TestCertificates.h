// A throw-away certificate authority and a server certificate it signed for
// "localhost" and 127.0.0.1, made with openssl in a folder of the caller's,
// for test servers that speak TLS (https, SMTP with STARTTLS).
#pragma once
#include <filesystem>
#include <string>

namespace vog::test {

struct TestCertificates {
  std::filesystem::path caFile;      // ca.pem: what the client trusts
  std::filesystem::path serverCert;  // srv.pem
  std::filesystem::path serverKey;   // srv.key

  // Throws std::runtime_error when openssl fails.
  static TestCertificates makeIn(const std::filesystem::path& folder);
};

}  // namespace vog::test
