/*
 * Collects a vault's jobs by fetching listing pages until one carries no marker. get fetches a
 * single page, appends its jobs to jobs_ and leaves the next page's marker in marker_, which jobs
 * reads to decide whether to go on.
 */
#include "groundwork/glacier/GlacierJobLister.h"

#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/glacier/GlacierRequest.h"
#include "groundwork/glacier/GlacierService.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Try.h"

namespace vog {

GlacierJobLister::GlacierJobLister(std::shared_ptr<const GlacierAuthorizationProvider> gap, std::string vaultName,
                   AWSRegion awsRegion, bool useSSL, bool retryOnTransientError)
    : gap_(std::move(gap)),
      vaultName_(std::move(vaultName)),
      awsRegion_(std::move(awsRegion)),
      useSSL_(useSSL),
      retryOnTransientError_(retryOnTransientError) {}

Result<std::vector<GlacierJob>> GlacierJobLister::jobs() {
  // The body runs before the test because the first page is asked for without a marker.
  do {
    if (auto page = get(); !page) {
      // Jobs from earlier pages are dropped, so a failure never yields a partial list.
      jobs_.clear();
      return fail(page.error());
    }
  } while (marker_);
  return std::move(jobs_);
}

Result<void> GlacierJobLister::get() {
  VOG_TRY(endpoint, GlacierService::endpointForRegion(awsRegion_, useSSL_));
  std::string url = endpoint + "/-/vaults/" + AWSQueryURL::escaped(vaultName_) + "/jobs";
  if (marker_) url += "?marker=" + AWSQueryURL::escaped(*marker_);
  GlacierRequest request("GET", url, awsRegion_, gap_, retryOnTransientError_, nullptr);
  VOG_TRY(response, request.execute());
  const Bytes& body = response.body();
  VOG_TRY(json, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
  // A page that is not a listing must not pass for its last page.
  if (!json.is_object()) return fail(GlacierService::errorDomain(), -1, "Glacier listing page is not a JSON object");
  // A moved-from optional still counts as holding a value. Without the reset, a last page that has
  // no "Marker" would leave marker_ set and the loop in jobs would go on.
  std::optional<std::string> asked = std::move(marker_);
  marker_.reset();
  if (auto it = json.find("Marker"); it != json.end() && it->is_string()) marker_ = it->get<std::string>();
  // The same marker again would page for ever.
  if (marker_ && marker_ == asked) return fail(GlacierService::errorDomain(), -1, "Glacier listing marker did not advance");
  // A page without a "JobList" array adds nothing, and entries that are not objects are passed
  // over.
  if (auto it = json.find("JobList"); it != json.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object()) jobs_.push_back(GlacierJob(awsRegion_, vaultName_, item));
    }
  }
  return {};
}

}  // namespace vog
