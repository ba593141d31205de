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

  it.each([
    [
      "nulls, letters as escapes, escapes, numbers, booleans and an unreadable value",
      '{"fields":["id","contractor_name","net_total","is_paid","due_date","ksef_status"],"rows":[' +
        '[1,"Zak\\u0142ad \\u201e\\u017buraw\\u201d \\ud83d\\ude00",100.0,true,null,"draft"],' +
        '[-2,"a\\"b\\\\c\\n\\t",0.30000000000000004,false,"2025-01-31",{"unreadable":"<nieczytelna>"}]]}',
      '[{"id":1,"contractor_name":"Zakład „Żuraw” 😀","net_total":100.0,"is_paid":true,"due_date":null,"ksef_status":"draft"},' +
        '{"id":-2,"contractor_name":"a\\"b\\\\c\\n\\t","net_total":0.30000000000000004,"is_paid":false,' +
        '"due_date":"2025-01-31","ksef_status":{"unreadable":"<nieczytelna>"}}]',
    ],
    ["no rows", '{"fields":["id","is_paid"],"rows":[]}', "[]"],
    ["the records' objects as they are", '[{"id":1,"note":null}]', '[{"id":1,"note":null}]'],
  ])("asks for a long list as a table and gives its records' objects: %s", async (_name, table, objects) => {
    const postMessage = answering(`{"ok":true,"value":${table}}`);
    const rows = await invokeKept<Record<string, unknown>[]>("list_invoices", { direction: null });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "list_invoices", args: { direction: null }, form: "table" });
    const expected = JSON.parse(objects) as Record<string, unknown>[];
    expect(rows).toEqual(expected);
    // The same keys in the same order, a key with null kept.
    expect(rows.map((row) => Object.keys(row))).toEqual(expected.map((row) => Object.keys(row)));
  });

  it("refuses a table whose row does not fit its field list, in a sentence", async () => {
    answering('{"ok":true,"value":{"fields":["id","is_paid"],"rows":[[1,true],[2]]}}');
    await expect(invokeKept("list_invoices", {})).rejects.toThrow(
      "Niepoprawna odpowiedź aplikacji: liczba wartości w wierszu 2 listy (1) nie zgadza się z liczbą jej pól (2)",
    );
  });

  it("reads the values of a coded column from its list", async () => {
    answering(
      '{"ok":true,"value":{"fields":["id","ksef_status","issue_date","is_paid"],' +
        '"rows":[[3,0,0,1],[2,1,0,0],[1,0,1,1]],' +
        '"values":[null,["draft",{"unreadable":"<x>"}],["2025-02-01",null],[false,true]]}}',
    );
    const rows = await invokeKept<Record<string, unknown>[]>("list_invoices", {});
    expect(rows).toEqual([
      { id: 3, ksef_status: "draft", issue_date: "2025-02-01", is_paid: true },
      { id: 2, ksef_status: { unreadable: "<x>" }, issue_date: "2025-02-01", is_paid: false },
      { id: 1, ksef_status: "draft", issue_date: null, is_paid: true },
    ]);
    expect(rows.map((row) => Object.keys(row))).toEqual(rows.map(() => ["id", "ksef_status", "issue_date", "is_paid"]));
  });

  it("gives every record its own object where a listed value is one", async () => {
    answering('{"ok":true,"value":{"fields":["ksef_status"],"rows":[[0],[0]],"values":[[{"unreadable":"<x>"}]]}}');
    const rows = await invokeKept<{ ksef_status: { unreadable: string } }[]>("list_invoices", {});
    rows[0].ksef_status.unreadable = "changed";
    expect(rows[1].ksef_status).toEqual({ unreadable: "<x>" });
  });

  const pointsNowhere = (row: number, value: string) =>
    `wartość pola f w wierszu ${row} listy (${value}) nie wskazuje żadnej z jego wartości`;
  it.each([
    ["an index past the list", '"rows":[[0],[2]],"values":[["a","b"]]', pointsNowhere(2, "2")],
    ["a value that is no index", '"rows":[["a"]],"values":[["a"]]', pointsNowhere(1, '"a"')],
    ["a negative index", '"rows":[[-1]],"values":[["a"]]', pointsNowhere(1, "-1")],
    ["a fraction", '"rows":[[0.5]],"values":[["a"]]', pointsNowhere(1, "0.5")],
    ["lists that do not fit the fields", '"rows":[[0]],"values":[]', "listy wartości nie odpowiadają polom listy (1)"],
  ])("refuses a coded table with %s, in a sentence", async (_name, table, sentence) => {
    answering(`{"ok":true,"value":{"fields":["f"],${table}}}`);
    await expect(invokeKept("list_invoices", {})).rejects.toThrow(`Niepoprawna odpowiedź aplikacji: ${sentence}`);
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
