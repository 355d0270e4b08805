// Helpers shared by the record tests: the python3 reference (records_ref.py)
// run on scratch files, and the JSON form of our records in the reference's
// schema, so both sides can be compared field by field.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/io/ByteText.h"
#include "groundwork/shared/StringExtra.h"
#include "repository/Commit.h"
#include "repository/Tree.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog::test {

using nlohmann::json;

// Runs records_ref.py with the arguments; fails the test on a non-zero exit.
inline std::string reference(const std::string& args) {
  // runCommand reports the exit status through the pointer; the returned text is what the callers
  // parse.
  int status = 0;
  std::string out =
      runCommand("/usr/bin/python3 " + shellQuoted((supportDir() / "records_ref.py").string()) + " " + args, &status);
  // An ASSERT_ macro can't be used in a function that returns a value, so a failed run is recorded
  // and the output still goes back to the caller.
  EXPECT_EQ(status, 0) << "records_ref.py " << args;
  return out;
}

// The file must be fully written before the call, as another process opens it. json::parse throws
// when the output isn't JSON, so a failed read ends the test here instead of comparing half a
// record.
inline json referenceRead(const std::string& kind, const std::filesystem::path& file) {
  return json::parse(reference("read " + kind + " " + shellQuoted(file.string())));
}

// An absent key becomes JSON null, which is how a spec writes "aclBlobKey": null.
inline json keyJson(const std::optional<BlobKey>& k) {
  if (!k) return nullptr;
  // Whole objects are compared, so a field left out here or spelled differently from the
  // reference's schema makes each comparison of a key fail. The order of the fields doesn't
  // matter.
  return json{{"sha1", k->sha1()},
              {"stretch", k->stretchEncryptionKey()},
              {"storageType", storageTypeValue(k->storageType())},
              {"archiveId", k->archiveId() ? json(*k->archiveId()) : json(nullptr)},
              {"archiveSize", k->archiveSize()},
              {"archiveUploadedDate",
               k->archiveUploadedDate() ? json(k->archiveUploadedDate()->millisSince1970()) : json(nullptr)},
              {"compressed", k->compressed()}};
}

// Keeps an absent string (null) apart from an empty one (""). Both branches are wrapped in json
// because the conditional needs one common type.
inline json optText(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Raw bytes in the reference's JSON form: the text when the bytes are UTF-8
// that needs no escape, else "hex:" and the bytes in hex.
inline std::string bytesJson(const std::string& raw) {
  // Text that encode leaves alone is used as it is: "plain" stays "plain". Bytes such as
  // "caf\xe9.txt" change under encode and become "hex:636166e92e747874". Without this, dump()
  // would throw on the invalid UTF-8.
  if (ByteText::encode(raw) == raw) return raw;
  return "hex:" + StringExtra::hexStringWithData(
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

inline json nodeJson(const Node& n) {
  // Starts as an array, not null, so that a node without data keys gives [], as "a b" does in the
  // tree spec. Keys stay in the node's own order, which the comparison checks.
  json keys = json::array();
  for (const BlobKey& k : n.dataBlobKeys()) keys.push_back(keyJson(k));
  return json{{"treeVersion", n.treeVersion()},
              {"isTree", n.isTree()},
              {"treeContainsMissingItems", n.treeContainsMissingItems()},
              {"dataBlobKeys", keys},
              {"uncompressedDataSize", n.uncompressedDataSize()},
              {"xattrsBlobKey", keyJson(n.xattrsBlobKey())},
              {"xattrsSize", n.xattrsSize()},
              {"aclBlobKey", keyJson(n.aclBlobKey())},
              {"uid", n.uid()},
              {"gid", n.gid()},
              {"mode", n.mode()},
              {"mtime_sec", n.mtime_sec()},
              {"mtime_nsec", n.mtime_nsec()},
              {"flags", n.flags()},
              {"finderFlags", n.finderFlags()},
              {"extendedFinderFlags", n.extendedFinderFlags()},
              {"finderFileType", optText(n.finderFileType())},
              {"finderFileCreator", optText(n.finderFileCreator())},
              {"isFileExtensionHidden", n.isFileExtensionHidden()},
              {"st_dev", n.st_dev()},
              {"st_ino", n.st_ino()},
              {"st_nlink", n.st_nlink()},
              {"st_rdev", n.st_rdev()},
              {"ctime_sec", n.ctime_sec()},
              {"ctime_nsec", n.ctime_nsec()},
              {"createTime_sec", n.createTime_sec()},
              {"createTime_nsec", n.createTime_nsec()},
              {"st_blocks", n.st_blocks()},
              {"st_blksize", n.st_blksize()}};
}

inline json treeJson(const Tree& t) {
  // Explicit objects make a tree without children give {} instead of null.
  json nodes = json::object(), missing = json::object();
  // A JSON object sorts its keys, so this form can't show the order in which children are stored.
  // The reference reports that separately as "order" and "missingOrder", which tests erase before
  // comparing with this result.
  for (const auto& [name, n] : t.nodes()) nodes[bytesJson(name)] = nodeJson(n);
  for (const auto& [name, n] : t.missingNodes()) missing[bytesJson(name)] = nodeJson(n);
  // The result is also dumped to a file for the reference to write a tree from, so it has to carry
  // the fields of the record and not just those a test looks at.
  return json{{"treeVersion", t.treeVersion()},
              {"xattrsAreCompressed", t.xattrsAreCompressed()},
              {"xattrsBlobKey", keyJson(t.xattrsBlobKey())},
              {"xattrsSize", t.xattrsSize()},
              {"aclIsCompressed", t.aclIsCompressed()},
              {"aclBlobKey", keyJson(t.aclBlobKey())},
              {"uid", t.uid()},
              {"gid", t.gid()},
              {"mode", t.mode()},
              {"mtime_sec", t.mtime_sec()},
              {"mtime_nsec", t.mtime_nsec()},
              {"flags", t.flags()},
              {"finderFlags", t.finderFlags()},
              {"extendedFinderFlags", t.extendedFinderFlags()},
              {"st_dev", t.st_dev()},
              {"st_ino", t.st_ino()},
              {"st_nlink", t.st_nlink()},
              {"st_rdev", t.st_rdev()},
              {"ctime_sec", t.ctime_sec()},
              {"ctime_nsec", t.ctime_nsec()},
              {"createTime_sec", t.createTime_sec()},
              {"createTime_nsec", t.createTime_nsec()},
              {"st_blocks", t.st_blocks()},
              {"st_blksize", t.st_blksize()},
              {"missingNodes", missing},
              {"nodes", nodes}};
}

inline json commitJson(const Commit& c) {
  // Stays [] for a commit without a parent; otherwise it holds exactly one entry, as a Commit
  // exposes a single parent key.
  json parents = json::array();
  if (c.parentCommitBlobKey()) {
    // Parents carry only these two fields, so keyJson, with its seven, would not match.
    parents.push_back(json{{"sha1", c.parentCommitBlobKey()->sha1()},
                           {"stretch", c.parentCommitBlobKey()->stretchEncryptionKey()}});
  }
  // null means the commit has no list at all, [] that it has an empty one. The cross-check relies
  // on the difference: null from an older version is expected back as [].
  json failed = nullptr;
  if (c.commitFailedFiles()) {
    failed = json::array();
    // Only the path goes through bytesJson, since paths may hold any bytes; the message is taken
    // as text.
    for (const auto& f : *c.commitFailedFiles()) failed.push_back(json{{"path", bytesJson(f.path())}, {"errorMessage", f.errorMessage()}});
  }
  // The tree key shows "compressed" where a parent doesn't. bucketXMLData is hex, so the bytes of
  // "<?xml?>" read "3c3f786d6c3f3e"; absent data is null, and a caller comparing with a rewritten
  // commit has to turn that into "".
  return json{{"commitVersion", c.commitVersion()},
              {"author", c.author()},
              {"comment", c.comment()},
              {"parents", parents},
              {"tree", json{{"sha1", c.treeBlobKey().sha1()},
                            {"stretch", c.treeBlobKey().stretchEncryptionKey()},
                            {"compressed", c.treeBlobKey().compressed()}}},
              {"location", bytesJson(c.location())},
              {"creationDate", c.creationDate().millisSince1970()},
              {"failedFiles", failed},
              {"hasMissingNodes", c.hasMissingNodes()},
              {"isComplete", c.isComplete()},
              {"bucketXMLData", c.bucketXMLData() ? json(StringExtra::hexStringWithData(*c.bucketXMLData()))
                                                  : json(nullptr)}};
}

// Sets every treeVersion in a tree's JSON (nodes included) to v.
inline void setTreeVersions(json& t, int v) {
  t["treeVersion"] = v;
  // Both members must already be there: operator[] would add a missing one as null, and the later
  // comparison would see it.
  for (auto* map : {&t["nodes"], &t["missingNodes"]}) {
    // n refers to the element inside t, so the assignment changes the caller's JSON. One level is
    // enough, because a node holds keys to its subtree, not the subtree itself.
    for (auto& [name, n] : map->items()) n["treeVersion"] = v;
  }
}

}  // namespace vog::test
