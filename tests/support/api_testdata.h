// The recorded API answers and request bodies under tests/testdata/api: the one reference that
// both the client's and the emulator's tests are held against.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace twtest {

// The folder of the recorded files: below TW_SOURCE_DIR (set by CTest), else the first
// tests/testdata/api above the working directory (a test program run by hand from a build tree
// inside the source tree).
inline std::filesystem::path ApiTestdataDir() {
  namespace fs = std::filesystem;
  const fs::path below = fs::path("tests") / "testdata" / "api";
  if (const char* source = std::getenv("TW_SOURCE_DIR"); source != nullptr && *source != '\0') {
    return fs::path(source) / below;
  }
  std::error_code ignored;
  for (fs::path dir = fs::current_path(ignored); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / below, ignored)) return dir / below;
    if (dir == dir.parent_path()) break;
  }
  return below;
}

// The text of one recorded file, e.g. "answer_zones.json". A missing file fails the test.
inline std::string ApiTestdata(const std::string& name) {
  const std::filesystem::path path = ApiTestdataDir() / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no recorded file " << path;
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same file as a JSON value.
inline nlohmann::json ApiTestdataJson(const std::string& name) {
  return nlohmann::json::parse(ApiTestdata(name), nullptr, /*allow_exceptions=*/false);
}

}  // namespace twtest
