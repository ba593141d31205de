import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queryKeys } from "../../shared/queryKeys";
import { emptyKind, listRequest, whitelistOffered, type ListInputs } from "./listQuery";
import {
  applyTrigger,
  EMPTY_SEARCH,
  parseSearch,
  resolveStatuses,
  SEARCH_DEBOUNCE_MS,
  searchChips,
  searchDelay,
  serializeSearch,
  storeStatusChip,
  suggestionsFor,
  tokenize,
  withoutField,
  type ParsedSearch,
} from "./search";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const search = (fields: Partial<ParsedSearch>): ParsedSearch => ({ ...EMPTY_SEARCH, ...fields });

describe("tokens", () => {
  it.each([
    ['  kontrahent:"Jan Kowalski"  abc ', ["kontrahent:Jan Kowalski", "abc"]],
    ['a"b c"d e', ["ab cd", "e"]],
    ["a   b", ["a", "b"]],
    ['"', []],
    ['"open quote runs to the end', ["open quote runs to the end"]],
    ["tab\tstays", ["tab\tstays"]],
    ["", []],
  ])("%j gives %j", (text, tokens) => expect(tokenize(text)).toEqual(tokens));
});

describe("parsing", () => {
  it.each<[string, Partial<ParsedSearch>]>([
    ['kontrahent:"Jan Kowalski" numer:FV/1 abc def', { contractorSearch: "Jan Kowalski", invoiceNumberSearch: "FV/1", freeText: "abc def" }],
    ["Kontrahent:acme", { contractorSearch: "acme" }],
    ["CONTRACTOR:acme number:7 subject:usługa", { contractorSearch: "acme", invoiceNumberSearch: "7", subjectSearch: "usługa" }],
    ["x:y :abc", { freeText: "x:y :abc" }],
    ["wartosc-od:1,5", { valueFrom: 1.5 }],
    ["value-to:2e3", { valueTo: 2000 }],
    ["wartosc-od:1,5,5", {}],
    ["wartosc-od:abc numer:1", { invoiceNumberSearch: "1" }],
    ["wartosc-od:", {}],
    ['wartosc-od:" "', {}],
    ["wartosc-od:0x10", {}],
    ["wartosc-od:Infinity", {}],
    ["numer: abc", { freeText: "abc" }],
    ["numer:1 numer:2", { invoiceNumberSearch: "2" }],
    ["status:a:b", { statusSearch: "a:b" }],
    ['status:"do wysłania"', { statusSearch: "do wysłania" }],
  ])("%j", (text, fields) => expect(parseSearch(text)).toEqual(search(fields)));

  it("warns about an unreadable amount and keeps the rest", () => {
    expect(parseSearch("wartosc-do:12zł kontrahent:x")).toEqual(search({ contractorSearch: "x" }));
    expect(console.warn).toHaveBeenCalled();
  });
});

describe("writing the text back", () => {
  it.each([
    ['numer:FV/1 status:"do wysłania" abc', 'numer:FV/1 status:"do wysłania" abc'],
    ['abc contractor:"A B" value-from:1,50 number:7', 'numer:7 kontrahent:"A B" wartosc-od:1.5 abc'],
    ["wartosc-do:1e21", "wartosc-do:1000000000000000000000"],
    ["wartosc-do:0.0000001", "wartosc-do:0.0000001"],
    ["wartosc-od:-1.5e-7", "wartosc-od:-0.00000015"],
    ["", ""],
  ])("%j is written as %j", (text, written) => {
    expect(serializeSearch(parseSearch(text))).toBe(written);
    expect(parseSearch(written)).toEqual(parseSearch(text));
  });

  it("removing the number chip keeps the status, which still selects ready_to_send", () => {
    const left = withoutField('numer:FV/1 status:"do wysłania" abc', "invoiceNumberSearch");
    expect(left).toBe('status:"do wysłania" abc');
    expect(resolveStatuses(parseSearch(left).statusSearch, null).statuses).toEqual(["ready_to_send"]);
  });

  it("chips follow the table order with plain numbers", () => {
    expect(searchChips(parseSearch("abc wartosc-od:1,5 kontrahent:acme"))).toEqual([
      { field: "contractorSearch", label: "kontrahent", value: "acme" },
      { field: "valueFrom", label: "wartość od", value: "1.5" },
      { field: "freeText", label: "tekst", value: "abc" },
    ]);
  });
});

describe("trigger suggestions", () => {
  it.each([
    ["", 0, 6],
    ["kon", 3, 1],
    ["numer:1 W", 9, 2],
    ["abc", 3, 0],
    ["kontrahent:acme", 15, 0],
  ])("%j with the caret at %i offers %i", (text, caret, count) => expect(suggestionsFor(text, caret)).toHaveLength(count));

  it("the current token ends at the caret and lies after the last blank", () => {
    expect(suggestionsFor("kon numer:1", 3).map((s) => s.trigger)).toEqual(["kontrahent:"]);
    expect(applyTrigger("kon", 3, "kontrahent:")).toEqual({ text: "kontrahent:", caret: 11 });
    expect(applyTrigger("abc st def", 6, "status:")).toEqual({ text: "abc status: def", caret: 11 });
  });
});

describe("status words", () => {
  it.each<[string | null, string[] | null, string[] | null, boolean]>([
    ["oczekujące", null, ["sending", "pending"], false],
    ["  SZKIC ", null, ["draft"], false],
    ["do wyslania", null, ["ready_to_send"], false],
    ["synced", ["draft"], ["synced"], false],
    ["foo", ["draft"], null, true],
    [null, ["ready_to_send"], ["ready_to_send"], false],
    [null, [], null, false],
    [null, null, null, false],
  ])("%j over the store's %j selects %j", (word, store, statuses, notice) => {
    const resolved = resolveStatuses(word, store);
    expect(resolved.statuses).toEqual(statuses);
    expect(resolved.notice !== null).toBe(notice);
  });

  it("an unknown word is quoted as typed", () => {
    expect(resolveStatuses("Foo", null).notice).toBe(
      "Nieznany status: “Foo”. Dostępne wartości: szkic, wysyłanie, oczekuje, zaakceptowana, odrzucona, zsynchronizowana.",
    );
  });

  it("the store's chip hides while the text has its own status", () => {
    expect(storeStatusChip(["ready_to_send"], EMPTY_SEARCH)).toBe("Status: Do wysłania");
    expect(storeStatusChip(["sending", "pending"], EMPTY_SEARCH)).toBe("Status: Wysyłanie, Oczekujące");
    expect(storeStatusChip(["ready_to_send"], parseSearch("status:szkic"))).toBeNull();
    expect(storeStatusChip(null, EMPTY_SEARCH)).toBeNull();
  });
});

describe("the list's request", () => {
  const inputs = (over: Partial<ListInputs> = {}): ListInputs => ({
    direction: "all",
    parsed: EMPTY_SEARCH,
    storeStatusFilter: null,
    onlyUnpaid: false,
    onlyOutsideKsef: false,
    showAllUnits: false,
    onlyWhitelistAlerts: false,
    ...over,
  });

  it("sends switches as true or null and the tab as its direction", () => {
    const { filters } = listRequest(inputs({ direction: "received", onlyUnpaid: true, showAllUnits: true, parsed: parseSearch("wartosc-od:10 x") }));
    expect(filters).toEqual({
      direction: "received",
      ksefStatuses: null,
      invoiceNumberSearch: null,
      contractorSearch: null,
      subjectSearch: null,
      freeText: "x",
      valueFrom: 10,
      valueTo: null,
      onlyUnpaid: true,
      onlyOutsideKsef: null,
      showAllUnits: true,
      onlyWhitelistAlerts: null,
    });
    expect(listRequest(inputs()).filters.direction).toBeNull();
  });

  it("keys the cache on fourteen elements in their order", () => {
    const { key } = listRequest(
      inputs({ direction: "issued", parsed: parseSearch('status:szkic numer:7 kontrahent:"A B" wartosc-do:9 przedmiot:p t'), onlyOutsideKsef: true }),
    );
    expect(queryKeys.invoices.list(5, key)).toEqual(["invoices", 5, "issued", ["draft"], "7", "A B", null, 9, "p", "t", false, true, false, false]);
    expect(queryKeys.invoices.list(undefined, listRequest(inputs()).key)).toHaveLength(14);
  });

  it("the whitelist switch is offered off the issued tab while checks are available", () => {
    expect(whitelistOffered("available", "received")).toBe(true);
    expect(whitelistOffered("available", "all")).toBe(true);
    expect(whitelistOffered("available", "issued")).toBe(false);
    expect(whitelistOffered("unavailable", "received")).toBe(false);
    expect(whitelistOffered(undefined, "all")).toBe(false);
  });

  it.each<[Partial<ListInputs>, string]>([
    [{}, "none"],
    [{ direction: "received" }, "none"],
    [{ onlyWhitelistAlerts: true }, "whitelist-only"],
    [{ onlyWhitelistAlerts: true, onlyUnpaid: true }, "filtered"],
    [{ storeStatusFilter: ["draft"] }, "filtered"],
    [{ parsed: parseSearch("status:foo") }, "filtered"],
    [{ onlyOutsideKsef: true }, "filtered"],
  ])("an empty result under %j shows the %s message", (over, kind) => {
    const request = listRequest(inputs(over));
    expect(emptyKind(inputs(over), request.filters.ksefStatuses)).toBe(kind);
  });
});

describe("the wait before a search applies", () => {
  it.each([
    ["", 0],
    ["   ", 0],
    ["kontrahent:", 0],
    ["numer: status:", 0],
    ["2025/54", SEARCH_DEBOUNCE_MS],
    ["kontrahent:Kow", SEARCH_DEBOUNCE_MS],
    ["wartosc-od:100", SEARCH_DEBOUNCE_MS],
    ["status:szkic", SEARCH_DEBOUNCE_MS],
  ])("%j waits %i ms", (text, wait) => {
    expect(searchDelay(text)).toBe(wait);
  });
});
