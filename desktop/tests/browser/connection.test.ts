// What the page says of its connection to the service, inside the emulated desktop shell: a
// service that runs but does not answer is not called offline, and the texts that speak of a
// missing answer or connection go once the service answers.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { OFFLINE, quarantine_entry, service_status, threat } from "./fixtures";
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
  text,
  use_browser,
} from "./harness";

const NOT_ANSWERING = "Protection service is running but not answering. Quenvor keeps trying.";
const UNANSWERED =
  "The protection service did not answer in time. It may still carry out your request; Quenvor shows what the service holds once it answers.";
const NOT_CARRIED_OUT =
  "Your last action was not carried out because the protection service could not be reached at the time. The service is connected now, so you can try it again.";
const OFFLINE_ACTION = "Protection service is offline. Start quenvor-service as your normal user.";
const UNREACHABLE_ACTION = "Cannot reach the local protection service.";

const warning_banner = 'main > .banner.warning[role="status"]';
const notice_banner = 'main > .banner:not(.warning)[role="status"]';
const alerts = (page: Page) => page.locator('main > [role="alert"]').allInnerTexts();
const connection = (page: Page) => text(page, ".connection");

// The status reads from now on answer `reply` (a text rejects); the page's next read shows it.
async function status_becomes(page: Page, reply: unknown, shown: string): Promise<void> {
  await set_reply(page, "service_status", typeof reply === "string" ? { reject: reply } : { resolve: reply });
  await page.clock.runFor(1000);
  await expect.poll(() => connection(page), POLL).toBe(shown);
}

// Which of the texts of a service said to be offline the page shows now.
async function offline_claims(page: Page): Promise<string[]> {
  const shown = await page.locator("body").innerText();
  return ["Service offline", "Protection service is offline", "Start quenvor-service", "Cannot reach"].filter((claim) =>
    shown.includes(claim),
  );
}

describe.skipIf(browser_tests_skipped)("the connection to the service", () => {
  const browser = use_browser();

  test("running but not answering: said so, with the offline state's behaviour and never its advice; no connection is offline", async () => {
    const held = service_status({ threats: [threat(4)], quarantine: [1, 2, 3].map((n) => quarantine_entry(n)) });
    const app = await open_app(browser(), { shell: { service_status: { resolve: held }, service_action: { resolve: null } } });
    const { page } = app;
    await expect.poll(() => connection(page), POLL).toBe("Local service connected");

    await status_becomes(page, NOT_ANSWERING, "Service not answering");
    expect(await page.locator(".connection .tiny-dot.muted").count()).toBe(1);
    expect(await page.locator(warning_banner).count()).toBe(1);
    expect(await text(page, `${warning_banner} strong`)).toBe("Protection service is not answering");
    expect(await text(page, `${warning_banner} p`)).toBe(
      "It is running but has not answered in time. Quenvor keeps trying; live protection status is unavailable until it answers.",
    );
    expect(await page.locator(`${warning_banner} svg`).getAttribute("class")).toContain("lucide-shield-off");
    expect(await alerts(page)).toEqual([]);
    expect(await offline_claims(page)).toEqual([]);
    // As offline with a status held: the last status stays, monitoring is not confirmed, and
    // what needs the service waits.
    expect(await text(page, ".status-label")).toBe("FILE MONITORING INACTIVE");
    expect(await page.getByRole("button", { name: "Run quick scan" }).isDisabled()).toBe(true);
    expect(await page.locator(".threat-list .record").count()).toBe(1);
    expect(await text(page, ".threat-list .subtle-tag")).toBe("1 PENDING");
    expect(await text(page, ".nav-count")).toBe("3");
    expect(await page.locator(".layer-status.enabled").count()).toBe(0);
    await save_screenshot(page, "connection-not-answering-dark.png");
    await nav_button(page, "Scans").click();
    for (const kind of ["quick", "full", "custom"]) expect(await card_button(page, kind).isDisabled()).toBe(true);
    await nav_button(page, "Settings").click();
    expect(await page.locator("form.settings-form").getByRole("button", { name: "Save preferences" }).isDisabled()).toBe(true);
    expect(await page.locator(".unavailable-panel").count()).toBe(0);
    await page.locator('button[aria-label="Switch to light mode"]').click();
    await nav_button(page, "Dashboard").click();
    expect(await offline_claims(page)).toEqual([]);
    await save_screenshot(page, "connection-not-answering-light.png");

    // No connection at all: offline, as ever, and nothing of the silence.
    await status_becomes(page, OFFLINE, "Service offline");
    expect(await text(page, `${warning_banner} strong`)).toBe("Protection service is offline");
    expect(await page.locator("body").innerText()).not.toContain("not answering");
    // Answering again: neither banner.
    await status_becomes(page, held, "Local service connected");
    expect(await page.locator(warning_banner).count()).toBe(0);
    await status_becomes(page, NOT_ANSWERING, "Service not answering");
    await status_becomes(page, held, "Local service connected");
    expect(await page.locator(warning_banner).count()).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("not answering before any status: said so from the first failed read", async () => {
    const app = await open_app(browser(), { shell: { service_status: { reject: NOT_ANSWERING } } });
    const { page } = app;
    await expect.poll(() => connection(page), POLL).toBe("Service not answering");
    expect(await text(page, `${warning_banner} strong`)).toBe("Protection service is not answering");
    expect(await offline_claims(page)).toEqual([]);
    expect(await page.locator(".nav-count").count()).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("texts of a missing answer or connection go once the service answers; other errors stay", async () => {
    const app = await open_app(browser(), {
      shell: { service_status: { resolve: service_status() }, service_action: { resolve: null } },
    });
    const { page } = app;
    await expect.poll(() => connection(page), POLL).toBe("Local service connected");

    // A tray action refused while the service was not there: once connected, the error banner
    // says only that the action was not carried out.
    await status_becomes(page, OFFLINE, "Service offline");
    await emit_event(page, "service-error", OFFLINE_ACTION);
    await expect.poll(() => alerts(page), POLL).toEqual([OFFLINE_ACTION]);
    await page.clock.runFor(2000);
    expect(await alerts(page)).toEqual([OFFLINE_ACTION]);
    await status_becomes(page, service_status(), "Local service connected");
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_CARRIED_OUT]);
    expect(await offline_claims(page)).toEqual([]);
    await save_screenshot(page, "connection-action-not-carried-out-dark.png");
    // It stays until dismissed, as errors do.
    await page.clock.runFor(3000);
    expect(await alerts(page)).toEqual([NOT_CARRIED_OUT]);
    await page.getByRole("button", { name: "Dismiss error" }).click();

    // The page's own action that never reached the service, the same at the next status.
    await set_reply(page, "service_action", { reject: UNREACHABLE_ACTION });
    await nav_button(page, "Scans").click();
    await card_button(page, "full").click();
    await expect.poll(() => alerts(page), POLL).toEqual([UNREACHABLE_ACTION]);
    await page.clock.runFor(1000);
    await expect.poll(() => alerts(page), POLL).toEqual([NOT_CARRIED_OUT]);
    // A refusal of the service's own stays through status reads until dismissed.
    await set_reply(page, "service_action", { reject: "A scan is already running" });
    await card_button(page, "quick").click();
    await expect.poll(() => alerts(page), POLL).toEqual(["A scan is already running"]);
    await page.clock.runFor(3000);
    expect(await alerts(page)).toEqual(["A scan is already running"]);

    // A tray action that got no answer: the notice stays while the service is silent, and goes
    // with the first status after it.
    await status_becomes(page, NOT_ANSWERING, "Service not answering");
    await emit_event(page, "service-notice", UNANSWERED);
    await expect.poll(() => page.locator(notice_banner).allInnerTexts(), POLL).toEqual([UNANSWERED]);
    await page.clock.runFor(3000);
    expect(await page.locator(notice_banner).allInnerTexts()).toEqual([UNANSWERED]);
    await status_becomes(page, service_status(), "Local service connected");
    await expect.poll(() => page.locator(notice_banner).count(), POLL).toBe(0);
    expect(await alerts(page)).toEqual(["A scan is already running"]);

    // The page's own action that got no answer: the same.
    await page.getByRole("button", { name: "Dismiss error" }).click();
    await set_reply(page, "service_action", { resolve: { unanswered: true, message: UNANSWERED }, delay_ms: 4000 });
    await set_reply(page, "service_status", { reject: NOT_ANSWERING });
    await card_button(page, "full").click();
    await page.clock.runFor(4000);
    await expect.poll(() => page.locator(notice_banner).allInnerTexts(), POLL).toEqual([UNANSWERED]);
    await page.clock.runFor(2000);
    expect(await page.locator(notice_banner).allInnerTexts()).toEqual([UNANSWERED]);
    await page.locator('button[aria-label="Switch to light mode"]').click();
    await save_screenshot(page, "connection-unanswered-notice-light.png");
    await status_becomes(page, service_status(), "Local service connected");
    await expect.poll(() => page.locator(notice_banner).count(), POLL).toBe(0);
    await expect_clean(app);
    await app.context.close();
  });
});
