// The page inside the desktop shell, emulated by an injected script with the shell's page API:
// the status loop, the offline state, the service's own report of a status it cannot assemble,
// actions, refusals, the tray's error event and the folder dialog.
import { describe, expect, test } from "vitest";
import type { ScanProgress } from "../../src/types";
import { AT, last_action, OFFLINE, PROJECT_VERSION, quarantine_entry, service_status, threat } from "./fixtures";
import {
  browser_tests_skipped,
  card_button,
  emit_event,
  expect_clean,
  nav_button,
  open_app,
  POLL,
  save_screenshot,
  set_reply,
  shell_calls,
  text,
  use_browser,
} from "./harness";

function scan(state: string, change: Partial<ScanProgress> = {}): ScanProgress {
  return {
    id: "5b0b5f4e-6f0e-4d8f-9a51-6b1d0f2d9c11",
    kind: "full",
    state,
    scanned: 40,
    total_files: null,
    skipped: 10,
    errors: 0,
    threats: 0,
    current_path: "/home/me/\u05e7\u05d5\u05d1\u05e5 report.pdf",
    started_at: AT,
    finished_at: null,
    elapsed_seconds: 3,
    estimated_remaining_seconds: null,
    ...change,
  };
}

describe.skipIf(browser_tests_skipped)("inside the desktop shell", () => {
  const browser = use_browser();

  test("offline until the first status; the loop asks 1000 ms after each answer; the last status stays while offline", async () => {
    const app = await open_app(browser(), { shell: { service_status: { reject: OFFLINE } } });
    const { page } = app;
    expect(await text(page, '.banner.warning[role="status"] strong')).toBe("Protection service is offline");
    expect(await text(page, '.banner.warning[role="status"] p')).toBe(
      "Start quenvor-service as your normal user. Live protection status is unavailable.",
    );
    expect(await text(page, '.banner.warning[role="status"] p code')).toBe("quenvor-service");
    expect(await text(page, ".connection")).toBe("Service offline");
    expect(await page.locator(".connection .tiny-dot.muted").count()).toBe(1);
    expect(await page.locator(".demo-tag").count()).toBe(0);
    expect(await text(page, ".version")).toBe(`Quenvor v${PROJECT_VERSION}`);
    expect(await page.locator(".nav-count").count()).toBe(0);
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    // The tray's failures and its actions that got no answer.
    const listen = await shell_calls(page, "plugin:event|listen");
    expect(listen.map((call) => call.args.event)).toEqual(["service-error", "service-notice"]);
    for (const call of listen) {
      expect(call.args).toMatchObject({ target: { kind: "Any" } });
      expect(typeof call.args.handler).toBe("number");
    }

    await nav_button(page, "Scans").click();
    for (const kind of ["quick", "full", "custom"]) expect(await card_button(page, kind).isDisabled()).toBe(true);
    expect(await page.locator("section.scan-progress").count()).toBe(0);
    expect(await page.locator('section.scan-option[data-kind="custom"] input').count()).toBe(0);
    await save_screenshot(page, "shell-offline-dark.png");

    const asked = (await shell_calls(page, "service_status")).length;
    await page.clock.runFor(999);
    expect(await shell_calls(page, "service_status")).toHaveLength(asked);
    await page.clock.runFor(1);
    await expect.poll(async () => (await shell_calls(page, "service_status")).length, POLL).toBe(asked + 1);

    const status = service_status({
      scan: scan("enumerating"),
      quarantine: [1, 2, 3].map((n) => quarantine_entry(n)),
      threats: [threat(4)],
    });
    await set_reply(page, "service_status", { resolve: status });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await page.locator(".banner.warning").count()).toBe(0);
    expect(await text(page, ".version")).toBe("Quenvor v0.2.0");
    expect(await text(page, ".nav-count")).toBe("3");
    expect(await page.locator(".notification i").count()).toBe(1);
    // An enumerating scan: the bar is at 50 of 51, the path stays isolated from its neighbours.
    expect(await page.locator("section.scan-progress progress").evaluate((p: HTMLProgressElement) => [p.value, p.max]))
      .toEqual([50, 51]);
    expect(await text(page, "section.scan-progress .subtle-tag")).toBe("enumerating");
    expect(await text(page, ".progress-info > span")).toBe("Estimating time\u2026");
    expect(await page.locator(".progress-info .file-path bdi").count()).toBe(1);
    for (const kind of ["quick", "full", "custom"]) expect(await card_button(page, kind).isDisabled()).toBe(true);
    await save_screenshot(page, "shell-scans-dark.png");

    await set_reply(page, "service_status", { reject: OFFLINE });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service offline");
    expect(await page.locator(".banner.warning").count()).toBe(1);
    expect(await text(page, ".version")).toBe("Quenvor v0.2.0");
    expect(await page.locator("section.scan-progress").count()).toBe(1);
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    await page.locator('button[aria-label="Review notifications"]').click();
    await expect.poll(() => text(page, "h1"), POLL).toBe("History");
    await expect_clean(app);
    await app.context.close();
  });

  test("a status the service cannot assemble: its own text in the error banner, without the offline advice", async () => {
    const report = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
    const app = await open_app(browser(), { shell: { service_status: { reject: report } } });
    const { page } = app;
    const alerts = () => page.locator('[role="alert"]').allInnerTexts();
    const advice = () => page.getByText("Start quenvor-service as your normal user.").count();
    await expect.poll(alerts, POLL).toEqual([report]);
    expect(await page.locator('main > .banner.error[role="alert"]').count()).toBe(1);
    expect(await advice()).toBe(0);
    expect(await page.locator("main > .banner").count()).toBe(1);
    // The service runs: not offline, though no status is held.
    expect(await text(page, ".connection")).toBe("Service running \u2014 status unavailable");
    await save_screenshot(page, "shell-service-report-dark.png");

    // Asked again every second: the same text is not shown again once dismissed; a new one is.
    await page.clock.runFor(1000);
    expect(await alerts()).toEqual([report]);
    await page.getByRole("button", { name: "Dismiss service report" }).click();
    expect(await alerts()).toEqual([]);
    const asked = (await shell_calls(page, "service_status")).length;
    await page.clock.runFor(2000);
    await expect.poll(async () => (await shell_calls(page, "service_status")).length, POLL).toBe(asked + 2);
    expect(await alerts()).toEqual([]);
    expect(await advice()).toBe(0);
    const other = "Could not read /home/me/.local/share/Quenvor/data/state.json: EOF while parsing an object";
    await set_reply(page, "service_status", { reject: other });
    await page.clock.runFor(1000);
    await expect.poll(alerts, POLL).toEqual([other]);

    // A status again: the report goes, the page is connected.
    await set_reply(page, "service_status", { resolve: service_status() });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await alerts()).toEqual([]);

    // The service stops after a report: the report goes and the offline banner says what to do.
    await set_reply(page, "service_status", { reject: report });
    await page.clock.runFor(1000);
    await expect.poll(alerts, POLL).toEqual([report]);
    await set_reply(page, "service_status", { reject: OFFLINE });
    await page.clock.runFor(1000);
    await expect.poll(advice, POLL).toBe(1);
    expect(await alerts()).toEqual([]);

    // A tray error comes beside the report, and stays when the report goes, though no longer
    // saying that the service cannot be reached.
    await set_reply(page, "service_status", { reject: report });
    await page.clock.runFor(1000);
    await expect.poll(alerts, POLL).toEqual([report]);
    await emit_event(page, "service-error", "Cannot reach the local protection service.");
    await expect.poll(alerts, POLL).toEqual([report, "Cannot reach the local protection service."]);
    await set_reply(page, "service_status", { resolve: service_status() });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await alerts()).toEqual([
      "Your last action was not carried out because the protection service could not be reached at the time. The service is connected now, so you can try it again.",
    ]);
    await expect_clean(app);
    await app.context.close();
  });

  test("the service's report stays through actions and their own errors, until a status comes", async () => {
    const report = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
    const refusal = "Resolve interrupted staging before deleting the backup";
    const with_backups = service_status({ quarantine: [quarantine_entry(1), quarantine_entry(2)] });
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: with_backups },
        service_action: { resolve: null },
        "plugin:dialog|save": { resolve: "/home/me/Restored/sample-1.exe" },
      },
    });
    const { page } = app;
    const alerts = () => page.locator('[role="alert"]').allInnerTexts();
    const record = (n: number) => page.locator("article.record").nth(n);
    await nav_button(page, "Quarantine").click();
    await expect.poll(() => page.locator("article.record").count(), POLL).toBe(2);
    await set_reply(page, "service_status", { reject: report });
    await page.clock.runFor(1000);
    await expect.poll(alerts, POLL).toEqual([report]);

    // A restore the service carries out (the status read after it fails the same way): the
    // report is still there, and no offline advice.
    await record(0).getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({
      action: { action: "restore", id: quarantine_entry(1).id, destination: "/home/me/Restored/sample-1.exe" },
    });
    await expect.poll(() => record(0).getByRole("button", { name: "Restore" }).isDisabled(), POLL).toBe(false);
    expect(await alerts()).toEqual([report]);
    await page.clock.runFor(2000);
    expect(await alerts()).toEqual([report]);
    expect(await page.getByText("Start quenvor-service as your normal user.").count()).toBe(0);

    // A refused action: its own text beside the report; dismissing it leaves the report.
    await set_reply(page, "service_action", { reject: refusal });
    await record(1).getByRole("button", { name: "Delete backup" }).click();
    await page.locator("dialog.question-dialog").getByRole("button", { name: "Yes" }).click();
    await expect.poll(alerts, POLL).toEqual([report, refusal]);
    await save_screenshot(page, "shell-service-report-and-refusal-dark.png");
    await page.getByRole("button", { name: "Dismiss error" }).click();
    expect(await alerts()).toEqual([report]);
    // An action that says what the report says shows it once.
    await set_reply(page, "service_action", { reject: report });
    await record(1).getByRole("button", { name: "Delete backup" }).click();
    await page.locator("dialog.question-dialog").getByRole("button", { name: "Yes" }).click();
    await expect.poll(async () => (await shell_calls(page, "service_action")).length, POLL).toBe(3);
    await expect.poll(() => record(1).getByRole("button", { name: "Delete backup" }).isDisabled(), POLL).toBe(false);
    expect(await alerts()).toEqual([report]);
    // One dismissal takes it away: the action's copy does not come up in its place.
    await page.getByRole("button", { name: "Dismiss service report" }).click();
    expect(await alerts()).toEqual([]);
    await page.clock.runFor(1000);
    expect(await alerts()).toEqual([]);

    // Dismissed, the report stays away through the next action too; a status ends it.
    await set_reply(page, "service_action", { resolve: null });
    await record(0).getByRole("button", { name: "Restore" }).click();
    await expect.poll(async () => (await shell_calls(page, "service_action")).length, POLL).toBe(4);
    await page.clock.runFor(1000);
    expect(await alerts()).toEqual([]);
    await set_reply(page, "service_status", { resolve: with_backups });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await alerts()).toEqual([]);

    // An action's copy of the report, never dismissed, goes with the report when a status comes.
    await set_reply(page, "service_status", { reject: report });
    await page.clock.runFor(1000);
    await expect.poll(alerts, POLL).toEqual([report]);
    await set_reply(page, "service_action", { reject: report });
    await record(1).getByRole("button", { name: "Delete backup" }).click();
    await page.locator("dialog.question-dialog").getByRole("button", { name: "Yes" }).click();
    await expect.poll(async () => (await shell_calls(page, "service_action")).length, POLL).toBe(5);
    await expect.poll(() => record(1).getByRole("button", { name: "Delete backup" }).isDisabled(), POLL).toBe(false);
    expect(await alerts()).toEqual([report]);
    await set_reply(page, "service_status", { resolve: with_backups });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await alerts()).toEqual([]);
    await expect_clean(app);
    await app.context.close();
  });

  test("the service runs but gives no status: nothing says offline or inactive, what is not known shows as unknown", async () => {
    const report = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
    const app = await open_app(browser(), { shell: { service_status: { reject: report }, service_action: { resolve: null } } });
    const { page } = app;
    // Each card's value and note, and the tag after the note when it has one.
    const cards = () => page.locator(".stats-grid .stat").evaluateAll((sections) =>
      sections.map((s) => {
        const note = s.querySelector("p")!;
        const tag = note.querySelector(".subtle-tag")?.textContent;
        const shown = [s.querySelector("strong")?.textContent, tag ? note.textContent?.slice(0, -tag.length).trim() : note.textContent];
        return tag ? [...shown, tag] : shown;
      }),
    );
    const layer_states = () => page.locator(".layer-status").evaluateAll((spans) => spans.map((s) => s.className));
    // Nothing that calls a running service offline, its monitoring inactive, or says what it cannot know.
    const wrong_claims = async () => {
      const shown = await page.locator("body").innerText();
      return [
        "Service offline",
        "Protection service is offline",
        "Start quenvor-service",
        "INACTIVE",
        "Connect the protection service",
        "No pending detections",
        "Not yet scanned",
      ].filter((claim) => shown.includes(claim));
    };
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service running \u2014 status unavailable");
    expect(await page.locator(".connection .tiny-dot.muted").count()).toBe(1);

    // Before any status.
    expect(await page.locator("section.protection-hero").getAttribute("class")).toBe("protection-hero unknown");
    expect(await text(page, ".status-label")).toBe("FILE MONITORING STATUS UNKNOWN");
    expect((await text(page, ".hero-copy h2")).split("\n")).toEqual(["Service running.", "Status unavailable."]);
    expect(await cards()).toEqual([
      ["\u2014", "Across your local scans"],
      ["\u2014", "Status unavailable"],
      ["\u2014", "Pending detections unknown"],
    ]);
    expect(await layer_states()).toEqual(["layer-status unknown", "layer-status unknown", "layer-status unknown"]);
    expect(await page.locator(".layer p").allInnerTexts()).toEqual([
      "\u2014 folders \u00b7 native filesystem events",
      "SHA-256 database, version unknown",
      "Suspicious script patterns flagged for review",
    ]);
    expect((await text(page, ".monitoring-summary")).replace(/\s+/g, " ")).toBe(
      "\u2014 processes observed \u2014 TCP connections sampled \u2014 received \u00b7 \u2014 sent",
    );
    expect(await text(page, ".activity-feed")).toBe("Activity appears here once the service can report its status.");
    expect(await wrong_claims()).toEqual([]);
    await save_screenshot(page, "shell-status-unavailable-dark.png");
    // The service takes actions while it runs: a quick scan is sent.
    await page.getByRole("button", { name: "Run quick scan" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "start_scan", request: { kind: "quick", paths: [] } } });
    await nav_button(page, "Scans").click();
    for (const kind of ["quick", "full", "custom"]) await expect.poll(() => card_button(page, kind).isDisabled(), POLL).toBe(false);
    expect(await wrong_claims()).toEqual([]);

    // After a status with a pending threat and a healthy monitor: the records stay as received,
    // what the service would tell now is unknown.
    const held = service_status({ threats: [threat(4)], quarantine: [quarantine_entry(1)] });
    await set_reply(page, "service_status", { resolve: held });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    await set_reply(page, "service_status", { reject: report });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service running \u2014 status unavailable");
    await nav_button(page, "Dashboard").click();
    expect(await text(page, ".status-label")).toBe("FILE MONITORING STATUS UNKNOWN");
    // The figures of the past as last received, marked as what the service last reported.
    const [files, last_scan, pending] = await cards();
    expect(files).toEqual(["128,492", "Across your local scans", "LAST REPORTED"]);
    expect(last_scan?.slice(1)).toEqual(["18,429 files \u00b7 0 read errors", "LAST REPORTED"]);
    expect(pending).toEqual(["\u2014", "Pending detections unknown"]);
    expect(await page.locator(".layer p").first().innerText()).toBe("2 folders \u00b7 native filesystem events LAST REPORTED");
    expect(await page.locator(".layer p .subtle-tag").count()).toBe(1);
    expect(await page.locator(".warning-stat").count()).toBe(0);
    expect(await layer_states()).toEqual(["layer-status unknown", "layer-status unknown", "layer-status unknown"]);
    expect(await page.locator(".monitoring-health").count()).toBe(0);
    expect(await page.locator(".threat-list .record").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Run quick scan" }).isDisabled()).toBe(false);
    expect(await wrong_claims()).toEqual([]);
    await page.locator('button[aria-label="Switch to light mode"]').click();
    await save_screenshot(page, "shell-status-unavailable-held-light.png");
    for (const name of ["Scans", "Quarantine", "Settings", "History"]) {
      await nav_button(page, name).click();
      await expect.poll(() => text(page, "h1"), POLL).toBe(name);
      expect(await wrong_claims()).toEqual([]);
    }
    await nav_button(page, "Quarantine").click();
    expect(await page.locator("article.record").getByRole("button", { name: "Delete backup" }).isDisabled()).toBe(false);

    // The service stops: offline again, and said so.
    await set_reply(page, "service_status", { reject: OFFLINE });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service offline");
    await nav_button(page, "Dashboard").click();
    expect(await text(page, ".status-label")).toBe("FILE MONITORING INACTIVE");
    expect(await page.getByRole("button", { name: "Run quick scan" }).isDisabled()).toBe(true);
    await expect_clean(app);
    await app.context.close();
  });

  test("the dashboard before the first status, then with a troubled file monitor", async () => {
    const app = await open_app(browser(), { shell: { service_status: { reject: OFFLINE } } });
    const { page } = app;
    const cards = () => page.locator(".stats-grid .stat").evaluateAll((sections) =>
      sections.map((s) => [s.querySelector("strong")?.textContent, s.querySelector("p")?.textContent]),
    );
    const layers = () => page.locator(".layer").evaluateAll((rows) =>
      rows.map((r) => [r.querySelector("p")?.textContent, r.querySelector(".layer-status")?.className]),
    );
    const hero_class = () => page.locator("section.protection-hero").getAttribute("class");
    expect(await hero_class()).toBe("protection-hero inactive");
    expect(await page.locator(".big-shield svg").last().getAttribute("class")).toContain("lucide-circle-question-mark");
    expect(await page.getByRole("button", { name: "Run quick scan" }).isDisabled()).toBe(true);
    expect(await cards()).toEqual([
      ["0", "Across your local scans"],
      ["Not yet scanned", "Run your first quick scan"],
      ["00", "No pending detections"],
    ]);
    expect(await page.locator(".warning-stat").count()).toBe(0);
    expect(await layers()).toEqual([
      ["0 folders \u00b7 native filesystem events", "layer-status"],
      ["SHA-256 database v1", "layer-status"],
      ["Suspicious script patterns flagged for review", "layer-status"],
    ]);
    expect(await text(page, ".activity-feed")).toBe("Activity appears here when the local service is running.");
    expect(await page.locator(".monitoring-summary > div").allInnerTexts()).toEqual([
      "0 processes observed",
      "\u2014 TCP connections sampled",
      "0.0 MB received \u00b7 0.0 MB sent",
    ]);
    expect(await page.locator(".monitoring-health").count()).toBe(0);
    expect(await page.locator("main > .banner").count()).toBe(1); // the offline banner alone
    await save_screenshot(page, "shell-dashboard-offline-dark.png");

    const activity = Array.from({ length: 10 }, (_, i) => ({
      at: AT,
      level: ["info", "warning", "error"][i % 3]!,
      message: `Event ${i + 1}`,
    }));
    const troubled = service_status({
      watcher_active: false,
      dropped_events: 3,
      signature_version: 0,
      yara_enabled: false,
      established_connections: null,
      history: [scan("completed", { finished_at: null, scanned: 18429, errors: 2 })],
      activity,
      watched_roots: ["/home/me"],
      monitoring: {
        ...service_status().monitoring,
        health: "degraded",
        queue_depth: 12345,
        workers_active: 2,
        worker_limit: 2,
        oldest_event_age_ms: 1234,
        retry_count: 1500,
        recovery_in_progress: false,
        last_recovery_at: null,
        last_error: "Could not watch /home/me/Music: too many open files",
      },
    });
    await set_reply(page, "service_status", { resolve: troubled });
    await page.clock.runFor(1000);
    await expect.poll(hero_class, POLL).toBe("protection-hero degraded");
    expect(await text(page, ".status-label")).toBe("FILE MONITORING DEGRADED");
    expect(await cards()).toEqual([
      ["128,492", "Across your local scans"],
      ["No scans yet", "18,429 files \u00b7 2 read errors"],
      ["00", "No pending detections"],
    ]);
    expect(await layers()).toEqual([
      ["1 folders \u00b7 native filesystem events", "layer-status"],
      ["SHA-256 database v0", "layer-status enabled"],
      ["Suspicious script patterns flagged for review", "layer-status enabled"],
    ]);
    // The four newest entries only, each bullet classed by its level.
    expect(await page.locator(".activity-item p").allTextContents()).toEqual(["Event 1", "Event 2", "Event 3", "Event 4"]);
    expect(await page.locator(".activity-bullet").evaluateAll((spans) => spans.map((s) => s.className))).toEqual([
      "activity-bullet info",
      "activity-bullet warning",
      "activity-bullet error",
      "activity-bullet info",
    ]);
    expect(await page.locator(".monitoring-summary > div").nth(1).innerText()).toBe("\u2014 TCP connections sampled");
    expect(await text(page, ".monitoring-health .subtle-tag")).toBe("DEGRADED");
    expect(await page.locator(".health-metrics > span").allInnerTexts()).toEqual([
      "12,345 queued files",
      "2/2 scan workers",
      "1.2s oldest queued change",
      "1,500 read retries",
    ]);
    expect(await text(page, ".monitoring-health .muted-copy")).toBe("Last watched-folder recovery: No scans yet");
    expect(await text(page, '.health-error[role="status"]')).toBe("Could not watch /home/me/Music: too many open files");
    expect(await text(page, 'main > .banner.warning[role="status"]')).toBe(
      "3 event-loss or error signals this session. Automatic recovery checks watched folders and retries incomplete scans.",
    );
    await save_screenshot(page, "shell-dashboard-degraded-dark.png");

    // Recovering, with a recovery pass under way; then active, then protection off.
    const healthy = { ...troubled.monitoring, health: "recovering", recovery_in_progress: true, last_error: null };
    await set_reply(page, "service_status", { resolve: { ...troubled, watcher_active: true, monitoring: healthy } });
    await page.clock.runFor(1000);
    await expect.poll(hero_class, POLL).toBe("protection-hero recovering");
    expect(await text(page, ".monitoring-health .muted-copy")).toBe("Checking watched folders for missed changes.");
    expect(await page.locator(".health-error").count()).toBe(0);
    await set_reply(page, "service_status", { resolve: { ...troubled, watcher_active: true, monitoring: { ...healthy, health: "healthy" } } });
    await page.clock.runFor(1000);
    await expect.poll(hero_class, POLL).toBe("protection-hero active");
    expect(await text(page, "main > .banner.warning")).toBe(
      "3 event-loss or error signals this session. The last watched-folder recovery pass finished.",
    );
    await set_reply(page, "service_status", { resolve: { ...troubled, protection_enabled: false } });
    await page.clock.runFor(1000);
    await expect.poll(hero_class, POLL).toBe("protection-hero inactive");
    expect(await text(page, "main > .banner.warning")).toBe(
      "3 event-loss or error signals this session. Watched-folder recovery resumes when monitoring is enabled.",
    );
    await expect_clean(app);
    await app.context.close();
  });

  test("actions: refusals show verbatim, a tray error replaces the text, the next action clears it", async () => {
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: service_status() },
        service_action: { reject: "A scan is already running" },
      },
    });
    const { page } = app;
    await nav_button(page, "Scans").click();
    await card_button(page, "quick").click();
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe("A scan is already running");
    expect(await last_action(page)).toEqual({ action: { action: "start_scan", request: { kind: "quick", paths: [] } } });
    expect(await card_button(page, "quick").isDisabled()).toBe(false);

    await emit_event(page, "service-error", "Cannot reach the local protection service.");
    await expect.poll(() => text(page, '[role="alert"]'), POLL).toBe("Cannot reach the local protection service.");

    // The action is carried out but the status read after it fails: the action succeeded, so
    // no error is shown (a retry would be refused as already handled); the failed read is the
    // status loop's to show, as the offline state at its next read.
    await set_reply(page, "service_action", { resolve: null });
    await set_reply(page, "service_status", { reject: OFFLINE });
    const before = (await shell_calls(page, "service_status")).length;
    await card_button(page, "full").click();
    await expect.poll(async () => (await shell_calls(page, "service_status")).length, POLL).toBe(before + 1);
    const calls = await shell_calls(page);
    const action_at = calls.findLastIndex((call) => call.cmd === "service_action");
    expect(calls[action_at + 1]?.cmd).toBe("service_status");
    await expect.poll(() => card_button(page, "full").isDisabled(), POLL).toBe(false);
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    expect(await page.locator(".banner.warning").count()).toBe(0);
    await page.clock.runFor(1000);
    await expect.poll(() => page.locator('.banner.warning[role="status"]').count(), POLL).toBe(1);
    expect(await text(page, ".connection")).toBe("Service offline");
    expect(await page.locator('[role="alert"]').count()).toBe(0);

    await set_reply(page, "service_status", { resolve: service_status({ scan: scan("running") }) });
    await page.clock.runFor(1000);
    await expect.poll(() => page.locator(".banner.warning").count(), POLL).toBe(0);
    const panel = page.locator("section.scan-progress");
    await panel.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "pause_scan" } });
    await set_reply(page, "service_status", { resolve: service_status({ scan: scan("paused") }) });
    await page.clock.runFor(1000);
    await panel.getByRole("button", { name: "Resume" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "resume_scan" } });
    await panel.getByRole("button", { name: "Cancel scan" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "cancel_scan" } });
    expect(await page.locator('[role="status"].banner:not(.warning)').count()).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("a custom scan asks for folders: cancelled or failed sends nothing, one path becomes a list", async () => {
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: service_status() },
        service_action: { resolve: null },
        "plugin:dialog|open": { resolve: null },
      },
    });
    const { page } = app;
    await nav_button(page, "Scans").click();
    await card_button(page, "custom").click();
    await expect.poll(async () => (await shell_calls(page, "plugin:dialog|open")).length, POLL).toBe(1);
    expect((await shell_calls(page, "plugin:dialog|open"))[0]!.args).toEqual({
      options: { directory: true, multiple: true, title: "Select folders to scan" },
    });
    expect(await shell_calls(page, "service_action")).toHaveLength(0);

    await set_reply(page, "plugin:dialog|open", { reject: "Command plugin:dialog|open not allowed by ACL" });
    await card_button(page, "custom").click();
    await expect.poll(async () => (await shell_calls(page, "plugin:dialog|open")).length, POLL).toBe(2);
    expect(await shell_calls(page, "service_action")).toHaveLength(0);
    expect(await page.locator('[role="alert"]').count()).toBe(0);

    for (const [answer, paths] of [
      ["/home/me/My Files", ["/home/me/My Files"]],
      [["/c", "/a", "/b"], ["/c", "/a", "/b"]],
    ] as const) {
      await set_reply(page, "plugin:dialog|open", { resolve: answer });
      await card_button(page, "custom").click();
      await expect.poll(() => last_action(page), POLL).toEqual({
        action: { action: "start_scan", request: { kind: "custom", paths } },
      });
    }
    await expect_clean(app);
    await app.context.close();
  });
});
