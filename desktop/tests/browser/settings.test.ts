// The Settings page inside the emulated desktop shell: the preferences panel with its 2 s read
// loop, changes and test notification, and the configuration form with what it sends back.
import type { Locator, Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import type { Config, DesktopPreferences, ServiceStatus } from "../../src/types";
import { last_action, OFFLINE, service_status } from "./fixtures";
import {
  browser_tests_skipped,
  change_config,
  emit_event,
  expect_clean,
  nav_button,
  open_app,
  POLL,
  queue_replies,
  save_screenshot,
  set_reply,
  shell_calls,
  text,
  use_browser,
} from "./harness";

const PREFERENCES: DesktopPreferences = {
  notifications_enabled: true,
  start_at_login: false,
  startup_available: false,
  supervisor_running: true,
  restart_count: 1,
  supervisor_state: "running",
  last_notification_error: "Could not show the notification: no notification server",
};

const HASH_A = "a".repeat(64);
const HASH_B = "b".repeat(64);
const HASH_C = "c".repeat(64);
const KEY = "0123456789abcdef".repeat(4);

// The keys in another order than the usual one: the form must send them back in this order.
const CONFIG = {
  cloud_lookup_enabled: false,
  update_public_key: null,
  protection_enabled: true,
  watch_paths: ["/home/me/Downloads", "/home/me/Desktop"],
  exclusions: ["/home/me/Downloads/big"],
  allowed_hashes: [HASH_A, HASH_B, HASH_A],
  max_file_bytes: 50_000_000,
  heuristics_enabled: true,
  scan_interval_hours: 24,
  update_interval_hours: 168,
  update_manifest_url: null,
} satisfies Config;

const select_in = (form: Locator, label: string) => form.locator("label", { hasText: label }).locator("select");
const panel = (page: Page) => page.locator('section[aria-label="Background protection preferences"]');
const switch_named = (page: Page, label: string) => page.locator(`button[role="switch"][aria-label="${label}"]`);
const preference_reads = async (page: Page) => (await shell_calls(page, "desktop_preferences")).length;
const saved_config = async (page: Page) => ((await last_action(page)) as { action: { config?: Config } } | undefined)?.action.config;
const action_count = async (page: Page) => (await shell_calls(page, "service_action")).length;
const REPORT = "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value at line 1 column 1";
const NOT_ANSWERING = "Protection service is running but not answering. Quenvor keeps trying.";
// What the error banner says when Save sent nothing, by why the read before it failed.
const NOT_SAVED = {
  offline:
    "Your settings were not saved because the protection service was not connected. Your changes are still in the form: select Save preferences again once the service is connected.",
  not_answering:
    "Your settings were not saved because the protection service did not answer. Your changes are still in the form: select Save preferences again once the service answers.",
  report:
    "Your settings were not saved because the protection service could not report its current settings, which a save is made on. Your changes are still in the form: select Save preferences again once the service reports its status.",
};
// The form's word while it holds the changes of a Save that was not sent.
const UNSAVED =
  "Your changes in this form have not been saved. They stay here until you save them, or select Discard changes to see the settings the service holds now.";
const alerts = (page: Page) => page.locator('main > [role="alert"]').allInnerTexts();

describe.skipIf(browser_tests_skipped)("settings inside the desktop shell", () => {
  const browser = use_browser();

  // The page in the emulated shell on Settings, its form shown; `status` is the service's answer.
  // With `service`, an accepted save becomes the configuration the service answers with.
  const open_form = async (status: ServiceStatus, service = false) => {
    const app = await open_app(browser(), {
      service,
      shell: {
        service_status: { resolve: status },
        service_action: { resolve: null },
        desktop_preferences: { resolve: PREFERENCES },
      },
    });
    await nav_button(app.page, "Settings").click();
    const form = app.page.locator("form.settings-form");
    await form.waitFor();
    return { app, page: app.page, form };
  };

  test("the preferences panel: before its first answer, its 2 s loop, changes, refusals and the test notification", async () => {
    const app = await open_app(browser(), {
      shell: {
        service_status: { reject: OFFLINE },
        desktop_preferences: { resolve: PREFERENCES, delay_ms: 500 },
        set_desktop_preference: { resolve: null },
        test_notification: { resolve: null },
      },
    });
    const { page } = app;
    expect(await preference_reads(page)).toBe(0);
    await nav_button(page, "Settings").click();
    await expect.poll(() => preference_reads(page), POLL).toBe(1);
    // No status yet: the panel alone. No answer yet: everything off and disabled.
    expect(await page.locator("form.settings-form").count()).toBe(0);
    expect(await text(page, 'section[aria-label="Background protection preferences"] h3')).toBe("Background protection & alerts");
    for (const label of ["Threat notifications", "Start at login"]) {
      expect(await switch_named(page, label).isDisabled()).toBe(true);
      expect(await switch_named(page, label).getAttribute("aria-checked")).toBe("false");
    }
    const test_button = panel(page).getByRole("button", { name: "Send test notification" });
    expect(await test_button.isDisabled()).toBe(true);
    expect(await text(page, ".desktop-preferences .subtle-tag")).toBe("MONITOR UNAVAILABLE");
    const copy = () => panel(page).locator("p.muted-copy").allTextContents();
    expect(await copy()).toEqual([
      "Full file paths are omitted from system alerts. Focus modes and operating system settings can suppress popups. Explicitly quitting the desktop stops notifications; scanning and recovery continue.",
    ]);

    await page.clock.runFor(500);
    await expect.poll(() => text(page, ".desktop-preferences .subtle-tag"), POLL).toBe("MONITOR RUNNING");
    expect(await switch_named(page, "Threat notifications").getAttribute("aria-checked")).toBe("true");
    expect(await switch_named(page, "Threat notifications").isDisabled()).toBe(false);
    expect(await switch_named(page, "Start at login").isDisabled()).toBe(true);
    expect(await test_button.isDisabled()).toBe(false);
    expect(await copy()).toEqual([
      "Login startup is available in installed release builds using normal application state.",
      "1 restart attempts this session.",
      expect.stringMatching(/^Full file paths/),
    ]);
    expect(await panel(page).locator('p[role="alert"].danger').allTextContents()).toEqual([PREFERENCES.last_notification_error]);
    await save_screenshot(page, "shell-settings-offline-dark.png");

    // The next read comes 2000 ms after the answer, never sooner.
    await set_reply(page, "desktop_preferences", { resolve: PREFERENCES });
    await page.clock.runFor(1999);
    expect(await preference_reads(page)).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => preference_reads(page), POLL).toBe(2);

    // A failed read shows its text and keeps the last preferences; the next success clears it.
    await set_reply(page, "desktop_preferences", { reject: "Could not read supervisor.json: permission denied" });
    await page.clock.runFor(2000);
    await expect.poll(() => panel(page).locator('p[role="alert"]').first().textContent(), POLL).toBe(
      "Could not read supervisor.json: permission denied",
    );
    expect(await switch_named(page, "Threat notifications").getAttribute("aria-checked")).toBe("true");
    const off = { ...PREFERENCES, notifications_enabled: false, last_notification_error: null, restart_count: 0 };
    await set_reply(page, "desktop_preferences", { resolve: off });
    await page.clock.runFor(2000);
    await expect.poll(() => panel(page).locator('p[role="alert"]').count(), POLL).toBe(0);
    expect(await switch_named(page, "Threat notifications").getAttribute("aria-checked")).toBe("false");
    expect(await test_button.isDisabled()).toBe(true);
    expect((await copy()).some((line) => line.includes("restart attempts"))).toBe(false);

    // A change asks for the opposite of what the last answer said, then reads again.
    const reads = await preference_reads(page);
    await set_reply(page, "desktop_preferences", { resolve: PREFERENCES });
    await switch_named(page, "Threat notifications").click();
    await expect.poll(() => preference_reads(page), POLL).toBe(reads + 1);
    expect((await shell_calls(page, "set_desktop_preference")).map((c) => c.args)).toEqual([
      { change: { setting: "notifications", enabled: true } },
    ]);
    await expect.poll(() => switch_named(page, "Threat notifications").getAttribute("aria-checked"), POLL).toBe("true");
    expect(await panel(page).locator('p[role="status"]').count()).toBe(0);

    // A refused change shows the desktop program's text; the switch keeps its state.
    await set_reply(page, "set_desktop_preference", { reject: "Run Quenvor as your normal user, not from an elevated terminal" });
    await switch_named(page, "Threat notifications").click();
    await expect.poll(() => panel(page).locator('p[role="alert"]').first().textContent(), POLL).toBe(
      "Run Quenvor as your normal user, not from an elevated terminal",
    );
    expect(await switch_named(page, "Threat notifications").getAttribute("aria-checked")).toBe("true");

    // The test notification: a notice on success, the text of a refusal otherwise.
    await test_button.click();
    await expect.poll(() => panel(page).locator('p[role="status"]').textContent(), POLL).toBe(
      "Notification request sent. If it does not appear, check your operating system\u2019s notification settings.",
    );
    expect(await panel(page).locator('p[role="alert"]').count()).toBe(1); // the notification error of the last read
    await set_reply(page, "test_notification", { reject: "Turn on threat notifications first." });
    await test_button.click();
    await expect.poll(() => panel(page).locator('p[role="alert"]').first().textContent(), POLL).toBe("Turn on threat notifications first.");
    expect(await panel(page).locator('p[role="status"]').count()).toBe(0);

    // Leaving the page ends the loop.
    await nav_button(page, "History").click();
    const after = await preference_reads(page);
    await page.clock.runFor(6000);
    expect(await preference_reads(page)).toBe(after);
    await expect_clean(app);
    await app.context.close();
  });

  test("the form sends the 11 keys in the order received, with its edits; refusals go to the error banner", async () => {
    const app = await open_app(browser(), {
      shell: {
        service_status: { resolve: service_status({ config: CONFIG }) },
        service_action: { resolve: null },
        desktop_preferences: { resolve: { ...PREFERENCES, startup_available: true, last_notification_error: null } },
      },
    });
    const { page } = app;
    await nav_button(page, "Settings").click();
    const form = page.locator("form.settings-form");
    await expect.poll(() => form.count(), POLL).toBe(1);
    expect(await form.locator(".panel-heading h3").allTextContents()).toEqual([
      "Protection preferences",
      "Schedules & signatures",
      "Whitelist & appearance",
    ]);
    expect(await switch_named(page, "Start at login").isDisabled()).toBe(false);
    expect(await text(page, "form .setting-row .subtle-tag")).toBe("OFF \u00b7 LOCAL ONLY");
    const area = (label: string) => form.locator("label", { hasText: label }).locator("textarea");
    const field = (label: string) => form.locator("label", { hasText: label }).locator("input");
    const select = (label: string) => select_in(form, label);
    expect(await area("Monitored folders").inputValue()).toBe("/home/me/Downloads\n/home/me/Desktop");
    expect(await area("Excluded folders or files").getAttribute("rows")).toBe("3");
    expect(await field("Signed update feed").getAttribute("type")).toBe("url");
    expect(await field("Trusted Ed25519 public key").getAttribute("placeholder")).toBe("64 lowercase hexadecimal characters");
    // A limit set through the API shows as itself among the choices (and goes back unchanged).
    expect(await select("Maximum file size").locator("option").allTextContents()).toEqual(
      ["16 MiB", "32 MiB", "50000000 bytes", "64 MiB", "128 MiB", "256 MiB"],
    );
    expect(await select("Maximum file size").inputValue()).toBe("50000000");
    expect(await select("Quick scan schedule").inputValue()).toBe("24");
    expect(await select("Update schedule").inputValue()).toBe("168");
    expect(await form.locator(".whitelist-item code").allTextContents()).toEqual([HASH_A, HASH_B, HASH_A]);
    const check_feed = form.getByRole("button", { name: "Check signed feed" });
    const save = form.getByRole("button", { name: "Save preferences" });
    expect(await check_feed.isDisabled()).toBe(true);
    await save_screenshot(page, "shell-settings-dark.png");

    // Saving unchanged sends the configuration back as it came, key order included.
    await save.click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "save_config", config: CONFIG } });
    const sent_keys = async () =>
      Object.keys(((await last_action(page)) as { action: { config: Config } }).action.config);
    expect(await sent_keys()).toEqual(Object.keys(CONFIG));

    // Edits: lines trimmed and blank ones dropped, an empty area, an empty feed, a padded key,
    // "Manual scans only", a removed hash (every copy), monitoring off. (A feed of spaces only
    // is left to the browser's URL check, which Chromium refuses; the unit tests cover its null.)
    await area("Monitored folders").fill("  /home/me/My Files  \n\n/home/me/Projects\n");
    await area("Excluded folders or files").fill("");
    await field("Signed update feed").fill("");
    await field("Trusted Ed25519 public key").fill(`  ${KEY} `);
    await select("Quick scan schedule").selectOption({ label: "Manual scans only" });
    await form.getByRole("button", { name: `Remove allowed hash ${HASH_A}` }).first().click();
    await switch_named(page, "File monitoring").click();
    expect(await form.locator(".whitelist-item code").allTextContents()).toEqual([HASH_B]);
    // The status polling does not refill the form.
    await page.clock.runFor(2000);
    expect(await area("Monitored folders").inputValue()).toBe("  /home/me/My Files  \n\n/home/me/Projects\n");
    const edited: Config = {
      ...CONFIG,
      protection_enabled: false,
      watch_paths: ["/home/me/My Files", "/home/me/Projects"],
      exclusions: [],
      allowed_hashes: [HASH_B],
      scan_interval_hours: null,
      update_manifest_url: null,
      update_public_key: KEY,
    };
    await set_reply(page, "service_action", { reject: "Watch paths must be existing absolute folders" });
    await field("Trusted Ed25519 public key").press("Enter");
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe("Watch paths must be existing absolute folders");
    expect(await last_action(page)).toEqual({ action: { action: "save_config", config: edited } });
    expect(await sent_keys()).toEqual(Object.keys(CONFIG));
    // The form keeps the edits after a refusal, so the user can correct them and save again.
    expect(await switch_named(page, "File monitoring").getAttribute("aria-checked")).toBe("false");
    expect(await area("Monitored folders").inputValue()).toBe("  /home/me/My Files  \n\n/home/me/Projects\n");

    // A feed that is no absolute URL: the browser refuses the submission, nothing is sent.
    const sent = (await shell_calls(page, "service_action")).length;
    await field("Signed update feed").fill("updates.example.org/feed");
    await save.click();
    expect(await field("Signed update feed").evaluate((input: HTMLInputElement) => input.validity.valid)).toBe(false);
    expect((await shell_calls(page, "service_action")).length).toBe(sent);

    // "Check signed feed" follows the live configuration, not the typed feed.
    await field("Signed update feed").fill("https://updates.example.org/signatures.signed.json");
    expect(await check_feed.isDisabled()).toBe(true);
    await set_reply(page, "service_action", { resolve: null });
    await set_reply(page, "service_status", {
      resolve: service_status({ config: { ...CONFIG, update_manifest_url: "https://updates.example.org/signatures.signed.json" } }),
    });
    await page.clock.runFor(1000);
    await expect.poll(() => check_feed.isDisabled(), POLL).toBe(false);
    await check_feed.click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "update_signatures" } });
    expect(await page.locator(".banner").count()).toBe(0);

    // Offline: both buttons disabled; the switches, fields and the theme still work.
    await set_reply(page, "service_status", { reject: OFFLINE });
    await page.clock.runFor(1000);
    await expect.poll(() => save.isDisabled(), POLL).toBe(true);
    expect(await check_feed.isDisabled()).toBe(true);
    expect(await switch_named(page, "Heuristic analysis").isDisabled()).toBe(false);
    expect(await form.getByRole("button", { name: `Remove allowed hash ${HASH_B}` }).isDisabled()).toBe(false);
    await switch_named(page, "Light appearance").click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme), POLL).toBe("light");
    expect(await switch_named(page, "Light appearance").getAttribute("aria-checked")).toBe("true");
    await save_screenshot(page, "shell-settings-offline-light.png");
    await switch_named(page, "Light appearance").click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("quenvor-theme")), POLL).toBe("dark");

    // Leaving the page drops unsaved edits; coming back fills the form from the status afresh.
    await set_reply(page, "service_status", { resolve: service_status({ config: CONFIG }) });
    await page.clock.runFor(1000);
    await nav_button(page, "History").click();
    await nav_button(page, "Settings").click();
    await expect.poll(() => form.locator(".whitelist-item code").allTextContents(), POLL).toEqual([HASH_A, HASH_B, HASH_A]);
    expect(await switch_named(page, "File monitoring").getAttribute("aria-checked")).toBe("true");
    await expect_clean(app);
    await app.context.close();
  });

  test("values set through the API that match no choice show as themselves and go back unchanged", async () => {
    const config: Config = { ...CONFIG, max_file_bytes: 100 * 1_048_576, scan_interval_hours: 12, update_interval_hours: 1 };
    const { app, page, form } = await open_form(service_status({ config }));
    const select = (label: string) => select_in(form, label);
    const shown = (label: string) => select(label).evaluate((s: HTMLSelectElement) => [s.value, s.selectedOptions[0]?.text]);
    expect(await shown("Maximum file size")).toEqual(["104857600", "100 MiB"]);
    expect(await shown("Quick scan schedule")).toEqual(["12", "Every 12 hours while service runs"]);
    expect(await shown("Update schedule")).toEqual(["1", "Every hour while service runs"]);
    expect(await select("Quick scan schedule").locator("option").allTextContents()).toEqual([
      "Manual scans only",
      "Every 12 hours while service runs",
      "Every 24 hours while service runs",
      "Every 7 days while service runs",
    ]);
    await form.locator("label", { hasText: "Quick scan schedule" }).scrollIntoViewIfNeeded();
    await save_screenshot(page, "shell-settings-own-values-dark.png");

    // Saved unchanged, they go back as they came.
    await form.getByRole("button", { name: "Save preferences" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "save_config", config } });

    // Another choice, then the received one again: the select keeps offering it.
    await select("Quick scan schedule").selectOption({ label: "Every 24 hours while service runs" });
    await select("Maximum file size").selectOption({ label: "256 MiB" });
    await form.getByRole("button", { name: "Save preferences" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({
      action: { action: "save_config", config: { ...config, scan_interval_hours: 24, max_file_bytes: 268435456 } },
    });
    await select("Quick scan schedule").selectOption({ label: "Every 12 hours while service runs" });
    await select("Maximum file size").selectOption({ label: "100 MiB" });
    await form.getByRole("button", { name: "Save preferences" }).click();
    await expect.poll(() => last_action(page), POLL).toEqual({ action: { action: "save_config", config } });
    await expect_clean(app);
    await app.context.close();
  });

  // The tray's "Pause monitoring" and "Enable monitoring" reach the service, not the page: the
  // form sees them only in the status it reads once a second.
  test.each([
    ["Pause monitoring", true],
    ["Enable monitoring", false],
  ])("%s in the tray while the form is open shows in it, and a save of an exclusion keeps it", async (_item, before) => {
    const config: Config = { ...CONFIG, protection_enabled: before };
    const { app, page, form } = await open_form(service_status({ config, protection_enabled: before }), true);
    const monitoring = switch_named(page, "File monitoring");
    const hashes = () => form.locator(".whitelist-item code").allTextContents();
    expect(await monitoring.getAttribute("aria-checked")).toBe(String(before));
    const shot = `shell-settings-${before ? "paused" : "enabled"}-behind-dark.png`;
    if (before) await save_screenshot(page, "shell-settings-before-tray-dark.png");

    // The tray's item, an "allow" from a detection report and another schedule, all made
    // elsewhere: the form shows them once the status has them.
    await change_config(page, {
      protection_enabled: !before,
      allowed_hashes: [HASH_A, HASH_B, HASH_A, HASH_C],
      update_interval_hours: 24,
    });
    await page.clock.runFor(1000);
    await expect.poll(() => monitoring.getAttribute("aria-checked"), POLL).toBe(String(!before));
    expect(await hashes()).toEqual([HASH_A, HASH_B, HASH_A, HASH_C]);
    expect(await form.locator("label", { hasText: "Update schedule" }).locator("select").inputValue()).toBe("24");

    // The user edits an exclusion and removes a hash, then saves: what changed elsewhere stays.
    await form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea").fill("/home/me/Downloads/big\n/home/me/Videos");
    await form.getByRole("button", { name: `Remove allowed hash ${HASH_B}` }).click();
    expect(await hashes()).toEqual([HASH_A, HASH_A, HASH_C]);
    await form.getByRole("button", { name: "Save preferences" }).click();
    const expected: Config = {
      ...config,
      protection_enabled: !before,
      exclusions: ["/home/me/Downloads/big", "/home/me/Videos"],
      allowed_hashes: [HASH_A, HASH_A, HASH_C],
      update_interval_hours: 24,
    };
    await expect.poll(() => saved_config(page), POLL).toEqual(expected);
    expect(Object.keys((await saved_config(page)) ?? {})).toEqual(Object.keys(CONFIG));
    await expect.poll(() => page.locator(".banner.error").count(), POLL).toBe(0);
    expect(await monitoring.getAttribute("aria-checked")).toBe(String(!before));
    await save_screenshot(page, shot);
    await expect_clean(app);
    await app.context.close();
  });

  test("the user's own changes win over changes made elsewhere; after an accepted save the form follows the service again", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const select = (label: string) => select_in(form, label);
    const feed = form.locator("label", { hasText: "Signed update feed" }).locator("input");
    const monitoring = switch_named(page, "File monitoring");
    const heuristics = switch_named(page, "Heuristic analysis");
    const save = form.getByRole("button", { name: "Save preferences" });
    const FEED = "https://updates.example.org/signatures.signed.json";

    // The user switches monitoring off, picks manual scans and types a feed.
    await monitoring.click();
    await select("Quick scan schedule").selectOption({ label: "Manual scans only" });
    await feed.fill(FEED);
    // Elsewhere: paused and enabled again, another scan schedule, another update schedule.
    await change_config(page, { protection_enabled: false });
    await page.clock.runFor(1000);
    await change_config(page, { protection_enabled: true, scan_interval_hours: 168, update_interval_hours: 24 });
    await page.clock.runFor(1000);
    await expect.poll(() => select("Update schedule").inputValue(), POLL).toBe("24");
    expect(await monitoring.getAttribute("aria-checked")).toBe("false");
    expect(await select("Quick scan schedule").inputValue()).toBe("0");
    expect(await feed.inputValue()).toBe(FEED);

    // A refused save keeps the user's values over what changes elsewhere meanwhile.
    const edited: Config = { ...CONFIG, protection_enabled: false, scan_interval_hours: null, update_interval_hours: 24, update_manifest_url: FEED };
    await set_reply(page, "service_action", { reject: "Update feed must use HTTPS" });
    await save.click();
    await expect.poll(() => text(page, '.banner.error[role="alert"]'), POLL).toBe("Update feed must use HTTPS");
    expect(await saved_config(page)).toEqual(edited);
    await change_config(page, { heuristics_enabled: false });
    await page.clock.runFor(1000);
    await expect.poll(() => heuristics.getAttribute("aria-checked"), POLL).toBe("false");
    expect(await monitoring.getAttribute("aria-checked")).toBe("false");
    expect(await select("Quick scan schedule").inputValue()).toBe("0");

    // Accepted, the saved values are the service's; from then on the form follows it again.
    await set_reply(page, "service_action", { resolve: null });
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({ ...edited, heuristics_enabled: false });
    await expect.poll(() => page.locator(".banner.error").count(), POLL).toBe(0);
    await change_config(page, { protection_enabled: true, scan_interval_hours: 24 });
    await page.clock.runFor(1000);
    await expect.poll(() => monitoring.getAttribute("aria-checked"), POLL).toBe("true");
    expect(await select("Quick scan schedule").inputValue()).toBe("24");
    expect(await feed.inputValue()).toBe(FEED);
    await expect_clean(app);
    await app.context.close();
  });
  test("Save reads the live configuration first: a change made elsewhere a moment before is kept; a failed read sends nothing", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const monitoring = switch_named(page, "File monitoring");
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const save = form.getByRole("button", { name: "Save preferences" });

    // Paused and a hash allowed elsewhere, and Save pressed before the page's next status read.
    await exclusions.fill("/home/me/Videos");
    await change_config(page, { protection_enabled: false, allowed_hashes: [HASH_A, HASH_B, HASH_A, HASH_C] });
    expect(await monitoring.getAttribute("aria-checked")).toBe("true");
    const reads = (await shell_calls(page, "service_status")).length;
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({
      ...CONFIG,
      protection_enabled: false,
      exclusions: ["/home/me/Videos"],
      allowed_hashes: [HASH_A, HASH_B, HASH_A, HASH_C],
    });
    const calls = await shell_calls(page);
    const sent_at = calls.findLastIndex((call) => call.cmd === "service_action");
    expect(calls.slice(0, sent_at).filter((call) => call.cmd === "service_status")).toHaveLength(reads + 1);
    expect(calls[sent_at - 1]?.cmd).toBe("service_status");
    // Not the desktop program's kept status, which may not show a change the tray made a moment
    // ago while the service is slow, but one read after the actions it relayed were answered;
    // the loop's reads stay the plain ones, answered from memory.
    expect(calls[sent_at - 1]?.args).toEqual({ fresh: true });
    const plain = calls.filter((call, at) => call.cmd === "service_status" && at !== sent_at - 1);
    expect(new Set(plain.map((call) => JSON.stringify(call.args)))).toEqual(new Set(["{}"]));
    // That read is a status like any other: the form shows it at once.
    await expect.poll(() => monitoring.getAttribute("aria-checked"), POLL).toBe("false");

    // The read before the save fails: nothing is sent on the older copy, the page shows the
    // failed read as the status loop does and says that the settings were not saved, and why;
    // the user's edits wait for the next Save, also while the service holds other values.
    for (const [failure, connection, shown, not_saved, folder] of [
      [OFFLINE, "Service offline", '.banner.warning[role="status"]', NOT_SAVED.offline, "/home/me/Music"],
      [NOT_ANSWERING, "Service not answering", '.banner.warning[role="status"]', NOT_SAVED.not_answering, "/home/me/Documents"],
      [REPORT, "Service running \u2014 status unavailable", 'main > .banner.error[role="alert"]', NOT_SAVED.report, "/home/me/Pictures"],
    ] as const) {
      await exclusions.fill(folder);
      await queue_replies(page, "service_status", [{ reject: failure }]);
      const sent = await action_count(page);
      await save.click();
      await expect.poll(() => text(page, ".connection"), POLL).toBe(connection);
      await expect.poll(() => alerts(page), POLL).toEqual(failure === REPORT ? [REPORT, not_saved] : [not_saved]);
      expect(await page.locator(shown).count()).toBeGreaterThan(0);
      expect(await save.isDisabled()).toBe(true);
      expect(await action_count(page)).toBe(sent);
      expect(await exclusions.inputValue()).toBe(folder);
      if (failure === REPORT) await save_screenshot(page, "shell-settings-save-unread-dark.png");
      if (failure === NOT_ANSWERING) await save_screenshot(page, "shell-settings-save-not-sent-dark.png");
      // A status again, in which the service holds other exclusions: the user's stay, and so
      // does the word that they were not saved, until the next Save sends them.
      await change_config(page, { exclusions: ["/home/me/Elsewhere"] });
      await page.clock.runFor(1000);
      await expect.poll(() => save.isDisabled(), POLL).toBe(false);
      expect(await exclusions.inputValue()).toBe(folder);
      expect(await alerts(page)).toEqual([not_saved]);
      expect(await page.locator(".banner.warning").count()).toBe(0);
      await save.click();
      await expect.poll(() => saved_config(page), POLL).toMatchObject({ exclusions: [folder] });
      expect(await alerts(page)).toEqual([]);
    }
    await expect_clean(app);
    await app.context.close();
  });

  // The banner of a Save that sent nothing says that the changes are still in the form: so they
  // are, also after a visit to another page, until a save sends them or the user discards them.
  test("the changes of a Save that was not sent stay in the form across pages until a save sends them or they are discarded", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const monitoring = switch_named(page, "File monitoring");
    const save = form.getByRole("button", { name: "Save preferences" });
    const discard = form.getByRole("button", { name: "Discard changes" });
    const unsaved_note = form.locator(".unsaved-changes p");
    const come_back_from = async (other: string) => {
      await nav_button(page, other).click();
      await form.waitFor({ state: "detached" });
      await nav_button(page, "Settings").click();
      await form.waitFor();
    };

    // No changes of a Save that went nowhere: nothing to discard.
    expect(await discard.count()).toBe(0);

    // The read a save is made on gets no answer: nothing is sent. The user opens the Dashboard
    // and comes back: the typed exclusion is still in the form, as the banner says.
    await exclusions.fill("/home/me/Videos");
    await queue_replies(page, "service_status", [{ reject: NOT_ANSWERING }]);
    await save.click();
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.not_answering]);
    await come_back_from("Dashboard");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await alerts(page)).toEqual([NOT_SAVED.not_answering]);
    expect(await unsaved_note.textContent()).toBe(UNSAVED);
    expect(await discard.isDisabled()).toBe(false);
    await save_screenshot(page, "shell-settings-kept-not-answering-dark.png");

    // The service answers again, with monitoring paused by the tray meanwhile: the form shows the
    // pause under the user's change; both stay through another visit, and a save sends both.
    await change_config(page, { protection_enabled: false });
    await page.clock.runFor(1000);
    await expect.poll(() => monitoring.getAttribute("aria-checked"), POLL).toBe("false");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    await come_back_from("History");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await monitoring.getAttribute("aria-checked")).toBe("false");
    await form.locator(".settings-actions").scrollIntoViewIfNeeded();
    await save_screenshot(page, "shell-settings-kept-connected-dark.png");
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({ ...CONFIG, protection_enabled: false, exclusions: ["/home/me/Videos"] });
    await expect.poll(() => discard.count(), POLL).toBe(0);
    expect(await alerts(page)).toEqual([]);

    // Not sent again, and the page left before the read failed: the changes are kept all the
    // same. Discarded, the form shows the service's settings, also after another visit.
    await exclusions.fill("/home/me/Music");
    await queue_replies(page, "service_status", [{ reject: OFFLINE, delay_ms: 2000 }]);
    await save.click();
    await nav_button(page, "Scans").click();
    await page.clock.runFor(2000);
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.offline]);
    await nav_button(page, "Settings").click();
    await form.waitFor();
    expect(await exclusions.inputValue()).toBe("/home/me/Music");
    await discard.click();
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await discard.count()).toBe(0);
    // The banner said the changes are still in the form; they are not, so it goes.
    await expect.poll(() => alerts(page), POLL).toEqual([]);
    await come_back_from("Dashboard");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");

    // Changes without a Save go with the page, as ever.
    await exclusions.fill("/home/me/Pictures");
    await come_back_from("Quarantine");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    await expect_clean(app);
    await app.context.close();
  });

  // What the user sees discarded is never sent: from Save until it is known whether the save
  // went, the changes it takes cannot be discarded; the button stays where it is, disabled.
  test("the kept changes cannot be discarded while a Save is on its way, which sends them as the form shows them", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const save = form.getByRole("button", { name: "Save preferences" });
    const discard = form.getByRole("button", { name: "Discard changes" });
    const unsaved_note = form.locator(".unsaved-changes p");
    const connected = async () => {
      await page.clock.runFor(1000);
      await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    };

    // Kept: the read of a Save failed.
    await exclusions.fill("/home/me/Videos");
    await queue_replies(page, "service_status", [{ reject: NOT_ANSWERING }]);
    await save.click();
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.not_answering]);
    await connected();

    // Saved again; the read is slow, then fails. Meanwhile Discard cannot be used (even a click
    // that ignores the disabled state leaves the change); not sent, it can again.
    await queue_replies(page, "service_status", [{ reject: OFFLINE, delay_ms: 1000 }]);
    await save.click();
    await expect.poll(() => discard.isDisabled(), POLL).toBe(true);
    expect(await unsaved_note.textContent()).toBe(UNSAVED);
    await discard.click({ force: true });
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    await form.locator(".settings-actions").scrollIntoViewIfNeeded();
    await save_screenshot(page, "shell-settings-kept-saving-dark.png");
    await page.clock.runFor(1000);
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.offline]);
    expect(await discard.isDisabled()).toBe(false);
    await connected();

    // Saved again; the read and then the service are slow: Discard cannot be used until the save
    // is known sent, which sends exactly the kept change; then nothing is kept.
    await page.locator('button[aria-label="Switch to light mode"]').click();
    await set_reply(page, "service_action", { resolve: null, delay_ms: 500 });
    await queue_replies(page, "service_status", [{ resolve: service_status({ config: CONFIG }), delay_ms: 1000 }]);
    await save.click();
    await expect.poll(() => discard.isDisabled(), POLL).toBe(true);
    await discard.click({ force: true });
    await save_screenshot(page, "shell-settings-kept-saving-light.png");
    await page.clock.runFor(1000);
    await expect.poll(() => action_count(page), POLL).toBe(1);
    expect(await discard.isDisabled()).toBe(true);
    await discard.click({ force: true });
    await page.clock.runFor(500);
    await expect.poll(() => discard.count(), POLL).toBe(0);
    expect((await shell_calls(page, "service_action")).map((call) => call.args)).toEqual([
      { action: { action: "save_config", config: { ...CONFIG, exclusions: ["/home/me/Videos"] } } },
    ]);
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await alerts(page)).toEqual([]);
    await expect_clean(app);
    await app.context.close();
  });

  // The banner of a Save not sent says that its changes are still in the form: it goes with the
  // last of them, also when the user sets each back to the service's value by hand.
  test("the kept changes all set back by hand take the note, Discard and the banner that spoke of them; other errors stay", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const heuristics = switch_named(page, "Heuristic analysis");
    const save = form.getByRole("button", { name: "Save preferences" });
    const discard = form.getByRole("button", { name: "Discard changes" });
    const unsaved_note = form.locator(".unsaved-changes p");
    const not_sent = async () => {
      await queue_replies(page, "service_status", [{ reject: OFFLINE }]);
      await save.click();
      await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.offline]);
      expect(await unsaved_note.textContent()).toBe(UNSAVED);
      await page.clock.runFor(1000);
      await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    };

    await exclusions.fill("/home/me/Videos");
    await heuristics.click();
    await not_sent();
    // One set back: the other is still in the form, and the banner and the note say so.
    await exclusions.fill(CONFIG.exclusions.join("\n"));
    expect(await alerts(page)).toEqual([NOT_SAVED.offline]);
    expect(await unsaved_note.textContent()).toBe(UNSAVED);
    expect(await discard.isDisabled()).toBe(false);
    // The other set back: none is left, and nothing says there are some.
    await heuristics.click();
    await expect.poll(() => alerts(page), POLL).toEqual([]);
    expect(await unsaved_note.count()).toBe(0);
    expect(await discard.count()).toBe(0);
    expect(await heuristics.getAttribute("aria-checked")).toBe("true");

    // Kept again, and since then the error of a tray action shown: the last change set back
    // leaves that error.
    await exclusions.fill("/home/me/Videos");
    await not_sent();
    await emit_event(page, "service-error", "A scan is already running");
    await expect.poll(() => alerts(page), POLL).toEqual(["A scan is already running"]);
    await exclusions.fill(CONFIG.exclusions.join("\n"));
    await expect.poll(() => unsaved_note.count(), POLL).toBe(0);
    expect(await alerts(page)).toEqual(["A scan is already running"]);
    await expect_clean(app);
    await app.context.close();
  });

  // The bridge's word that a save's action never reached the service: nothing was sent, so it is
  // a Save not sent, said in the same words, and its changes are kept as such.
  test.each([
    ["offline", "Protection service is offline. Start quenvor-service as your normal user."],
    ["unreachable", "Cannot reach the local protection service."],
  ])("a Save whose action found no service (%s) keeps its changes as one not sent, until a later Save sends them", async (name, unreachable) => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const save = form.getByRole("button", { name: "Save preferences" });
    const discard = form.getByRole("button", { name: "Discard changes" });
    const unsaved_note = form.locator(".unsaved-changes p");

    await exclusions.fill("/home/me/Videos");
    await set_reply(page, "service_action", { reject: unreachable });
    await save.click();
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_SAVED.offline]);
    // The service gone meanwhile, the user visits another page and comes back.
    await set_reply(page, "service_status", { reject: OFFLINE });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service offline");
    await nav_button(page, "Dashboard").click();
    await form.waitFor({ state: "detached" });
    await nav_button(page, "Settings").click();
    await form.waitFor();
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await unsaved_note.textContent()).toBe(UNSAVED);
    expect(await discard.isDisabled()).toBe(false);
    expect(await alerts(page)).toEqual([NOT_SAVED.offline]);
    // A status again: the banner still asks for another Save; it does not turn into the word
    // that the last action was not carried out.
    await set_reply(page, "service_status", { resolve: service_status({ config: CONFIG }) });
    await page.clock.runFor(1000);
    await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    await page.clock.runFor(2000);
    expect(await alerts(page)).toEqual([NOT_SAVED.offline]);
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    await form.locator(".settings-actions").scrollIntoViewIfNeeded();
    await save_screenshot(page, `shell-settings-save-${name}-dark.png`);

    await set_reply(page, "service_action", { resolve: null });
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({ ...CONFIG, exclusions: ["/home/me/Videos"] });
    await expect.poll(() => discard.count(), POLL).toBe(0);
    expect(await alerts(page)).toEqual([]);
    await expect_clean(app);
    await app.context.close();
  });

  test("a change made while a save is on its way stays the user's, over what the save sets", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const heuristics = switch_named(page, "Heuristic analysis");
    const save = form.getByRole("button", { name: "Save preferences" });
    await set_reply(page, "service_action", { resolve: null, delay_ms: 500 });

    // Off, saved, and on again before the answer.
    await heuristics.click();
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toMatchObject({ heuristics_enabled: false });
    expect(await save.isDisabled()).toBe(true);
    await heuristics.click();
    expect(await heuristics.getAttribute("aria-checked")).toBe("true");
    await save_screenshot(page, "shell-settings-saving-dark.png");
    await page.clock.runFor(500);
    await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    // The service holds the saved "off"; the form keeps the user's later "on" through status reads.
    await page.clock.runFor(3000);
    expect(await heuristics.getAttribute("aria-checked")).toBe("true");

    // The next save sends it.
    await set_reply(page, "service_action", { resolve: null });
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual(CONFIG);
    expect(await action_count(page)).toBe(2);
    await expect_clean(app);
    await app.context.close();
  });

  // The service held the save past the desktop program's time-out (stopped, or busy): it may
  // still apply it, so nothing is reported as failed.
  test("a save that got no answer is a notice, not an error; the form keeps the user's values until a status comes, then shows what each holds", async () => {
    const NOTICE =
      "The protection service did not answer in time. It may still carry out your request; Quenvor shows what the service holds once it answers.";
    const { app, page, form } = await open_form(service_status({ config: CONFIG }));
    const heuristics = switch_named(page, "Heuristic analysis");
    const exclusions = form.locator("label", { hasText: "Excluded folders or files" }).locator("textarea");
    const save = form.getByRole("button", { name: "Save preferences" });
    const notice = page.locator('main > .banner:not(.warning)[role="status"]');

    // Heuristics off, saved; the answer that never comes takes the time-out, and the service
    // is silent meanwhile (its status reads fail too).
    await heuristics.click();
    await set_reply(page, "service_action", { resolve: { unanswered: true, message: NOTICE }, delay_ms: 40_000 });
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({ ...CONFIG, heuristics_enabled: false });
    await set_reply(page, "service_status", { reject: OFFLINE });
    // The user goes on editing while the save waits: that edit stays the user's throughout.
    await exclusions.fill("/home/me/Videos");
    await page.clock.runFor(40_000);
    await expect.poll(() => notice.count(), POLL).toBe(1);
    expect(await text(page, 'main > .banner:not(.warning)[role="status"]')).toBe(NOTICE);
    expect(await page.locator(".banner.error").count()).toBe(0);
    expect(await text(page, ".connection")).toBe("Service offline");
    await save_screenshot(page, "shell-settings-save-unanswered-dark.png");

    // No status yet: the user's values stay.
    await page.clock.runFor(3000);
    expect(await heuristics.getAttribute("aria-checked")).toBe("false");
    expect(await page.locator(".banner.error").count()).toBe(0);

    // A status again, which does not hold the save yet: the form shows what it holds; the
    // service applies the save a moment later, and the status after it shows that.
    await set_reply(page, "service_status", { resolve: service_status({ config: CONFIG }) });
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    await expect.poll(() => heuristics.getAttribute("aria-checked"), POLL).toBe("true");
    // The service answers again: the notice of its silence goes.
    expect(await notice.count()).toBe(0);
    await change_config(page, { heuristics_enabled: false });
    await page.clock.runFor(1000);
    await expect.poll(() => heuristics.getAttribute("aria-checked"), POLL).toBe("false");
    expect(await exclusions.inputValue()).toBe("/home/me/Videos");
    expect(await page.locator(".banner.error").count()).toBe(0);

    // A tray action that got no answer: the same notice, not an error.
    await emit_event(page, "service-notice", NOTICE);
    await expect.poll(() => notice.count(), POLL).toBe(1);
    expect(await text(page, 'main > .banner:not(.warning)[role="status"]')).toBe(NOTICE);
    expect(await page.locator('main > [role="alert"]').count()).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("a save accepted while the status read after it fails keeps the edits until a status is read", async () => {
    const { app, page, form } = await open_form(service_status({ config: CONFIG }), true);
    const monitoring = switch_named(page, "File monitoring");
    const hashes = () => form.locator(".whitelist-item code").allTextContents();
    const save = form.getByRole("button", { name: "Save preferences" });

    // Every copy of one hash removed and monitoring off; accepted, but the read after it fails.
    await form.getByRole("button", { name: `Remove allowed hash ${HASH_A}` }).first().click();
    await monitoring.click();
    const read_after_fails = { resolve: null, queue_after: { service_status: [{ reject: OFFLINE }] } };
    await set_reply(page, "service_action", read_after_fails);
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toEqual({ ...CONFIG, protection_enabled: false, allowed_hashes: [HASH_B] });
    await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    expect(await hashes()).toEqual([HASH_B]);
    expect(await monitoring.getAttribute("aria-checked")).toBe("false");
    await set_reply(page, "service_action", { resolve: null });
    // Offline for a while: the edits stay.
    await queue_replies(page, "service_status", [{ reject: OFFLINE }]);
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Service offline");
    expect(await hashes()).toEqual([HASH_B]);
    expect(await monitoring.getAttribute("aria-checked")).toBe("false");
    // A status again: the form follows the service, and so what changes elsewhere from now on.
    await page.clock.runFor(1000);
    await expect.poll(() => text(page, ".connection"), POLL).toBe("Local service connected");
    await change_config(page, { protection_enabled: true, allowed_hashes: [HASH_B, HASH_A] });
    await page.clock.runFor(1000);
    await expect.poll(() => monitoring.getAttribute("aria-checked"), POLL).toBe("true");
    expect(await hashes()).toEqual([HASH_B, HASH_A]);

    // Accepted with the read after it failing, then saved again at once: the removed hash is
    // not sent back.
    await form.getByRole("button", { name: `Remove allowed hash ${HASH_B}` }).click();
    await set_reply(page, "service_action", read_after_fails);
    await save.click();
    await expect.poll(() => saved_config(page), POLL).toMatchObject({ allowed_hashes: [HASH_A] });
    await expect.poll(() => save.isDisabled(), POLL).toBe(false);
    await set_reply(page, "service_action", { resolve: null });
    const sent = await action_count(page);
    await save.click();
    await expect.poll(() => action_count(page), POLL).toBe(sent + 1);
    expect(await saved_config(page)).toEqual({ ...CONFIG, allowed_hashes: [HASH_A] });
    await expect_clean(app);
    await app.context.close();
  });
});
