// Names and messages from outside (file names, the service's texts, the desktop program's
// errors) are shown truthfully inside the emulated desktop shell: every direction control, line
// break and invisible format character is drawn as a visible marker in logical order and never
// acts on the text, while the actions send the raw values.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import type { Config, DesktopPreferences, ScanProgress, ServiceStatus } from "../../src/types";
import { AT, finding, last_action, quarantine_entry, service_status, threat, TRICKY, uuid } from "./fixtures";
import {
  browser_tests_skipped,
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

const BASE = service_status();

const THREATS = [
  threat(1, {
    path: TRICKY.invoice,
    findings: [{ name: "Fake\u202eInvoice", method: "yara", severity: "high", explanation: "Matched\u2028a rule.\u200b" }],
  }),
  threat(2, { path: TRICKY.photo, findings: [finding("sha256", "critical", "Known.Sample")] }),
  threat(3, { path: TRICKY.two_lines }),
  threat(4, { path: TRICKY.look_alike }),
];

const SCAN: ScanProgress = {
  id: uuid(900),
  kind: "custom",
  state: "running",
  scanned: 40,
  total_files: 100,
  skipped: 0,
  errors: 0,
  threats: 0,
  current_path: TRICKY.invoice,
  started_at: AT,
  finished_at: null,
  elapsed_seconds: 3,
  estimated_remaining_seconds: 10,
};

const rows = (page: Page) => page.locator("section.threat-list article.record");

/**
 * Texts of the page (text nodes, and the labels and titles read out or shown on hover) that
 * still hold a character which should have been shown as a marker. Text areas hold the raw
 * value on purpose, and the hero's own title and message hold line breaks on purpose: both are
 * left out.
 */
async function raw_hidden_characters(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const hidden =
      /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b\u200e\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb\u{e0000}-\u{e007f}]/u;
    const root = document.getElementById("root")!;
    const found: string[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement?.closest("textarea, .hero-copy")) continue;
      if (hidden.test(node.textContent ?? "")) found.push(JSON.stringify(node.textContent));
    }
    for (const element of root.querySelectorAll("[aria-label], [title]")) {
      for (const name of ["aria-label", "title"]) {
        const value = element.getAttribute(name);
        if (value && hidden.test(value)) found.push(`${name}=${JSON.stringify(value)}`);
      }
    }
    return found;
  });
}

/** The pieces of an element (text runs and markers) from left to right as drawn. */
async function drawn_order(page: Page, selector: string): Promise<string[]> {
  return page
    .locator(selector)
    .first()
    .evaluate((element) => {
      const pieces: [string, number][] = [];
      for (const node of element.childNodes) {
        const range = document.createRange();
        range.selectNodeContents(node);
        pieces.push([node.textContent ?? "", range.getBoundingClientRect().left]);
      }
      return pieces.sort((a, b) => a[1] - b[1]).map(([piece]) => piece);
    });
}

describe.skipIf(browser_tests_skipped)("names and messages are shown truthfully", () => {
  const browser = use_browser();

  test("the dashboard and the report show markers in logical order; the actions carry the raw values", async () => {
    const status: ServiceStatus = service_status({
      threats: THREATS,
      scan: SCAN,
      activity: [
        { at: AT, level: "error", message: `Unable to save scan report: ${TRICKY.photo}` },
        { at: AT, level: "info", message: "Line one\u2028line two" },
      ],
      monitoring: { ...BASE.monitoring, health: "degraded", last_error: `Cannot watch ${TRICKY.two_lines}` },
    });
    const app = await open_app(browser(), {
      shell: { service_status: { resolve: status }, service_action: { resolve: null } },
    });
    const { page } = app;
    await expect.poll(() => rows(page).count(), POLL).toBe(4);

    // The pending list: each control a marker, the look-alike text left as it is.
    const paths = await rows(page).locator(".file-path").evaluateAll((nodes) => nodes.map((n) => (n as HTMLElement).innerText));
    expect(paths).toEqual([
      "/home/me/Downloads/invoice_U+202Egpj.sh",
      "/home/me/Downloads/photoU+2067U+202Ecod.exeU+2069.txt",
      "/home/me/Downloads/report.pdfU+000A/home/me/Downloads/ok",
      TRICKY.look_alike,
    ]);
    expect(await rows(page).nth(3).locator(".hidden-char").count()).toBe(0);
    expect(await rows(page).nth(1).locator(".hidden-char").count()).toBe(3);
    expect(await text(page, "section.threat-list article.record h3")).toBe("FakeU+202EInvoice");
    const marker = rows(page).nth(0).locator(".file-path .hidden-char");
    expect(await marker.getAttribute("title")).toBe("Hidden character U+202E (right-to-left override), shown here and not applied");
    expect(await marker.getAttribute("aria-label")).toBe(await marker.getAttribute("title"));
    // Drawn left to right in logical order: nothing is reordered.
    expect(await drawn_order(page, "section.threat-list article.record:nth-child(3) .file-path bdi")).toEqual([
      "/home/me/Downloads/photo",
      "U+2067",
      "U+202E",
      "cod.exe",
      "U+2069",
      ".txt",
    ]);
    // A line feed is a marker on the same line, not a line break: the path is as tall as the
    // one-line path of the look-alike row.
    const heights = await rows(page).locator(".file-path").evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect().height));
    expect(heights[2]).toBe(heights[3]);

    // The scan panel, the activity feed and the monitoring error.
    expect(await text(page, ".progress-info .file-path")).toBe("/home/me/Downloads/invoice_U+202Egpj.sh");
    expect(await page.locator(".activity-item p").allInnerTexts()).toEqual([
      "Unable to save scan report: /home/me/Downloads/photoU+2067U+202Ecod.exeU+2069.txt",
      "Line oneU+2028line two",
    ]);
    expect(await text(page, ".health-error")).toBe("Cannot watch /home/me/Downloads/report.pdfU+000A/home/me/Downloads/ok");
    expect(await raw_hidden_characters(page)).toEqual([]);
    await save_screenshot(page, "names-dashboard-dark.png");

    // The report.
    await rows(page).nth(0).getByRole("button", { name: "Details" }).click();
    await expect.poll(() => page.locator("dialog.threat-dialog").evaluate((d: HTMLDialogElement) => d.open), POLL).toBe(true);
    expect(await text(page, "dialog.threat-dialog dd")).toBe("/home/me/Downloads/invoice_U+202Egpj.sh");
    expect(await text(page, "dialog.threat-dialog .finding h3")).toBe("FakeU+202EInvoice");
    expect(await text(page, "dialog.threat-dialog .finding p")).toBe("MatchedU+2028a rule.U+200B");
    expect(await raw_hidden_characters(page)).toEqual([]);
    await save_screenshot(page, "names-report-dark.png");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("dialog.threat-dialog").evaluate((d: HTMLDialogElement) => d.open), POLL).toBe(false);

    // The actions name the rows' threats; a refusal that quotes a name shows it with markers.
    await rows(page).nth(1).getByRole("button", { name: "Quarantine" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "quarantine", id: THREATS[1]!.id } });
    await set_reply(page, "service_action", { reject: `Could not quarantine ${TRICKY.invoice}` });
    await rows(page).nth(0).getByRole("button", { name: "Quarantine" }).click();
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe(
      "Could not quarantine /home/me/Downloads/invoice_U+202Egpj.sh",
    );
    expect(await last_action(page)).toEqual({ action: { action: "quarantine", id: THREATS[0]!.id } });
    expect(await raw_hidden_characters(page)).toEqual([]);
    await expect_clean(app);
    await app.context.close();
  });

  test("quarantine, history and settings show markers; restore, the save and the text areas keep raw values", async () => {
    const hidden_hash = `\u202e${"a".repeat(63)}`;
    const config: Config = { ...BASE.config, watch_paths: [TRICKY.photo], allowed_hashes: [hidden_hash] };
    const status = service_status({
      version: "0.2.0\u202e",
      quarantine: [
        quarantine_entry(1, { threat: threat(1, { path: TRICKY.invoice, status: "quarantined", findings: THREATS[0]!.findings }) }),
        quarantine_entry(2, {
          threat: threat(2, { path: TRICKY.photo, status: "quarantined" }),
          staging_path: "/home/me/Downloads/.quenvor-hold/\u200bphoto",
        }),
      ],
      history: [{ ...BASE.history[0]!, finished_at: "yesterday\u202e" }],
      activity: [{ at: AT, level: "error", message: `Unable to save scan report: ${TRICKY.two_lines}` }],
      config,
    });
    const preferences: DesktopPreferences = {
      notifications_enabled: true,
      start_at_login: false,
      startup_available: true,
      supervisor_running: true,
      restart_count: 0,
      supervisor_state: "running",
      last_notification_error: `Could not show the notification for ${TRICKY.invoice}`,
    };
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: status },
        service_action: { resolve: null },
        "plugin:dialog|save": { resolve: "/home/me/Restored/\u202eout.sh" },
        desktop_preferences: { resolve: preferences },
        set_desktop_preference: { reject: "Could not write\n/home/me/.config/quenvor/desktop.json" },
      },
    });
    const { page } = app;
    await expect.poll(() => text(page, ".version"), POLL).toBe("Quenvor v0.2.0\u27e8U+202E\u27e9");

    // Quarantine: paths and the staged path with markers; restore offers and sends raw paths.
    await nav_button(page, "Quarantine").click();
    const records = page.locator(".records article.record");
    await expect.poll(() => records.count(), POLL).toBe(2);
    expect(await records.locator(".file-path").allInnerTexts()).toEqual([
      "/home/me/Downloads/invoice_U+202Egpj.sh",
      "/home/me/Downloads/photoU+2067U+202Ecod.exeU+2069.txt",
      "Staged file: /home/me/Downloads/.quenvor-hold/U+200Bphoto",
    ]);
    expect(await text(page, ".records article.record h3")).toBe("FakeU+202EInvoice");
    expect(await raw_hidden_characters(page)).toEqual([]);
    await save_screenshot(page, "names-quarantine-dark.png");
    await records.nth(0).getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({
      action: { action: "restore", id: uuid(101), destination: "/home/me/Restored/\u202eout.sh" },
    });
    expect((await shell_calls(page, "plugin:dialog|save"))[0]!.args).toEqual({
      options: { title: "Restore file \u2014 restored files may be detected again", defaultPath: TRICKY.invoice },
    });

    // History: the completed time as it came (no valid time) and the log's message.
    await nav_button(page, "History").click();
    expect(await text(page, "table tbody td:nth-child(2)")).toBe("yesterdayU+202E");
    expect(await text(page, ".log-row span")).toBe(
      "Unable to save scan report: /home/me/Downloads/report.pdfU+000A/home/me/Downloads/ok",
    );
    expect(await raw_hidden_characters(page)).toEqual([]);
    await save_screenshot(page, "names-history-dark.png");

    // Settings: the allowed hash and both alert lines with markers; the text area stays raw and
    // the save sends the configuration as it came.
    await nav_button(page, "Settings").click();
    const form = page.locator("form.settings-form");
    await expect.poll(() => form.locator(".whitelist-item code").allInnerTexts(), POLL).toEqual([`U+202E${"a".repeat(63)}`]);
    expect(await form.locator(".whitelist-item button").getAttribute("aria-label")).toBe(
      `Remove allowed hash \u27e8U+202E\u27e9${"a".repeat(63)}`,
    );
    expect(await form.locator("label", { hasText: "Monitored folders" }).locator("textarea").inputValue()).toBe(TRICKY.photo);
    await page.locator('button[role="switch"][aria-label="Threat notifications"]').click();
    const alerts = page.locator('section.desktop-preferences p[role="alert"]');
    await expect.poll(() => alerts.allInnerTexts(), POLL).toEqual([
      "Could not writeU+000A/home/me/.config/quenvor/desktop.json",
      "Could not show the notification for /home/me/Downloads/invoice_U+202Egpj.sh",
    ]);
    expect(await raw_hidden_characters(page)).toEqual([]);
    await save_screenshot(page, "names-settings-dark.png");
    await form.getByRole("button", { name: "Save preferences" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "save_config", config } });
    await expect_clean(app);
    await app.context.close();
  });
});
