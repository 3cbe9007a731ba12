// Layout inside the emulated desktop shell: a page opened from anywhere starts at its top.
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
  save_window_screenshot,
  text,
  use_browser,
} from "./harness";

const scroll_y = (page: Page) => page.evaluate(() => window.scrollY);
const scroll_to = (page: Page, y: number) => page.evaluate((top) => window.scrollTo({ top, behavior: "instant" }), y);
const scroll_to_end = (page: Page) => scroll_to(page, 1_000_000);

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
});
