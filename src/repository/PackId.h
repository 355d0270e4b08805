// PackId is the identity of one pack file: the pack set it belongs to and the
// SHA-1 of the whole pack file (trailer included) as 40 lower-case hex
// digits. Immutable value type, ordered and hashable for sets and maps;
// copies may cross threads freely.
#pragma once
#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace vog {

class PackId {
 public:
  PackId(std::string packSetName, std::string packSHA1)
      : packSetName_(std::move(packSetName)), packSHA1_(std::move(packSHA1)) {}

  const std::string& packSetName() const { return packSetName_; }
  const std::string& packSHA1() const { return packSHA1_; }

  // "<PackId: packset={},sha1={}>"
  std::string description() const { return "<PackId: packset=" + packSetName_ + ",sha1=" + packSHA1_ + ">"; }

  bool operator==(const PackId&) const = default;
  auto operator<=>(const PackId&) const = default;
  std::size_t hash() const {
    return std::hash<std::string>{}(packSetName_) + std::hash<std::string>{}(packSHA1_);
  }

 private:
  std::string packSetName_;
  std::string packSHA1_;
};

}  // namespace vog

template <>
struct std::hash<vog::PackId> {
  std::size_t operator()(const vog::PackId& p) const noexcept { return p.hash(); }
};
