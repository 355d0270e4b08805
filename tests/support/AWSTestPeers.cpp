/*
 * Starts Python servers as child processes and waits for their ready line before tests talk to
 * them. The moto server is created once and kept in globals, while each AWSFaultServer owns a
 * process and a folder through which script and log are exchanged as files. ScopedAWSHost swaps
 * the environment variable around a test.
 */
#include "support/AWSTestPeers.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vog::test {

namespace {
ScratchDir* gMotoDir = nullptr;
PeerProcess* gMoto = nullptr;
// Tells "not tried yet" from "tried and failed", so a failed start is not repeated for each
// caller.
bool gMotoTried = false;
}  // namespace

PeerProcess* sharedMotoAWSServices() {
  if (gMotoTried) return gMoto;
  gMotoTried = true;
  gMotoDir = new ScratchDir();
  PeerOptions options;
  options.argv = {"python3", (supportDir() / "moto_aws_services.py").string()};
  options.workingDirectory = gMotoDir->path();
  options.stderrFile = gMotoDir->path() / "stderr.txt";
  options.timeout = std::chrono::milliseconds(60000);
  auto started = PeerProcess::startWithReadyLine(options);
  if (started) {
    gMoto = started->release();
    // Stopped by the process group's end at exit; the object lives as long as the program.
    std::atexit([] {
      // The process goes before the folder that holds its working directory and stderr file.
      delete gMoto;
      gMoto = nullptr;
      delete gMotoDir;
    });
  }
  return gMoto;
}

std::string motoAWSServicesBaseURL() {
  PeerProcess* moto = sharedMotoAWSServices();
  return moto ? "http://127.0.0.1:" + std::to_string(moto->port()) : std::string();
}

std::unique_ptr<AWSFaultServer> AWSFaultServer::start(const nlohmann::json& answers) {
  std::unique_ptr<AWSFaultServer> server(new AWSFaultServer());
  {
    // The inner block closes the stream, so the script is fully on disk before the server starts.
    std::ofstream script(server->dir_ / "script.json");
    script << answers.dump();
  }
  PeerOptions options;
  options.argv = {stdlibPython3(), (supportDir() / "aws_fault_server.py").string(),
                  (server->dir_ / "script.json").string(), (server->dir_ / "log.jsonl").string()};
  options.workingDirectory = server->dir_.path();
  auto started = PeerProcess::startWithReadyLine(options);
  if (!started) return nullptr;
  server->peer_ = std::move(*started);
  return server;
}

std::string AWSFaultServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(peer_->port()); }

std::vector<nlohmann::json> AWSFaultServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream log(dir_ / "log.jsonl");
  std::string line;
  while (std::getline(log, line)) {
    // Parses without exceptions, so a line caught half written is skipped.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

ScopedAWSHost::ScopedAWSHost(const std::string& value) {
  if (const char* old = std::getenv("AWS_HOST")) {
    hadValue_ = true;
    // Copied, because the later setenv may invalidate the pointer from getenv.
    oldValue_ = old;
  }
  ::setenv("AWS_HOST", value.c_str(), 1);
}

ScopedAWSHost::~ScopedAWSHost() {
  // A variable that was unset is removed again, not left empty.
  if (hadValue_)
    ::setenv("AWS_HOST", oldValue_.c_str(), 1);
  else
    ::unsetenv("AWS_HOST");
}

}  // namespace vog::test
