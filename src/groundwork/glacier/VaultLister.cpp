/*
 * Collects the account's vaults page by page: vaults() repeats get(), which appends one page to
 * vaults_ and leaves the next page's marker in marker_, the state that links the calls.
 */
#include "groundwork/glacier/VaultLister.h"

#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/glacier/GlacierRequest.h"
#include "groundwork/glacier/GlacierService.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Try.h"

namespace vog {

VaultLister::VaultLister(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL,
              bool retryOnTransientError)
    : gap_(std::move(gap)),
      awsRegion_(std::move(awsRegion)),
      useSSL_(useSSL),
      retryOnTransientError_(retryOnTransientError) {}

Result<std::vector<Vault>> VaultLister::vaults() {
  // The test comes last because the first page is asked for with no marker set.
  do {
    if (auto page = get(); !page) {
      // Drops the earlier pages, so a partial list cannot be taken for a complete one.
      vaults_.clear();
      return fail(page.error());
    }
  } while (marker_);
  return std::move(vaults_);
}

Result<void> VaultLister::get() {
  VOG_TRY(endpoint, GlacierService::endpointForRegion(awsRegion_, useSSL_));
  std::string url = endpoint + "/-/vaults";
  if (marker_) url += "?marker=" + AWSQueryURL::escaped(*marker_);
  GlacierRequest request("GET", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  request.setHeader("application/json", "Accept");
  request.setHeader("Glacier.ListVaults", "x-amz-target");
  VOG_TRY(response, request.execute());
  const Bytes& body = response.body();
  VOG_TRY(json, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
  // A page that is not a listing must not pass for its last page.
  if (!json.is_object()) return fail(GlacierService::errorDomain(), -1, "Glacier listing page is not a JSON object");
  // The old marker is set aside for the comparison below; the URL that needed it is already built.
  // Clearing marker_ makes a page without a "Marker" text, such as a null one, the last.
  std::optional<std::string> asked = std::move(marker_);
  marker_.reset();
  if (auto it = json.find("Marker"); it != json.end() && it->is_string()) marker_ = it->get<std::string>();
  // The same marker again would page for ever.
  if (marker_ && marker_ == asked) return fail(GlacierService::errorDomain(), -1, "Glacier listing marker did not advance");
  // A page without this array adds nothing, but its marker is still followed.
  if (auto it = json.find("VaultList"); it != json.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object()) vaults_.push_back(Vault(awsRegion_, item));
    }
  }
  return {};
}

}  // namespace vog
