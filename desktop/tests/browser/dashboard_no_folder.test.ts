// The Dashboard of a service that watches nothing because its configuration lists no folder
// (a first start where none of the default folders exists): the monitoring health shows the
// service's reason, which says what to do.
import { describe, expect, test } from "vitest";
import { service_status } from "./fixtures";
import { browser_tests_skipped, expect_clean, open_app, POLL, save_screenshot, text, use_browser } from "./harness";

const NO_FOLDER =
  "No folder is being watched: the configuration lists no folder to monitor. Add an existing folder under Monitored folders in Settings.";

describe.skipIf(browser_tests_skipped)("no folder to watch", () => {
  const browser = use_browser();

  test("the health panel shows the reason", async () => {
    const demo = service_status();
    const status = service_status({
      watcher_active: false,
      watched_roots: [],
      config: { ...demo.config, watch_paths: [] },
      monitoring: { ...demo.monitoring, health: "degraded", last_error: NO_FOLDER },
    });
    const app = await open_app(browser(), { shell: { service_status: { resolve: status } } });
    const { page } = app;
    await expect.poll(() => text(page, ".status-label"), POLL).toBe("FILE MONITORING DEGRADED");
    expect(await text(page, ".monitoring-health .subtle-tag")).toBe("DEGRADED");
    expect(await text(page, ".monitoring-health .health-error")).toBe(NO_FOLDER);
    await save_screenshot(page, "dashboard-no-folder-dark.png");
    await expect_clean(app);
    await app.context.close();
  });
});
