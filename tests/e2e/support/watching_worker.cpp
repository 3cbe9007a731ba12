#include "support/watching_worker.h"

#include "quenvor/config.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {

namespace fs = std::filesystem;

void WatchingWorkerTest::SetUp() {
  data_dir_ = tmp_.path() / "data";
  watched_ = tmp_.path() / "watched";
  fs::create_directories(data_dir_);
  fs::create_directories(watched_);
  Config config = default_config();
  config.protection_enabled = true;
  config.watch_paths = {watched_};
  // The programs that the rest of the suite starts from the build tree are checked by every
  // worker that watches (each running program is); this worker's monitor is the test's alone.
  config.exclusions = {std::filesystem::path(QUENVOR_BUILD_TREE)};
  configure(config);
  auto text = to_json_pretty(config);
  ASSERT_TRUE(text);
  testkit::write_file(data_dir_ / "config.json", *text);
}

void WatchingWorkerTest::start() {
  service_.emplace(ServiceProcess::start(data_dir_, tmp_.path()));
  ASSERT_TRUE(service_->wait_ready()) << service_->stderr_text();
}

}  // namespace quenvor::e2e
