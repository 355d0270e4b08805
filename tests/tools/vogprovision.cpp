// vogprovision: prepares a destination for tests and the demo as the main
// application would. Secrets are read from environment variables named on
// the command line, never from arguments (which other users can see).
//
//   vogprovision --endpoint URL --computer-uuid UUID [--target-uuid UUID]
//                [--local ROOT] [--create-bucket]
//                [--write-target-record] [--secret-env VAR]
//                [--password-env VAR [--store-password]] [--salt]
//                [--folder PATH [--bucket-uuid UUID] [--ignore REL]... [--exclude TYPE:TEXT]...]...
//
// --local ROOT keeps the destination in the local-directory double at ROOT
// instead of reaching the endpoint. --create-bucket makes the S3 bucket (the
// endpoint path's first component) when the server does not have it yet,
// for a private S3 server started empty; it needs --secret-env.
//
// Prints one line per thing made: "target", "bucket", "salt", "folder" and its UUID.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "destinations/EndpointURL.h"
#include "destinations/TargetSchedule.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/StringExtra.h"
#include "support/LocalRemoteFS.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"

using namespace vog;

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "vogprovision: %s\n(see the comment at the top of tests/tools/vogprovision.cpp)\n", why.c_str());
  return 2;
}

std::optional<std::string> envSecret(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Caches and records belong to whoever runs the tool (the default owner is
  // root, which only a helper running as root may give files to).
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  std::string endpoint, computerUUID, targetUUID = StringExtra::stringWithRandomUUID();
  std::optional<std::string> secretEnv, passwordEnv;
  std::optional<std::string> localRoot;
  bool writeRecord = false, storePassword = false, makeSalt = false, createBucket = false;
  std::vector<test::Provisioner::FolderSpec> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--write-target-record") { writeRecord = true; continue; }
    if (arg == "--store-password") { storePassword = true; continue; }
    if (arg == "--salt") { makeSalt = true; continue; }
    if (arg == "--create-bucket") { createBucket = true; continue; }
    if (!(v = value())) return usage("missing value after " + arg);
    if (arg == "--endpoint") endpoint = *v;
    else if (arg == "--computer-uuid") computerUUID = *v;
    else if (arg == "--target-uuid") targetUUID = *v;
    else if (arg == "--secret-env") secretEnv = *v;
    else if (arg == "--password-env") passwordEnv = *v;
    else if (arg == "--local") localRoot = *v;
    else if (arg == "--folder") {
      folders.emplace_back();
      folders.back().localPath = *v;
    }
    else if (folders.empty()) return usage(arg + " must follow --folder");
    else if (arg == "--bucket-uuid") folders.back().bucketUUID = *v;
    else if (arg == "--ignore") folders.back().ignoredRelativePaths.push_back(*v);
    else if (arg == "--exclude") {
      const auto colon = v->find(':');
      if (colon == std::string::npos) return usage("--exclude wants TYPE:TEXT");
      folders.back().excludes.emplace_back(static_cast<std::uint32_t>(std::strtoul(v->substr(0, colon).c_str(), nullptr, 10)),
                                           v->substr(colon + 1));
    } else return usage("unknown argument " + arg);
  }
  if (endpoint.empty() || computerUUID.empty()) return usage("--endpoint and --computer-uuid are required");
  auto url = EndpointURL::createWithString(endpoint);
  if (!url) return usage(url.error().description());
  // Backups every hour on the hour, validation once a week, no pause window:
  // the schedule a new destination gets.
  const TargetSchedule schedule(0, 1, 0, 0, 168, false, 0, 0);
  const Target target(targetUUID, *url, schedule, false);
  const test::Provisioner provisioner(target, computerUUID);
  if (localRoot) {
    std::error_code ec;
    std::filesystem::create_directories(*localRoot, ec);
    if (ec) return usage("cannot make " + *localRoot + ": " + ec.message());
    test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(*localRoot));
  }
  if (createBucket && (localRoot || !secretEnv)) return usage("--create-bucket needs --secret-env and no --local");

  auto check = [](const auto& r, const char* what) {
    if (!r) {
      std::fprintf(stderr, "vogprovision: %s failed: %s\n", what, r.error().description().c_str());
      std::exit(1);
    }
  };
  if (writeRecord) {
    auto path = provisioner.writeTargetRecord();
    check(path, "writing the destination record");
    fmt::print("target {} {}\n", targetUUID, *path);
  }
  if (secretEnv) {
    auto secret = envSecret(*secretEnv);
    if (!secret) return usage("environment variable " + *secretEnv + " is empty");
    check(provisioner.storeTargetSecret(*secret), "storing the destination secret");
  }
  if (createBucket) {
    // The first path component names the bucket, as for every S3 request.
    const std::string& path = url->path();
    const std::string bucketName = path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos
                                                                                          : path.find('/', 1) - 1);
    if (bucketName.empty()) return usage("--create-bucket: the endpoint names no bucket");
    auto s3 = target.s3();
    check(s3, "making the S3 client");
    auto location = (*s3)->locationOfS3Bucket(bucketName, nullptr);
    if (!location && location.error().code() != ErrorCode::NotFound) check(location, "looking for the bucket");
    if (!location) {
      check((*s3)->createS3Bucket(bucketName, std::nullopt, nullptr), "creating the bucket");
      fmt::print("bucket {}\n", bucketName);
    }
  }
  std::optional<std::string> password;
  if (passwordEnv) {
    password = envSecret(*passwordEnv);
    if (!password) return usage("environment variable " + *passwordEnv + " is empty");
    if (storePassword) check(provisioner.storeEncryptionPassword(*password), "storing the encryption password");
  }
  if (makeSalt) {
    auto salt = provisioner.ensureSalt();
    check(salt, "making the salt");
    fmt::print("salt {}\n", StringExtra::hexStringWithData(*salt));
  }
  if (!folders.empty() && !password) return usage("--folder needs --password-env");
  for (const auto& spec : folders) {
    auto bucket = provisioner.createFolder(spec, *password);
    check(bucket, "storing a folder configuration");
    fmt::print("folder {} {}\n", *bucket->bucketUUID(), *bucket->localPath());
  }
  return 0;
}
