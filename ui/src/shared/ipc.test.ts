import { describe, expect, it } from "vitest";
import { errorCode, formatError, knownValue, unreadableText } from "./ipc";

describe("error values", () => {
  it.each([
    [{ code: "X", message: "Y" }, "Y", "X"],
    ["Y", "Y", undefined],
    [{ other: 1 }, '{"other":1}', undefined],
    [{ code: 7, message: "Y" }, "Y", undefined],
    [new Error("boom"), "boom", undefined],
  ])("%j shows as %s with code %s", (error, shown, code) => {
    expect(formatError(error)).toBe(shown);
    expect(errorCode(error)).toBe(code);
  });
});

describe("stored values the back-end could not read", () => {
  it("tells an unreadable value from a known one", () => {
    expect(knownValue({ unreadable: "foo" })).toBeUndefined();
    expect(unreadableText({ unreadable: "foo" })).toBe("foo");
    expect(knownValue("accepted")).toBe("accepted");
    expect(unreadableText("accepted")).toBeUndefined();
  });
});
