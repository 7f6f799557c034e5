// A temporary directory with a fresh database for store tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/store/store.h"

namespace store {

using base::testutil::TempDir;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/mail.db";
    base::testutil::RecordingLogSink logs;  // keep migration lines out of the test output
    auto opened = NewStore(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    st_ = std::move(*opened);
  }

  // Runs one statement directly, for set-up that the store does not offer.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto done = st_->Handle()->Exec(sql, args);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
  int64_t Count(const std::string& sql, const Args& args = {}) {
    int64_t n = -1;
    auto done = st_->Handle()->Query(sql, args, [&](const Row& row) -> base::Result<void> {
      n = row.Int(0);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << sql;
    return n;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> st_;
};

}  // namespace store
