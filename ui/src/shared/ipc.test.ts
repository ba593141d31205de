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

describe("the window's answers", () => {
  afterEach(() => vi.unstubAllGlobals());
  const bridge = (postMessage: () => Promise<unknown>) =>
    vi.stubGlobal("window", { webkit: { messageHandlers: { fakton: { postMessage } } } });

  it.each([
    ["given as the refusal's text", () => Promise.reject(new Error('{"ok":true,"value":{"id":7}}'))],
    ["given as the reply's value", () => Promise.resolve('{"ok":true,"value":{"id":7}}')],
  ])("reads an answer %s", async (_, postMessage) => {
    bridge(postMessage);
    await expect(invokeCommand("get_invoice", { id: 7 })).resolves.toEqual({ id: 7 });
  });

  it("gives the command's own refusal as its error", async () => {
    bridge(() => Promise.reject(new Error('{"ok":false,"error":{"code":"NOT_FOUND","message":"Brak faktury"}}')));
    await expect(invokeCommand("get_invoice", { id: 7 })).rejects.toEqual({ code: "NOT_FOUND", message: "Brak faktury" });
  });

  it("keeps a failure of the bridge itself a failure", async () => {
    const failure = new DOMException("", "InvalidAccessError");
    bridge(() => Promise.reject(failure));
    await expect(invokeCommand("get_invoice", { id: 7 })).rejects.toBe(failure);
  });
});

describe("long lists kept by column", () => {
  // A bridge that answers each call with the next text, as the window hands it over: the
  // message of the promise's refusal.
  const answering = (...texts: string[]) => {
    const postMessage = vi.fn(async () => {
      throw new Error(texts.shift());
    });
    vi.stubGlobal("window", { webkit: { messageHandlers: { fakton: { postMessage } } } });
    return postMessage;
  };
  afterEach(() => vi.unstubAllGlobals());
  const ok = (table: string) => `{"ok":true,"value":${table}}`;
  // The records as plain objects, every field read through the record.
  const plain = (rows: unknown) => JSON.parse(JSON.stringify(rows)) as Record<string, unknown>[];

  it("gives the same records again for the same columns and arguments, new ones otherwise", async () => {
    const two = ok('{"count":2,"fields":["id","is_paid"],"columns":[[1,2],{"values":[true,false],"codes":"AB"}]}');
    // The same list with its values listed in another order reads the same.
    const reordered = ok('{"count":2,"fields":["id","is_paid"],"columns":[[1,2],{"values":[false,true],"codes":"BA"}]}');
    const one = ok('{"count":1,"fields":["id","is_paid"],"columns":[[1],{"values":[true]}]}');
    answering(two, two, one, two, two, reordered);
    const first = await invokeKept("list_invoices", { direction: null });
    const again = await invokeKept("list_invoices", { direction: null });
    expect(again).toBe(first);
    const changed = await invokeKept("list_invoices", { direction: null });
    expect(plain(changed)).toEqual([{ id: 1, is_paid: true }]);
    // Other arguments with the same columns are read anew, and so is a plain call.
    const back = await invokeKept("list_invoices", { direction: null });
    const other = await invokeKept("list_invoices", { direction: "issued" });
    expect(plain(other)).toEqual(plain(back));
    expect(other).not.toBe(back);
    const again2 = await invokeKept("list_invoices", { direction: "issued" });
    expect(plain(again2)).toEqual(plain(other));
  });

  // Around the widths its indexes are kept in: the last listed value of each list is read
  // back, not one whose index wrapped.
  // The indexes as the window writes them: base-64 digits, as many a record as the count of
  // values needs.
  const DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const digitsOf = (codes: number[], values: number) => {
    let width = 1;
    for (let reach = 64; reach < values; reach *= 64) ++width;
    return codes.map((code) => Array.from({ length: width }, (_, d) => DIGITS[Math.floor(code / 64 ** (width - 1 - d)) % 64]).join("")).join("");
  };
  it.each([64, 65, 256, 257, 4096, 4097, 65_536, 65_537])("reads every record of a column of %i listed values", async (size) => {
    const values = Array.from({ length: size }, (_, v) => `K${v}`);
    const codes = [size - 1, 0, 63, Math.min(64, size - 1), Math.min(255, size - 1), Math.min(256, size - 1), size - 1];
    answering(ok(JSON.stringify({ count: codes.length, fields: ["f"], columns: [{ values, codes: digitsOf(codes, size) }] })));
    const rows = plain(await invokeKept("list_invoices", { size }));
    expect(rows.map((row) => row.f)).toEqual(codes.map((code) => `K${code}`));
  });

  it("asks for the list by column and a plain call for the value as it is", async () => {
    const postMessage = answering(ok('{"count":0,"fields":[],"columns":[]}'), ok('[{"id":1}]'));
    expect(await invokeKept("list_invoices", { direction: null })).toEqual([]);
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: "list_invoices", args: { direction: null }, form: "columns" });
    expect(await invokeCommand("list_invoices", {})).toEqual([{ id: 1 }]);
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: "list_invoices", args: {} });
  });

  // Every row's value differs in every column, and the coded columns list their values in
  // another order than the rows meet them: a record reading another row's or another field's
  // value shows.
  it.each([
    [
      "plain, coded and single-valued columns",
      '{"count":3,"fields":["id","invoice_number","ksef_status","issue_date","net_total","is_paid","currency_code"],"columns":[' +
        '[30,20,10],["FV/3","FV/2","FV/1"],{"values":["accepted","draft","sent"],"codes":"BCA"},' +
        '{"values":["2025-02-01",null,"2025-01-31"],"codes":"CAB"},[100.5,0.30000000000000004,-7],' +
        '{"values":[false,true],"codes":"BAA"},{"values":["PLN"]}]}',
      [
        { id: 30, invoice_number: "FV/3", ksef_status: "draft", issue_date: "2025-01-31", net_total: 100.5, is_paid: true, currency_code: "PLN" },
        { id: 20, invoice_number: "FV/2", ksef_status: "sent", issue_date: "2025-02-01", net_total: 0.30000000000000004, is_paid: false, currency_code: "PLN" },
        { id: 10, invoice_number: "FV/1", ksef_status: "accepted", issue_date: null, net_total: -7, is_paid: false, currency_code: "PLN" },
      ],
    ],
    [
      "letters as escapes, escapes and an unreadable value",
      '{"count":2,"fields":["contractor_name","direction"],"columns":[' +
        '{"values":["Zak\\u0142ad \\u201e\\u017buraw\\u201d \\ud83d\\ude00","a\\"b\\\\c\\n\\t"],"codes":"AB"},' +
        '[{"unreadable":"<nieczytelna>"},"issued"]]}',
      [
        { contractor_name: "Zakład „Żuraw” 😀", direction: { unreadable: "<nieczytelna>" } },
        { contractor_name: 'a"b\\c\n\t', direction: "issued" },
      ],
    ],
    ["no rows", '{"count":0,"fields":["id","is_paid"],"columns":[[],{"values":[],"codes":""}]}', []],
  ])("reads each record's fields from its row of every column: %s", async (_name, table, expected) => {
    answering(ok(table));
    const rows = await invokeKept<Record<string, unknown>[]>("list_invoices", { direction: null });
    expect(rows).toHaveLength(expected.length);
    rows.forEach((row, r) => {
      for (const [field, value] of Object.entries(expected[r])) expect(row[field], `${field} of row ${r + 1}`).toEqual(value);
    });
    // The fields in the field list's order, as a record's keys and in its JSON.
    const keys = expected.map((record) => Object.keys(record));
    expect(rows.map((row) => { const seen: string[] = []; for (const field in row) seen.push(field); return seen; })).toEqual(keys);
    expect(plain(rows)).toEqual(expected);
    expect(rows.every((row) => Object.keys(expected[0] ?? {}).every((field) => field in row))).toBe(true);
  });

  it("shares a listed object between records only frozen", async () => {
    answering(ok('{"count":2,"fields":["ksef_status"],"columns":[{"values":[{"unreadable":"<x>"}]}]}'));
    const rows = await invokeKept<{ ksef_status: { unreadable: string } }[]>("list_invoices", {});
    expect(() => {
      rows[0].ksef_status.unreadable = "changed";
    }).toThrow(TypeError);
    expect(rows[1].ksef_status).toEqual({ unreadable: "<x>" });
  });

  const pointsNowhere = (row: number, value: string) =>
    `wartość pola f w wierszu ${row} listy (${value}) nie wskazuje żadnej z jego wartości`;
  it.each([
    ["an index past the list", '"count":2,"fields":["f"],"columns":[{"values":["a","b"],"codes":"AC"}]', pointsNowhere(2, "2")],
    ["two digits past the list", '"count":1,"fields":["f"],"columns":[{"values":["a","b"],"codes":"BA"}]', pointsNowhere(1, "64")],
    ["a character that is no digit", '"count":2,"fields":["f"],"columns":[{"values":["a","b"],"codes":"A="}]', 'indeks pola f w wierszu 2 listy ma znak spoza cyfr ("=")'],
    ["a letter outside ASCII", '"count":1,"fields":["f"],"columns":[{"values":["a","b"],"codes":"\\u0104"}]', 'indeks pola f w wierszu 1 listy ma znak spoza cyfr ("Ą")'],
    ["an index past the list, as a number", '"count":2,"fields":["f"],"columns":[{"values":["a","b"],"codes":[0,2]}]', pointsNowhere(2, "2")],
    ["a negative index", '"count":1,"fields":["f"],"columns":[{"values":["a"],"codes":[-1]}]', pointsNowhere(1, "-1")],
    ["a fraction", '"count":1,"fields":["f"],"columns":[{"values":["a","b"],"codes":[0.5]}]', pointsNowhere(1, "0.5")],
    ["too few indexes as numbers", '"count":2,"fields":["f"],"columns":[{"values":["a"],"codes":[0]}]', "kolumna f listy ma 1 indeksów zamiast 2"],
    ["a short column", '"count":2,"fields":["f"],"columns":[[1]]', "kolumna f listy ma 1 wartości zamiast 2"],
    ["too few indexes", '"count":2,"fields":["f"],"columns":[{"values":["a","b"],"codes":"AAA"}]', "kolumna f listy ma indeksy długości 3 dla 2 wierszy"],
    ["indexes for no rows", '"count":0,"fields":["f"],"columns":[{"values":[],"codes":"A"}]', "kolumna f listy ma indeksy długości 1 dla 0 wierszy"],
    ["several values and no index", '"count":2,"fields":["f"],"columns":[{"values":["a","b"]}]', "kolumna f listy bez indeksów ma 2 wartości zamiast jednej"],
    ["no list of values", '"count":1,"fields":["f"],"columns":[{"codes":"A"}]', "kolumna f listy nie ma listy wartości"],
    ["columns that do not fit the fields", '"count":1,"fields":["f","g"],"columns":[[1]]', "kolumny listy (1) nie odpowiadają jej polom (2)"],
    ["a count that is no count", '"count":1.5,"fields":[],"columns":[]', "liczba wierszy listy (1.5)"],
  ])("refuses a list with %s, in a sentence", async (_name, table, sentence) => {
    answering(ok(`{${table}}`));
    await expect(invokeKept("list_invoices", {})).rejects.toThrow(`Niepoprawna odpowiedź aplikacji: ${sentence}`);
  });

  it("keeps no failure", async () => {
    const refused = '{"ok":false,"error":"Brak firmy"}';
    answering(refused, refused);
    await expect(invokeKept("list_invoices", {})).rejects.toBe("Brak firmy");
    await expect(invokeKept("list_invoices", {})).rejects.toBe("Brak firmy");
  });
});
