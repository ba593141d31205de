import { describe, expect, it } from "vitest";
import { blankLine, blankValues } from "./formModel";
import { templatePayload, templatePaymentDays, templateTypeRefusal } from "./templatePayload";

describe("payment days carried into a template", () => {
  it.each([
    ["2026-03-05", "2026-03-19", 120, 14, null],
    ["2026-03-05", "2026-03-05", 120, 0, null],
    ["2026-01-01", "2026-05-31", 120, null, "Termin płatności tej faktury (150 dni) przekracza 120 dni ustawionych w Ustawienia → Faktury — nie zostanie przeniesiony do szablonu."],
    ["2026-03-05", "2026-03-01", 120, null, "Termin płatności tej faktury jest wcześniejszy niż data wystawienia — nie zostanie przeniesiony do szablonu."],
    ["2026-02-30", "2026-03-05", 120, null, null],
    ["2026-03-05", "", 120, null, null],
  ])("%s to %s under %d days: %s", (issue, due, limit, days, warning) => {
    expect(templatePaymentDays(issue, due, limit)).toEqual({ days, warning });
  });
});

describe("the template of a form", () => {
  it("refuses an empty type and one a template cannot hold", () => {
    expect(templateTypeRefusal("")).toBe("Nie można zapisać szablonu — najpierw wybierz typ dokumentu.");
    expect(templateTypeRefusal("VAT_CORRECTING")).toBe('Szablon nie obsługuje typu "Korekta VAT" — wybierz inny typ dokumentu.');
    expect(templateTypeRefusal("MARGIN")).toBeNull();
  });

  it("keeps an own description of an 'other' payment and drops the one its position gives", () => {
    const accounts = [{ id: 3, kind: "other", account_name: "PayU", identifier: "payu-77" }];
    const values = {
      ...blankValues("2026-03-05", [], ""),
      payment_method: "other",
      bank_accounts: [{ bank_account_id: "3", opis_rachunku: "" }],
      line_items: [{ ...blankLine(), name: "Abonament", quantity: "2", unit_net_price: "49.5", discount_percent: "" }],
    };
    const own = templatePayload(" Stały klient ", { ...values, payment_description: "Przelewy24" }, accounts, 14).payload;
    expect(own).toMatchObject({ name: "Stały klient", payment_description: "Przelewy24", payment_days: 14, bank_accounts: [{ bank_account_id: 3, opis_rachunku: null }] });
    expect(own.line_items).toEqual([
      expect.objectContaining({ name: "Abonament", quantity: 2, unit_net_price: 49.5, discount_percent: null, calc_mode: "od_stu" }),
    ]);
    expect(templatePayload("X", { ...values, payment_description: "PayU: payu-77" }, accounts, null).payload.payment_description).toBeNull();
  });
});
