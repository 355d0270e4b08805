/*
 * Gives streams without their own slurp the shared block loop.
 */
#include "groundwork/io/InputStream.h"

#include "groundwork/io/InputStreams.h"

namespace vog {

Result<Bytes> InputStream::slurp() { return InputStreams::slurp(*this); }

}  // namespace vog
