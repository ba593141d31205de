import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  accountFailureText,
  accountStateText,
  bulkCheckSummary,
  fileExtension,
  initialDecision,
  paymentFileToasts,
  runAccountCheck,
  runBulkCheck,
  runPaymentFile,
  type FlaggedTransfer,
  type PaymentFlowDeps,
  type Toast,
} from "./whitelist";

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("account state texts", () => {
  it.each([
    ["unchecked", null, "Sprawdź na białej liście VAT"],
    ["listed", "2026-03-05", "Na białej liście VAT, stan na 05.03.2026"],
    ["not_listed", "2026-12-31", "Brak na białej liście VAT, stan na 31.12.2026"],
    ["failed", "2026-03-05", "Nie udało się sprawdzić na białej liście VAT"],
    ["not_applicable", null, "Nie dotyczy"],
  ])("%s", (state, check_date, text) => expect(accountStateText({ state, check_date })).toBe(text));

  it.each([
    [{ error_kind: "rate_limited", error: "HTTP 429" }, "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy."],
    [{ error_kind: "network", error: "Przekroczony czas" }, "Przekroczony czas"],
    [{ error_kind: null, error: null }, "Serwis MF nie odpowiedział."],
    [{ error_kind: null, error: "" }, "Serwis MF nie odpowiedział."],
  ])("failure %j", (account, text) => expect(accountFailureText(account)).toBe(text));
});

describe("bulk check summary", () => {
  const zero = { listed: 0, not_listed: 0, failed: 0, not_applicable: 0, skipped_invoices: 0, rate_limited: false };
  it.each([
    [
      zero,
      "info",
      "Biała lista VAT: zaznaczone faktury nie mają polskiego rachunku ani poprawnego NIP-u sprzedawcy do sprawdzenia.",
    ],
    [{ ...zero, listed: 3 }, "success", "Biała lista VAT, rachunki — na liście: 3."],
    [{ ...zero, not_applicable: 1 }, "success", "Biała lista VAT, rachunki — nie dotyczy: 1."],
    [
      { ...zero, listed: 2, not_listed: 1, skipped_invoices: 4 },
      "warning",
      "Biała lista VAT, rachunki — na liście: 2, spoza listy: 1. Pominięte faktury bez polskiego rachunku lub poprawnego NIP-u sprzedawcy: 4.",
    ],
    [
      { ...zero, failed: 2, rate_limited: true },
      "warning",
      "Biała lista VAT, rachunki — nie udało się sprawdzić: 2. Dzienny limit zapytań do MF wyczerpany, kolejne sprawdzenie po północy.",
    ],
  ])("%j", (result, type, text) => expect(bulkCheckSummary(result)).toEqual({ type, text }));

  it("a failed check toasts the error and still refreshes", async () => {
    const toasts: Toast[] = [];
    const refreshWhitelist = vi.fn(async () => {});
    const running: boolean[] = [];
    await runBulkCheck([1], { check: async () => Promise.reject("Brak dostępu"), refreshWhitelist, toast: (t) => toasts.push(t), setRunning: (r) => running.push(r) });
    expect(toasts).toEqual([{ type: "error", text: "Nie udało się sprawdzić na białej liście VAT: Brak dostępu" }]);
    expect(refreshWhitelist).toHaveBeenCalledOnce();
    expect(running).toEqual([true, false]);
  });
});

const flagged = (invoice_id: number, state: string, mpp_possible = true): FlaggedTransfer => ({
  invoice_id,
  invoice_number: `FV/${invoice_id}`,
  seller_name: "Dostawca",
  amount: 100,
  account: { nrb: "12345678901234567890123456", state, check_date: "2026-03-05" },
  mpp_possible,
});

function flowDeps(overrides: Partial<PaymentFlowDeps> = {}) {
  const toasts: Toast[] = [];
  const deps: PaymentFlowDeps = {
    preflight: vi.fn(async () => ({ flagged: [], rate_limited: false })),
    askDecisions: vi.fn(async () => null),
    defaultName: vi.fn(async () => "przelewy.TXT"),
    pickPath: vi.fn(async () => "/tmp/out.txt"),
    exportFile: vi.fn(async () => ({ transfers_count: 2, paid_despite_not_listed: [], skipped: [] })),
    refreshWhitelist: vi.fn(async () => {}),
    toast: (toast) => toasts.push(toast),
    setRunning: vi.fn(),
    ...overrides,
  };
  return { deps, toasts };
}

describe("payment-file flow", () => {
  it("the first choice removes a not-listed account and pays any other anyway", () => {
    expect(initialDecision(flagged(1, "not_listed"))).toBe("remove");
    expect(initialDecision(flagged(1, "failed"))).toBe("pay_anyway");
  });

  it("removed invoices leave the file; the rest go with their decisions", async () => {
    const { deps } = flowDeps({
      preflight: async () => ({ flagged: [flagged(2, "not_listed"), flagged(3, "failed")], rate_limited: true }),
      askDecisions: async () => [
        { invoice_id: 2, decision: "remove" },
        { invoice_id: 3, decision: "split_payment" },
      ],
    });
    await runPaymentFile([1, 2, 3], "elixir", deps);
    expect(deps.pickPath).toHaveBeenCalledWith("przelewy.TXT", "txt");
    expect(deps.exportFile).toHaveBeenCalledWith([1, 3], "elixir", "/tmp/out.txt", [{ invoice_id: 3, decision: "split_payment" }]);
  });

  it("all removed: no save dialog and the info toast", async () => {
    const { deps, toasts } = flowDeps({
      preflight: async () => ({ flagged: [flagged(2, "not_listed")], rate_limited: false }),
      askDecisions: async () => [{ invoice_id: 2, decision: "remove" }],
    });
    await runPaymentFile([2], "elixir", deps);
    expect(deps.defaultName).not.toHaveBeenCalled();
    expect(deps.pickPath).not.toHaveBeenCalled();
    expect(toasts).toEqual([{ type: "info", text: "Nie wygenerowano pliku — wszystkie faktury usunięto." }]);
  });

  it("a cancelled dialog writes nothing, yet the white list was refreshed", async () => {
    const { deps, toasts } = flowDeps({ preflight: async () => ({ flagged: [flagged(2, "failed")], rate_limited: false }) });
    await runPaymentFile([2], "elixir", deps);
    expect(deps.refreshWhitelist).toHaveBeenCalledOnce();
    expect(deps.exportFile).not.toHaveBeenCalled();
    expect(toasts).toEqual([]);
  });

  it("a failed preflight warns and writes the file without decisions", async () => {
    const { deps, toasts } = flowDeps({ preflight: async () => Promise.reject({ code: "UNKNOWN", message: "Brak limitu" }) });
    await runPaymentFile([1], "elixir", deps);
    expect(toasts[0]).toEqual({ type: "warning", text: "Nie udało się sprawdzić rachunków na białej liście VAT: Brak limitu" });
    expect(deps.exportFile).toHaveBeenCalledWith([1], "elixir", "/tmp/out.txt", []);
  });

  it.each(["sepa", "elixir-mpp"] as const)("%s skips the check and the dialog", async (format) => {
    const { deps } = flowDeps();
    await runPaymentFile([1], format, deps);
    expect(deps.preflight).not.toHaveBeenCalled();
    expect(deps.askDecisions).not.toHaveBeenCalled();
    expect(deps.exportFile).toHaveBeenCalledWith([1], format, "/tmp/out.txt", []);
  });

  it.each([
    ["name", { defaultName: async () => Promise.reject("zły format") }, "Nie udało się ustalić nazwy pliku: zły format"],
    ["dialog", { pickPath: async () => Promise.reject("brak okna") }, "Nie udało się otworzyć okna zapisu: brak okna"],
    ["export", { exportFile: async () => Promise.reject("dysk pełny") }, "Błąd generowania pliku płatności: dysk pełny"],
  ])("a failing %s ends with its toast", async (_, overrides, text) => {
    const { deps, toasts } = flowDeps(overrides as Partial<PaymentFlowDeps>);
    await runPaymentFile([1], "sepa", deps);
    expect(toasts).toEqual([{ type: "error", text }]);
  });

  it("no choice in the save dialog ends quietly; an empty selection does nothing", async () => {
    const { deps, toasts } = flowDeps({ pickPath: async () => null });
    await runPaymentFile([1], "sepa", deps);
    await runPaymentFile([], "elixir", deps);
    expect(deps.exportFile).not.toHaveBeenCalled();
    expect(deps.preflight).not.toHaveBeenCalled();
    expect(toasts).toEqual([]);
  });

  it.each([
    ["przelewy.xml", "xml"],
    ["elixir.TXT", "txt"],
    ["bez-kropki", "txt"],
    ["a.b.PLI", "pli"],
  ])("extension of %s", (name, extension) => expect(fileExtension(name)).toBe(extension));

  it.each([
    [{ transfers_count: 0, paid_despite_not_listed: [], skipped: [] }, ["warning:Nie wygenerowano żadnego przelewu — żadna faktura się nie kwalifikuje."]],
    [{ transfers_count: 1, paid_despite_not_listed: [], skipped: [] }, ["success:Zapisano plik z 1 przelewem."]],
    [
      {
        transfers_count: 5,
        paid_despite_not_listed: [{ invoice_number: "A/1" }, { invoice_number: "B/2" }],
        skipped: [
          { invoice_number: "C/3", reason: "brak rachunku" },
          { invoice_number: "D/4", reason: "zapłacona" },
        ],
      },
      [
        "success:Zapisano plik z 5 przelewami.",
        "warning:W pliku są przelewy na rachunek spoza białej listy VAT: A/1, B/2. Jeśli transakcja przekracza 15 000 zł brutto, w ciągu 7 dni od zlecenia przelewu w banku możesz złożyć zawiadomienie ZAW-NR do naczelnika swojego urzędu skarbowego.",
        "warning:Pominięto 2 faktur — C/3: brak rachunku; D/4: zapłacona",
      ],
    ],
  ])("outcome %#", (result, expected) =>
    expect(paymentFileToasts(result).map((t) => `${t.type}:${t.text}`)).toEqual(expected),
  );
});

describe("manual account check", () => {
  const account = (state: string) => ({ nrb: "1", state });
  it.each([
    [{ account: account("not_listed"), error: "Limit prawie wyczerpany" }, [{ type: "warning", text: "Biała lista VAT: Limit prawie wyczerpany" }]],
    [{ account: account("failed"), error: "MF nie odpowiada" }, []],
    [{ account: account("listed"), error: null }, []],
  ])("%j", async (answer, toasts) => {
    const seen: Toast[] = [];
    const refresh = vi.fn(async () => {});
    await runAccountCheck({ check: async () => answer, refresh, toast: (t) => seen.push(t) });
    expect(seen).toEqual(toasts);
    expect(refresh).toHaveBeenCalledOnce();
  });

  it("a failed call is an error toast and still refreshes", async () => {
    const seen: Toast[] = [];
    const refresh = vi.fn(async () => {});
    await runAccountCheck({ check: async () => Promise.reject("Brak sieci"), refresh, toast: (t) => seen.push(t) });
    expect(seen).toEqual([{ type: "error", text: "Biała lista VAT: Brak sieci" }]);
    expect(refresh).toHaveBeenCalledOnce();
  });
});
