/*
 * Builds attribute paths and collects errors and warnings in the order they are added. A path is a
 * list of steps that is extended by copying, and a diagnostic may carry one to say which attribute
 * it concerns. The text forms of both are assembled here, the diagnostic's from the path's.
 */
#include "framework/diagnostics.h"

namespace tfplugin::framework {

Path Path::Root(std::string attribute) { return Path().AtName(std::move(attribute)); }

// Works on a copy, so one parent path can be extended once per child without the children
// affecting each other.
Path Path::AtName(std::string attribute) const {
  Path p = *this;
  p.steps_.push_back(AttributeName{std::move(attribute)});
  return p;
}

Path Path::AtListIndex(int64_t index) const {
  Path p = *this;
  p.steps_.emplace_back(std::in_place_type<ElementKeyInt>, ElementKeyInt{index});
  return p;
}

// operator< compares this text, so a change of format also changes the sort order. Indexes sort as
// text: "zones[10]" comes before "zones[2]".
std::string Path::String() const {
  std::string out;
  for (const Step& s : steps_) {
    if (const auto* a = std::get_if<AttributeName>(&s)) {
      if (!out.empty()) out += ".";
      out += a->name;
    } else {
      out += '[';
      out += std::to_string(std::get<ElementKeyInt>(s).index);
      out += ']';
    }
  }
  return out;
}

void Diagnostics::AddError(std::string summary, std::string detail) {
  list_.push_back({Severity::kError, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::AddWarning(std::string summary, std::string detail) {
  list_.push_back({Severity::kWarning, std::move(summary), std::move(detail), std::nullopt});
}

void Diagnostics::AddAttributeError(Path path, std::string summary, std::string detail) {
  list_.push_back({Severity::kError, std::move(summary), std::move(detail), std::move(path)});
}

void Diagnostics::AddAttributeWarning(Path path, std::string summary, std::string detail) {
  list_.push_back({Severity::kWarning, std::move(summary), std::move(detail), std::move(path)});
}

void Diagnostics::Append(const Diagnostics& other) {
  list_.insert(list_.end(), other.list_.begin(), other.list_.end());
}

// Warnings do not count: a collection holding nothing else is not empty, yet reports no error.
bool Diagnostics::HasError() const { return ErrorCount() > 0; }

size_t Diagnostics::ErrorCount() const {
  size_t n = 0;
  for (const auto& d : list_) n += d.severity == Severity::kError;
  return n;
}

std::string Diagnostics::String() const {
  std::string out;
  for (const auto& d : list_) {
    out += d.severity == Severity::kError ? "error: " : "warning: ";
    // With a path the line reads "error: [zones[0].name] summary: detail"; without one the
    // bracketed part is left out.
    if (d.attribute) {
      out += '[';
      out += d.attribute->String();
      out += "] ";
    }
    out += d.summary + ": " + d.detail + "\n";
  }
  return out;
}

}  // namespace tfplugin::framework
