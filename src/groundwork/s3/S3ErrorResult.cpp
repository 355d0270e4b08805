#include "groundwork/s3/S3ErrorResult.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "groundwork/http/HTTPStatus.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/ProviderErrorDomains.h"

namespace vog {

namespace {

constexpr std::int64_t kAmazonError = -51002;

// Error documents are two or three levels deep; anything far deeper is not
// one, and refusing it bounds the work a hostile answer can cause.
constexpr std::size_t kMaximumDepth = 100;

// Element name to text for every element that holds text of its own and no
// child elements; a later element of the same name replaces an earlier one.
// Walks the tree with an explicit stack, never recursing per level. False when
// the document is nested deeper than kMaximumDepth.
bool gatherValues(const pugi::xml_node& root, std::map<std::string, std::string>& values) {
  std::vector<pugi::xml_node> stack;  // the next sibling to visit at each open level
  if (root.first_child()) stack.push_back(root.first_child());
  while (!stack.empty()) {
    pugi::xml_node child = stack.back();
    if (!child) {
      stack.pop_back();
      continue;
    }
    stack.back() = child.next_sibling();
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
      if (stack.size() >= kMaximumDepth) return false;
      stack.push_back(child.first_child());
    } else if (!text.empty()) {
      std::string name = child.name();
      if (auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
      values[name] = std::move(text);
    }
  }
  return true;
}

}  // namespace

S3ErrorResult::S3ErrorResult(std::string_view action, std::span<const std::uint8_t> body, std::int32_t httpErrorCode)
    : amazonError_(kS3ServiceErrorDomain, kAmazonError, "") {
  pugi::xml_document doc;
  // Default options: no DOCTYPE is processed and no entity beyond the five
  // predefined ones is expanded, so nothing external is ever loaded.
  pugi::xml_parse_result parsed = body.empty() ? pugi::xml_parse_result()
                                               : doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  std::map<std::string, std::string> values;
  std::string why;
  if (body.empty()) {
    why = "empty body";
  } else if (!parsed || !doc.document_element()) {
    why = parsed ? "no root element" : parsed.description();
  } else if (!gatherValues(doc, values)) {
    why = "elements nested too deeply";
  }
  if (!why.empty()) {
    LogError("error parsing amazon error response: {}", why);
    LogDebug("error parsing amazon result {}", std::string_view(reinterpret_cast<const char*>(body.data()),
                                                                  body.size()));
    // The status is kept whatever the body: it alone decides whether a
    // bodiless answer (every HEAD answer) is retried. With nothing else to
    // go on, the description says what the destination answered.
    amazonError_ = Error(kS3ServiceErrorDomain, kAmazonError,
                         fmt::format("{}: the destination answered {}", action, HTTPStatus::describe(httpErrorCode)))
                       .withUserInfo("HTTPStatusCode", std::int64_t{httpErrorCode});
    if (httpErrorCode == 500) amazonError_ = amazonError_.withUserInfo("AmazonCode", std::string("InternalError"));
    return;
  }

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
