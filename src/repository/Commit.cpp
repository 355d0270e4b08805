/*
 * Turns a commit record into a Commit and back. Reading checks the header first, and the version
 * found there decides which body fields follow; the fields have no tags, so each must be consumed
 * in exact order, even when its value is dropped. Writing ignores the version that was read and
 * produces the current layout. The computer name is not stored but derived from the location, and
 * the digest is taken over a written record whose parent has been removed.
 */
#include "repository/Commit.h"

#include "groundwork/crypto/SHA1Hash.h"

#include <fmt/format.h>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataIO.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/ByteText.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UTCCalendar.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// "CommitV" is seven characters, followed by a version of three digits.
constexpr std::size_t kCommitHeaderLength = 10;

// Percent escapes decoded as UTF-8; nullopt for a broken escape or bytes that
// are not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The percent sign needs two characters after it: in "a%2" just two characters remain at the
    // sign, so the text is rejected.
    if (text.size() - i < 3) return std::nullopt;
    int hi = StringExtra::hexValue(text[i + 1]), lo = StringExtra::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: %C3%A9 gives two
  // bytes that are valid only together.
  if (!UTF8Text::isValid(out)) return std::nullopt;
  return out;
}

// An absent SHA-1 text makes the record unusable; say so instead of
// returning no key with no error.
Result<BlobKey> keyFromRecord(const std::optional<std::string>& sha1, bool stretch, bool compressed,
                              std::string_view what) {
  if (!sha1) return fail(Commit::errorDomain(), -1, fmt::format("missing sha1 for {} BlobKey in Commit", what));
  // The record holds no storage type, so keys read from it get S3.
  return BlobKey::createWithSHA1(*sha1, StorageType::S3, stretch, compressed);
}

}  // namespace

// computer_ is computed from the member location_, because the parameter has already been moved
// from. This relies on location_ being declared before computer_; swapping them in the class would
// read an unconstructed string.
Commit::Commit(std::string author, std::string comment, std::optional<BlobKey> parentCommitBlobKey,
               BlobKey treeBlobKey, std::string location, Date creationDate,
               std::optional<std::vector<CommitFailedFile>> commitFailedFiles, bool hasMissingNodes, bool isComplete,
               std::optional<Bytes> bucketXMLData)
    : commitVersion_(kCurrentCommitVersion),
      author_(std::move(author)),
      comment_(std::move(comment)),
      parentCommitBlobKey_(std::move(parentCommitBlobKey)),
      treeBlobKey_(std::move(treeBlobKey)),
      location_(std::move(location)),
      computer_(computerFromLocation(location_)),
      creationDate_(creationDate),
      commitFailedFiles_(std::move(commitFailedFiles)),
      hasMissingNodes_(hasMissingNodes),
      isComplete_(isComplete),
      bucketXMLData_(std::move(bucketXMLData)) {}

Commit::Commit(const Commit& commit, std::optional<BlobKey> parentCommitBlobKey) : Commit(commit) {
  parentCommitBlobKey_ = std::move(parentCommitBlobKey);
}

std::optional<std::string> Commit::computerFromLocation(std::string_view location) {
  constexpr std::string_view kScheme = "file://";
  if (!location.starts_with(kScheme)) return std::string();
  std::size_t slash = location.find('/', kScheme.size());
  if (slash == std::string_view::npos || slash == kScheme.size()) return std::string();
  return removingPercentEncoding(location.substr(kScheme.size(), slash - kScheme.size()));
}

Result<std::int32_t> Commit::readHeader(BufferedInputStream& is) {
  std::uint8_t header[kCommitHeaderLength];
  VOG_TRYV(is.readExactly(kCommitHeaderLength, header));
  std::string text(reinterpret_cast<const char*>(header), kCommitHeaderLength);
  if (!text.starts_with("CommitV")) {
    LogDebug("current Commit version: {}", kCurrentCommitVersion);
    return fail(errorDomain(), -20, fmt::format("invalid header {}", text));
  }
  std::int64_t version = 0;
  bool digits = false;
  // Starts after "CommitV" and stops at the first non-digit, so "CommitV009" gives 9. At most
  // three digits fit in the header, so the sum cannot overflow.
  for (std::size_t i = 7; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    version = version * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits || version < 2 || version > kCurrentCommitVersion) {
    return fail(errorDomain(), -3, fmt::format("invalid Commit version {}", version));
  }
  return static_cast<std::int32_t>(version);
}

Result<Commit> Commit::createWithBufferedInputStream(BufferedInputStream& is) {
  VOG_TRY(v, readHeader(is));
  Commit c;
  c.commitVersion_ = v;
  VOG_TRY(author, StringIO::read(is));
  VOG_TRY(comment, StringIO::read(is));
  c.author_ = author.value_or("");
  c.comment_ = comment.value_or("");
  // Parents are stored as a counted list, though a Commit keeps no more than one.
  VOG_TRY(parentCount, IntegerIO::readUInt64(is));
  // Read parent by parent: the count decides nothing about memory.
  for (std::uint64_t i = 0; i < parentCount; ++i) {
    VOG_TRY(sha1, StringIO::read(is));
    bool stretch = false;
    if (v >= 4) {
      VOG_TRY(s, BooleanIO::read(is));
      stretch = s;
    }
    // Further parents are still read in full, as skipping them would leave the stream in the wrong
    // place for the tree key. The record has no compressed flag for a parent, hence the fixed
    // false.
    if (i == 0) {
      VOG_TRY(parent, keyFromRecord(sha1, stretch, false, "parent commit"));
      c.parentCommitBlobKey_ = std::move(parent);
    } else {
      LogError("IGNORING EXTRA PARENT COMMIT BLOB KEY!");
    }
  }
  VOG_TRY(treeSHA1, StringIO::read(is));
  // Defaults for older records: the stretch flag exists from version 4, the compressed flag from
  // version 8.
  bool treeStretch = false, treeCompressed = false;
  if (v >= 4) {
    VOG_TRY(s, BooleanIO::read(is));
    treeStretch = s;
  }
  if (v >= 8) {
    VOG_TRY(cf, BooleanIO::read(is));
    treeCompressed = cf;
  }
  VOG_TRY(treeKey, keyFromRecord(treeSHA1, treeStretch, treeCompressed, "tree"));
  c.treeBlobKey_ = std::move(treeKey);
  // The location holds a file path: bytes, in the reversible UTF-8 form.
  VOG_TRY(location, StringIO::readBytes(is));
  c.location_ = ByteText::decode(location.value_or(""));
  // Versions up to 7 carry a text here, and versions 4 to 7 a flag after it. Both are read just to
  // reach the creation date.
  if (v <= 7) {
    VOG_TRY(unusedText, StringIO::read(is));
    (void)unusedText;
  }
  if (v >= 4 && v <= 7) {
    VOG_TRY(unusedFlag, BooleanIO::read(is));
    (void)unusedFlag;
  }
  VOG_TRY(created, DateIO::read(is));
  c.creationDate_ = created.value_or(Date());
  if (v >= 3) {
    VOG_TRY(failedCount, IntegerIO::readUInt64(is));
    // Nothing is reserved from the stored count, so a damaged, huge count ends in a read error and
    // not in a huge allocation. Version 2 has no list and leaves the field nullopt, while a count
    // of 0 gives an empty list.
    std::vector<CommitFailedFile> failed;
    for (std::uint64_t i = 0; i < failedCount; ++i) {
      VOG_TRY(f, CommitFailedFile::createWithInputStream(is));
      failed.push_back(std::move(f));
    }
    c.commitFailedFiles_ = std::move(failed);
  }
  if (v >= 8) {
    VOG_TRY(missing, BooleanIO::read(is));
    c.hasMissingNodes_ = missing;
  }
  // Records before version 9 have no such flag and count as complete.
  c.isComplete_ = true;
  if (v >= 9) {
    VOG_TRY(complete, BooleanIO::read(is));
    c.isComplete_ = complete;
  }
  if (v >= 5) {
    VOG_TRY(xml, DataIO::read(is));
    c.bucketXMLData_ = std::move(xml);
  }
  // Must follow the reading of location_, from which it is derived.
  c.computer_ = computerFromLocation(c.location_);
  return c;
}

Result<Commit> Commit::createWithData(const Bytes& data) {
  auto stream = DataInputStream::overView(data, "Commit");
  BufferedInputStream is(*stream);
  // Bytes left over after the record are not reported.
  return createWithBufferedInputStream(is);
}

Bytes Commit::toData() const {
  Bytes data;
  // Gives "CommitV009", exactly the ten bytes readHeader() takes. The writes below must keep the
  // order of the version 9 path in createWithBufferedInputStream(); a new or moved field needs a
  // new version number there and here.
  std::string header = fmt::format("CommitV{:03d}", kCurrentCommitVersion);
  data.insert(data.end(), header.begin(), header.end());
  StringIO::write(author_, data);
  StringIO::write(comment_, data);
  if (parentCommitBlobKey_) {
    IntegerIO::writeUInt64(1, data);
    // The parent's compressed flag is not written, so it comes back as false.
    StringIO::write(parentCommitBlobKey_->sha1(), data);
    BooleanIO::write(parentCommitBlobKey_->stretchEncryptionKey(), data);
  } else {
    IntegerIO::writeUInt64(0, data);
  }
  StringIO::write(treeBlobKey_.sha1(), data);
  BooleanIO::write(treeBlobKey_.stretchEncryptionKey(), data);
  BooleanIO::write(treeBlobKey_.compressed(), data);
  StringIO::write(ByteText::encode(location_), data);
  DateIO::write(creationDate_, data);
  // A missing list and an empty one both become a count of 0, so nullopt reads back as an empty
  // list.
  if (commitFailedFiles_) {
    IntegerIO::writeUInt64(commitFailedFiles_->size(), data);
    for (const CommitFailedFile& f : *commitFailedFiles_) f.writeTo(data);
  } else {
    IntegerIO::writeUInt64(0, data);
  }
  BooleanIO::write(hasMissingNodes_, data);
  BooleanIO::write(isComplete_, data);
  DataIO::write(bucketXMLData_ ? std::span<const std::uint8_t>(*bucketXMLData_) : std::span<const std::uint8_t>(),
                data);
  return data;
}

std::string Commit::description() const {
  return fmt::format("<Commit: created={} tree={} parent={} complete={} missingnodes={}>",
                     UTCCalendar::descriptionOfDate(creationDate_), treeBlobKey_.description(),
                     parentCommitBlobKey_ ? parentCommitBlobKey_->description() : std::string("(null)"),
                     StringExtra::yesOrNo(isComplete_), StringExtra::yesOrNo(hasMissingNodes_));
}

std::string Commit::backupDigest() const {
  // The parent key is dropped because it changes when a chain is rewritten, which would give
  // copies of one backup different digests. The hash covers the toData() form, so any change to
  // that layout or its version number changes all digests.
  const Bytes record = Commit(*this, std::nullopt).toData();
  auto digest = SHA1Hash::hashData(record);
  // A failed hash gives an empty string, which callers must not take for a digest when comparing
  // two commits.
  return digest ? *digest : std::string();
}

}  // namespace vog
