// One mounted volume: URL, mount point, mounted-from name, file-system type
// and owner. An immutable value; safe to share between threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vog {

class Volume {
 public:
  static constexpr std::string_view errorDomain() { return "VolumeErrorDomain"; }

  // Nothing is checked here, and five of the seven parameters are strings with the two numbers
  // side by side, so swapped arguments still compile.
  Volume(std::string url, std::string mountPoint, std::string fileSystem, std::string fsTypeName,
         std::uint32_t fsType, std::uint32_t owner, std::string name)
      : url_(std::move(url)), mountPoint_(std::move(mountPoint)), fileSystem_(std::move(fileSystem)),
        fsTypeName_(std::move(fsTypeName)), fsType_(fsType), owner_(owner), name_(std::move(name)) {}

  const std::string& url() const { return url_; }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& fileSystem() const { return fileSystem_; }
  const std::string& fsTypeName() const { return fsTypeName_; }
  std::uint32_t fsType() const { return fsType_; }
  std::uint32_t owner() const { return owner_; }
  const std::string& name() const { return name_; }
  std::string description() const { return "<Volume:  url=" + url_ + " mountpoint=" + mountPoint_ + ">"; }

  // Compares every field, so the same mount point with another owner or name is a different
  // volume. A field added later joins the comparison by itself.
  bool operator==(const Volume&) const = default;

 private:
  std::string url_;
  std::string mountPoint_;
  std::string fileSystem_;
  std::string fsTypeName_;
  std::uint32_t fsType_;
  std::uint32_t owner_;
  std::string name_;
};

}  // namespace vog
