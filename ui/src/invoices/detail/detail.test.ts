import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionBar, addressLines, badgeForm, bankRows, copiedAmount, moreMenu, showDate, showDateTime, taxIdView } from "./detailModel";
import { downloadFormats, savePdfBase64, type DownloadDeps, type DownloadTarget } from "./downloadActions";
import {
  decodePdfBase64,
  effectiveFormats,
  formatFileName,
  formatsSummary,
  previewLanguage,
  readDefaultFormats,
  BAD_PDF_DATA,
  type FormatId,
  type NameInputs,
} from "./downloads";
import { ageText, daysSince, gateState, nextProgress, offlineCertificatePresent, progressLabel, sendFailureToast, sendResultToasts } from "./ksefModel";
import { followSendProgress } from "./useSendProgress";
import type { PartySnapshot } from "./types";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("the action bar follows status, direction and type", () => {
  it.each([
    ["draft", "issued", null, ["download", "generate-xml", "finalize", "send", "edit-delete", "more", "attach"]],
    ["draft", "received", null, ["download", "generate-xml", "payment-file", "edit-delete", "more", "attach"]],
    ["ready_to_send", "issued", null, ["download", "unfinalize", "send-now", "more", "attach"]],
    ["local", "issued", null, ["download", "edit-delete", "more", "attach"]],
    ["sending", "issued", null, ["download", "more", "attach", "retry"]],
    ["pending", "issued", null, ["download", "more", "attach", "retry"]],
    ["rejected", "issued", null, ["download", "generate-xml", "edit-delete", "more", "attach", "retry"]],
    ["accepted", "issued", "KSEF-1", ["download", "reload", "more", "attach"]],
    ["accepted", "issued", null, ["download", "more", "attach"]],
    ["synced", "received", "KSEF-2", ["download", "reload", "payment-file", "more", "attach"]],
  ])("%s %s (KSeF number %s)", (ksef_status, direction, ksef_number, expected) => {
    expect(actionBar({ ksef_status, direction, ksef_number }, false)).toEqual(expected);
  });

  it("puts the e-mail button second when the company's mail and the contractor's address are there", () => {
    expect(actionBar({ ksef_status: "accepted", direction: "issued", ksef_number: "K" }, true).slice(0, 3)).toEqual(["download", "email", "reload"]);
  });

  it.each([
    ["issued", "VAT", "accepted", ["recurring", "correction", "copy", "template"]],
    ["issued", "SETTLEMENT", "accepted", ["correction", "copy"]],
    ["issued", "VAT_CORRECTING", "accepted", ["copy"]],
    ["issued", "VAT", "draft", ["recurring", "copy", "template"]],
    ["received", "MARGIN", "synced", ["copy", "template"]],
  ])("the Więcej menu of a %s %s %s invoice", (direction, invoice_type, ksef_status, expected) => {
    expect(moreMenu({ direction, invoice_type, ksef_status })).toEqual(expected);
  });
});

describe("texts of the detail", () => {
  it.each([
    [1234.5, "1234,50"],
    [0.005, "0,01"],
    [1000000, "1000000,00"],
    [-50, "-50,00"],
  ])("an amount %s is copied as %s", (amount, copied) => expect(copiedAmount(amount)).toBe(copied));

  it("shows dates and stamps and leaves other text as stored", () => {
    expect(showDate("2026-04-03")).toBe("03.04.2026");
    expect(showDate("03/04/2026")).toBe("03/04/2026");
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Warsaw";
    // stored stamps are UTC: shown in the local zone
    expect(showDateTime("2026-04-03 14:05:09")).toBe("03.04.2026 16:05");
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
    expect(showDateTime("wczoraj")).toBe("wczoraj");
  });

  const party = (over: Partial<PartySnapshot>): PartySnapshot => ({ name: "X", ...over });
  it.each([
    ["Polish", party({ street: "Długa", building_number: "5", apartment_number: "2", postal_code: "00-950", city: "Warszawa", country_code: "PL" }), ["Długa 5/2", "00-950 Warszawa"]],
    ["foreign with a first line", party({ country_code: " de ", address_line1: "Hauptstr. 1", address_line2: "10115 Berlin", street: "ignored" }), ["Hauptstr. 1", "10115 Berlin", "DE"]],
    ["foreign with an empty first line", party({ country_code: "DE", address_line1: "  ", street: "Hauptstr.", building_number: "1", postal_code: "10115", city: "Berlin" }), ["Hauptstr. 1", "10115 Berlin", "DE"]],
    ["without a street", party({ building_number: "7", postal_code: "05-800", city: "Pruszków" }), ["Pruszków 7", "05-800 Pruszków"]],
    ["without street and building", party({ city: "Kraków" }), []],
  ])("%s address", (_, snapshot, lines) => expect(addressLines(snapshot)).toEqual(lines));

  it("copies a NIP without separators and other identifiers as stored", () => {
    expect(taxIdView({ tax_id_type: "NIP", tax_id_value: "526-025 02 74" })).toMatchObject({ prefix: "NIP: ", copyLabel: "Kopiuj NIP", copied: "5260250274" });
    expect(taxIdView({ tax_id_type: "VAT_EU", tax_id_value: "DE 123" })).toMatchObject({ prefix: "VAT UE: ", copied: "DE 123" });
    expect(taxIdView({ tax_id_type: "NONE", tax_id_value: "1" })).toBeNull();
  });
});

describe("bank rows", () => {
  const number = "61109010140000071219812874";
  it("numbers the accounts shown, skipping one with nothing to show", () => {
    const rows = bankRows(
      [
        { kind: "own", account_number: number, bank_name: "Bank A" },
        { kind: "own", bank_name: "pusty" },
        { kind: "own", iban: `PL${number}` },
      ],
      false,
    );
    expect(rows.map((account) => account.map((row) => row.term))).toEqual([
      ["Rachunek 1 — Numer konta", "Rachunek 1 — Bank"],
      ["Rachunek 2 — IBAN"],
    ]);
    expect(rows[0][0].copy).toEqual({ label: "Kopiuj numer konta (rachunek 1)", text: number });
  });

  it("marks the form the FA(3) document carries only when both are there", () => {
    const [rows] = bankRows([{ kind: "own", account_number: number, iban: `PL ${number}` }], false);
    expect(rows.map((row) => [row.term, row.inKsef])).toEqual([["Numer konta", true], ["IBAN", false]]);
    expect(bankRows([{ kind: "own", account_number: number, iban: `PL${number}` }], true)[0].map((row) => row.inKsef)).toEqual([false, true]);
  });

  it("shows another payment method by its name or the fallback", () => {
    expect(bankRows([{ kind: "other", identifier: "PayPal x@y", opis_rachunku: "opis" }], false)[0].map((row) => [row.term, row.value])).toEqual([
      ["Inna metoda płatności", "PayPal x@y"],
      ["Opis", "opis"],
    ]);
  });

  it("puts the white-list badge on the form the check knows", () => {
    const [rows] = bankRows([{ kind: "own", account_number: "12 3", iban: `PL${number}` }], false);
    expect(badgeForm(rows, [number], false)).toBe("iban");
    expect(badgeForm(rows, [], false)).toBeNull();
    const [both] = bankRows([{ kind: "own", account_number: number, iban: `PL${number}` }], false);
    expect(badgeForm(both, [], true)).toBe("number");
  });
});

describe("send progress and results", () => {
  it.each([
    [null, "Wysyłanie..."],
    [{ invoice_id: 1, step: "waiting_for_lease" }, "Oczekiwanie na zakończenie innej operacji KSeF tej firmy..."],
    [{ invoice_id: 1, step: "opening_session" }, "Otwieranie sesji KSeF..."],
    [{ invoice_id: 1, step: "sending_xml" }, "Wysyłanie faktury..."],
    [{ invoice_id: 1, step: "closing_session" }, "Zamykanie sesji..."],
    [{ invoice_id: 1, step: "polling_status", attempt: 3 }, "Oczekiwanie na akceptację (próba 3)..."],
    [{ invoice_id: 1, step: "polling_status", attempt: null }, "Oczekiwanie na akceptację KSeF..."],
    [{ invoice_id: 1, step: "fetching_upo" }, "Pobieranie UPO..."],
    [{ invoice_id: 1, step: "teleporting" }, "Wysyłanie..."],
  ])("%j reads %s", (progress, label) => expect(progressLabel(progress)).toBe(label));

  it("ignores another invoice's progress", () => {
    const mine = { invoice_id: 7, step: "sending_xml" };
    expect(nextProgress(mine, { invoice_id: 8, step: "fetching_upo" }, 7)).toBe(mine);
    expect(nextProgress(mine, { invoice_id: 7, step: "fetching_upo" }, 7)).toEqual({ invoice_id: 7, step: "fetching_upo" });
  });

  it.each([
    [{ ksef_status: "accepted", ksef_number: "K-1" }, [{ type: "success", message: "Faktura zaakceptowana przez KSeF: K-1", id: "ksef-invoice-accepted-5", duration: 3000 }]],
    [{ ksef_status: "accepted", ksef_number: "K-1", upo_warning: "UPO później" }, [expect.objectContaining({ type: "success" }), { type: "warning", message: "UPO później" }]],
    [{ ksef_status: "rejected", error: null }, [{ type: "error", message: "Faktura odrzucona przez KSeF: nieznany powód odrzucenia", id: "ksef-invoice-rejected-5" }]],
    [{ ksef_status: "rejected", error: "Błąd 450" }, [expect.objectContaining({ message: "Faktura odrzucona przez KSeF: Błąd 450" })]],
    [{ ksef_status: "pending" }, [{ type: "success", message: "Faktura wysłana - oczekuje na potwierdzenie KSeF" }]],
    [{ ksef_status: "sending" }, [{ type: "warning", message: "Nieoczekiwany status KSeF: sending" }]],
  ])("result %j", (result, toasts) => expect(sendResultToasts(result, 5)).toEqual(toasts));

  const busy = "KSeF tej firmy obsługuje teraz demon pracy w tle (PID 7). Spróbuj wysłać fakturę za chwilę.";
  it.each([
    [{ code: "KSEF_BUSY", message: busy }, { type: "warning", message: busy }],
    // The sentence alone is no sign: only the code says nothing went out.
    [busy, { type: "error", message: `Błąd wysyłki do KSeF: ${busy}` }],
    [{ code: "UNKNOWN", message: "Brak połączenia z KSeF" }, { type: "error", message: "Błąd wysyłki do KSeF: Brak połączenia z KSeF" }],
    [new Error("most IPC niedostępny"), { type: "error", message: "Błąd wysyłki do KSeF: most IPC niedostępny" }],
  ])("failure %j", (cause, toast) => expect(sendFailureToast(cause)).toEqual(toast));

  it.each([
    ["2026-04-02", "2026-04-03", " (1 dzień temu)"],
    ["2026-03-31", "2026-04-03", " (3 dni temu)"],
    ["2026-03-28", "2026-03-30", " (2 dni temu)"],
    ["2025-04-03", "2026-04-03", " (365 dni temu)"],
  ])("issued %s, today %s: age%s", (issued, today, text) => expect(ageText(daysSince(issued, today))).toBe(text));

  it.each([
    [{ isError: true, isPending: false, hasCertificate: false }, true, "no-connection"],
    [{ isError: false, isPending: true, hasCertificate: false }, true, "checking"],
    [{ isError: false, isPending: false, hasCertificate: true }, false, "ready"],
    [{ isError: false, isPending: false, hasCertificate: false }, true, "ready"],
    [{ isError: false, isPending: false, hasCertificate: false }, false, "configure"],
  ])("gate %j with token %s is %s", (certificate, token, state) => expect(gateState(certificate, token)).toBe(state));

  it("does not block finalising when the offline status could not be read", () => {
    expect(offlineCertificatePresent({ isError: true, hasCertificate: undefined })).toBe(true);
    expect(offlineCertificatePresent({ isError: false, hasCertificate: false })).toBe(false);
  });

  it("removes a listener whose registration ends after the screen was left", async () => {
    const stop = vi.fn();
    let registered: (value: () => void) => void = () => {};
    const listenTo = vi.fn(() => new Promise<() => void>((resolve) => (registered = resolve)));
    const leave = followSendProgress(3, () => {}, () => {}, listenTo as never);
    leave();
    registered(stop);
    await Promise.resolve();
    expect(stop).toHaveBeenCalledOnce();
  });
});

describe("download formats", () => {
  const withXml = { xml_content: "<Faktura/>", ksef_number: "K-1" };
  const withoutXml = { xml_content: null, ksef_number: null };
  it.each([
    [["xml"], withoutXml, ["pdf-pl"], "PDF PL", "pl"],
    [["pdf-en", "pdf-de"], withoutXml, ["pdf-en", "pdf-de"], "PDF EN + PDF DE", "en"],
    [["xml", "pdf-ksef"], withXml, ["xml", "pdf-ksef"], "XML + PDF KSeF", "pl"],
    [["pdf-pl", "xml"], withXml, ["pdf-pl", "xml"], "PDF PL + XML", "pl"],
    [["pdf-pl", "pdf-en", "pdf-de", "pdf-ksef", "xml"], withXml, ["pdf-pl", "pdf-en", "pdf-de", "pdf-ksef", "xml"], "5 pliki", "pl"],
    [["pdf-ksef", "pdf-de", "xml"], withXml, ["pdf-ksef", "pdf-de", "xml"], "3 pliki", "de"],
  ] as [FormatId[], typeof withXml, FormatId[], string, string][])("stored %j", (stored, source, effective, summary, language) => {
    const formats = effectiveFormats(stored, source);
    expect(formats).toEqual(effective);
    expect(formatsSummary(formats)).toBe(summary);
    expect(previewLanguage(formats)).toBe(language);
  });

  it.each([
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['["pdf-de","zip","xml"]', ["pdf-de", "xml"]],
  ])("stored text %s reads as %j", (text, formats) => {
    expect(readDefaultFormats({ getItem: () => text, setItem: () => {} })).toEqual(formats);
  });

  const names: NameInputs = {
    pattern: null,
    environment: "test",
    invoiceNumber: "FV/1/2026",
    contractorName: "Klient",
    issueDate: "2026-04-03",
    ksefNumber: "K-1",
    direction: "issued",
  };
  it.each([
    ["pdf-pl", false, "test-wystawiona-FV-1-2026.pdf"],
    ["pdf-en", false, "test-wystawiona-FV-1-2026-en.pdf"],
    ["pdf-de", true, "test-wystawiona-FV-1-2026-de.pdf"],
    ["pdf-ksef", false, "test-wystawiona-FV-1-2026.pdf"],
    ["pdf-ksef", true, "test-wystawiona-FV-1-2026-ksef.pdf"],
    ["xml", true, "test-wystawiona-FV-1-2026.xml"],
  ] as [FormatId, boolean, string][])("%s (folder %s) is saved as %s", (format, inFolder, name) => {
    expect(formatFileName(names, format, inFolder)).toBe(name);
  });

  it("names files without an environment prefix in production and by the company's pattern", () => {
    expect(formatFileName({ ...names, environment: "production", pattern: "{DATA}_{KONTRAHENT}" }, "pdf-de", false)).toBe("2026-04-03_Klient-de.pdf");
    expect(formatFileName({ ...names, environment: "demo" }, "xml", false)).toBe("demo-wystawiona-FV-1-2026.xml");
  });

  it("decodes Base64 and refuses text that is not", () => {
    expect([...decodePdfBase64("JVBERi0=")]).toEqual([0x25, 0x50, 0x44, 0x46, 0x2d]);
    expect(() => decodePdfBase64("JVBER*i0=")).toThrow(BAD_PDF_DATA);
    expect(() => decodePdfBase64("JVBERi0")).toThrow(BAD_PDF_DATA);
  });
});

describe("saving downloads", () => {
  const fakeDeps = (over: Partial<DownloadDeps> = {}) => {
    const written: Record<string, string> = {};
    const toasts: string[] = [];
    const deps: DownloadDeps = {
      generatePdf: async (_id, language) => btoa(`PDF-${language}`),
      ksefPdf: async () => new TextEncoder().encode("PDF-ksef"),
      saveDialog: async ({ defaultPath }) => `/chosen/${defaultPath}`,
      pickFolder: async () => "/folder/",
      defaultPath: async (name) => name,
      writeFile: async (path, bytes) => void (written[path] = new TextDecoder().decode(bytes)),
      writeText: async (path, text) => void (written[path] = text),
      openViewer: async () => {},
      toast: (type, message) => void toasts.push(`${type}: ${message}`),
      ...over,
    };
    return { deps, written, toasts };
  };
  const target = (xml: string | null): DownloadTarget => ({
    id: 9,
    xml_content: xml,
    ksef_number: xml ? "K-9" : null,
    names: { pattern: null, environment: "production", invoiceNumber: "FV/9", contractorName: null, issueDate: "2026-04-03", ksefNumber: null, direction: "issued" },
  });

  it("saves all five into a folder", async () => {
    const { deps, written, toasts } = fakeDeps();
    await downloadFormats(target("<F/>"), ["pdf-pl", "pdf-en", "pdf-de", "pdf-ksef", "xml"], deps);
    expect(written).toEqual({
      "/folder/wystawiona-FV-9.pdf": "PDF-pl",
      "/folder/wystawiona-FV-9-en.pdf": "PDF-en",
      "/folder/wystawiona-FV-9-de.pdf": "PDF-de",
      "/folder/wystawiona-FV-9-ksef.pdf": "PDF-ksef",
      "/folder/wystawiona-FV-9.xml": "<F/>",
    });
    expect(toasts).toEqual(["success: Zapisano 5 pliki"]);
  });

  it("reports saved, skipped and failed formats apart", async () => {
    const { deps, toasts } = fakeDeps({ generatePdf: async (_id, language) => (language === "de" ? Promise.reject("awaria") : btoa("x")) });
    await downloadFormats(target(null), ["pdf-pl", "xml", "pdf-ksef", "pdf-de"], deps);
    expect(toasts).toEqual([
      "success: Zapisano 1 z 4 plików",
      "error: Pominięto: XML, PDF KSeF — brak wymaganych danych.",
      "error: Nie udało się zapisać: pdf-de",
    ]);
  });

  it("says nothing when the folder dialog is cancelled", async () => {
    const { deps, toasts, written } = fakeDeps({ pickFolder: async () => null });
    await downloadFormats(target("<F/>"), ["pdf-pl", "xml"], deps);
    expect([toasts, written]).toEqual([[], {}]);
  });

  it("saves one PDF under its plain name and opens it; a viewer failure keeps the file", async () => {
    const { deps, written, toasts } = fakeDeps({ openViewer: async () => Promise.reject("brak przeglądarki") });
    await downloadFormats(target("<F/>"), ["pdf-ksef"], deps);
    expect(written).toEqual({ "/chosen/wystawiona-FV-9.pdf": "PDF-ksef" });
    expect(toasts).toEqual(["success: PDF zapisany pomyślnie", "error: Błąd otwierania PDF: brak przeglądarki"]);
  });

  it("tells where one PDF lies on a desktop without a viewer, with no error", async () => {
    const { deps, toasts } = fakeDeps({ openViewer: async () => ({ opened: false, folder: "/chosen" }) });
    await downloadFormats(target("<F/>"), ["pdf-pl"], deps);
    expect(toasts).toEqual([
      "info: Zapisano plik wystawiona-FV-9.pdf w folderze /chosen. W systemie nie ma programu do otwierania plików PDF, więc otwórz plik z tego folderu.",
    ]);
  });

  it("refuses the KSeF layout and XML without the stored document", async () => {
    const { deps, toasts } = fakeDeps();
    await downloadFormats(target(null), ["pdf-ksef"], deps);
    await downloadFormats(target(null), ["xml"], deps);
    expect(toasts).toEqual(["error: Nie można wygenerować PDF z KSeF — brak danych XML lub numeru KSeF.", "error: Brak danych XML do pobrania."]);
  });

  it("shows bad Base64 from the back-end as a save failure", async () => {
    const { deps, toasts, written } = fakeDeps({ generatePdf: async () => "%%%" });
    await downloadFormats(target(null), ["pdf-en"], deps);
    expect(written).toEqual({});
    expect(toasts).toEqual([`error: Błąd zapisywania PDF: ${BAD_PDF_DATA}`]);
  });

  it("the plain save answers whether it saved", async () => {
    const saved = fakeDeps();
    expect(await savePdfBase64(btoa("PF"), "PF-1.pdf", "pro-forma 1", saved.deps)).toBe(true);
    expect(saved.written).toEqual({ "/chosen/PF-1.pdf": "PF" });
    const cancelled = fakeDeps({ saveDialog: async () => null });
    expect(await savePdfBase64(btoa("PF"), "PF-1.pdf", "pro-forma 1", cancelled.deps)).toBe(false);
    expect(cancelled.toasts).toEqual([]);
  });
});
