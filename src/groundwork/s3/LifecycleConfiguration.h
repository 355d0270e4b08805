// The rules of one bucket lifecycle document: their IDs (for the check of the
// Glacier rule), their prefixes and their XML (so that a put can keep the
// rules others made). Filled completely at creation, read-only afterwards; the
// parser never loads a DTD or an external entity.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog {

class LifecycleConfiguration {
 public:
  struct Rule {
    std::string id;                     // "" when the rule has no ID text
    std::optional<std::string> prefix;  // <Prefix> or <Filter><Prefix>
    bool usesFilter = false;            // the newer rule form with <Filter>
    std::string xml;                    // the <Rule> element as received, without namespace
  };

  // A document that does not parse fails with "XMLParserErrorDomain".
  [[nodiscard]] static Result<LifecycleConfiguration> createWithData(std::span<const std::uint8_t> data);

  // Whether a rule ID equals the text exactly.
  bool containsRuleWithId(std::string_view ruleId) const;
  // IDs of the elements at exactly LifecycleConfiguration/Rule/ID, in document order.
  const std::vector<std::string>& ruleIds() const { return ruleIds_; }
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<std::string> ruleIds_;
  std::vector<Rule> rules_;
};

}  // namespace vog
