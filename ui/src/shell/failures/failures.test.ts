import { describe, expect, it, vi } from "vitest";
import {
  failedScheduleTitle,
  failureItemTitle,
  failureSummaryByKind,
  groupFailures,
  recurringBannerLine,
  recurringDialogDescription,
  SYNC_DIALOG_HINTS,
  syncBannerLine,
  syncDialogDescription,
  type SyncFailureRecord,
} from "./failures";

const record = (overrides: Partial<SyncFailureRecord>): SyncFailureRecord => ({
  kind: "retry",
  file_name: "5260250274-20260301-AAA.xml",
  invoice_number: "FV/1",
  counterparty_name: "Dostawca",
  ksef_number: "5260250274-20260301-AAA",
  message: "Przekroczono czas",
  details: null,
  ...overrides,
});

describe("synchronisation failures", () => {
  const report = [
    record({ kind: "needs_app_update", invoice_number: null }),
    record({ kind: "retry", file_name: null, message: "Nie udało się pobrać paczki" }),
    record({ kind: "needs_app_update", counterparty_name: null }),
  ];

  it("two needing an update and one to retry: summary and sections in order", () => {
    expect(failureSummaryByKind(report)).toBe("2 wymagają poprawki w aplikacji, 1 do ponowienia");
    const sections = groupFailures(report, SYNC_DIALOG_HINTS);
    expect(sections.map((section) => section.heading)).toEqual(["Wymaga poprawki w aplikacji (2)", "Do ponowienia (1)"]);
    expect(sections[0].hint).toContain('Zgłoś nam problem: ikona "Kontakt" w pasku bocznym');
  });

  it.each([
    [record({}), "Faktura FV/1 · Dostawca"],
    [record({ invoice_number: null, counterparty_name: null }), "Faktura bez odczytanego numeru"],
    [record({ file_name: null }), null],
  ])("item title %#", (failure, title) => expect(failureItemTitle(failure)).toBe(title));

  it.each([
    [1, "1 problem: 1 do ponowienia"],
    [5, "5 problemów: 5 do ponowienia"],
    [22, "22 problemy: 22 do ponowienia"],
  ])("banner line for %i", (n, tail) => {
    const failures = Array.from({ length: n }, () => record({}));
    expect(syncBannerLine({ synced_at: "2026-03-01 10:00:00", failures }, "1 marca 11:00")).toBe(
      `Ostatnia synchronizacja (1 marca 11:00) zgłosiła ${tail}.`,
    );
  });

  it("the dialog says held documents stay until stored or hidden", () => {
    expect(syncDialogDescription(null, "")).toBe("Brak zapisanej synchronizacji.");
    expect(syncDialogDescription({ synced_at: "s", failures: [record({})] }, "1 marca 11:00")).toBe(
      "Ostatnia synchronizacja: 1 marca 11:00. Lista zmieni się po następnej synchronizacji.",
    );
    expect(syncDialogDescription({ synced_at: "s", failures: [record({ kind: "needs_app_update" })] }, "1 marca")).toContain(
      "dokumenty wymagające poprawki zostają na liście",
    );
  });
});

describe("recurring failures", () => {
  it.each([
    [{ recurring_id: 7, recurring_name: "  " }, "Harmonogram #7"],
    [{ recurring_id: 7, recurring_name: "Abonament" }, 'Harmonogram "Abonament" · #7'],
  ])("title %#", (schedule, title) => expect(failedScheduleTitle(schedule)).toBe(title));

  it.each([
    [1, "Po ostatnim przebiegu bez faktury został 1 harmonogram."],
    [3, "Po ostatnim przebiegu bez faktury zostały 3 harmonogramy."],
    [5, "Po ostatnim przebiegu bez faktury zostało 5 harmonogramów."],
  ])("banner for %i", (n, line) => expect(recurringBannerLine(n)).toBe(line));

  it("the dialog for a company without a run", () => {
    expect(recurringDialogDescription(undefined, "")).toBe("W tej sesji nie było jeszcze przebiegu faktur cyklicznych dla tej firmy.");
    expect(recurringDialogDescription({ receivedAt: "x", generated: 2 }, "5 marca 10:00")).toBe(
      "Ostatni przebieg: 5 marca 10:00, wygenerowano 2. Lista zmieni się po następnym przebiegu.",
    );
  });
});

describe("copying technical details", () => {
  const latest = async () => {
    const { notificationStore } = await import("../../stores/notificationStore");
    return notificationStore.getState().items[0];
  };

  it.each([
    ["no clipboard", undefined, { type: "error", message: "Schowek niedostępny w tym środowisku" }],
    ["a refused write", { writeText: () => Promise.reject(new Error("denied")) }, { type: "error", message: "Nie udało się skopiować do schowka" }],
    ["a write", { writeText: () => Promise.resolve() }, { type: "success", message: "Szczegóły techniczne skopiowane do schowka" }],
  ])("%s", async (_, clipboard, expected) => {
    const { copyDetails } = await import("./FailureList");
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    await copyDetails("HTTP 410", clipboard);
    expect(await latest()).toMatchObject(expected);
    quiet.mockRestore();
  });
});
