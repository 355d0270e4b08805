/*
 * Keeps one fake service process for the program and steers it over HTTP through its /_control/
 * paths. A test gets the object from shared(), calls install() to redirect the Amazon Drive
 * classes and clear old state, then sets faults and reads the request log. These calls all go
 * through control(), which reports a failed call as a test failure.
 */
#include "support/AmazonDriveFake.h"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveSettings.h"
#include "destinations/oauth/AmazonDriveFactory.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/http/HTTPConnectionFactory.h"

namespace vog::test {

// The static initializer runs once, so a failed start is remembered as null and not retried.
AmazonDriveFake* AmazonDriveFake::shared() {
  static AmazonDriveFake* fake = [] {
    auto* made = new AmazonDriveFake;  // lives for the program
    made->dir_ = std::make_unique<ScratchDir>();
    PeerOptions options;
    options.argv = {stdlibPython3(), (supportDir() / "amazondrive_fake.py").string()};
    options.stderrFile = made->dir_->path() / "stderr.txt";
    auto started = PeerProcess::startWithReadyLine(options);
    // The cast gives both returns of the lambda the same type, which its deduced return type
    // requires.
    if (!started) return static_cast<AmazonDriveFake*>(nullptr);
    made->peer_ = std::move(*started);
    return made;
  }();
  return fake;
}

std::string AmazonDriveFake::base() const { return fmt::format("http://127.0.0.1:{}", peer_->port()); }

void AmazonDriveFake::install() {
  AmazonDriveSettings::setServiceBaseForTesting(base());
  OAuthClientCredentials::setOverrideForTesting(
      OAuthClientCredentials::kAmazonDrive,
      OAuthClientCredentials{"amzn1.application-oa2-client.0123456789abcdef0123456789abcdef",
                             std::string(64, 'c')});
  control("reset");
  // Tokens of an earlier test name a drive that no longer knows them.
  for (const char* refresh : {"refresh-token", "refresh-a", "refresh-b"})
    AmazonDriveFactory::sharedAmazonDriveFactory().amazonDriveDidChangeAccessToken(std::nullopt, refresh);
}

nlohmann::json AmazonDriveFake::control(const std::string& what, const nlohmann::json& body) {
  // These two only read state and go out as GET, where the body argument is ignored. Other names
  // are sent as POST.
  const bool get = what == "log" || what == "nodes";
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(
      fmt::format("{}/_control/{}", base(), what), get ? "GET" : "POST", nullptr);
  const std::string text = body.dump();
  connection->setRequestHeader("application/json", "Content-Type");
  auto answer = get ? connection->executeRequest()
                    : connection->executeRequestWithBody(
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!answer || connection->responseCode() != 200) {
    // Records the failure without stopping the test, so callers go on with a JSON null.
    ADD_FAILURE() << "control " << what << " failed";
    return nullptr;
  }
  return nlohmann::json::parse(answer->begin(), answer->end(), nullptr, false);
}

// An empty object is sent as "{}", whereas a default JSON value would be sent as "null".
nlohmann::json AmazonDriveFake::control(const std::string& what) { return control(what, nlohmann::json::object()); }

nlohmann::json AmazonDriveFake::requests() { return control("log"); }

void AmazonDriveFake::clearLog() { control("clearlog"); }

void AmazonDriveFake::fault(const std::string& method, const std::string& pathRegex, int status,
                            const std::string& body, const std::string& contentType, int times, bool drop) {
  // The extra brace level makes "faults" an array holding one object. With one level less it would
  // become the object itself.
  control("faults", {{"faults",
                      {{{"method", method},
                        {"path", pathRegex},
                        {"status", status},
                        {"body", body},
                        {"contentType", contentType},
                        {"times", times},
                        {"drop", drop}}}}});
}

// Counts afresh from the whole log, so call clearLog() first to count from a certain point. If the
// log cannot be fetched, the loop sees null and the result is 0.
int AmazonDriveFake::count(const std::string& method, const std::string& pathRegex) {
  const std::regex re(pathRegex);
  int n = 0;
  for (const auto& r : requests()) {
    // regex_search accepts a match anywhere in the path: "/nodes" also counts "/nodes/x/children"
    // unless the pattern is anchored with ^ and $.
    if (r["method"] == method && std::regex_search(r["path"].get<std::string>(), re)) ++n;
  }
  return n;
}

}  // namespace vog::test
