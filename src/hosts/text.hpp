#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hosts {

// Checks that the bytes are strict UTF-8 and turns CR LF, a lone CR and a lone LF
// each into one "\n". A byte-order mark stays as the first character.
// Throws std::runtime_error naming the offset of the first byte that is not UTF-8.
std::string decode_text(std::string_view bytes);

// The offset of the first byte that does not begin a well-formed UTF-8 character, or
// nothing when all of them do.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The text of a file that starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF
// big-endian), as Windows PowerShell 5.1's ">" and Out-File and Notepad's "Unicode" write
// it, in UTF-8 and without the mark; nothing when the bytes start with neither mark.
// Throws std::runtime_error "invalid UTF-16 at byte <n>" for a surrogate without its
// pair or a last byte without its partner.
std::optional<std::string> decode_utf16(std::string_view bytes);

// Writes every "\n" as CR LF; a CR on its own is left as it is.
std::string encode_text(std::string_view text);

// Removes white space from both ends: U+0009..U+000D, U+001C..U+001F and the
// characters Unicode counts as white space. U+FEFF and U+200B are not among them.
// The text must be UTF-8; a malformed sequence counts as a non-space character.
std::string_view trim(std::string_view text);

} // namespace hosts
