// Diagnostics: the errors and warnings every operation hands back to Terraform, optionally
// pointing at an attribute through a path.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tfplugin::framework {

// A path from the root of a resource, data source or provider object to an attribute or a
// list element inside it. Plain value type.
class Path {
 public:
  struct AttributeName {
    std::string name;
    friend bool operator==(const AttributeName&, const AttributeName&) = default;
  };
  struct ElementKeyInt {
    int64_t index;
    friend bool operator==(const ElementKeyInt&, const ElementKeyInt&) = default;
  };
  using Step = std::variant<AttributeName, ElementKeyInt>;

  Path() = default;  // the root (empty path)
  static Path Root(std::string attribute);

  Path AtName(std::string attribute) const;
  Path AtListIndex(int64_t index) const;

  const std::vector<Step>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }
  // Readable form: zones[0].name
  std::string String() const;

  friend bool operator==(const Path&, const Path&) = default;
  friend bool operator<(const Path& a, const Path& b) { return a.String() < b.String(); }

 private:
  std::vector<Step> steps_;
};

enum class Severity { kError, kWarning };

struct Diagnostic {
  Severity severity = Severity::kError;
  std::string summary;
  std::string detail;
  std::optional<Path> attribute;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// An ordered collection of diagnostics. Not synchronised: each operation owns its own.
class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(std::initializer_list<Diagnostic> list) : list_(list) {}

  void AddError(std::string summary, std::string detail);
  void AddWarning(std::string summary, std::string detail);
  void AddAttributeError(Path path, std::string summary, std::string detail);
  void AddAttributeWarning(Path path, std::string summary, std::string detail);
  void Add(Diagnostic d) { list_.push_back(std::move(d)); }
  void Append(const Diagnostics& other);

  bool HasError() const;
  size_t ErrorCount() const;
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const Diagnostic& operator[](size_t i) const { return list_[i]; }
  std::vector<Diagnostic>::const_iterator begin() const { return list_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return list_.end(); }
  // One line per diagnostic, for test failure messages.
  std::string String() const;

 private:
  std::vector<Diagnostic> list_;
};

}  // namespace tfplugin::framework
