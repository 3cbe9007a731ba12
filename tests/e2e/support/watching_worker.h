// A test fixture for one worker that watches a folder: below a temporary folder, the worker's
// state folder "data" and the folder "watched", with a config.json that turns protection on,
// watches that folder and excludes the build tree (the rest the defaults, or as `configure`
// changes it); `start` starts the worker on them.
#pragma once

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "support/service.h"
#include "testkit/temp_dir.h"

namespace quenvor::e2e {

class WatchingWorkerTest : public ::testing::Test {
 protected:
  // Makes both folders and writes config.json.
  void SetUp() override;
  // What a test changes in the configuration before it is written.
  virtual void configure(Config&) {}

  // Starts the worker (its output into the temporary folder) and waits until it is ready.
  void start();
  ServiceStatus status() { return service_->status(); }

  testkit::TempDir tmp_;
  std::filesystem::path data_dir_;
  std::filesystem::path watched_;
  std::optional<ServiceProcess> service_;
};

}  // namespace quenvor::e2e
