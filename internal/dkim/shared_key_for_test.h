// Test helper: one generated 2048-bit key per test binary (generation is
// the slowest thing these tests do), plus reading dkimpy's test data.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/dkim/dkimpy_for_test.h"
#include "internal/dkim/key.h"

namespace dkim::testing {

inline const Key& sharedKey() {
  static const Key key = [] {
    auto made = NewKey("example.test", "sel");
    if (!made) {
      ADD_FAILURE() << "NewKey: " << made.error().Message();
      return Key{};
    }
    return *made;
  }();
  return key;
}

// A file of python3-dkim's test data, whole; empty (and a test failure)
// when it cannot be read.
inline std::string dkimpyData(const std::string& name) {
  const std::string path = std::string(kDkimpyData) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << " (is python3-dkim installed?)";
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace dkim::testing
