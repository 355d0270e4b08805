/*
 * Runs a Python proxy as a peer process and works with it through two files in a scratch folder:
 * rules go out in rules.json, and log.jsonl comes back with one JSON object per line. No tallies
 * are kept here: each query reads the log again from its start, so it covers what was logged since
 * takeLog() removed the file.
 */
#include "support/S3FaultProxy.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace vog::test {

namespace fs = std::filesystem;

S3FaultProxy::S3FaultProxy(int upstreamPort) {
  // Must come before the start, so that the script finds a rules file at once: generation 1, with
  // no rules.
  setRules(nlohmann::json::array());
  PeerOptions options;
  options.argv = {stdlibPython3(), (supportDir() / "s3_fault_proxy.py").string(), std::to_string(upstreamPort),
                  (dir_.path() / "rules.json").string(), (dir_.path() / "log.jsonl").string()};
  if (auto started = PeerProcess::startWithReadyLine(options)) {
    peer_ = std::move(*started);
  } else {
    startError_ = started.error().description();
  }
}

void S3FaultProxy::setRules(const nlohmann::json& rules) {
  std::ofstream(dir_.path() / "rules.json.new")
      << nlohmann::json{{"generation", ++generation_}, {"rules", rules}}.dump();
  // The temporary stream closed with the statement above, so the rename swaps in a complete file:
  // a reader gets the old rules or the new, not half of them.
  fs::rename(dir_.path() / "rules.json.new", dir_.path() / "rules.json");
}

template <class Fn>
void S3FaultProxy::forEachLogged(Fn fn) const {
  std::ifstream log(dir_.path() / "log.jsonl");
  // A missing log, as after takeLog(), yields no lines and so zero totals; parse throws on a line
  // that is not whole JSON.
  for (std::string line; std::getline(log, line);) fn(nlohmann::json::parse(line));
}

int S3FaultProxy::requestsMatching(std::string_view method, const std::string& pathExpression) const {
  const std::regex expression(pathExpression);
  int count = 0;
  forEachLogged([&](const nlohmann::json& entry) {
    // The search matches anywhere in the path, so an expression for a whole path needs ^ and $.
    if (entry["method"] == method && std::regex_search(entry["path"].get<std::string>(), expression)) ++count;
  });
  return count;
}

std::map<std::string, int> S3FaultProxy::faultsServed() const {
  std::map<std::string, int> served;
  forEachLogged([&](const nlohmann::json& entry) {
    if (!entry["fault"].is_null()) ++served[entry["fault"].get<std::string>()];
  });
  return served;
}

std::uint64_t S3FaultProxy::bytesSent(std::string_view method) const {
  std::uint64_t total = 0;
  forEachLogged([&](const nlohmann::json& entry) {
    if (entry["method"] == method) total += entry.value("sent", std::uint64_t{0});
  });
  return total;
}

std::uint64_t S3FaultProxy::bytesAnswered(std::string_view method) const {
  std::uint64_t total = 0;
  forEachLogged([&](const nlohmann::json& entry) {
    if (entry["method"] == method) total += entry.value("answered", std::uint64_t{0});
  });
  return total;
}

void S3FaultProxy::takeLog() { fs::remove(dir_.path() / "log.jsonl"); }

}  // namespace vog::test
