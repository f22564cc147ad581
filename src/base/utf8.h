// UTF-8 as Go reads and writes it: overlong forms, surrogates and values past U+10FFFF are
// invalid, and an invalid byte is one byte long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tfplugin::base {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the sequence starting at text[i] (i < text.size()): stores its code point in *rune and
// returns its length, or returns 0 (leaving *rune alone) when text[i] starts no valid sequence.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* rune);

// Appends the UTF-8 form of `rune`; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string* out, char32_t rune);

// `text` with every byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace tfplugin::base
