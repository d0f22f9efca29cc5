#include "base/win32.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, IsTheSystemTextWithoutTrailingLineBreaks) {
    const std::string text = base::error_text(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(base::error_text(0x2FFFFFFF), "Error 805306367");
}

} // namespace
