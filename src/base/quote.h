// Go's %q form of a string, for messages users read: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters, \x for bytes that are not valid UTF-8, printable
// characters (non-ASCII letters included) unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tfplugin::base {

// "%q" of `text`. Thread-safe.
std::string Quote(std::string_view text);

// Whether the code point is printable as Go counts it: a letter, mark, number, punctuation or
// symbol, or the ASCII space. Other spaces (U+00A0), format characters (U+00AD, U+200B) and
// unassigned code points are not.
bool IsPrintable(char32_t rune);

}  // namespace tfplugin::base
