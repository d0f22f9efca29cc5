// Inputs the fuzzer found, reduced.

#include "hosts/block.hpp"
#include "hosts/text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

const std::string START{hosts::START_MARKER};
const std::string END{hosts::END_MARKER};
const std::string LIST = "0.0.0.0 ads.example\r\n";

std::string updated(const std::string& hosts_bytes) {
    return hosts::encode_text(
        hosts::with_block(hosts::decode_text(hosts_bytes), hosts::decode_text(LIST)));
}

std::string restored(const std::string& hosts_bytes) {
    return hosts::encode_text(hosts::without_block(hosts::decode_text(hosts_bytes)));
}

std::string without_spaces(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
    return text;
}

struct Case {
    const char* name;
    std::string hosts;
    std::string outside; // the text outside the stretches, white space aside
};

// Cutting a stretch out joins the text around it; when that text ends and begins with
// the two halves of a marker, the join must not turn them into a marker that a later
// update or removal then acts on.
TEST(FuzzRegression, JoiningTheTextAroundAStretchMakesNoMarker) {
    const Case cases[] = {
        {"a start marker split around a stretch",
         "### HALVANE AD BLOCK ST" + START + "old" + END + "ART ###\r\n127.0.0.1 mine\r\n",
         "### HALVANE AD BLOCK ST"
         "ART ###"
         "127.0.0.1 mine"},
        {"a start marker that shares its first characters with a stretch's end marker",
         "##" + START + END + "# HALVANE AD BLOCK START ###" + END + "\r\n127.0.0.1 mine\r\n",
         "##"
         "# HALVANE AD BLOCK START ###" +
             END + "127.0.0.1 mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string once = updated(c.hosts);
        EXPECT_EQ(updated(once), once);
        EXPECT_EQ(without_spaces(restored(once)), without_spaces(c.outside));
    }
}

} // namespace
