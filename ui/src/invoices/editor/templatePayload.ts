// "Zapisz jako szablon": the template made of the form as it stands, and the payment days it
// carries within the limit of the settings.

import { TEMPLATE_INVOICE_TYPES, INVOICE_TYPE_LABELS } from "../../shared/vocabulary";
import { positionText } from "./couplings";
import { daysBetween } from "./dates";
import type { InvoiceFormValues, LiveAccount } from "./formModel";
import { accountEntries, subjectEntry } from "./payload";
import { typedNumber } from "./schema";

export const DEFAULT_DAY_LIMIT = 120;

export type PaymentDays = { days: number | null; warning: string | null };

export function templatePaymentDays(issueDate: string, dueDate: string, limit: number): PaymentDays {
  const days = daysBetween(issueDate, dueDate);
  if (days === undefined) return { days: null, warning: null };
  if (days < 0)
    return { days: null, warning: "Termin płatności tej faktury jest wcześniejszy niż data wystawienia — nie zostanie przeniesiony do szablonu." };
  if (days > limit)
    return {
      days: null,
      warning: `Termin płatności tej faktury (${days} dni) przekracza ${limit} dni ustawionych w Ustawienia → Faktury — nie zostanie przeniesiony do szablonu.`,
    };
  return { days, warning: null };
}

export const LIMIT_UNAVAILABLE_WARNING = `Nie udało się odczytać granicy terminu płatności z ustawień — przyjęto ${DEFAULT_DAY_LIMIT} dni.`;

// Why a type cannot make a template, or none.
export function templateTypeRefusal(type: string): string | null {
  if (type === "") return "Nie można zapisać szablonu — najpierw wybierz typ dokumentu.";
  if (!(TEMPLATE_INVOICE_TYPES as string[]).includes(type)) {
    const label = (INVOICE_TYPE_LABELS as Record<string, string>)[type] ?? type;
    return `Szablon nie obsługuje typu "${label}" — wybierz inny typ dokumentu.`;
  }
  return null;
}

const orNull = (text: string) => (text.trim() === "" ? null : text);

export function templatePayload(
  name: string,
  values: InvoiceFormValues,
  accounts: readonly LiveAccount[],
  paymentDays: number | null,
): { payload: Record<string, unknown>; droppedDescription: boolean } {
  const { entries, droppedDescription } = accountEntries(values.bank_accounts);
  const positions = values.bank_accounts
    .map((row) => accounts.find((account) => String(account.id) === row.bank_account_id))
    .filter((account): account is LiveAccount => account?.kind === "other")
    .map(positionText);
  const description = values.payment_description.trim();
  const ownDescription = values.payment_method === "other" && description !== "" && !positions.includes(description);
  const contractorId = Number(values.contractor_id);
  return {
    payload: {
      name: name.trim(),
      currency_code: values.currency_code,
      contractor_id: values.contractor_id !== "" && Number.isInteger(contractorId) ? contractorId : null,
      bank_accounts: entries.map((entry) => ({ bank_account_id: entry.bank_account_id, opis_rachunku: entry.opis_rachunku })),
      payment_method: orNull(values.payment_method),
      payment_description: ownDescription ? description : null,
      payment_days: paymentDays,
      is_split_payment: values.is_split_payment,
      is_paid: values.is_paid,
      use_iban: values.use_iban,
      is_cash_accounting: values.is_cash_accounting,
      is_self_billing: values.is_self_billing,
      is_reverse_charge: values.is_reverse_charge,
      invoice_type: orNull(values.invoice_type),
      margin_procedure_type: orNull(values.margin_procedure_type),
      issue_place: orNull(values.issue_place),
      notes: orNull(values.notes),
      line_items: values.line_items.map((line) => ({
        name: line.name,
        pkwiu: orNull(line.pkwiu),
        gtu_code: orNull(line.gtu_code),
        unit: orNull(line.unit),
        cn_code: orNull(line.cn_code),
        description: orNull(line.description),
        vat_exemption_reason_type: orNull(line.vat_exemption_reason_type),
        vat_exemption_reason: orNull(line.vat_exemption_reason),
        quantity: typedNumber(line.quantity) ?? 0,
        unit_net_price: typedNumber(line.unit_net_price) ?? 0,
        vat_rate: line.vat_rate,
        discount_percent: typedNumber(line.discount_percent) ?? null,
        deposit_per_unit: typedNumber(line.deposit_per_unit) ?? null,
        calc_mode: line.calc_mode,
      })),
      additional_subjects: values.additional_subjects.map(subjectEntry),
    },
    droppedDescription,
  };
}
