// The page inside the desktop shell, emulated by an injected script with the shell's page API:
// the status loop, the offline state, actions, refusals, the tray's error event and the folder
// dialog.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { build_demo_status } from "../../src/preview";
import type { QuarantineEntry, ScanProgress, ServiceStatus } from "../../src/types";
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

const OFFLINE = "Protection service is connecting or offline. Check the restart monitor in Settings.";
const AT = "2026-05-03T09:30:00.000Z";

function service_status(change: Partial<ServiceStatus> = {}): ServiceStatus {
  return { ...build_demo_status(AT), version: "0.2.0", ...change };
}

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

function quarantine_entry(n: number): QuarantineEntry {
  const id = `00000000-0000-4000-8000-00000000000${n}`;
  return {
    id,
    threat: {
      id,
      path: `/home/me/Downloads/sample-${n}.exe`,
      sha256: "a".repeat(64),
      size: 1572864,
      detected_at: AT,
      findings: [],
      status: "quarantined",
    },
    quarantined_at: AT,
    source_removed: true,
    staging_path: null,
    restored_at: null,
  };
}


async function last_action(page: Page): Promise<unknown> {
  const calls = await shell_calls(page, "service_action");
  return calls.at(-1)?.args;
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
    expect(await text(page, ".version")).toBe("Quenvor v0.1.4");
    expect(await page.locator(".nav-count").count()).toBe(0);
    expect(await page.locator('[role="alert"]').count()).toBe(0);
    const listen = await shell_calls(page, "plugin:event|listen");
    expect(listen).toHaveLength(1);
    expect(listen[0]!.args).toMatchObject({ event: "service-error", target: { kind: "Any" } });
    expect(typeof listen[0]!.args.handler).toBe("number");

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
      quarantine: [1, 2, 3].map(quarantine_entry),
      threats: [{ ...quarantine_entry(4).threat, status: "pending" }],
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

    // The action is carried out but the status read after it fails: that text is shown.
    await set_reply(page, "service_action", { resolve: null });
    await set_reply(page, "service_status", { reject: OFFLINE });
    const before = (await shell_calls(page, "service_status")).length;
    await card_button(page, "full").click();
    await expect.poll(() => text(page, '[role="alert"]'), POLL).toBe(OFFLINE);
    const calls = await shell_calls(page);
    const action_at = calls.findLastIndex((call) => call.cmd === "service_action");
    expect(calls[action_at + 1]?.cmd).toBe("service_status");
    expect((await shell_calls(page, "service_status")).length).toBe(before + 1);
    expect(await page.locator(".banner.warning").count()).toBe(0);

    await set_reply(page, "service_status", { resolve: service_status({ scan: scan("running") }) });
    await page.getByRole("button", { name: "Dismiss error" }).click();
    await expect.poll(() => page.locator('[role="alert"]').count(), POLL).toBe(0);
    await page.clock.runFor(1000);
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
