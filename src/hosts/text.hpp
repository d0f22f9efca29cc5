#pragma once

#include <string>
#include <string_view>

namespace hosts {

// Checks that the bytes are strict UTF-8 and turns CR LF, a lone CR and a lone LF
// each into one "\n". A byte-order mark stays as the first character.
// Throws std::runtime_error naming the offset of the first byte that is not UTF-8.
std::string decode_text(std::string_view bytes);

// Writes every "\n" as CR LF; a CR on its own is left as it is.
std::string encode_text(std::string_view text);

// Removes white space from both ends: U+0009..U+000D, U+001C..U+001F and the
// characters Unicode counts as white space. U+FEFF and U+200B are not among them.
// The text must be UTF-8; a malformed sequence counts as a non-space character.
std::string_view trim(std::string_view text);

} // namespace hosts
