// Throughput of the HTTP transport over loopback against the scripted python
// test server, in paired rounds beside the curl command on the same server
// (a fresh process each time, as a user would run it), and the cost of
// many small sequential requests (which must share one connection).
// Size of the large transfers: VOG_HTTP_BENCH_BYTES (default 1 GiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "PairedRounds.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"

// Handed to posix_spawnp so that the server inherits this process's environment.
extern char** environ;

namespace {

std::int64_t benchBytes() {
  const char* v = std::getenv("VOG_HTTP_BENCH_BYTES");
  return v && *v ? std::atoll(v) : (std::int64_t{1} << 30);
}

// The test server, started once for the whole run.
class Server {
 public:
  Server() {
    // Found from the path of this source file as the compiler saw it: two levels up from the file,
    // then into tests/support.
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/support/http_test_server.py").string();
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server and of the curl processes. The copy
    // that adddup2 puts on standard output does not carry the flag, so the server can still write
    // there.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the server the leader of a new process group whose id is its own pid; the
    // destructor relies on this to signal the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, python, &a, &attr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&a);
    posix_spawnattr_destroy(&attr);
    // Our copy of the write end must go before the read loop. Otherwise a server that died without
    // printing its line would never give end of file, and the loop would wait forever.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // The server announces itself with one line: "PORT 40123" gives port 40123. An empty or
    // different line means it did not come up.
    if (!line.starts_with("PORT ")) throw std::runtime_error("server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~Server() {
    // The negative pid addresses the group, so children of the server are stopped too; waitpid
    // then reaps the server itself.
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

Server& server() {
  static Server s;
  return s;
}

void runShell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_DownloadBesideCurl(benchmark::State& state) {
  const auto n = state.range(0);
  // The first call of server() starts it and waits for its port, here before the rounds, so the
  // start is not measured.
  const std::string url = server().url("/bytes?n=" + std::to_string(n));
  const std::string cmd = "curl -sS -o /dev/null '" + url + "'";
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          auto c = vog::HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url, "GET", nullptr);
          auto body = c->executeRequest();
          // The length is checked as well, so a truncated body does not pass as a fast download.
          if (!body || static_cast<std::int64_t>(body->size()) != n) state.SkipWithError("download failed");
        },
        [&] { runShell(cmd); });
  }
  rounds.report(state, "curl", static_cast<double>(n));
}

void BM_UploadBesideCurl(benchmark::State& state) {
  const auto n = state.range(0);
  // 0x42 is the letter B, so our side and curl, which sends the file written below, upload the
  // same bytes.
  vog::Bytes body(static_cast<size_t>(n), 0x42);
  const std::string file = "/dev/shm/vog-http-bench-upload";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'B');
    // The last block is cut to what is left: for 1.5 MiB, one block of 1 MiB and one of 512 KiB.
    for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
    }
  }
  // The empty Expect header stops curl from asking for a 100 Continue and waiting for it before it
  // sends the body.
  const std::string cmd = "curl -sS -o /dev/null -H 'Expect:' -T " + file + " '" + server().url("/upload") + "'";
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          auto c =
              vog::HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(server().url("/upload"), "PUT", nullptr);
          auto r = c->executeRequestWithBody(body);
          if (!r || c->responseCode() != 200) state.SkipWithError("upload failed");
        },
        [&] { runShell(cmd); });
  }
  std::filesystem::remove(file);
  rounds.report(state, "curl", static_cast<double>(n));
}

int connectionCount() {
  auto c = vog::HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(server().url("/connections"), "GET", nullptr);
  auto body = c->executeRequest();
  return body ? std::stoi(vog::stringFromBytes(*body)) : -1;
}

void BM_SequentialSmallRequests(benchmark::State& state) {
  const int before = connectionCount();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto c = vog::HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(server().url("/status?code=200"), "GET",
                                                                                nullptr);
      auto r = c->executeRequest();
      if (!r) state.SkipWithError("request failed");
    }
  }
  state.counters["requests"] = static_cast<double>(state.iterations() * 1000);
  // The growth of the server's own count over the run. The first query already needs a connection,
  // so if the requests keep reusing it, nothing is added.
  state.counters["new_connections"] = connectionCount() - before;
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Runs while the benchmarks are being registered, so the size variable must be set before the
// program starts. Each of the five iterations is one paired round.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(benchBytes())->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}

BENCHMARK(BM_DownloadBesideCurl)->Apply(sizes);
BENCHMARK(BM_UploadBesideCurl)->Apply(sizes);
BENCHMARK(BM_SequentialSmallRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
