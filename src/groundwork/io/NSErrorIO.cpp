#include "groundwork/io/NSErrorIO.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"

namespace vog {

void NSErrorIO::write(const std::optional<Error>& error, Bytes& to) {
  BooleanIO::write(error.has_value(), to);
  if (!error) return;
  LogDebug("writing NSError {}", error->localizedDescription());
  StringIO::write(error->domain(), to);
  IntegerIO::writeInt64(error->code(), to);
  StringIO::write(error->localizedDescription(), to);
}

Result<void> NSErrorIO::write(const std::optional<Error>& error, BufferedOutputStream& to) {
  Bytes b;
  write(error, b);
  return to.writeFully(b);
}

Result<std::optional<Error>> NSErrorIO::read(BufferedInputStream& from) {
  auto present = BooleanIO::read(from);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<Error>();
  auto domain = StringIO::read(from);
  if (!domain) return std::unexpected(domain.error());
  auto code = IntegerIO::readInt64(from);
  if (!code) return std::unexpected(code.error());
  auto description = StringIO::read(from);
  if (!description) return std::unexpected(description.error());
  LogDebug("received NSError data: domain={} code={} description={}", domain->value_or("(null)"), *code,
           description->value_or("(null)"));
  if (!*domain) return fail(errorDomain(), ErrorCode::General, "nil domain");
  if (!*description) return fail(errorDomain(), ErrorCode::General, "nil description");
  return std::optional<Error>(Error(**domain, *code, **description));
}

}  // namespace vog
