import { expect, test } from "vitest";
import { same_json } from "../../../src/rules/same_json";

test("alike and different JSON values", () => {
  const status = { version: "0.1.4", threats: [{ id: "a", findings: [{ name: "x" }] }], scan: null };
  const cases: [unknown, unknown, boolean][] = [
    [status, structuredClone(status), true],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, true],
    [[], [], true],
    [null, null, true],
    [status, { ...status, threats: [{ id: "a", findings: [{ name: "y" }] }] }, false],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: 1, b: 2 }, { a: 1 }, false],
    [{ a: null }, { a: {} }, false],
    [[1, 2], [2, 1], false],
    [[1], { 0: 1 }, false],
    [{ 0: 1 }, [1], false],
    [1, "1", false],
    [0, -0, true],
    [null, {}, false],
  ];
  for (const [a, b, alike] of cases) {
    expect(same_json(a, b), JSON.stringify([a, b])).toBe(alike);
    expect(same_json(b, a), JSON.stringify([b, a])).toBe(alike);
  }
});
