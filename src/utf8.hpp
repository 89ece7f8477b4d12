#pragma once
// UTF-8 checks and repair for text that comes from files, the system and other programs.

#include <cstddef>
#include <string>
#include <string_view>

namespace ks {

// Length of the well-formed sequence that starts at `s[i]`, or 0 when there is none there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }
// Bytes taken by the first `chars` characters of `s` (an ill-formed byte counts as one).
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars);
// `bytes` with each ill-formed sequence (the longest start of a sequence that could have been
// valid, else one byte) replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Format characters and other code points that show nothing (U+200B, U+FEFF, joiners, direction
// marks, variation selectors, fillers, the blank Braille pattern).
bool is_invisible_format(char32_t c);
// Whether well-formed `text` holds a character that shows: one that is no control, no white space
// and none of the above. False for ill-formed text.
bool has_visible_char(std::string_view text);
// `text` when it has at most `max_chars` characters, else its first `max_chars` - 1 followed
// by "…"; an ill-formed sequence counts as one character and is kept as it is.
std::string cut_text(std::string_view text, std::size_t max_chars);

}  // namespace ks
