#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hosts {

inline constexpr std::string_view START_MARKER = "### HALVANE AD BLOCK START ###";
inline constexpr std::string_view END_MARKER = "### HALVANE AD BLOCK END ###";

// A stretch of text from a START_MARKER through the next END_MARKER behind it,
// both markers included: [begin, end).
struct Stretch {
    std::size_t begin;
    std::size_t end;
};

// The first stretch that starts at or after `from`. A START_MARKER with no
// END_MARKER behind it, and an END_MARKER with no START_MARKER ahead of it, begin none.
std::optional<Stretch> find_block(std::string_view text, std::size_t from = 0);

// The hosts text with every stretch cut out, the rest joined directly (with a line
// break where joining would make a marker) and trimmed, followed by an empty line and
// the block list between the two markers.
std::string with_block(std::string_view hosts_text, std::string_view block_list);

// The hosts text with the stretches taken out one after another, from the first:
// each time the trimmed text ahead of it and the trimmed text behind it are joined
// by one line break. A text without a stretch comes back unchanged.
std::string without_block(std::string_view hosts_text);

} // namespace hosts
