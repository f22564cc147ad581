// Quoting of strings for messages users read, in the conventional %q form: double quotes,
// backslash escapes for quotes, backslashes and non-printable characters, \x for bytes that are
// not valid UTF-8, printable characters (non-ASCII letters included) unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tfplugin::framework {

// "%q" of `s`. Thread-safe, no allocation beyond the result.
std::string Quote(std::string_view s);

// Whether the code point is printable: a letter, mark, number, punctuation or symbol, or the
// ASCII space.
bool IsPrintable(char32_t r);

}  // namespace tfplugin::framework
