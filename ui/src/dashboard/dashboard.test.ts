import { afterEach, describe, expect, it, vi } from "vitest";
import { shellStore } from "../shell/shellStore";
import { invoiceDisplayStore } from "../stores/invoiceDisplayStore";
import { COUNTER_CARDS, formatTodayHeader, ksefButton, missingRateFootnote, MONTHS_NOMINATIVE, offersCliInstall, shiftMonth } from "./dashboard";
import { openCardList } from "./DashboardPage";

afterEach(() => vi.restoreAllMocks());

describe("counter cards", () => {
  it.each([
    ["Wystawione", "issued", null],
    ["Otrzymane", "received", null],
    ["Wersje robocze", "issued", ["draft"]],
    ["Oczekujące na wysyłkę", "issued", ["ready_to_send"]],
  ])("%s opens the list filtered", (label, direction, statusFilter) => {
    invoiceDisplayStore.getState().setStatusFilter(["rejected"]);
    shellStore.getState().show("dashboard");
    openCardList(COUNTER_CARDS.find((card) => card.label === label)!);
    expect(invoiceDisplayStore.getState()).toMatchObject({ direction, statusFilter });
    expect(shellStore.getState().page).toBe("invoices");
  });
});

describe("dates and months", () => {
  it("today's heading and an invalid date", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(formatTodayHeader(new Date(2026, 2, 5))).toBe("5 marca");
    expect(formatTodayHeader(new Date("nie data"))).toBe("");
  });

  it.each([
    [{ year: 2026, month: 1 }, -1, { year: 2025, month: 12 }],
    [{ year: 2025, month: 12 }, 1, { year: 2026, month: 1 }],
    [{ year: 2026, month: 6 }, 1, { year: 2026, month: 7 }],
  ] as const)("%j by %i", (from, by, to) => expect(shiftMonth(from, by)).toEqual(to));

  it("December is named in the nominative", () => expect(MONTHS_NOMINATIVE[shiftMonth({ year: 2026, month: 1 }, -1).month - 1]).toBe("Grudzień"));
});

describe("amount summary footnote", () => {
  const eur = { currency_code: "EUR", net_total: 100, vat_total: 23, gross_total: 123, gross_pln: null };
  const pln = { currency_code: "PLN", net_total: 100, vat_total: 23, gross_total: 123, gross_pln: 123 };
  it.each([
    [[pln], 0, null],
    [[pln, eur], 1, "* bez kwot w EUR — brak kursu NBP dla 1 faktury"],
    [[eur, { ...eur, currency_code: "USD" }], 2, "* bez kwot w EUR, USD — brak kursu NBP dla 2 faktur"],
  ])("%#", (rows, missing, text) => expect(missingRateFootnote(rows, missing)).toBe(text));
});

describe("KSeF button", () => {
  const ready = { has_certificate: false };
  it.each([
    ["certificate failed", { certificate: "error" as const }, "Błąd połączenia z KSeF"],
    ["checking", { certificate: "pending" as const }, "Sprawdzanie..."],
    ["neither certificate nor token", { certificate: ready, token: { has_token: false } }, "Skonfiguruj KSeF"],
    ["token", { certificate: ready, token: { has_token: true } }, "Synchronizuj KSeF"],
    ["own run before progress", { certificate: { has_certificate: true }, ownSyncRunning: true }, "Synchronizowanie..."],
    ["own run with progress", { certificate: { has_certificate: true }, ownSyncRunning: true, progress: { kind: "invoice_progress", processed: 3, total: 10 } }, "Synchronizowanie (3/10)..."],
    ["another operation", { certificate: { has_certificate: true }, busy: true }, "Synchronizacja w toku..."],
  ])("%s", (_, input, text) => {
    expect(ksefButton({ token: undefined, ownSyncRunning: false, progress: null, busy: false, ...input }).text).toBe(text);
  });

  it("another operation leaves the button clickable, its own run does not", () => {
    const base = { certificate: { has_certificate: true }, token: undefined, progress: null };
    expect(ksefButton({ ...base, ownSyncRunning: false, busy: true })).toMatchObject({ disabled: false, spinner: true });
    expect(ksefButton({ ...base, ownSyncRunning: true, busy: true })).toMatchObject({ disabled: true });
  });
});

describe("CLI offer", () => {
  it.each([
    [{ bundled_path: "/opt/fakton/cli", packaged: false }, true],
    [{ bundled_path: "/opt/fakton/cli", packaged: true }, false],
    [{ bundled_path: "/opt/fakton/cli", installed_path: "/home/a/.local/bin/fakton" }, false],
    [{ bundled_path: null }, false],
  ])("%j", (status, offered) => expect(offersCliInstall(status)).toBe(offered));
});
