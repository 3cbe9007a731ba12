// The pages while the service runs but answers every status read with its own text of why it
// cannot give its status: no page states a count or an emptiness it cannot know. Lists held from
// an older status stay, marked as last reported; without one, the page says that the service
// cannot report them now, with the service's text.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import type { DesktopPreferences, ScanProgress, ServiceStatus } from "../../src/types";
import { quarantine_entry, service_status, threat, uuid } from "./fixtures";
import {
  browser_tests_skipped,
  expect_clean,
  nav_button,
  open_app,
  POLL,
  save_screenshot,
  set_reply,
  text,
  use_browser,
} from "./harness";

const REPORT = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
const UNAVAILABLE = "Service running \u2014 status unavailable";
const PREFERENCES: DesktopPreferences = {
  notifications_enabled: true,
  start_at_login: false,
  startup_available: true,
  supervisor_running: true,
  restart_count: 0,
  supervisor_state: "running",
  last_notification_error: null,
};
const TEN_BACKUPS = Array.from({ length: 10 }, (_, n) => quarantine_entry(n + 1));
const RUNNING_SCAN: ScanProgress = {
  id: uuid(900),
  kind: "quick",
  state: "running",
  scanned: 40,
  total_files: 100,
  skipped: 0,
  errors: 0,
  threats: 0,
  current_path: "/home/me/Downloads/setup.exe",
  started_at: "2026-05-03T09:30:00Z",
  finished_at: null,
  elapsed_seconds: 3,
  estimated_remaining_seconds: 10,
};

// Texts that state what the page cannot know while the service gives no status.
const WRONG_CLAIMS = [
  "Nothing in quarantine",
  "When you quarantine a detected file",
  "A fresh start",
  "Your scan history will appear here",
  "No pending detections",
  "PENDING",
  "Service offline",
];

async function wrong_claims(page: Page): Promise<string[]> {
  const shown = await page.locator("body").innerText();
  return WRONG_CLAIMS.filter((claim) => shown.includes(claim));
}

async function open_page(page: Page, name: string): Promise<void> {
  await nav_button(page, name).click();
  await expect.poll(() => text(page, "h1"), POLL).toBe(name === "Dashboard" ? "Protection at a glance" : name);
}

// The text of the one element `selector` matches, or a failure at once when there is none.
async function only_text(page: Page, selector: string): Promise<string> {
  expect(await page.locator(selector).count(), selector).toBe(1);
  return text(page, selector);
}

// The class of the bell's mark ("" for the plain dot), or null without one.
async function bell_mark(page: Page): Promise<string | null> {
  const marks = await page.locator(".notification i").evaluateAll((found) => found.map((i) => i.className));
  return marks.length === 0 ? null : marks[0];
}

// The tags over the History page's two panels, or over the Dashboard's figures (its cards' notes
// and the layers' descriptions), in document order.
const history_tags = (page: Page) => page.locator("#main-content section.panel > .panel-heading .subtle-tag").allInnerTexts();
const figure_tags = (page: Page) => page.locator(".stats-grid .stat p .subtle-tag, .layer p .subtle-tag").allInnerTexts();

// The service's text as the page itself shows it (not the report banner above).
const page_report = (page: Page) => page.locator("#main-content section .service-report").allInnerTexts();

async function reply_and_wait(page: Page, reply: ServiceStatus | string, connection: string): Promise<void> {
  await set_reply(page, "service_status", typeof reply === "string" ? { reject: reply } : { resolve: reply });
  await page.clock.runFor(1000);
  await expect.poll(() => text(page, ".connection"), POLL).toBe(connection);
}

describe.skipIf(browser_tests_skipped)("the pages while the service gives no status", () => {
  const browser = use_browser();

  test("no status held: Quarantine, Settings and History say the service cannot report them now, with its text", async () => {
    const app = await open_app(browser(), {
      shell: { service_status: { reject: REPORT }, desktop_preferences: { resolve: PREFERENCES } },
    });
    const { page } = app;
    await expect.poll(() => text(page, ".connection"), POLL).toBe(UNAVAILABLE);
    // Neither a count beside "Quarantine" nor a bell that says whether anything awaits review.
    expect(await page.locator(".nav-count").count()).toBe(0);
    expect(await bell_mark(page)).toBe("unknown");
    expect(await page.getByRole("button", { name: "Review notifications" }).getAttribute("title")).toBe(
      "Pending detections unknown",
    );

    await open_page(page, "Quarantine");
    expect(await only_text(page, "section.panel .empty h3")).toBe("Backups cannot be listed now");
    expect(await text(page, "section.panel .empty p")).toBe(
      "The protection service is running but cannot report its quarantine backups now, so they cannot be listed here. The service's own message says why:",
    );
    expect(await page_report(page)).toEqual([REPORT]);
    expect(await wrong_claims(page)).toEqual([]);
    // Dismissed above, the service's text stays on the page.
    await page.getByRole("button", { name: "Dismiss service report" }).click();
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    expect(await page_report(page)).toEqual([REPORT]);
    await save_screenshot(page, "unavailable-quarantine-dark.png");

    await open_page(page, "Settings");
    expect(await page.locator('section[aria-label="Background protection preferences"]').count()).toBe(1);
    expect(await page.locator("form.settings-form").count()).toBe(0);
    expect(await only_text(page, "section.unavailable-panel h3")).toBe("Protection settings unavailable");
    expect(await only_text(page, "section.unavailable-panel p.muted-copy")).toBe(
      "The protection service is running but cannot report its settings now, so they cannot be edited or saved here until it can. The service's own message says why:",
    );
    expect(await page_report(page)).toEqual([REPORT]);
    // After the desktop preferences, which do not need the service.
    expect(
      await page.evaluate(() => [...document.querySelectorAll("#main-content > section")].map((s) => s.className)),
    ).toEqual(["panel settings-panel desktop-preferences", "panel settings-panel unavailable-panel"]);
    await save_screenshot(page, "unavailable-settings-dark.png");

    await open_page(page, "History");
    expect(await only_text(page, "section.panel .empty h3")).toBe("Scan history unavailable");
    expect(await page_report(page)).toEqual([REPORT]);
    expect(await text(page, ".history-activity .muted-copy")).toBe(
      "Activity appears here once the service can report its status.",
    );
    // Nothing held: no tag over what cannot be shown, and no figure said to be last reported.
    expect(await history_tags(page)).toEqual([]);
    await open_page(page, "Dashboard");
    expect(await figure_tags(page)).toEqual([]);
    await open_page(page, "History");
    expect(await wrong_claims(page)).toEqual([]);
    await save_screenshot(page, "unavailable-history-dark.png");

    await page.locator('button[aria-label="Switch to light mode"]').click();
    for (const name of ["Quarantine", "Settings", "History"]) {
      await open_page(page, name);
      expect(await page_report(page)).toEqual([REPORT]);
      expect(await wrong_claims(page)).toEqual([]);
      await save_screenshot(page, `unavailable-${name.toLowerCase()}-light.png`);
    }

    // The status comes: ten backups, counted, and nothing says the status is unavailable.
    await reply_and_wait(page, service_status({ quarantine: TEN_BACKUPS }), "Local service connected");
    await open_page(page, "Quarantine");
    expect(await page.locator(".records article.record").count()).toBe(10);
    expect(await text(page, ".nav-count")).toBe("10");
    expect(await bell_mark(page)).toBeNull();
    expect(await page.getByRole("button", { name: "Review notifications" }).getAttribute("title")).toBeNull();
    for (const name of ["Quarantine", "Settings", "History"]) {
      await open_page(page, name);
      expect(await page.locator(".service-report, .unavailable-panel, .panel-note").count()).toBe(0);
    }
    await expect_clean(app);
    await app.context.close();
  });

  test("an older status held: its lists stay, marked as last reported; an empty one is not called empty", async () => {
    const held = service_status({ quarantine: TEN_BACKUPS, threats: [threat(4)] });
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: held },
        service_action: { resolve: null },
        desktop_preferences: { resolve: PREFERENCES },
      },
    });
    const { page } = app;
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    expect(await text(page, ".threat-list .subtle-tag")).toBe("1 PENDING");
    expect(await figure_tags(page)).toEqual([]);
    await reply_and_wait(page, REPORT, UNAVAILABLE);

    // Dashboard: the threat last reported stays reviewable, without a count of what is pending
    // now; what the service samples now is unknown.
    expect(await text(page, ".threat-list .subtle-tag")).toBe("LAST REPORTED");
    expect(await page.locator(".threat-list article.record").getByRole("button", { name: "Quarantine" }).isDisabled()).toBe(false);
    expect(await bell_mark(page)).toBe("unknown");
    expect((await text(page, ".monitoring-summary")).replace(/\s+/g, " ")).toBe(
      "\u2014 processes observed \u2014 TCP connections sampled \u2014 received \u00b7 \u2014 sent",
    );
    // Files checked, the last scan and the folders watched: as last received, marked so.
    expect(await figure_tags(page)).toEqual(["LAST REPORTED", "LAST REPORTED", "LAST REPORTED"]);
    expect(await wrong_claims(page)).toEqual([]);
    await save_screenshot(page, "unavailable-dashboard-held-dark.png");

    // Quarantine: the ten backups last reported, still actionable, under what says so.
    await open_page(page, "Quarantine");
    expect(await page.locator(".records article.record").count()).toBe(10);
    expect(await page.locator(".nav-count").count()).toBe(0);
    expect(await only_text(page, "section.panel .panel-heading h3")).toBe("Backups last reported");
    expect(await only_text(page, "section.panel .panel-note p:first-child")).toBe(
      "The protection service is running but cannot report its quarantine backups now. These are the backups it last reported; some may have changed since. The service's own message says why:",
    );
    expect(await page_report(page)).toEqual([REPORT]);
    const first = page.locator("article.record").first();
    for (const name of ["Report", "Restore", "Delete backup"]) expect(await first.getByRole("button", { name }).isDisabled()).toBe(false);
    expect(await wrong_claims(page)).toEqual([]);
    await save_screenshot(page, "unavailable-quarantine-held-dark.png");

    // Settings: the form as last reported, "Save preferences" disabled, and a word why.
    await open_page(page, "Settings");
    const form = page.locator("form.settings-form");
    expect(await form.getByRole("button", { name: "Save preferences" }).isDisabled()).toBe(true);
    expect(await only_text(page, "section.unavailable-panel h3")).toBe("Settings last reported");
    expect(await only_text(page, "section.unavailable-panel p.muted-copy")).toBe(
      "The protection service is running but cannot report its settings now, so changes cannot be saved here until it can. The form below shows the settings it last reported. The service's own message says why:",
    );
    expect(await page_report(page)).toEqual([REPORT]);
    expect(
      await page.evaluate(() => [...document.querySelectorAll("#main-content > section, #main-content > form")].map((s) => s.tagName)),
    ).toEqual(["SECTION", "SECTION", "FORM"]);
    await save_screenshot(page, "unavailable-settings-held-dark.png");

    // History: the scans and activity last reported, marked as such, their tags too.
    await open_page(page, "History");
    expect(await page.locator("table tbody tr").count()).toBe(1);
    expect(await history_tags(page)).toEqual(["LAST REPORTED", "LAST REPORTED"]);
    expect(await only_text(page, "section.panel .panel-note p:first-child")).toBe(
      "The protection service is running but cannot report its scan history now. These are the scans and activity it last reported. The service's own message says why:",
    );
    expect(await page_report(page)).toEqual([REPORT]);
    await save_screenshot(page, "unavailable-history-held-dark.png");

    await page.locator('button[aria-label="Switch to light mode"]').click();
    for (const name of ["Dashboard", "Quarantine", "Settings", "History"]) {
      await open_page(page, name);
      expect(await wrong_claims(page)).toEqual([]);
      await save_screenshot(page, `unavailable-${name.toLowerCase()}-held-light.png`);
    }

    // A held status with no backups and no scans: not called empty either.
    await reply_and_wait(page, service_status({ quarantine: [], history: [] }), "Local service connected");
    await open_page(page, "Quarantine");
    expect(await only_text(page, "section.panel .empty h3")).toBe("Nothing in quarantine");
    await reply_and_wait(page, REPORT, UNAVAILABLE);
    expect(await only_text(page, "section.panel .empty h3")).toBe("Backups cannot be listed now");
    await open_page(page, "History");
    expect(await only_text(page, "section.panel .empty h3")).toBe("Scan history unavailable");
    // No tag over it; the activity held is still marked.
    expect(await history_tags(page)).toEqual(["LAST REPORTED"]);
    expect(await wrong_claims(page)).toEqual([]);

    // A scan under way when the status was last given: its progress is marked as last reported,
    // without a time left, on the Dashboard and the Scans page.
    await reply_and_wait(page, service_status({ scan: RUNNING_SCAN }), "Local service connected");
    await open_page(page, "Scans");
    expect(await text(page, ".scan-progress .progress-info")).toContain("About 10s remaining");
    expect(await page.locator(".scan-progress .subtle-tag").allInnerTexts()).toEqual(["running"]);
    await reply_and_wait(page, REPORT, UNAVAILABLE);
    for (const name of ["Scans", "Dashboard"]) {
      await open_page(page, name);
      expect(await page.locator(".scan-progress .subtle-tag").allInnerTexts()).toEqual(["running", "LAST REPORTED"]);
      expect(await text(page, ".scan-progress .progress-info")).not.toContain("About 10s remaining");
    }
    await save_screenshot(page, "unavailable-scan-held-light.png");

    // The status comes back: the records show as the Part has them, counted, unmarked.
    await reply_and_wait(page, held, "Local service connected");
    await open_page(page, "Quarantine");
    expect(await page.locator(".records article.record").count()).toBe(10);
    expect(await text(page, ".nav-count")).toBe("10");
    expect(await page.locator(".service-report, .panel-note, section.panel > .panel-heading").count()).toBe(0);
    await open_page(page, "Dashboard");
    expect(await text(page, ".threat-list .subtle-tag")).toBe("1 PENDING");
    expect(await bell_mark(page)).toBe("");

    // Offline (no service): the Part's offline behaviour, the last lists kept and nothing marked.
    await reply_and_wait(page, "Protection service is connecting or offline. Check the restart monitor in Settings.", "Service offline");
    await open_page(page, "Quarantine");
    expect(await page.locator(".records article.record").count()).toBe(10);
    expect(await text(page, ".nav-count")).toBe("10");
    expect(await page.locator(".service-report, .panel-note").count()).toBe(0);
    await open_page(page, "Settings");
    expect(await page.locator(".unavailable-panel").count()).toBe(0);
    // The last values received, as the Part has them offline: not marked.
    await open_page(page, "History");
    expect(await history_tags(page)).toEqual(["LAST 100 SCANS", "CURRENT SESSION"]);
    await open_page(page, "Dashboard");
    expect(await figure_tags(page)).toEqual([]);
    await expect_clean(app);
    await app.context.close();
  });
});
