/*
 * Checks that Error::context wraps an error: message() gives the outermost text, chain() lists
 * each cause indented under "Caused by:", and the innermost errno is still reported.
 */
#include "quenvor/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quenvor {
namespace {

TEST(Error, ChainListsCausesOnePerLine) {
  Error inner = Error::from_errno(ENOENT);
  Error outer = inner.context("Unable to read config.json").context("Worker start failed");
  EXPECT_EQ(outer.message(), "Worker start failed");
  EXPECT_EQ(outer.chain(),
            "Worker start failed\n\nCaused by:\n    Unable to read config.json\n"
            "    No such file or directory (os error 2)");
  EXPECT_EQ(outer.os_error(), ENOENT);
  EXPECT_EQ(Error("plain").chain(), "plain");
}

}  // namespace
}  // namespace quenvor
