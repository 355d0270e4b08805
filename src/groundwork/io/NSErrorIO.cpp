/*
 * Turns an optional error into record fields and back. Both writers give one layout, since the
 * stream form encodes into a buffer and passes that on; read must take the fields in the same
 * order.
 */
#include "groundwork/io/NSErrorIO.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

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
  VOG_TRY(present, BooleanIO::read(from));
  // Without an error the flag is the whole record, so nothing more may be read.
  if (!present) return std::optional<Error>();
  VOG_TRY(domain, StringIO::read(from));
  VOG_TRY(code, IntegerIO::readInt64(from));
  VOG_TRY(description, StringIO::read(from));
  LogDebug("received NSError data: domain={} code={} description={}", domain.value_or("(null)"), code,
           description.value_or("(null)"));
  // Checked only after the last field is read, so that even this failure leaves the stream past
  // the record.
  if (!domain) return fail(errorDomain(), ErrorCode::General, "nil domain");
  if (!description) return fail(errorDomain(), ErrorCode::General, "nil description");
  return std::optional<Error>(Error(*domain, code, *description));
}

}  // namespace vog
