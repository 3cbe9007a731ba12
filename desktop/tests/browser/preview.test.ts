// The page in a plain browser: the interactive preview on sample data, with the fake clock
// driving the 1 s demo-scan ticks.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { policy_with_script_hashes, script_hash_source } from "../../content-policy";
import { PROJECT_VERSION } from "./fixtures";
import {
  browser_tests_skipped,
  card_button,
  expect_clean,
  nav_button,
  open_app,
  POLL,
  save_screenshot,
  text,
  use_browser,
} from "./harness";

const PAGES = ["Dashboard", "Scans", "Quarantine", "Settings", "History"] as const;


const panel = (page: Page) => page.locator("section.scan-progress");

async function tick(page: Page, count = 1): Promise<void> {
  for (let i = 0; i < count; i++) await page.clock.runFor(1000);
}

async function expect_scan(page: Page, state: string, checked: string, right: string): Promise<void> {
  await expect.poll(() => text(page, "section.scan-progress .subtle-tag"), POLL).toBe(state);
  expect(await text(page, "section.scan-progress .panel-heading > span")).toBe(`${checked} files checked`);
  expect(await text(page, "section.scan-progress .progress-info > span")).toBe(right);
}

describe.skipIf(browser_tests_skipped)("browser preview", () => {
  const browser = use_browser();

  test("navigation order, headings, subtitles and the bell", async () => {
    const app = await open_app(browser());
    const { page } = app;
    expect(await page.locator('nav[aria-label="Main navigation"] button').evaluateAll((buttons) =>
      buttons.map((b) => b.getAttribute("aria-label")),
    )).toEqual([...PAGES]);
    expect(await text(page, "h1")).toBe("Protection at a glance");
    expect(await text(page, ".topbar .demo-tag")).toBe("INTERACTIVE DEMO");
    expect(await text(page, ".connection")).toBe("Preview mode");
    expect(await page.locator(".connection .tiny-dot.muted").count()).toBe(0);
    expect(await page.locator(".banner.warning").count()).toBe(0);
    expect(await text(page, ".version")).toBe(`Quenvor v${PROJECT_VERSION}`);
    expect(await text(page, ".app-footer span:last-child")).toBe("Unbreakable Protection. Zero Cost. Built with C++.");

    const subtitles = {
      Dashboard: "A little less worry. A lot more confidence.",
      Scans: "Choose the right check for your peace of mind.",
      Quarantine: "Potential threats, safely held and under your control.",
      Settings: "Protection that works on your terms.",
      History: "A clear record of what your protection has checked.",
    };
    for (const name of [...PAGES].reverse()) {
      await nav_button(page, name).click();
      await expect.poll(() => text(page, "h1"), POLL).toBe(name === "Dashboard" ? "Protection at a glance" : name);
      expect(await text(page, ".page-heading p")).toBe(subtitles[name]);
      expect(await text(page, ".breadcrumb strong")).toBe(name);
      expect(await page.locator('nav button[aria-current="page"]').getAttribute("aria-label")).toBe(name);
      expect(await page.locator("nav button.selected").count()).toBe(1);
    }
    // No quarantine entries in the sample data: no count, no bell dot; the bell opens History.
    expect(await page.locator(".nav-count").count()).toBe(0);
    expect(await page.locator(".notification i").count()).toBe(0);
    await page.locator('button[aria-label="Review notifications"]').click();
    await expect.poll(() => text(page, "h1"), POLL).toBe("History");
    // Quarantine and Settings: the preview never offers a folder field or a dialog there.
    await nav_button(page, "Settings").click();
    await expect.poll(() => page.locator('section[aria-label="Background protection preferences"]').count(), POLL).toBe(1);
    await expect_clean(app);
    await app.context.close();
  });

  test("the dashboard on the sample data: hero, figures, layers, feed, summary and health; the history's rows", async () => {
    const app = await open_app(browser());
    const { page } = app;
    expect(await page.locator("section.protection-hero").getAttribute("class")).toBe("protection-hero active");
    expect(await text(page, ".status-label")).toBe("FILE MONITORING ACTIVE");
    expect(await page.locator(".hero-copy h2").textContent()).toBe("Watching over\nyour digital world.");
    expect(await page.locator(".shield-scene").getAttribute("aria-hidden")).toBe("true");
    expect(await page.locator(".big-shield svg").count()).toBe(2);
    expect(await page.locator(".big-shield svg").last().getAttribute("class")).toContain("lucide-check");
    const quick = page.getByRole("button", { name: "Run quick scan" });
    expect(await quick.isDisabled()).toBe(false);
    const cards = await page.locator(".stats-grid .stat").evaluateAll((sections) =>
      sections.map((s) => [s.querySelector(".stat-label")?.textContent, s.querySelector("strong")?.textContent, s.querySelector("p")?.textContent, s.className]),
    );
    expect(cards).toEqual([
      ["Files checked", "128,492", "Across your local scans", "panel stat"],
      ["Last scan", "May 3, 02:15 PM", "18,429 files \u00b7 0 read errors", "panel stat"],
      ["Awaiting review", "00", "No pending detections", "panel stat"],
    ]);
    expect(await page.locator(".stats-grid strong.compact-value").count()).toBe(1);
    expect(await page.locator("section.threat-list").count()).toBe(0);
    expect(await page.locator("main section.scan-progress").count()).toBe(0);
    const layers = await page.locator(".layer").evaluateAll((rows) =>
      rows.map((r) => [r.querySelector("h4")?.textContent, r.querySelector("p")?.textContent, r.querySelector(".layer-status")?.className]),
    );
    expect(layers).toEqual([
      ["Real-time file monitoring", "2 folders \u00b7 native filesystem events", "layer-status enabled"],
      ["Signature detection", "SHA-256 database v2 + YARA rules", "layer-status enabled"],
      ["Heuristic analysis", "Suspicious script patterns flagged for review", "layer-status enabled"],
    ]);
    expect(await page.locator(".activity-item p").allTextContents()).toEqual([
      "Quick scan complete. No detections in checked files.",
      "Native file monitoring is watching 2 folders.",
      "Signature database v2 is ready.",
    ]);
    expect(await page.locator(".activity-item time").first().textContent()).toBe("May 3, 02:15 PM");
    expect(await page.locator(".activity-bullet.info").count()).toBe(3);
    expect(await page.locator('.monitoring-summary[aria-label="Local monitoring summary"] > div').allInnerTexts()).toEqual([
      "142 processes observed",
      "18 TCP connections sampled",
      "8.0 MB received \u00b7 0.9 MB sent",
    ]);
    const health = page.locator('section.monitoring-health[aria-label="File monitoring health"]');
    expect(await text(page, ".monitoring-health .subtle-tag")).toBe("HEALTHY");
    expect(await health.locator(".health-metrics > span").allInnerTexts()).toEqual([
      "0 queued files",
      "0/3 scan workers",
      "0.0s oldest queued change",
      "0 read retries",
    ]);
    expect(await text(page, ".monitoring-health .muted-copy")).toBe("Last watched-folder recovery: May 3, 02:15 PM");
    expect(await page.locator(".health-error").count()).toBe(0);
    expect(await page.locator("main > .banner").count()).toBe(0);
    expect(await text(page, ".philosophy-strip strong")).toBe("Powerful protection. Nothing to sell.");
    expect(await text(page, ".philosophy-strip > .subtle-tag")).toBe("BUILT WITH C++");

    // The page links.
    await page.getByRole("button", { name: "View all" }).click();
    await expect.poll(() => text(page, "h1"), POLL).toBe("History");
    const cells = await page.locator("table tbody tr td").evaluateAll((tds) => tds.map((td) => (td as HTMLElement).innerText.trim()));
    expect(cells).toEqual(["Quick Scan", "May 3, 02:15 PM", "18,429", "18 / 0", "0", "completed"]);
    expect(await page.locator(".log-row span").allTextContents()).toHaveLength(3);
    await nav_button(page, "Dashboard").click();
    await page.getByRole("button", { name: "Explore scan options" }).click();
    await expect.poll(() => text(page, "h1"), POLL).toBe("Scans");

    // A quick scan from the hero: the scan panel under the cards, the button disabled until it ends.
    await nav_button(page, "Dashboard").click();
    await quick.click();
    await expect.poll(() => page.locator("main section.scan-progress").count(), POLL).toBe(1);
    expect(await quick.isDisabled()).toBe(true);
    await panel(page).getByRole("button", { name: "Pause" }).click();
    await expect_scan(page, "paused", "0", "About 30s remaining");
    expect(await quick.isDisabled()).toBe(true);
    await panel(page).getByRole("button", { name: "Cancel scan" }).click();
    await expect.poll(() => page.locator("main section.scan-progress").count(), POLL).toBe(0);
    expect(await quick.isDisabled()).toBe(false);
    await expect_clean(app);
    await app.context.close();
  });

  test("settings in the preview: the panel's demo state, monitoring switched off makes the hero inactive", async () => {
    const app = await open_app(browser());
    const { page } = app;
    await nav_button(page, "Settings").click();
    const prefs = page.locator('section[aria-label="Background protection preferences"]');
    const notifications = page.locator('button[role="switch"][aria-label="Threat notifications"]');
    expect(await text(page, ".desktop-preferences .subtle-tag")).toBe("DEMO");
    expect(await notifications.getAttribute("aria-checked")).toBe("true");
    expect(await page.locator('button[role="switch"][aria-label="Start at login"]').isDisabled()).toBe(true);
    expect(await prefs.getByRole("button", { name: "Send test notification" }).isDisabled()).toBe(true);
    expect(await prefs.locator("p.muted-copy").first().textContent()).toBe(
      "Install the desktop app to configure login startup and send native notifications.",
    );
    expect((await prefs.locator("p.muted-copy").allTextContents()).some((line) => line.includes("restart"))).toBe(false);
    await notifications.click();
    await expect.poll(() => notifications.getAttribute("aria-checked"), POLL).toBe("false");
    expect(await prefs.locator('p[role="status"]').textContent()).toBe("Browser preview changes do not affect your computer.");

    // "Check signed feed" waits for a saved feed; then it changes nothing and says so.
    const check_feed = page.getByRole("button", { name: "Check signed feed" });
    expect(await check_feed.isDisabled()).toBe(true);
    await page.locator("label", { hasText: "Signed update feed" }).locator("input").fill("https://updates.example.org/signatures.signed.json");
    await page.locator('button[role="switch"][aria-label="File monitoring"]').click();
    await save_screenshot(page, "settings-edited-dark.png");
    await page.getByRole("button", { name: "Save preferences" }).click();
    await expect.poll(() => text(page, '.banner[role="status"]'), POLL).toBe("Demo updated. Browser preview does not access or protect files.");
    await expect.poll(() => check_feed.isDisabled(), POLL).toBe(false);
    await check_feed.click();
    await expect.poll(() => text(page, '.banner[role="status"]'), POLL).toBe("Demo updated. Browser preview does not access or protect files.");

    await nav_button(page, "Dashboard").click();
    await expect.poll(() => page.locator("section.protection-hero").getAttribute("class"), POLL).toBe("protection-hero inactive");
    expect(await text(page, ".status-label")).toBe("FILE MONITORING INACTIVE");
    expect(await page.locator(".hero-copy h2").textContent()).toBe("Your protection.\nReady when you are.");
    expect(await page.locator(".big-shield svg").last().getAttribute("class")).toContain("lucide-circle-question-mark");
    expect(await page.locator(".layer-status").evaluateAll((spans) => spans.map((s) => s.className))).toEqual([
      "layer-status",
      "layer-status enabled",
      "layer-status enabled",
    ]);
    expect(await page.getByRole("button", { name: "Run quick scan" }).isDisabled()).toBe(false);
    await save_screenshot(page, "dashboard-inactive-dark.png");
    await expect_clean(app);
    await app.context.close();
  });

  test("the theme is stored and survives a reload; any other stored text stays as it is", async () => {
    const app = await open_app(browser());
    const { page } = app;
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("quenvor-theme")]);
    expect(await theme()).toEqual(["dark", "dark"]);
    const button = page.locator(".topbar .icon-button").first();
    expect(await button.getAttribute("aria-label")).toBe("Switch to light mode");
    await button.click();
    await expect.poll(theme, POLL).toEqual(["light", "light"]);
    expect(await button.getAttribute("aria-label")).toBe("Switch to dark mode");
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
    expect(await background()).toBe("#f2f6fb");

    await page.reload();
    await page.locator("main#main-content h1").waitFor();
    expect(await theme()).toEqual(["light", "light"]);
    expect(await background()).toBe("#f2f6fb");
    expect(await button.getAttribute("aria-label")).toBe("Switch to dark mode");

    await page.evaluate(() => localStorage.setItem("quenvor-theme", "sepia"));
    await page.reload();
    await page.locator("main#main-content h1").waitFor();
    expect(await theme()).toEqual(["sepia", "sepia"]);
    expect(await background()).toBe("#0b1426");
    expect(await button.getAttribute("aria-label")).toBe("Switch to dark mode");
    await button.click();
    await expect.poll(theme, POLL).toEqual(["dark", "dark"]);
    await expect_clean(app);
    await app.context.close();
  });

  test("a quick scan runs 30 ticks to completed and enters the history", async () => {
    const app = await open_app(browser());
    const { page } = app;
    await nav_button(page, "Scans").click();
    expect(await panel(page).count()).toBe(0);
    await card_button(page, "quick").click();
    await expect_scan(page, "running", "0", "About 30s remaining");
    expect(await text(page, "section.scan-progress h3 .capitalize")).toBe("Quick Scan");
    expect(await text(page, ".progress-info .file-path")).toBe("Illustrative browser preview");
    expect(await text(page, '.banner[role="status"]')).toBe("Demo updated. Browser preview does not access or protect files.");
    for (const kind of ["quick", "full", "custom"]) expect(await card_button(page, kind).isDisabled()).toBe(true);

    await tick(page);
    await expect_scan(page, "running", "620", "About 29s remaining");
    expect(await page.locator("section.scan-progress progress").evaluate((p: HTMLProgressElement) => [p.value, p.max]))
      .toEqual([620, 18429]);
    await tick(page, 28);
    await expect_scan(page, "running", "17,980", "About 1s remaining");
    await tick(page);
    await expect_scan(page, "completed", "18,429", "Scan finished");
    expect(await page.locator("section.scan-progress .record-actions").count()).toBe(0);
    for (const kind of ["quick", "full"]) expect(await card_button(page, kind).isDisabled()).toBe(false);
    // More ticks change nothing once the scan has ended.
    await tick(page, 3);
    await expect_scan(page, "completed", "18,429", "Scan finished");

    await nav_button(page, "History").click();
    const rows = page.locator("table tbody tr");
    await expect.poll(() => rows.count(), POLL).toBe(2);
    const cells = (row: number) => rows.nth(row).locator("td").evaluateAll((tds) => tds.map((td) => (td as HTMLElement).innerText.trim()));
    expect(await cells(0)).toEqual(["Quick Scan", "May 3, 02:15 PM", "18,429", "0 / 0", "0", "completed"]);
    expect(await cells(1)).toEqual(["Quick Scan", expect.stringMatching(/^May 3, 02:1\d PM$/), "18,429", "18 / 0", "0", "completed"]);
    await expect_clean(app);
    await app.context.close();
  });

  test("pause holds the counters until resume; cancel ends the scan and a new one starts at zero", async () => {
    const app = await open_app(browser());
    const { page } = app;
    await nav_button(page, "Scans").click();
    await card_button(page, "full").click();
    await tick(page, 3);
    await expect_scan(page, "running", "1,860", "About 27s remaining");

    await panel(page).getByRole("button", { name: "Pause" }).click();
    await expect_scan(page, "paused", "1,860", "About 27s remaining");
    expect(await panel(page).getByRole("button", { name: "Cancel scan" }).count()).toBe(1);
    await tick(page, 5);
    await expect_scan(page, "paused", "1,860", "About 27s remaining");
    await panel(page).getByRole("button", { name: "Resume" }).click();
    await expect_scan(page, "running", "1,860", "About 27s remaining");
    await tick(page);
    await expect_scan(page, "running", "2,480", "About 26s remaining");

    await panel(page).getByRole("button", { name: "Cancel scan" }).click();
    await expect_scan(page, "cancelled", "2,480", "Scan finished");
    expect(await panel(page).locator("button").count()).toBe(0);
    await tick(page, 2);
    await expect_scan(page, "cancelled", "2,480", "Scan finished");
    expect(await card_button(page, "quick").isDisabled()).toBe(false);

    await card_button(page, "quick").click();
    await expect_scan(page, "running", "0", "About 30s remaining");
    await tick(page);
    await expect_scan(page, "running", "620", "About 29s remaining");

    // A cancelled scan never enters the history.
    await nav_button(page, "History").click();
    await expect.poll(() => page.locator("table tbody tr").count(), POLL).toBe(1);
    await expect_clean(app);
    await app.context.close();
  });

  test("a custom scan needs a folder; with one it runs as a custom scan", async () => {
    const app = await open_app(browser());
    const { page } = app;
    await nav_button(page, "Scans").click();
    const field = page.locator('section.scan-option[data-kind="custom"] label input');
    expect(await text(page, 'section.scan-option[data-kind="custom"] label')).toBe("Demo folder path");
    expect(await field.getAttribute("placeholder")).toBe("/home/you/Downloads");

    for (const typed of ["", "   \t "]) {
      await field.fill(typed);
      await card_button(page, "custom").click();
      await expect.poll(() => text(page, '.banner[role="alert"]'), POLL).toBe("Enter a folder path for the demo scan.");
      expect(await page.locator('.banner[role="status"]').count()).toBe(0);
      expect(await panel(page).count()).toBe(0);
      await page.getByRole("button", { name: "Dismiss error" }).click();
      await expect.poll(() => page.locator('.banner[role="alert"]').count(), POLL).toBe(0);
    }

    await field.fill("  /home/you/Projects  ");
    await card_button(page, "custom").click();
    await expect_scan(page, "running", "0", "About 30s remaining");
    expect(await text(page, "section.scan-progress h3 .capitalize")).toBe("Custom Scan");
    expect(await text(page, ".progress-info .file-path")).toBe("Illustrative browser preview");
    await page.getByRole("button", { name: "Dismiss message" }).click();
    await expect.poll(() => page.locator(".banner").count(), POLL).toBe(1); // the coverage banner
    await expect_clean(app);
    await app.context.close();
  });

  test("sidebar widths follow the breakpoints; reduced motion stops transitions", async () => {
    for (const [width, sidebar, labels] of [
      [1200, 235, true],
      [1000, 195, true],
      [800, 74, false],
    ] as const) {
      const app = await open_app(browser(), { width });
      const { page } = app;
      const box = await page.locator("aside.sidebar").boundingBox();
      expect(box?.width).toBe(sidebar);
      const main = await page.locator(".main-shell").boundingBox();
      expect(main?.x).toBe(sidebar);
      expect(await page.locator(".nav-item > span").first().isVisible()).toBe(labels);
      await expect_clean(app);
      await app.context.close();
    }
    const app = await open_app(browser(), { reduced_motion: true });
    const durations = await app.page.locator(".nav-item").first().evaluate((el) => getComputedStyle(el).transitionDuration);
    expect(durations.split(",").every((d) => Number.parseFloat(d) === 0)).toBe(true);
    await app.context.close();
  });

  test("the hero's dashed ring turns with the clock, 5 steps a second; with reduced motion it stands still", async () => {
    const turn = (page: Page) =>
      page.locator(".orbit-two").evaluate((el) => {
        const animation = el.getAnimations()[0] as CSSAnimation | undefined;
        return {
          name: animation?.animationName ?? null,
          state: animation?.playState ?? null,
          time: animation ? Number(animation.currentTime) : null,
          transform: getComputedStyle(el).transform,
        };
      });
    const app = await open_app(browser());
    const { page } = app;
    const start = await turn(page);
    expect(start).toMatchObject({ name: "orbit-turn", state: "paused" });
    // The sheet holds the turn; the page moves it on 5 times a second, never in between.
    let steps = 0;
    let time = start.time;
    for (let moment = 0; moment < 40; ++moment) {
      await page.clock.runFor(25);
      const now = (await turn(page)).time;
      if (now !== time) ++steps;
      time = now;
    }
    expect(steps).toBe(5);
    const later = await turn(page);
    expect(later.time! - start.time!).toBe(1000);
    expect(later.transform).not.toBe(start.transform);
    // After a whole turn it stands where it stood.
    await page.clock.runFor(79_000);
    expect((await turn(page)).transform).toBe(start.transform);
    await expect_clean(app);
    await app.context.close();

    const still = await open_app(browser(), { reduced_motion: true });
    const resting = await turn(still.page);
    expect(resting.name).toBeNull();
    await still.page.clock.runFor(5000);
    expect(await turn(still.page)).toEqual(resting);
    await still.context.close();
  });

  test("the production policy is served and nothing breaks it; every file comes from the origin", async () => {
    const app = await open_app(browser());
    const { page } = app;
    const response = await page.request.get(app.origin);
    const assets = resolve(import.meta.dirname, "../../dist/assets");
    const hashes = readdirSync(assets)
      .filter((name) => name.endsWith(".js"))
      .sort()
      .map((name) => script_hash_source(readFileSync(join(assets, name))));
    expect(hashes).toHaveLength(1);
    expect(response.headers()["content-security-policy"]).toBe(policy_with_script_hashes(hashes));
    // The Inter faces load from the page's own origin.
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check('12px "Inter Variable"'))).toBe(true);
    expect(await page.evaluate(() => [...document.fonts].some((f) => f.family.includes("Inter") && f.status === "loaded"))).toBe(true);
    // The violation record works: an inline script is refused and reported.
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inline_ran = true";
      document.body.append(script);
    });
    await expect.poll(() => page.evaluate(() => (window as unknown as { __policy_violations: string[] }).__policy_violations.length), POLL).toBe(1);
    expect(await page.evaluate(() => "__inline_ran" in window)).toBe(false);
    await page.evaluate(() => (window as unknown as { __policy_violations: string[] }).__policy_violations.splice(0));
    app.console_errors.splice(0);
    await expect_clean(app);
    await app.context.close();
  });

  test("screenshots of every page in both themes", async () => {
    // Without motion, so the progress bar shows its value rather than a moment of its transition.
    const app = await open_app(browser(), { reduced_motion: true });
    const { page } = app;
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => localStorage.setItem("quenvor-theme", t), theme);
      await page.reload();
      await page.locator("main#main-content h1").waitFor();
      await page.clock.runFor(1000);
      for (const name of PAGES) {
        await nav_button(page, name).click();
        await expect.poll(() => text(page, ".breadcrumb strong"), POLL).toBe(name);
        if (name === "Scans") {
          await card_button(page, "quick").click();
          await tick(page, 12);
          await expect.poll(() => text(page, "section.scan-progress .panel-heading > span"), POLL).toBe("7,440 files checked");
        }
        await save_screenshot(page, `${name.toLowerCase()}-${theme}.png`);
      }
    }
    await page.setViewportSize({ width: 800, height: 800 });
    await nav_button(page, "Scans").click();
    await save_screenshot(page, "scans-light-800px.png");
    await expect_clean(app);
    await app.context.close();
  });
});
