import { afterEach, describe, expect, it, vi } from "vitest";
import { checkDecimalText } from "./decimalText";
import { isWebAddress, saveDefaultPath } from "./shellServices";
import {
  DEFAULT_DOWNLOAD_PATTERN,
  directionParam,
  downloadFileName,
  isFullyReadable,
  ksefStatusInfo,
  normalizeTaxIdType,
  RECURRING_ROW_COLUMNS,
  unreadableColumns,
  unreadableNotice,
} from "./vocabulary";

afterEach(() => vi.restoreAllMocks());

describe("decimal field", () => {
  it.each([
    ["1 234,5", "", {}, "1234.5"],
    ["12.345", "12.34", { maxDecimals: 2 }, null],
    ["0.1234", "0.12345", { maxDecimals: 2 }, "0.1234"],
    ["-5", "", {}, null],
    ["-5", "", { allowNegative: true }, "-5"],
    ["-50", "-5", {}, "-50"],
    ["1.2.3", "1.2", {}, null],
    ["12a", "12", {}, null],
    ["", "5", {}, ""],
    [".5", "", { maxDecimals: 2 }, ".5"],
  ])("%j after %j with %j gives %j", (typed, previous, options, result) => {
    const verdict = checkDecimalText(typed, previous, options);
    expect(verdict.accepted ? verdict.text : null).toBe(result);
  });
});

describe("download file names", () => {
  const invoice = {
    invoiceNumber: "FV/1/2026",
    contractorName: null,
    issueDate: "2026-03-05",
    ksefNumber: "5260250274-20260305-ABCDEF-123456-7A",
    direction: "issued",
  };

  it.each([
    [DEFAULT_DOWNLOAD_PATTERN, {}, "wystawiona-FV-1-2026.pdf"],
    ["{KONTRAHENT}", {}, "FV-1-2026.pdf"],
    ["{KONTRAHENT}_{NUMER}", { contractorName: "A:B/C" }, "A-B-C_FV-1-2026.pdf"],
    ["{YYYY}{MM}{DD}-{KIERUNEK}", { direction: "received" }, "20260305-otrzymana.pdf"],
    ["{KSEF}", {}, "5260250274-20260305-ABCDEF-123456-7A.pdf"],
    ["{NUMER}", { invoiceNumber: "" }, "faktura.pdf"],
    ["{KONTRAHENT}", { contractorName: " -a\u0000b\n- " }, "a-b.pdf"],
    ["{KONTRAHENT}", { contractorName: "///", invoiceNumber: "" }, "faktura.pdf"],
  ])("%s with %j is %s", (pattern, change, name) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(downloadFileName(pattern, { ...invoice, ...change }, "pdf")).toBe(name);
  });

  it("cuts a long name to 200 bytes between characters, before the extension", () => {
    const cut = downloadFileName("{KONTRAHENT}", { ...invoice, contractorName: "ż".repeat(150) }, "pdf", "x-");
    expect(cut).toBe(`x-${"ż".repeat(100)}.pdf`);
    const ascii = downloadFileName("{KONTRAHENT}", { ...invoice, contractorName: "a".repeat(300) }, "xml");
    expect(ascii).toBe(`${"a".repeat(200)}.xml`);
  });

  it("warns about an issue date it cannot read", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    downloadFileName(DEFAULT_DOWNLOAD_PATTERN, { ...invoice, issueDate: "0000-00-00" }, "pdf");
    expect(warn).toHaveBeenCalled();
  });
});

describe("unreadable rows", () => {
  it("names each unreadable column in table order", () => {
    const row = { direction: "issued", ksef_status: { unreadable: "X" }, invoice_type: { unreadable: "Q" } };
    const columns = unreadableColumns(row);
    expect(columns.map((column) => column.label)).toEqual(["rodzaj faktury", "status KSeF"]);
    expect(isFullyReadable(row)).toBe(false);
    expect(unreadableNotice(columns)).toBe(
      'Nie wszystkie dane tego wiersza dało się odczytać (rodzaj faktury: "Q", status KSeF: "X"). Otwarcie szczegółów zwróci błąd.',
    );
    expect(isFullyReadable({ direction: "issued", ksef_status: "accepted" })).toBe(true);
    expect(unreadableColumns({ mode: { unreadable: "weekly?" } }, RECURRING_ROW_COLUMNS)).toEqual([
      { column: "mode", label: "tryb", raw: "weekly?" },
    ]);
  });
});

describe("vocabulary", () => {
  it("shows a status it does not know by its code", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(ksefStatusInfo("archived")).toEqual({
      label: "archived",
      description: "Nieznany status: archived",
      tone: "grey",
      known: false,
    });
    expect(error).toHaveBeenCalled();
    expect(ksefStatusInfo("toString").known).toBe(false);
    expect(ksefStatusInfo("accepted")).toMatchObject({ label: "Zaakceptowana", tone: "green", known: true });
  });

  it.each([
    ["all", null],
    ["issued", "issued"],
    ["received", "received"],
  ])("direction %s asks for %j", (direction, param) => expect(directionParam(direction)).toBe(param));

  it("refuses a direction that is not one", () => expect(() => directionParam("sent")).toThrow());

  it.each([
    ["PESEL", "PESEL"],
    ["IDWEW", "IDWEW"],
    ["", "NIP"],
    [null, "NIP"],
    ["SSN", "NIP"],
  ])("tax id type %j is %s in a form", (value, type) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(normalizeTaxIdType(value)).toBe(type);
  });
});

describe("shell services", () => {
  const deps = (userAgent: string, folder: () => Promise<string>) => ({
    userAgent,
    downloadDir: folder,
    joinPath: async (...parts: string[]) => parts.join("/"),
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", async () => "/home/u/Pobrane", "/home/u/Pobrane/a.pdf"],
    ["Mozilla/5.0 (X11; Linux x86_64)", () => Promise.reject("brak"), "a.pdf"],
    ["Mozilla/5.0 (Windows NT 10.0)", async () => "C:/Users/u/Downloads", "a.pdf"],
  ])("save dialogs of %s start at %s", async (userAgent, folder, path) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await saveDefaultPath("a.pdf", deps(userAgent, folder))).toBe(path);
  });

  it.each([
    ["https://example.com/pobierz", true],
    ["http://127.0.0.1:8080/", true],
    ["mailto:a@b.pl", false],
    ["tel:123", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["nie adres", false],
  ])("%s opens in the browser: %s", (url, allowed) => expect(isWebAddress(url)).toBe(allowed));
});
