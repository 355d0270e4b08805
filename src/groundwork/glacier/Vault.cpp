/*
 * Reads a vault's fields from Glacier's JSON leniently: a member that is absent or of the wrong
 * type yields an empty value instead of an error.
 */
#include "groundwork/glacier/Vault.h"

#include <nlohmann/json.hpp>

#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// A date that does not parse is logged and then treated like an absent one, so one bad member does
// not cost the caller the whole vault.
std::optional<Date> dateMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  auto date = ISO8601Date::sharedISO8601Date().dateFromString(it->get<std::string>());
  if (!date) {
    LogError("{}", date.error().localizedDescription());
    return std::nullopt;
  }
  return *date;
}

std::string stringMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A negative, fractional or quoted number is not an unsigned JSON number and gives 0.
std::uint64_t unsignedMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  return it != json.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

Vault::Vault(AWSRegion awsRegion, const nlohmann::json& json) : awsRegion_(std::move(awsRegion)) {
  // Anything but an object leaves the field defaults, with only the region set.
  if (!json.is_object()) return;
  creationDate_ = dateMember(json, "CreationDate");
  lastInventoryDate_ = dateMember(json, "LastInventoryDate");
  numberOfArchives_ = unsignedMember(json, "NumberOfArchives");
  size_ = unsignedMember(json, "SizeInBytes");
  vaultARN_ = stringMember(json, "VaultARN");
  vaultName_ = stringMember(json, "VaultName");
}

}  // namespace vog
