import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  availableZipFormats,
  bulkCounts,
  bulkDeleteDescription,
  effectiveZipDefault,
  exportFileName,
  initialZipTicks,
  readZipDefault,
  runOutcome,
  zipFormatTooltip,
  zipMainLabel,
  zipOutcome,
  type BulkAction,
  type RowFailure,
  type Toast,
  type ZipFormat,
} from "./bulk";
import { decodeBase64, runBulk, runZip, type BulkDeps } from "./bulkRun";
import type { InvoiceRow } from "./listModel";
import { row } from "./rows.fixture";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("rows each action takes", () => {
  const selected = [
    row(1, { ksef_status: "draft" }),
    row(2, { ksef_status: "draft", direction: "received", is_read: false }),
    row(3, { ksef_status: "accepted", ksef_number: "K3", internal_is_paid: true }),
    row(4, { ksef_status: "synced", ksef_number: "K4", is_paid: true }),
    row(5, { ksef_status: "pending", ksef_number: "K5" }),
    row(6, { ksef_status: "rejected", invoice_type: { unreadable: "?" } }),
  ];

  it("counts the readable rows each action applies to", () => {
    expect(bulkCounts(selected)).toEqual({
      pdf: 5,
      xml: 3,
      resync: 2,
      delete: 2,
      mark_read: 1,
      mark_unread: 4,
      finalize: 1,
      mark_paid: 3,
      mark_unpaid: 1,
    });
  });

  it("two drafts and one accepted invoice", () => {
    const counts = bulkCounts([row(1), row(2), row(3, { ksef_status: "accepted", ksef_number: "K" })]);
    expect([counts.delete, counts.finalize, counts.resync]).toEqual([2, 2, 1]);
  });
});

describe("outcome of a run", () => {
  const fail = (id: number, error = "błąd"): RowFailure => ({ id, invoiceNumber: "FV/1", error });
  const texts = (toasts: Toast[]) => toasts.map((toast) => `${toast.type}: ${toast.text}`);

  it.each<[BulkAction, number, RowFailure[], number, string[]]>([
    ["pdf", 1, [], 0, ["success: Wygenerowano PDF dla 1 faktury"]],
    ["xml", 2, [], 1, ["success: Pobrano XML dla 2 faktur, pominięto 1 (brak XML)"]],
    ["pdf", 2, [], 1, ["success: Wygenerowano PDF dla 2 faktur"]],
    ["finalize", 0, [fail(1, "Pole X ma wartość …")], 0, ["error: Zatwierdzanie do wysyłki: wszystkie 1 operacje zakończyły się błędem", "error: FV/1: Pole X ma wartość …"]],
    ["delete", 3, [fail(4), fail(5)], 0, ["warning: Usuwanie: 3 udało się, 2 zakończyło się błędem", "warning: FV/1: błąd", "warning: FV/1: błąd"]],
    [
      "resync",
      0,
      [fail(1), fail(2), fail(3), fail(4), fail(5)],
      0,
      [
        "error: Resync: wszystkie 5 operacje zakończyły się błędem",
        "error: FV/1: błąd",
        "error: FV/1: błąd",
        "error: FV/1: błąd",
        "info: Dodatkowych 2 błędów w konsoli",
      ],
    ],
  ])("%s with %i done and %j failed", (action, s, failures, skipped, expected) => {
    expect(texts(runOutcome(action, s, failures, skipped, new Set()).toasts)).toEqual(expected);
  });

  it("keeps the failed rows selected by id, even when another row shares their number", () => {
    const outcome = runOutcome("delete", 3, [{ id: 4, invoiceNumber: "FV/1", error: "x" }], 0, new Set([1, 2, 3, 4]));
    expect([...outcome.selection!]).toEqual([4]);
    expect(runOutcome("delete", 2, [], 0, new Set([1, 2])).selection?.size).toBe(0);
    expect(runOutcome("pdf", 2, [], 0, new Set([1, 2])).selection).toBeNull();
  });

  it("asks about one invoice or several", () => {
    expect(bulkDeleteDescription(1)).toBe("Czy na pewno chcesz usunąć 1 fakturę (szkice)? Tej operacji nie można cofnąć.");
    expect(bulkDeleteDescription(5)).toBe("Czy na pewno chcesz usunąć 5 faktury (szkice)? Tej operacji nie można cofnąć.");
  });
});

describe("the ZIP control", () => {
  it.each<[number, number | undefined, ZipFormat[]]>([
    [0, 0, ["pdf"]],
    [2, 0, ["pdf", "xml"]],
    [0, undefined, ["pdf", "attachments"]],
    [1, 3, ["pdf", "xml", "attachments"]],
  ])("with %i XML and %j attachments offers %j", (xml, attachments, formats) =>
    expect([...availableZipFormats(xml, attachments)]).toEqual(formats),
  );

  it.each<[ZipFormat[], ZipFormat[], string | null]>([
    [["pdf", "xml"], ["pdf", "xml"], "ZIP PDF + XML"],
    [["pdf", "xml", "attachments"], ["pdf", "xml", "attachments"], "ZIP (3 formaty)"],
    [["attachments"], [], null],
    [["xml", "attachments"], ["attachments"], "ZIP Załączniki"],
  ])("remembered %j with %j available", (remembered, expected, label) => {
    const available = new Set<ZipFormat>(["pdf", ...expected]);
    const effective = effectiveZipDefault(remembered, available);
    expect(effective).toEqual(remembered.filter((format) => expected.includes(format)));
    expect(effective.length > 0 ? zipMainLabel(effective) : null).toBe(label);
  });

  it("ticks attachments only when nothing is remembered and some are known", () => {
    expect([...initialZipTicks([], 2)]).toEqual(["attachments"]);
    expect(initialZipTicks([], undefined).size).toBe(0);
    expect(initialZipTicks([], 0).size).toBe(0);
    expect(initialZipTicks(["attachments"], 2).size).toBe(0);
  });

  it("reads only known codes of a JSON array", () => {
    const storage = (value: string | null) => ({ getItem: () => value });
    expect(readZipDefault(storage('["attachments","pdf","rar"]'))).toEqual(["pdf", "attachments"]);
    expect(readZipDefault(storage('{"pdf":1}'))).toEqual([]);
    expect(readZipDefault(storage("not json"))).toEqual([]);
    expect(readZipDefault(storage(null))).toEqual([]);
  });

  it("explains unavailable formats", () => {
    expect(zipFormatTooltip("xml", false, 0)).toBe("Brak faktur z numerem KSeF wśród zaznaczonych");
    expect(zipFormatTooltip("attachments", false, 0)).toBe("Brak załączników w zaznaczeniu");
    expect(zipFormatTooltip("attachments", true, undefined)).toBe("Nie udało się sprawdzić liczby załączników — spróbuj mimo to");
    expect(zipFormatTooltip("pdf", true, 0)).toBeNull();
  });

  it.each([
    [{ pdfs_written: 2, xmls_written: 1, attachments_written: 0, invoices_processed: 2, skipped_invoice_ids: [], missing_xml_invoice_ids: [] }, ["Spakowano: 2 PDF, 1 XML z 2 faktur"]],
    [
      { pdfs_written: 0, xmls_written: 0, attachments_written: 0, invoices_processed: 0, skipped_invoice_ids: [4, 9], missing_xml_invoice_ids: [7] },
      ["Spakowano: 0 plików z 0 faktur", "Pominięto 2 faktur przy eksporcie: #4, #9", "Pominięto XML dla 1 faktur bez numeru KSeF: #7"],
    ],
  ])("the archive's answer %j", (result, expected) => expect(zipOutcome(result).map((toast) => toast.text)).toEqual(expected));
});

describe("exported file names", () => {
  it.each([
    ["test", "test-wystawiona-FV-1-2026.pdf"],
    ["demo", "demo-wystawiona-FV-1-2026.pdf"],
    ["production", "wystawiona-FV-1-2026.pdf"],
  ])("in %s", (environment, name) => {
    expect(exportFileName(row(1, { invoice_number: "FV/1/2026" }), "issued", null, "pdf", environment)).toBe(name);
  });

  it("follows the company's pattern", () => {
    expect(exportFileName(row(1, { contractor_name: "A:B/C", ksef_number: "K-1" }), "received", "{KONTRAHENT}_{KSEF}_{YYYY}", "xml", "production")).toBe(
      "A-B-C_K-1_2026.xml",
    );
  });
});

// ------------------------------------------------------------ runs driven with fake services

function fakeDeps(over: Partial<BulkDeps> = {}) {
  const toasts: Toast[] = [];
  const runs: unknown[] = [];
  const written = new Map<string, Uint8Array>();
  const selections: Set<number>[] = [];
  const refreshed: BulkAction[] = [];
  const deps: BulkDeps = {
    markRead: async (ids) => ids.length,
    markPaid: async (ids) => ids.length,
    refetch: async () => undefined,
    remove: async () => undefined,
    finalize: async () => undefined,
    invoiceDetails: async () => ({ xml_content: null, invoice: { ksef_number: null } }),
    backendPdf: async () => btoa("%PDF-backend"),
    xmlContent: async (id) => `<Faktura id="${id}"/>`,
    visualise: async () => new Blob(["%PDF-ksef"]),
    pickFolder: async () => "/out",
    writeFile: async (path, bytes) => void written.set(path, bytes),
    environment: "production",
    filenamePattern: null,
    toast: (toast) => void toasts.push(toast),
    setRun: (run) => void runs.push(run),
    setSelection: (selection) => void selections.push(selection),
    refreshAfter: (action) => void refreshed.push(action),
    ...over,
  };
  return { deps, toasts, runs, written, selections, refreshed };
}

const ids = (rows: InvoiceRow[]) => new Set(rows.map((r) => r.id));
const decoded = (bytes: Uint8Array | undefined) => new TextDecoder().decode(bytes);

describe("running an action", () => {
  it("marks read in one call and reports a partial change", async () => {
    const calls: number[][] = [];
    const selected = [row(1, { is_read: false }), row(2, { is_read: false }), row(3)];
    const fake = fakeDeps({ markRead: async (list) => (calls.push(list), 1) });
    await runBulk("mark_read", selected, ids(selected), fake.deps);
    expect(calls).toEqual([[1, 2]]);
    expect(fake.runs).toEqual([{ action: "mark_read", done: 0, total: 2 }, { action: "mark_read", done: 2, total: 2 }, null]);
    expect(fake.toasts.map((toast) => toast.text)).toEqual([
      "Zaktualizowano 1 z 2 faktur. Pozostałe były już w docelowym stanie lub zostały w międzyczasie zmienione.",
      "Oznaczono jako przeczytane dla 1 faktury",
    ]);
    expect(fake.refreshed).toEqual(["mark_read"]);
  });

  it.each<[string, Partial<BulkDeps>, Toast]>([
    ["nothing changed", { markPaid: async () => 0 }, { type: "info", text: "Wszystkie zaznaczone faktury są już oznaczone jako zapłacone." }],
    ["the call failed", { markPaid: async () => Promise.reject("brak bazy") }, { type: "error", text: "Nie udało się oznaczyć 1 faktur jako zapłaconych: brak bazy" }],
  ])("marking paid when %s still refreshes", async (_, over, toast) => {
    const fake = fakeDeps(over);
    await runBulk("mark_paid", [row(1)], new Set([1]), fake.deps);
    expect(fake.toasts).toEqual([toast]);
    expect(fake.runs.at(-1)).toBeNull();
    expect(fake.refreshed).toEqual(["mark_paid"]);
  });

  it("a selection the action does not apply to says so without calling", async () => {
    const fake = fakeDeps({ markRead: vi.fn() });
    await runBulk("mark_read", [row(1)], new Set([1]), fake.deps);
    expect(fake.toasts).toEqual([{ type: "info", text: "Wszystkie zaznaczone faktury są już oznaczone jako przeczytane." }]);
    await runBulk("resync", [row(1)], new Set([1]), fake.deps);
    expect(fake.toasts[1].text).toBe("Brak faktur, których dotyczy ta akcja, wśród zaznaczonych.");
    expect(fake.deps.markRead).not.toHaveBeenCalled();
    expect(fake.refreshed).toEqual([]);
  });

  it("deleting five drafts of which two fail keeps those two selected", async () => {
    const selected = [1, 2, 3, 4, 5].map((id) => row(id, { invoice_number: id === 2 ? "FV/4/2026" : `FV/${id}/2026` }));
    const fake = fakeDeps({ remove: async (id) => (id === 2 || id === 4 ? Promise.reject(`nie wolno ${id}`) : undefined) });
    await runBulk("delete", selected, ids(selected), fake.deps);
    expect([...fake.selections[0]]).toEqual([2, 4]);
    expect(fake.toasts.map((toast) => toast.text)).toEqual([
      "Usuwanie: 3 udało się, 2 zakończyło się błędem",
      "FV/4/2026: nie wolno 2",
      "FV/4/2026: nie wolno 4",
    ]);
    expect(fake.runs.slice(0, 5)).toEqual([0, 1, 2, 3, 4].map((done) => ({ action: "delete", done, total: 5 })));
  });

  it("XML of three invoices of which one has none stored", async () => {
    const selected = [row(1, { ksef_number: "K1" }), row(2, { ksef_number: "K2" }), row(3, { ksef_number: "K3" })];
    const fake = fakeDeps({ xmlContent: async (id) => (id === 2 ? null : `<x>${id}</x>`), environment: "test" });
    await runBulk("xml", selected, ids(selected), fake.deps);
    expect(fake.toasts).toEqual([{ type: "success", text: "Pobrano XML dla 2 faktur, pominięto 1 (brak XML)" }]);
    expect([...fake.written.keys()]).toEqual(["/out/test-wystawiona-FV-1-2026.xml", "/out/test-wystawiona-FV-3-2026.xml"]);
    expect(decoded(fake.written.get("/out/test-wystawiona-FV-3-2026.xml"))).toBe("<x>3</x>");
  });

  it("PDF: KSeF invoices are drawn from their XML, the others come from the back-end", async () => {
    const seen: unknown[] = [];
    const selected = [row(1, { ksef_number: "K1", direction: "received" }), row(2), row(3, { ksef_number: "K3" })];
    const fake = fakeDeps({
      // The link for the QR code is the stored invoice's; an invoice without one has none.
      invoiceDetails: async (id) =>
        id === 1
          ? { xml_content: "<Faktura/>", invoice: { ksef_number: "K1", qr_code_url: "https://qr/1" } }
          : { xml_content: "<Faktura3/>", invoice: { ksef_number: "K3", qr_code_url: null } },
      visualise: async (xml, extra) => (seen.push([xml, extra]), new Blob(["%PDF-ksef"])),
    });
    await runBulk("pdf", selected, ids(selected), fake.deps);
    expect(seen).toEqual([
      ["<Faktura/>", { nrKSeF: "K1", qrCode: "https://qr/1" }],
      ["<Faktura3/>", { nrKSeF: "K3" }],
    ]);
    expect(decoded(fake.written.get("/out/otrzymana-FV-1-2026.pdf"))).toBe("%PDF-ksef");
    expect(decoded(fake.written.get("/out/wystawiona-FV-2-2026.pdf"))).toBe("%PDF-backend");
  });

  it.each<[string, Partial<InvoiceRow>, Partial<BulkDeps>, string]>([
    ["XML without a KSeF number", { ksef_number: "K" }, { invoiceDetails: async () => ({ xml_content: "<x/>", invoice: {} }) }, "Faktura ma XML KSeF, ale brak numeru KSeF. Skontaktuj się z obsługą."],
    ["a visualiser answering no PDF", { ksef_number: "K" }, { invoiceDetails: async () => ({ xml_content: "<x/>", invoice: { ksef_number: "K" } }), visualise: async () => "nope" }, "Generator PDF zwrócił nieprawidłowy wynik. Spróbuj ponownie."],
    ["bad Base64 from the back-end", {}, { backendPdf: async () => "%%%" }, "Serwer zwrócił nieprawidłowe dane PDF (błąd dekodowania base64)"],
    ["an unreadable direction", { direction: "sideways" }, {}, "Nie da się odczytać kierunku faktury."],
    ["a refused write", {}, { writeFile: async () => Promise.reject("brak miejsca") }, "Nie udało się zapisać pliku: brak miejsca"],
  ])("PDF fails the row on %s", async (_, over, deps, error) => {
    const fake = fakeDeps(deps);
    await runBulk("pdf", [row(1, over)], new Set([1]), fake.deps);
    expect(fake.toasts.map((toast) => toast.text)).toEqual(["Generowanie PDF: wszystkie 1 operacje zakończyły się błędem", `FV/1/2026: ${error}`]);
  });

  it.each<[string, Partial<BulkDeps>, Toast[]]>([
    [
      "the environment is not loaded",
      { environment: undefined },
      [{ type: "error", text: "Nie można wykonać eksportu: środowisko KSeF nie zostało załadowane. Odśwież stronę i spróbuj ponownie." }],
    ],
    ["the dialog fails", { pickFolder: async () => Promise.reject("brak portalu") }, [{ type: "error", text: "Nie udało się otworzyć okna wyboru folderu: brak portalu" }]],
    ["no folder is chosen", { pickFolder: async () => null }, []],
  ])("an export stops before writing when %s", async (_, over, toasts) => {
    const fake = fakeDeps(over);
    await runBulk("xml", [row(1, { ksef_number: "K" })], new Set([1]), fake.deps);
    expect(fake.toasts).toEqual(toasts);
    expect(fake.written.size).toBe(0);
    expect(fake.runs).toEqual([]);
  });

  it("a fault outside the rows is reported and the run still ends", async () => {
    const fake = fakeDeps({ setSelection: () => { throw new Error("zepsute"); } });
    await runBulk("delete", [row(1), row(2)], new Set([1, 2]), fake.deps);
    expect(fake.toasts.at(-1)).toEqual({ type: "error", text: "Nieoczekiwany błąd akcji zbiorczej: zepsute" });
    expect(fake.runs.at(-1)).toBeNull();
    expect(fake.refreshed).toEqual(["delete"]);
  });

  it("decodes Base64 strictly", () => {
    expect(decoded(decodeBase64("JVBERg=="))).toBe("%PDF");
    expect(() => decodeBase64("JVBER")).toThrow();
  });
});

describe("the ZIP export", () => {
  const zipDeps = (over = {}) => {
    const toasts: Toast[] = [];
    const calls: unknown[] = [];
    return {
      toasts,
      calls,
      deps: {
        archiveName: async () => "faktury.zip",
        pickArchive: async (name: string) => `/home/${name}`,
        exportToZip: async (...args: unknown[]) => (calls.push(args), { pdfs_written: 2, xmls_written: 0, attachments_written: 0, invoices_processed: 2, skipped_invoice_ids: [], missing_xml_invoice_ids: [] }),
        onProgress: async () => () => {},
        toast: (toast: Toast) => void toasts.push(toast),
        setRun: () => {},
        ...over,
      },
    };
  };

  // The count moves with the invoices the back-end has packed: it starts at the selection, takes
  // each word of the back-end while the export runs, and a word after it is not shown.
  it("counts the invoices packed", async () => {
    const runs: unknown[] = [];
    let tell: (progress: { done: number; total: number }) => void = () => {};
    let stopped = false;
    const fake = zipDeps({
      setRun: (run: unknown) => void runs.push(run),
      onProgress: async (handler: typeof tell) => ((tell = handler), () => void (stopped = true)),
      exportToZip: async () => {
        tell({ done: 0, total: 3 });
        tell({ done: 2, total: 3 });
        tell({ done: 3, total: 3 });
        return { pdfs_written: 3, xmls_written: 0, attachments_written: 0, invoices_processed: 3, skipped_invoice_ids: [], missing_xml_invoice_ids: [] };
      },
    });
    await runZip(["pdf"], new Set(["pdf"]), [row(1), row(2), row(3), row(4)], fake.deps);
    tell({ done: 1, total: 3 });
    expect(runs).toEqual([
      { action: "zip", done: 0, total: 4 },
      { action: "zip", done: 0, total: 3 },
      { action: "zip", done: 2, total: 3 },
      { action: "zip", done: 3, total: 3 },
      null,
    ]);
    expect(stopped).toBe(true);
  });

  it("packs even when its progress cannot be followed", async () => {
    const fake = zipDeps({ onProgress: async () => Promise.reject(new Error("brak zdarzeń")) });
    await runZip(["pdf"], new Set(["pdf"]), [row(1)], fake.deps);
    expect(fake.calls.length).toBe(1);
  });

  it("sends the ids ascending with the available formats", async () => {
    const fake = zipDeps();
    await runZip(["pdf", "xml"], new Set(["pdf"]), [row(9), row(2)], fake.deps);
    expect(fake.calls).toEqual([[[2, 9], ["pdf"], "/home/faktury.zip"]]);
    expect(fake.toasts).toEqual([{ type: "success", text: "Spakowano: 2 PDF z 2 faktur" }]);
  });

  it.each<[string, ZipFormat[], object, string | null]>([
    ["no requested format is available", ["xml", "attachments"], {}, "Wybrane formaty (xml, attachments) nie są dostępne dla bieżącej selekcji"],
    ["the name cannot be had", ["pdf"], { archiveName: async () => Promise.reject("brak NIP") }, "Nie udało się ustalić nazwy archiwum: brak NIP"],
    ["the save dialog fails", ["pdf"], { pickArchive: async () => Promise.reject("x") }, "Nie udało się otworzyć okna zapisu: x"],
    ["no path is chosen", ["pdf"], { pickArchive: async () => null }, null],
    ["the export fails", ["pdf"], { exportToZip: async () => Promise.reject("dysk pełny") }, "Błąd pakowania ZIP: dysk pełny"],
  ])("when %s", async (_, requested, over, text) => {
    const fake = zipDeps(over);
    await runZip(requested, new Set(["pdf"]), [row(1)], fake.deps);
    expect(fake.toasts.map((toast) => toast.text)).toEqual(text ? [text] : []);
  });
});
