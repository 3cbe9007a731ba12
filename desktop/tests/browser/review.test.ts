// Threat review, the quarantine page and the detection report inside the emulated desktop shell:
// what each decision sends, the yes/no questions, the save dialog of a restore, the report's
// life as a modal dialog, and refusals in the error banner.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { AT, finding, last_action, OFFLINE, quarantine_entry, service_status, threat } from "./fixtures";
import {
  browser_tests_skipped,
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

const ALLOW_QUESTION = "Allow this exact file hash? Future copies with the same hash will be skipped.";
const DELETE_QUESTION = "Permanently delete this encrypted quarantine backup? This cannot be undone.";

const PENDING = [
  threat(1, { findings: [finding("sha256", "high", "Trojan.Sample"), finding("yara", "critical", "Suspicious_Loader")] }),
  threat(2, { path: "/home/me/\u202eexe.pdf" }),
  threat(3, { findings: [finding("heuristic", "medium", "Script.Download.Exec")] }),
];

const rows = (page: Page) => page.locator("section.threat-list article.record");
const question = (page: Page) => page.locator("dialog.question-dialog");
const report = (page: Page) => page.locator("dialog.threat-dialog");
const is_open = (page: Page, selector: string) => page.locator(selector).evaluate((d: HTMLDialogElement) => d.open);

async function action_count(page: Page): Promise<number> {
  return (await shell_calls(page, "service_action")).length;
}

async function report_pairs(page: Page): Promise<string[][]> {
  return report(page)
    .locator("dl")
    .evaluate((dl) => {
      const terms = [...dl.querySelectorAll("dt")].map((dt) => dt.textContent ?? "");
      const values = [...dl.querySelectorAll("dd")].map((dd) => dd.textContent ?? "");
      return terms.map((term, i) => [term, values[i] ?? ""]);
    });
}

describe.skipIf(browser_tests_skipped)("threat review inside the desktop shell", () => {
  const browser = use_browser();

  test("three pending threats: the list, the questions, the exact actions, refusals in the banner", async () => {
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: service_status({ threats: [...PENDING, threat(4, { status: "quarantined" })] }) },
        service_action: { resolve: null },
      },
    });
    const { page } = app;
    await expect.poll(() => text(page, "section.threat-list .panel-heading .subtle-tag.danger"), POLL).toBe("3 PENDING");
    expect(await text(page, "section.threat-list h3")).toBe("Potential threats to review");
    expect(await text(page, ".stat.warning-stat strong")).toBe("03");
    expect(await text(page, ".stat.warning-stat p")).toBe("Review potential threats below");
    expect(await rows(page).count()).toBe(3);
    const row_texts = await rows(page).evaluateAll((articles) =>
      articles.map((a) => [a.querySelector("h3")?.textContent, a.querySelector(".file-path")?.textContent, a.querySelector("small")?.textContent]),
    );
    expect(row_texts).toEqual([
      ["Trojan.Sample", "/home/me/Downloads/sample-1.exe", "sha256 + yara"],
      ["", "/home/me/U+202Eexe.pdf", ""],
      ["Script.Download.Exec", "/home/me/Downloads/sample-3.exe", "heuristic"],
    ]);
    // A path is isolated, and a direction override in a file name shows as a marker.
    expect(await rows(page).nth(1).locator(".file-path bdi").count()).toBe(1);
    expect(await rows(page).nth(1).locator(".file-path bdi .hidden-char").count()).toBe(1);
    // The list sits between the cards and the lower grid.
    expect(
      await page.locator("main > *").evaluateAll((nodes) => nodes.map((n) => n.className).filter((c) => /stats-grid|threat-list|dashboard-lower/.test(c))),
    ).toEqual(["stats-grid", "panel threat-list", "dashboard-lower"]);
    await save_screenshot(page, "shell-dashboard-threats-dark.png");
    await page.setViewportSize({ width: 560, height: 800 });
    await save_screenshot(page, "shell-dashboard-threats-560px.png");
    await page.setViewportSize({ width: 1200, height: 800 });

    // "Allow hash" asks first; No, or Escape, sends nothing.
    const allow = (n: number) => rows(page).nth(n).getByRole("button", { name: "Allow hash" });
    await allow(1).click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(true);
    expect(await text(page, "dialog.question-dialog p")).toBe(ALLOW_QUESTION);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("No");
    await save_screenshot(page, "shell-question-dark.png");
    await question(page).getByRole("button", { name: "No" }).click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(false);
    await allow(1).click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(false);
    expect(await action_count(page)).toBe(0);
    expect(await allow(1).isDisabled()).toBe(false);

    // Yes sends exactly one allow for the row's threat.
    await allow(1).click();
    await question(page).getByRole("button", { name: "Yes" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "allow", id: PENDING[1]!.id } });
    expect(await action_count(page)).toBe(1);

    // "Quarantine" sends at once; a refusal shows verbatim, a tray error replaces it.
    await set_reply(page, "service_action", { reject: "Unknown or already handled threat" });
    await rows(page).nth(0).getByRole("button", { name: "Quarantine" }).click();
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe("Unknown or already handled threat");
    expect(await last_action(page)).toEqual({ action: { action: "quarantine", id: PENDING[0]!.id } });
    expect(await action_count(page)).toBe(2);
    expect(await question(page).evaluate((d: HTMLDialogElement) => d.open)).toBe(false);
    await emit_event(page, "service-error", "Protection service is offline. Start quenvor-service as your normal user.");
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe(
      "Protection service is offline. Start quenvor-service as your normal user.",
    );
    expect(await page.locator('.banner.error[role="alert"]').count()).toBe(1);

    // Once the service shows the threats handled, the list goes away and the card reads 00.
    await set_reply(page, "service_status", { resolve: service_status({ threats: PENDING.map((t) => ({ ...t, status: "allowed" })) }) });
    await page.clock.runFor(1000);
    await expect.poll(() => page.locator("section.threat-list").count(), POLL).toBe(0);
    expect(await text(page, ".stats-grid .stat:nth-child(3) strong")).toBe("00");
    expect(await page.locator(".stat.warning-stat").count()).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("the detection report: its content, unchanged by later statuses, closed by Escape and reopened anew", async () => {
    const app = await open_app(browser(), {
      shell: { service_status: { resolve: service_status({ threats: PENDING }) }, service_action: { resolve: null } },
    });
    const { page } = app;
    await expect.poll(() => rows(page).count(), POLL).toBe(3);
    expect(await report(page).evaluate((d: HTMLDialogElement) => [d.open, d.childElementCount])).toEqual([false, 0]);

    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect(await text(page, "dialog.threat-dialog h2")).toBe("Detection report");
    expect(await report_pairs(page)).toEqual([
      ["File", "/home/me/Downloads/sample-1.exe"],
      ["SHA-256", "1".repeat(64)],
      ["Detected", "May 3, 09:30 AM"],
      ["Status", "pending"],
    ]);
    expect(await report(page).locator("dd.hash").count()).toBe(1);
    const findings = await report(page).locator(".finding").evaluateAll((blocks) =>
      blocks.map((b) => [b.querySelector(".subtle-tag.danger")?.textContent, b.querySelector("h3")?.textContent, b.querySelector("p")?.textContent]),
    );
    expect(findings).toEqual([
      ["high · sha256", "Trojan.Sample", "Matched by sha256."],
      ["critical · yara", "Suspicious_Loader", "Matched by yara."],
    ]);
    expect(await text(page, "dialog.threat-dialog > p.muted-copy")).toBe(
      "A detection is a signal to review. Heuristics can match legitimate software.",
    );
    await save_screenshot(page, "shell-report-dark.png");

    // A later status with a changed record leaves the open report as it was.
    const changed = { ...PENDING[0]!, path: "/home/me/Moved/sample-1.exe" };
    await set_reply(page, "service_status", { resolve: service_status({ threats: [changed, PENDING[1]!, PENDING[2]!] }) });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, "section.threat-list .file-path"), POLL).toBe("/home/me/Moved/sample-1.exe");
    expect((await report_pairs(page))[0]).toEqual(["File", "/home/me/Downloads/sample-1.exe"]);

    await page.keyboard.press("Escape");
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(false);
    await expect.poll(() => report(page).evaluate((d) => d.childElementCount), POLL).toBe(0);
    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect((await report_pairs(page))[0]).toEqual(["File", "/home/me/Moved/sample-1.exe"]);
    await report(page).getByRole("button", { name: "Close report" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(false);

    // A threat without findings: the four pairs and the closing note only.
    await rows(page).nth(1).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect(await report(page).locator(".finding").count()).toBe(0);
    expect(await report(page).locator("dd bdi").first().textContent()).toBe("/home/me/U+202Eexe.pdf");
    await page.keyboard.press("Escape");
    expect(await action_count(page)).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("the quarantine page: tags, staged records, restore through the save dialog, delete after a yes", async () => {
    const entries = [
      quarantine_entry(1, { restored_at: AT, source_removed: true, threat: threat(1, { findings: PENDING[0]!.findings, status: "restored" }) }),
      quarantine_entry(2, { restored_at: AT, source_removed: false }),
      quarantine_entry(3),
      quarantine_entry(4, { source_removed: false, threat: threat(4, { size: 0 }) }),
      quarantine_entry(5, { staging_path: "/home/me/Downloads/.quenvor-hold/sample-5.exe" }),
    ];
    const app = await open_app(browser(), {
      shell: {
        service_status: { reject: OFFLINE },
        service_action: { resolve: null },
        "plugin:dialog|save": { resolve: null },
      },
    });
    const { page } = app;
    await nav_button(page, "Quarantine").click();
    expect(await text(page, "section.panel .empty h3")).toBe("Nothing in quarantine");
    expect(await text(page, "section.panel .empty p")).toBe(
      "When you quarantine a detected file, an encrypted backup and its report appear here.",
    );

    await set_reply(page, "service_status", { resolve: service_status({ quarantine: entries }) });
    await page.clock.runFor(1000);
    const records = page.locator(".records article.record");
    await expect.poll(() => records.count(), POLL).toBe(5);
    const shown = await records.evaluateAll((articles) =>
      articles.map((a) => {
        const tag = a.querySelector("span");
        return [tag?.textContent, tag?.className, a.querySelector("h3")?.textContent, a.querySelector("small")?.textContent];
      }),
    );
    expect(shown).toEqual([
      ["RESTORED BACKUP", "subtle-tag", "Trojan.Sample", "May 3, 09:30 AM · 1.5 MB"],
      ["RESTORED BACKUP", "subtle-tag danger", "Detected file", "May 3, 09:30 AM · 1.5 MB"],
      ["ISOLATED", "subtle-tag", "Detected file", "May 3, 09:30 AM · 1.5 MB"],
      ["INCOMPLETE \u2014 REVIEW", "subtle-tag danger", "Detected file", "May 3, 09:30 AM · 0.0 MB"],
      ["ISOLATED", "subtle-tag", "Detected file", "May 3, 09:30 AM · 1.5 MB"],
    ]);
    const button = (n: number, name: string) => records.nth(n).getByRole("button", { name });
    expect(await records.nth(4).locator(".file-path").nth(1).textContent()).toBe(
      "Staged file: /home/me/Downloads/.quenvor-hold/sample-5.exe",
    );
    expect(await records.nth(3).locator(".file-path").count()).toBe(1);
    expect([await button(4, "Restore").isDisabled(), await button(4, "Delete backup").isDisabled(), await button(4, "Report").isDisabled()])
      .toEqual([true, true, false]);
    expect(await button(0, "Restore").isDisabled()).toBe(false);
    await save_screenshot(page, "shell-quarantine-dark.png");

    // Report opens the entry's threat.
    await button(4, "Report").click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect((await report_pairs(page))[3]).toEqual(["Status", "quarantined"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(false);

    // Restore: the save dialog, pre-filled; cancelled or failed sends nothing and shows nothing.
    await button(0, "Restore").click();
    await expect.poll(async () => (await shell_calls(page, "plugin:dialog|save")).length, POLL).toBe(1);
    expect((await shell_calls(page, "plugin:dialog|save"))[0]!.args).toEqual({
      options: { title: "Restore file \u2014 restored files may be detected again", defaultPath: "/home/me/Downloads/sample-1.exe" },
    });
    await set_reply(page, "plugin:dialog|save", { reject: "Command plugin:dialog|save not allowed by ACL" });
    await button(0, "Restore").click();
    await expect.poll(async () => (await shell_calls(page, "plugin:dialog|save")).length, POLL).toBe(2);
    expect(await action_count(page)).toBe(0);
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    // A chosen path goes out as the destination; the service's refusal shows verbatim.
    await set_reply(page, "plugin:dialog|save", { resolve: "/home/me/Restored/sample-1.exe" });
    await set_reply(page, "service_action", { reject: "Restore never overwrites an existing file" });
    await button(0, "Restore").click();
    await expect.poll(() => last_action(page), POLL).toEqual({
      action: { action: "restore", id: entries[0]!.id, destination: "/home/me/Restored/sample-1.exe" },
    });
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe("Restore never overwrites an existing file");

    // Delete backup: No sends nothing, Yes sends the entry's id.
    await set_reply(page, "service_action", { resolve: null });
    await button(2, "Delete backup").click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(true);
    expect(await text(page, "dialog.question-dialog p")).toBe(DELETE_QUESTION);
    await save_screenshot(page, "shell-question-delete-dark.png");
    await question(page).getByRole("button", { name: "No" }).click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(false);
    expect(await action_count(page)).toBe(1);
    await button(2, "Delete backup").click();
    await question(page).getByRole("button", { name: "Yes" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "delete_quarantine", id: entries[2]!.id } });
    expect(await action_count(page)).toBe(2);
    expect(await text(page, ".nav-count")).toBe("5");

    // The same in the light theme (a reload starts the emulated shell afresh).
    await page.evaluate(() => localStorage.setItem("quenvor-theme", "light"));
    await page.reload();
    await page.locator("main#main-content h1").waitFor();
    await set_reply(page, "service_status", { resolve: service_status({ quarantine: entries }) });
    await page.clock.runFor(1000);
    await nav_button(page, "Quarantine").click();
    await expect.poll(() => records.count(), POLL).toBe(5);
    await save_screenshot(page, "shell-quarantine-light.png");
    await nav_button(page, "Dashboard").click();
    await set_reply(page, "service_status", { resolve: service_status({ threats: PENDING }) });
    await page.clock.runFor(1000);
    await expect.poll(() => rows(page).count(), POLL).toBe(3);
    await save_screenshot(page, "shell-dashboard-threats-light.png");
    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    await save_screenshot(page, "shell-report-light.png");
    await page.keyboard.press("Escape");
    await rows(page).nth(0).getByRole("button", { name: "Allow hash" }).click();
    await expect.poll(() => is_open(page, "dialog.question-dialog"), POLL).toBe(true);
    await save_screenshot(page, "shell-question-light.png");
    await expect_clean(app);
    await app.context.close();
  });

  test("a threat judged after its file was deleted: its line in the list and the report, a refusal verbatim", async () => {
    const NOTE = "The file was deleted after its program started: it was judged from the running program, which may still be running.";
    const CHOICES =
      "There is no file left to quarantine, and Quenvor does not stop programs: end it yourself if you do not trust it. Allow hash only skips this exact content from now on.";
    const REFUSAL =
      "There is nothing to quarantine: /home/me/.cache/updater/agent was deleted after its program started, so no file is left on disk to isolate, and nothing was changed. " +
      "The program started from it is still running as process 4242: Quenvor does not stop programs, so end it yourself, then run a full scan.";
    const gone = threat(5, { path: "/home/me/.cache/updater/agent", file_deleted: true, findings: [finding("yara", "high", "Loader.InMemory")] });
    const threats = [gone, PENDING[0]!, { ...PENDING[2]!, file_deleted: false }];
    const app = await open_app(browser(), {
      shell: { service_status: { resolve: service_status({ threats }) }, service_action: { reject: REFUSAL } },
    });
    const { page } = app;
    await expect.poll(() => rows(page).count(), POLL).toBe(3);
    // The line under that row only; the row keeps everything else it shows.
    expect(await rows(page).evaluateAll((articles) => articles.map((a) => a.querySelector(".deleted-note")?.textContent ?? null))).toEqual([
      NOTE,
      null,
      null,
    ]);
    expect(await rows(page).nth(0).evaluate((a) => [a.querySelector("h3")?.textContent, a.querySelector(".file-path")?.textContent, a.querySelector("small")?.textContent])).toEqual([
      "Loader.InMemory",
      "/home/me/.cache/updater/agent",
      "yara",
    ]);
    expect(await rows(page).nth(0).locator("button").allTextContents()).toEqual(["Details", "Allow hash", "Quarantine"]);
    await save_screenshot(page, "shell-dashboard-deleted-file-dark.png");

    // Quarantine is sent as for any threat; the service's answer reaches the banner verbatim.
    await rows(page).nth(0).getByRole("button", { name: "Quarantine" }).click();
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe(REFUSAL);
    expect(await last_action(page)).toEqual({ action: { action: "quarantine", id: gone.id } });
    expect(await rows(page).count()).toBe(3);
    await save_screenshot(page, "shell-dashboard-deleted-file-refused-dark.png");

    // The report: its four facts as for any threat, then the line and what the choices mean.
    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect(await report_pairs(page)).toEqual([
      ["File", "/home/me/.cache/updater/agent"],
      ["SHA-256", "5".repeat(64)],
      ["Detected", "May 3, 09:30 AM"],
      ["Status", "pending"],
    ]);
    expect(await text(page, "dialog.threat-dialog > p.deleted-note")).toBe(`${NOTE} ${CHOICES}`);
    expect(await report(page).evaluate((d) => [...d.children].map((c) => c.className || c.tagName))).toEqual([
      "panel-heading",
      "DL",
      "deleted-note",
      "finding",
      "muted-copy",
    ]);
    await save_screenshot(page, "shell-report-deleted-file-dark.png");
    await page.keyboard.press("Escape");
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(false);
    await rows(page).nth(1).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    expect(await report(page).locator(".deleted-note").count()).toBe(0);
    await page.keyboard.press("Escape");

    // The same in the light theme.
    await page.evaluate(() => localStorage.setItem("quenvor-theme", "light"));
    await page.reload();
    await page.locator("main#main-content h1").waitFor();
    await set_reply(page, "service_status", { resolve: service_status({ threats }) });
    await page.clock.runFor(1000);
    await expect.poll(() => rows(page).count(), POLL).toBe(3);
    await save_screenshot(page, "shell-dashboard-deleted-file-light.png");
    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => is_open(page, "dialog.threat-dialog"), POLL).toBe(true);
    await save_screenshot(page, "shell-report-deleted-file-light.png");
    await expect_clean(app);
    await app.context.close();
  });
});
