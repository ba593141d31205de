import { afterEach, describe, expect, it, vi } from "vitest";
import { errorCode, formatError, invokeCommand, invokeKept, knownValue, listen, unreadableText } from "./ipc";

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

describe("answers kept by their text", () => {
  // A bridge that answers each call with the next text.
  const answering = (...texts: string[]) => {
    const postMessage = vi.fn(async () => texts.shift());
    vi.stubGlobal("window", { webkit: { messageHandlers: { fakton: { postMessage } } } });
    return postMessage;
  };
  afterEach(() => vi.unstubAllGlobals());

  it("gives the same value again for the same text and arguments, a new one otherwise", async () => {
    const rows = '{"ok":true,"value":[{"id":1},{"id":2}]}';
    answering(rows, rows, '{"ok":true,"value":[{"id":1}]}', rows, rows);
    const first = await invokeKept("list_invoices", { direction: null });
    const again = await invokeKept("list_invoices", { direction: null });
    expect(again).toBe(first);
    const changed = await invokeKept("list_invoices", { direction: null });
    expect(changed).toEqual([{ id: 1 }]);
    // Other arguments with the same text are parsed anew, and so is a plain call.
    const other = await invokeKept("list_invoices", { direction: "issued" });
    expect(other).toEqual(first);
    expect(other).not.toBe(first);
    expect(await invokeCommand("list_invoices", { direction: "issued" })).not.toBe(other);
  });

  it("keeps no failure", async () => {
    const refused = '{"ok":false,"error":"Brak firmy"}';
    answering(refused, refused);
    await expect(invokeKept("list_invoices", {})).rejects.toBe("Brak firmy");
    await expect(invokeKept("list_invoices", {})).rejects.toBe("Brak firmy");
  });
});

describe("listening to an event", () => {
  afterEach(() => vi.unstubAllGlobals());
  const deliver = (name: string, payload: string) =>
    (globalThis as unknown as { __FAKTON_EVENT__: (n: string, p: string) => void }).__FAKTON_EVENT__(name, payload);

  it("hears an event sent while the window's answer is on its way, and nothing once refused", async () => {
    const answers: ((text: string) => void)[] = [];
    const postMessage = vi.fn(() => new Promise<string>((resolve) => answers.push(resolve)));
    vi.stubGlobal("window", { webkit: { messageHandlers: { fakton: { postMessage } } } });

    const heard: unknown[] = [];
    const listening = listen("invoice:open-editor", ({ payload }) => heard.push(payload));
    deliver("invoice:open-editor", '{"invoiceId":5}');
    expect(heard).toEqual([{ invoiceId: 5 }]);
    answers[0]('{"ok":true,"value":1}');
    const stop = await listening;
    stop();
    deliver("invoice:open-editor", '{"invoiceId":6}');
    expect(heard).toEqual([{ invoiceId: 5 }]);

    const refused: unknown[] = [];
    const failing = listen("invoice:open-draft", ({ payload }) => refused.push(payload));
    answers[2]('{"ok":false,"error":"odmowa"}');
    await expect(failing).rejects.toBe("odmowa");
    deliver("invoice:open-draft", "{}");
    expect(refused).toEqual([]);
  });
});
