/*
 * Parses boolean command-line options, prints their usage and quotes text for error messages. Bool
 * registers an option and returns a pointer that Parse later writes through, so options are
 * registered first and the pointers read after parsing. A value given after '=' goes through
 * ParseBool, and one it refuses is shown through Quote. Quote relies on DecodeUtf8 to tell
 * printable text from broken bytes.
 */
#include "plugin/flags.h"

#include <array>
#include <cstdint>
#include <ostream>

namespace tfplugin::plugin {

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

// The value lives in its own allocation, so the pointer does not depend on where the Flag is
// stored. Registering a name again replaces that allocation and ends the life of the earlier
// pointer.
bool* FlagSet::Bool(const std::string& name, bool defaultValue, std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.defaultValue = defaultValue;
  flag.value = std::make_unique<bool>(defaultValue);
  return flag.value.get();
}

// Options are applied as they are read, so those before a bad one keep their new values when
// kError is returned. The remaining arguments are stored on success alone.
FlagParseResult FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  auto fail = [&](const std::string& message) {
    out << message << "\n";
    PrintUsage(out);
    return FlagParseResult::kError;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positional and end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is itself consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=', so "-a=b=c" has the value "b=c". "-a=" has an empty value, which
    // ParseBool refuses, unlike "-a" with none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached for unregistered names, so a registered "h" or "help" takes precedence over the
      // built-in help.
      if (name == "help" || name == "h") {
        PrintUsage(out);
        return FlagParseResult::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is not taken as a value: "-x false" sets x to true and leaves "false" as
    // the first positional argument.
    if (!value) {
      *it->second.value = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
    }
    *it->second.value = *parsed;
  }
  // `i` is at the first positional argument or just past "--"; at the end of `args` the rest is
  // empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagParseResult::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << programName_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    // Two spaces, the dash and one letter make 4, the limit tested below.
    std::string line = "  -" + name;
    // A one-letter option keeps its usage on the same line; longer ones get their own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (flag.defaultValue) line += " (default true)";
    out << line << "\n";
  }
}

// Matches exact spellings, so "yes" or "tRUE" gives nullopt, which callers must keep apart from
// false.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

namespace {

// Length of the valid UTF-8 sequence starting at text[i] and its code point, or 0 if invalid.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* codePoint) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  uint32_t cp;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop in bounds.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length, to refuse code points written with more bytes than they need: C0 80 decodes
  // to 0, below the 0x80 a two-byte form must reach. Surrogates are refused below as well.
  static constexpr std::array<uint32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

void AppendHex(std::string* out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, zero-padded: 0x2028 with 4 digits uses shifts 12, 8, 4 and 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = DecodeUtf8(text, i, &cp);
    // Shows one byte, such as \xff, and resumes at the next, so valid text after a broken byte is
    // still read.
    if (length == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(&out, cp, 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          // Invisible or line-breaking characters would hide what the user typed.
          out += "\\u";
          AppendHex(&out, cp, 4);
        } else {
          // Copies the original bytes, leaving other non-ASCII text readable.
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += "\"";
  return out;
}

}  // namespace tfplugin::plugin
