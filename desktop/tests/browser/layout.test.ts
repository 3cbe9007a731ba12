// Layout inside the emulated desktop shell: a page opened from anywhere starts at its top, and
// long paths in messages and threat rows stay inside their panels without breaking the rows.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import type { Activity } from "../../src/types";
import { AT, service_status, threat } from "./fixtures";
import {
  browser_tests_skipped,
  expect_clean,
  nav_button,
  open_app,
  POLL,
  save_screenshot,
  save_window_screenshot,
  set_reply,
  text,
  use_browser,
} from "./harness";

const scroll_y = (page: Page) => page.evaluate(() => window.scrollY);
const scroll_to = (page: Page, y: number) => page.evaluate((top) => window.scrollTo({ top, behavior: "instant" }), y);
const scroll_to_end = (page: Page) => scroll_to(page, 1_000_000);

/** A path of about 200 characters without a space, where a line could break. */
const LONG_PATH = `/home/me/Documents/${"quarterly_reports_archive_".repeat(6)}final_release_candidate.pdf`;

interface Box {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

async function box(page: Page, selector: string, index = 0): Promise<Box> {
  return page
    .locator(selector)
    .nth(index)
    .evaluate((element) => {
      const { left, right, top, bottom } = element.getBoundingClientRect();
      return { left, right, top, bottom };
    });
}

const inside = (inner: Box, outer: Box) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;

describe.skipIf(browser_tests_skipped)("layout inside the desktop shell", () => {
  const browser = use_browser();

  test("a page opened from the navigation, the bell, \"View all\" or \"Explore scan options\" starts at its top (1280×600)", async () => {
    // Enough activity to make the History page long, and a pending threat for the bell's dot.
    const activity: Activity[] = Array.from({ length: 40 }, (_, n) => ({ at: AT, level: "info", message: `Entry ${n + 1}` }));
    const app = await open_app(browser(), {
      width: 1280,
      height: 600,
      shell: { service_status: { resolve: service_status({ activity, threats: [threat(1)] }) } },
    });
    const { page } = app;
    await expect.poll(() => page.locator("section.threat-list").count(), POLL).toBe(1);
    const topbar_shown = async () => (await box(page, "header.topbar")).top;

    // Settings scrolled to its end, then the Dashboard from the sidebar.
    await nav_button(page, "Settings").click();
    await page.locator("form.settings-form").waitFor();
    await scroll_to_end(page);
    expect(await scroll_y(page)).toBeGreaterThan(500);
    await nav_button(page, "Dashboard").click();
    await expect.poll(() => text(page, "h1"), POLL).toBe("Protection at a glance");
    expect(await scroll_y(page)).toBe(0);
    expect(await topbar_shown()).toBe(0);
    await save_window_screenshot(page, "layout-dashboard-opened-1280x600.png");

    // Each way of opening a page, from a scrolled page where the trigger is in view.
    const ways: [string, number | string, () => Promise<void>, string][] = [
      ["the bell", 10, () => page.getByRole("button", { name: "Review notifications" }).click(), "History"],
      ["the sidebar", "end", () => nav_button(page, "Dashboard").click(), "Protection at a glance"],
      ["View all", "button.text-button.small", () => page.getByRole("button", { name: "View all" }).click(), "History"],
      ["the sidebar again", "end", () => nav_button(page, "Dashboard").click(), "Protection at a glance"],
      ["Explore scan options", 60, () => page.getByRole("button", { name: "Explore scan options" }).click(), "Scans"],
      ["the current page's own entry", "end", () => nav_button(page, "Scans").click(), "Scans"],
    ];
    for (const [way, where, open, heading] of ways) {
      if (where === "end") await scroll_to_end(page);
      else if (typeof where === "number") await scroll_to(page, where);
      else {
        // Just below the window's top edge, with the page scrolled.
        const top = await page.locator(where).evaluate((element) => element.getBoundingClientRect().top + window.scrollY);
        await scroll_to(page, top - 40);
      }
      expect(await scroll_y(page), way).toBeGreaterThan(0);
      await open();
      await expect.poll(() => text(page, "h1"), POLL).toBe(heading);
      expect(await scroll_y(page), way).toBe(0);
    }
    await save_window_screenshot(page, "layout-scans-opened-1280x600.png");
    await expect_clean(app);
    await app.context.close();
  });

  test("long paths break inside the activity panel, the log and the banner; every threat row keeps its buttons in one line (1200 px)", async () => {
    const message = `Unable to save scan report: ${LONG_PATH}`;
    const status = service_status({
      activity: [
        { at: AT, level: "error", message },
        { at: AT, level: "info", message: "Signature database v2 is ready." },
      ],
      threats: [threat(1), threat(2, { path: LONG_PATH }), threat(3)],
    });
    const app = await open_app(browser(), {
      width: 1200,
      shell: { service_status: { resolve: status }, service_action: { reject: `Could not write ${LONG_PATH}` } },
    });
    const { page } = app;
    const rows = page.locator("section.threat-list article.record");
    await expect.poll(() => rows.count(), POLL).toBe(3);

    // The message block stays inside the activity panel, whole (not clipped).
    const panel = await box(page, "section.activity-panel");
    const block = await box(page, ".activity-item > div");
    expect(inside(block, panel)).toBe(true);
    expect(await page.locator(".activity-item p").first().evaluate((p) => p.scrollWidth <= p.clientWidth)).toBe(true);
    expect((await text(page, ".activity-item p")).replace(/\s/g, "")).toBe(message.replace(/\s/g, ""));
    // The two lower panels keep equal widths.
    const layers = await box(page, ".dashboard-lower > section", 0);
    expect(Math.abs(layers.right - layers.left - (panel.right - panel.left))).toBeLessThan(1);

    // Every row: three buttons on one line, right of the text, which stays inside the panel.
    const list = await box(page, "section.threat-list");
    for (let n = 0; n < 3; n += 1) {
      const buttons = rows.nth(n).locator(".record-actions button");
      const tops = await buttons.evaluateAll((all) => all.map((b) => Math.round(b.getBoundingClientRect().top)));
      expect(tops, `row ${n}`).toHaveLength(3);
      expect(new Set(tops).size, `row ${n}`).toBe(1);
      const text_box = await rows.nth(n).locator(":scope > div").first().evaluate((d) => d.getBoundingClientRect().right);
      const actions_box = await rows.nth(n).locator(".record-actions").evaluate((d) => d.getBoundingClientRect().left);
      expect(text_box, `row ${n}`).toBeLessThanOrEqual(actions_box);
      expect(inside(await box(page, "section.threat-list article.record .record-actions", n), list), `row ${n}`).toBe(true);
    }
    await save_screenshot(page, "layout-long-paths-1200.png");

    // A refusal quoting the long path: the banner stays inside the main column.
    await rows.nth(1).getByRole("button", { name: "Quarantine" }).click();
    await expect.poll(() => page.locator('.banner.error[role="alert"]').count(), POLL).toBe(1);
    const main = await box(page, "main#main-content");
    expect(inside(await box(page, '.banner.error[role="alert"]'), main)).toBe(true);
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
    await save_screenshot(page, "layout-long-banner-1200.png");

    // The History log breaks the same message inside its panel.
    await set_reply(page, "service_action", { resolve: null });
    await nav_button(page, "History").click();
    const log = await box(page, "section.history-activity");
    expect(inside(await box(page, ".log-row > span"), log)).toBe(true);
    await save_screenshot(page, "layout-long-history-1200.png");
    await expect_clean(app);
    await app.context.close();
  });
});
