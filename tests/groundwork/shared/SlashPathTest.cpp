// Joining and splitting "/"-separated paths, at the root and without slashes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/SlashPath.h"

namespace vog {
namespace {

TEST(SlashPathTest, ChildOfAFolder) {
  struct Case {
    std::string folder;
    std::string name;
    std::string child;
  };
  const std::vector<Case> cases = {
      {"/", "a", "/a"},
      {"/a", "b", "/a/b"},
      {"/a/b", "c d", "/a/b/c d"},
      {"", "a", "/a"},
      // A trailing slash is the caller's to remove; it is kept as given.
      {"/a/", "b", "/a//b"},
      {"//", "a", "///a"},
      {"a", "b", "a/b"},
      {"/a", "", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashPath::child(c.folder, c.name), c.child) << c.folder << " + " << c.name;
}

TEST(SlashPathTest, ParentAndLastComponent) {
  struct Case {
    std::string path;
    std::string parent;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", "c"}, {"/a", "/", "a"},  {"/", "/", ""},        {"a", "/", "a"},
      {"", "/", ""},           {"a/b", "a", "b"}, {"/a/b/", "/a/b", ""}, {"//a", "/", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlashPath::parent(c.path), c.parent) << c.path;
    EXPECT_EQ(SlashPath::lastComponent(c.path), c.last) << c.path;
  }
}

// Every path below the root splits into a parent and a name that join back to it.
TEST(SlashPathTest, SplitAndJoinRoundTrip) {
  for (const std::string path : {"/a", "/a/b", "/a b/c.d/e"}) {
    EXPECT_EQ(SlashPath::child(SlashPath::parent(path), SlashPath::lastComponent(path)), path);
  }
}

}  // namespace
}  // namespace vog
