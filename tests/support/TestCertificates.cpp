/*
 * Runs one shell line of openssl commands in the caller's folder to make an authority, a server
 * key with its request, and the certificate the authority signs for it, then hands back the paths
 * a TLS test needs.
 */
#include "support/TestCertificates.h"

#include <stdexcept>

#include "support/TestPaths.h"

namespace vog::test {

TestCertificates TestCertificates::makeIn(const std::filesystem::path& folder) {
  const std::string d = folder.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  int status = 0;
  // Joined by &&, the first step that fails ends the chain and sets the status; 2>&1 brings
  // openssl's messages into out for the exception.
  std::string out = runCommand("cd " + test::shellQuoted(d) + " && openssl req -x509 " + ec +
                                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=VogTestCA 2>&1 && "
                                   "openssl req " +
                                   ec +
                                   " -keyout srv.key -out srv.csr -subj /CN=localhost 2>&1 && "
                                   "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
                                   "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                   "-out srv.pem -days 2 -extfile san.ext 2>&1",
                               &status);
  if (status != 0) throw std::runtime_error("openssl failed: " + out);
  return {folder / "ca.pem", folder / "srv.pem", folder / "srv.key"};
}

}  // namespace vog::test
