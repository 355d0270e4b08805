#include "support/ProviderFake.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groundwork/http/HTTPConnectionFactory.h"

namespace vog::test {
namespace {

// One certificate authority for the program and one server certificate per
// fake naming the provider's hosts.
ScratchDir& certificateDir() {
  // Never deleted, like the fakes whose certificates and standard error files lie in it.
  static auto* dir = new ScratchDir();
  return *dir;
}

// Only success is remembered: after a failure, the other kind's first start runs openssl again.
bool makeCA(std::string* failure) {
  static bool made = false;
  if (made) return true;
  const std::string d = certificateDir().path().string();
  int status = -1;
  std::string out =
      runCommand("cd " + test::shellQuoted(d) +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                     "-out ca.pem -days 2 -subj /CN=VogTestCA 2>&1",
                 &status);
  if (status != 0) {
    if (failure) *failure = "openssl (CA): " + out;
    return false;
  }
  made = true;
  return true;
}

// Needs ca.pem and ca.key from makeCA in the same folder. The name goes unquoted into the shell
// command and prefixes each file, so it must be a plain word that differs per kind.
bool makeServerCertificate(const std::string& name, const std::vector<std::string>& hosts, std::string* failure) {
  const std::string d = certificateDir().path().string();
  std::string san = "subjectAltName=";
  // For Dropbox this yields "subjectAltName=DNS:api.dropboxapi.com,DNS:content.dropboxapi.com", so
  // one certificate holds for both hosts.
  for (std::size_t i = 0; i < hosts.size(); ++i) san += (i ? ",DNS:" : "DNS:") + hosts[i];
  int status = -1;
  std::string out = runCommand(
      fmt::format("cd {0} && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {1}.key "
                  "-out {1}.csr -subj /CN={2} 2>&1 && printf '%s\\n' '{3}' > {1}.ext && openssl x509 -req -in {1}.csr "
                  "-CA ca.pem -CAkey ca.key -CAcreateserial -out {1}.pem -days 2 -extfile {1}.ext 2>&1",
                  test::shellQuoted(d), name, hosts.front(), san),
      &status);
  if (status != 0) {
    if (failure) *failure = "openssl (server): " + out;
    return false;
  }
  return true;
}

std::vector<std::string>& routes() {
  static std::vector<std::string> r;
  return r;
}

}  // namespace

ProviderFake* ProviderFake::shared(Kind kind, std::string* failure) {
  static ProviderFake* fakes[2] = {nullptr, nullptr};
  static std::string failures[2];
  const int index = kind == Kind::OneDrive ? 0 : 1;
  // A kind that failed once is not tried again; its stored reason is handed to each later caller.
  if (fakes[index] == nullptr && failures[index].empty()) {
    auto fake = std::unique_ptr<ProviderFake>(new ProviderFake());
    const std::string name = kind == Kind::OneDrive ? "onedrive" : "dropbox";
    fake->hosts_ = kind == Kind::OneDrive
                       ? std::vector<std::string>{"graph.microsoft.com", "login.microsoftonline.com", "files.onedrive.test"}
                       : std::vector<std::string>{"api.dropboxapi.com", "content.dropboxapi.com"};
    std::string why;
    if (!makeCA(&why) || !makeServerCertificate(name, fake->hosts_, &why)) {
      failures[index] = why;
    } else {
      fake->root_ = std::make_unique<ScratchDir>();
      const std::string d = certificateDir().path().string();
      PeerOptions options;
      options.argv = {stdlibPython3(), (supportDir() / (name + "_fake.py")).string(), "--root",
                      fake->root_->path().string(), "--cert", d + "/" + name + ".pem", "--key", d + "/" + name + ".key"};
      options.stderrFile = certificateDir().path() / (name + "-stderr.txt");
      auto started = PeerProcess::startWithReadyLine(options);
      if (!started) {
        failures[index] = name + " fake did not start: " + started.error().description();
      } else {
        fake->peer_ = std::move(*started);
        for (const auto& host : fake->hosts_) routes().push_back(fmt::format("{}:443:127.0.0.1:{}", host, fake->peer_->port()));
        // Ownership ends here on purpose: the fake and its peer serve until the program ends. On
        // the failure paths the unique_ptr still frees the object.
        fakes[index] = fake.release();
      }
    }
  }
  if (fakes[index] == nullptr) {
    if (failure) *failure = failures[index];
    return nullptr;
  }
  fakes[index]->installRouting();
  return fakes[index];
}

void ProviderFake::installRouting() {
  auto& factory = HTTPConnectionFactory::theFactory();
  factory.setCAFile((certificateDir().path() / "ca.pem").string());
  // Passes the routes of every fake started so far, so using one kind keeps the other reachable.
  factory.setConnectToForTesting(routes());
}

// Answers a null value when the request fails and a discarded one when the body is not JSON; the
// parser's false argument turns off its exceptions.
nlohmann::json ProviderFake::control(const std::string& method, const std::string& path) {
  installRouting();
  auto connection =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL("https://" + host() + path, method, nullptr);
  auto answer = connection->executeRequestWithBody({});
  if (!answer) return nlohmann::json();
  return nlohmann::json::parse(answer->begin(), answer->end(), nullptr, false);
}

void ProviderFake::reset() { control("POST", "/_test/reset"); }

void ProviderFake::post(const std::string& path, const nlohmann::json& body) {
  installRouting();
  auto connection =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL("https://" + host() + path, "POST", nullptr);
  // Kept in a local because the span below only points into it during the request.
  const std::string text = body.dump();
  (void)connection->executeRequestWithBody(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ProviderFake::addFault(const nlohmann::json& fault) { post("/_test/fault", fault); }

void ProviderFake::answerDigestsNotOfTheBytes(bool notOfTheBytes) {
  post("/_test/digests", nlohmann::json{{"not_of_bytes", notOfTheBytes}});
}

nlohmann::json ProviderFake::log() { return control("GET", "/_test/log"); }

}  // namespace vog::test
