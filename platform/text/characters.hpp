#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// User-perceived characters (extended grapheme clusters) of UTF-8 text: a base
// letter with its combining marks, a flag or an emoji sequence count as one.
// Ill-formed bytes count as one character each and are never dropped.
std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters of the text (all of it when it
// has no more); never cuts inside a character or a UTF-8 sequence.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace qm
