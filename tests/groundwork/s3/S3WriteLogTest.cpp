// The write log's file: whole lines under concurrent appends, a fresh file
// after deleteLog, one line per record whatever the path holds.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "groundwork/s3/S3WriteLog.h"
#include "groundwork/shared/CacheOwnership.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(S3WriteLogTest, LineFormatAndActions) {
  test::ScratchDir dir;
  S3WriteLog log((dir / "writelog.txt").string());
  log.didPutPath("/b/k 1");
  log.didDeletePath("/b/k2");
  log.didLosePath("some object");
  std::vector<std::string> batch = {"/b/x", "/b/y"};
  log.didDeletePaths(batch);
  log.didDeletePaths(std::vector<std::string>{});
  auto lines = readLines(dir / "writelog.txt");
  ASSERT_EQ(lines.size(), 5u);
  std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000 (PUT|DELETE|MISSING) .+$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines[0].ends_with(" PUT /b/k 1"));
  EXPECT_TRUE(lines[2].ends_with(" MISSING some object"));
  EXPECT_TRUE(lines[4].ends_with(" DELETE /b/y"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "writelog.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// On a first run the user library folder may not exist yet; a link put in
// the log's place is never written through.
TEST(S3WriteLogTest, MissingFolderIsMadeAndALinkIsNotFollowed) {
  test::ScratchDir dir;
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  S3WriteLog fresh((dir / "Vog" / "writelog.txt").string());
  fresh.didPutPath("/b/k");
  EXPECT_EQ(readLines(dir / "Vog" / "writelog.txt").size(), 1u);

  std::ofstream(dir / "victim") << "keep\n";
  std::filesystem::create_symlink(dir / "victim", dir / "linked.txt");
  S3WriteLog linked((dir / "linked.txt").string());
  linked.didPutPath("/b/k");
  EXPECT_EQ(readLines(dir / "victim"), std::vector<std::string>{"keep"});
}

TEST(S3WriteLogTest, ControlCharactersNeverSplitARecord) {
  test::ScratchDir dir;
  S3WriteLog log((dir / "writelog.txt").string());
  log.didPutPath("/b/evil\n2015-01-01 00:00:00 +0000 DELETE /b/forged");
  log.didPutPath("/b/tab\there\\back\x01");
  auto lines = readLines(dir / "writelog.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" PUT /b/evil\\n2015-01-01 00:00:00 +0000 DELETE /b/forged")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" PUT /b/tab\\there\\\\back\\x01")) << lines[1];
}

TEST(S3WriteLogTest, ConcurrentBatchesStayWholeAndTogether) {
  test::ScratchDir dir;
  S3WriteLog log((dir / "writelog.txt").string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      std::vector<std::string> batch;
      for (int i = 0; i < 5; ++i) batch.push_back("/b/t" + std::to_string(t) + "-" + std::to_string(i));
      for (int round = 0; round < 20; ++round) log.didDeletePaths(batch);
    });
  for (auto& thread : threads) thread.join();
  auto lines = readLines(dir / "writelog.txt");
  ASSERT_EQ(lines.size(), 8u * 20u * 5u);
  for (std::size_t i = 0; i < lines.size(); i += 5) {
    std::string thread = lines[i].substr(lines[i].find("/b/t"), 5);
    for (int j = 0; j < 5; ++j) {
      EXPECT_TRUE(lines[i + j].ends_with(thread + "-" + std::to_string(j))) << lines[i + j];
    }
  }
}

TEST(S3WriteLogTest, DeleteLogStartsAFreshFileEvenForAnOpenStream) {
  test::ScratchDir dir;
  S3WriteLog log((dir / "writelog.txt").string());
  log.didPutPath("/b/before");
  log.deleteLog();
  EXPECT_FALSE(std::filesystem::exists(dir / "writelog.txt"));
  log.didPutPath("/b/after");
  auto lines = readLines(dir / "writelog.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" PUT /b/after"));
  log.deleteLog();
  log.deleteLog();  // a missing file is no error

  // A folder that cannot be made (a file is in its place): the line is
  // lost, the caller never fails.
  std::ofstream(dir / "file") << "x";
  S3WriteLog nowhere((dir / "file" / "writelog.txt").string());
  nowhere.didPutPath("/b/x");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file"));
}

}  // namespace
}  // namespace vog
