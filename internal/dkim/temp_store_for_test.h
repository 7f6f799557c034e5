// Test helper: a migrated database in a temporary directory, removed
// afterwards, with a way to register domains.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/store/store.h"

namespace dkim::testing {

class TempStore {
 public:
  // If the store cannot be opened, the test is marked failed and st_ stays empty.
  TempStore() {
    base::testutil::RecordingLogSink logs;  // migration log lines
    auto opened = store::NewStore(dir_.Path() + "/mail.db");
    if (!opened) {
      ADD_FAILURE() << opened.error().Message();
      return;
    }
    st_ = std::move(*opened);
  }
  // Only an opened store is closed, and the result of Close is discarded.
  ~TempStore() {
    if (st_) (void)st_->Close();
  }

  store::Store& st() { return *st_; }
  const std::shared_ptr<store::DB>& db() { return st_->Handle(); }

  // Registers a hosted, active domain stamped with the current time. The ASSERT returns from this
  // helper only, not from the calling test.
  void AddDomain(const std::string& id, const std::string& name) {
    store::Domain domain;
    domain.ID = id;
    domain.Name = name;
    domain.Type = "hosted";
    domain.Status = "active";
    domain.CreatedAt = std::chrono::system_clock::now();
    auto created = st_->CreateDomain(domain);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
  }

 private:
  // dir_ is declared before st_, so st_ is closed and destroyed before the temporary directory is
  // removed.
  base::testutil::TempDir dir_{"lumend-dkim"};
  std::unique_ptr<store::Store> st_;
};

}  // namespace dkim::testing
