#include "groundwork/s3/S3ErrorResult.h"

#include <map>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

namespace {

constexpr std::int64_t kAmazonError = -51002;

// Element name to text for every element that holds text of its own; a later
// element of the same name replaces an earlier one.
void gatherValues(const pugi::xml_node& node, std::map<std::string, std::string>& values) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string text;
    bool hasElements = false;
    for (pugi::xml_node part = child.first_child(); part; part = part.next_sibling()) {
      if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
        text += part.value();
      else if (part.type() == pugi::node_element)
        hasElements = true;
    }
    if (hasElements) {
      gatherValues(child, values);
    } else if (!text.empty()) {
      std::string name = child.name();
      if (auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
      values[name] = std::move(text);
    }
  }
}

}  // namespace

S3ErrorResult::S3ErrorResult(std::string_view action, std::span<const std::uint8_t> body, std::int32_t httpErrorCode)
    : amazonError_(kS3ServiceErrorDomain, kAmazonError, "") {
  pugi::xml_document doc;
  // Default options: no DOCTYPE is processed and no entity beyond the five
  // predefined ones is expanded, so nothing external is ever loaded.
  pugi::xml_parse_result parsed = body.empty() ? pugi::xml_parse_result()
                                               : doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  bool ok = !body.empty() && parsed && doc.document_element();
  if (!ok) {
    std::string why = body.empty() ? std::string("empty body") : std::string(parsed.description());
    LogError("error parsing amazon error response: {}", why);
    LogDebug("error parsing amazon result {}", std::string_view(reinterpret_cast<const char*>(body.data()),
                                                                  body.size()));
    if (httpErrorCode == 500) {
      amazonError_ = Error(kS3ServiceErrorDomain, kAmazonError, "")
                         .withUserInfo("HTTPStatusCode", std::int64_t{500})
                         .withUserInfo("AmazonCode", std::string("InternalError"));
    } else {
      amazonError_ = Error(kS3ServiceErrorDomain, kAmazonError, fmt::format("{}: AWS error", action));
    }
    return;
  }

  std::map<std::string, std::string> values;
  gatherValues(doc, values);
  std::string description;
  if (auto message = values.find("Message"); message != values.end()) {
    description = fmt::format("{}: {}", action, message->second);
  } else {
    auto code = values.find("Code");
    description = fmt::format("S3 error {}: {}", httpErrorCode, code == values.end() ? "(null)" : code->second);
  }
  Error error(kS3ServiceErrorDomain, kAmazonError, description);
  error = error.withUserInfo("HTTPStatusCode", std::int64_t{httpErrorCode});
  for (auto& [name, text] : values) error = error.withUserInfo("Amazon" + name, std::move(text));
  amazonError_ = std::move(error);
}

}  // namespace vog
