// A test program whose tests skip as the suite's tests do where a peer is
// missing, root is needed or another reason holds, and one that passes: the
// test command's summary of what a run skipped is tested on its entries.
#include <gtest/gtest.h>

#include "support/PeerProcess.h"

namespace {

TEST(MotoSample, WantsTheS3Server) { VOG_SKIP_FOR_MISSING_PEER("moto_server did not start"); }

TEST(MotoSample, WantsItAgain) { VOG_SKIP_FOR_MISSING_PEER("moto_server did not start"); }

TEST(AWSSample, WantsTheOtherServices) { VOG_SKIP_FOR_MISSING_PEER("moto_aws_services.py did not start"); }

TEST(RootSample, MakesAMountNamespace) { GTEST_SKIP() << "needs root (a mount namespace)"; }

TEST(RootSample, MountsAnOverlay) {
  GTEST_SKIP() << "cannot mount an overlay at /tmp/vogrun.AbCdEf/vogtest.GhIjKl/at: Operation not permitted "
                  "(mounting needs root)";
}

TEST(OtherSample, ReadsTheJournal) { GTEST_SKIP() << "the journal here holds no entries of process 1"; }

// Names a peer, but none is missing.
TEST(OtherSample, IsCoveredElsewhere) { GTEST_SKIP() << "paging is covered on moto; s3rver is slow to fill"; }

TEST(OtherSample, Passes) { SUCCEED(); }

}  // namespace
