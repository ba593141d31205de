// The recurring schedules page's vocabulary, its edit values and the payloads they make.

import { PAYMENT_METHODS } from "../invoices/editor/couplings";
import { knownValue, unreadableText } from "../shared/ipc";
import { recurringWarningText } from "../shell/notices";
import { scheduleTypeProblem } from "./scheduleTypeRule";

type Code = string | { unreadable: string };

export const INTERVAL_TYPES = [
  ["weekly", "Tygodniowy"],
  ["monthly", "Miesięczny"],
  ["quarterly", "Kwartalny"],
  ["yearly", "Roczny"],
  ["custom", "Własny"],
] as const;
export type IntervalType = (typeof INTERVAL_TYPES)[number][0];

export const WEEKDAYS = ["Poniedziałek", "Wtorek", "Środa", "Czwartek", "Piątek", "Sobota", "Niedziela"];

export const MODES = [
  ["draft", "Szkic"],
  ["ready_to_send", "Gotowa do wysyłki"],
] as const;

// A payment method's label, the stored code when the editor's table has none.
export const paymentMethodText = (method: string | null) =>
  method ? (PAYMENT_METHODS.find((entry) => entry.value === method)?.label ?? method) : "—";

export type ScheduleRow = {
  id: number;
  name: string;
  status: Code;
  mode: Code;
  interval_type: Code;
  invoice_type: Code;
  next_occurrence_date: string | null;
  contractor_id: number | null;
  occurrences_generated: number;
  max_occurrences: number | null;
  end_date: string | null;
};

export type Schedule = ScheduleRow & {
  interval_value: number;
  day_of_month: number;
  day_of_week: number | null;
  prefer_business_day: boolean;
  last_generated_at: string | null;
  currency_code: string;
  payment_method: string | null;
  payment_description: string | null;
  payment_days: number | null;
  line_items: { name: string; quantity: number | string; unit: string | null; unit_net_price: number; vat_rate: string }[];
};

const labelOf = (table: readonly (readonly [string, string])[], value: string) =>
  table.find(([code]) => code === value)?.[1] ?? value;

// The label of a readable code (the code itself outside the table), the raw text of an
// unreadable one, "—" when empty.
export function codeText(table: readonly (readonly [string, string])[], value: Code | null | undefined): string {
  const raw = unreadableText(value);
  if (raw !== undefined) return raw;
  const known = knownValue(value as Code) as string | null | undefined;
  return known ? labelOf(table, known) : "—";
}

export const intervalText = (value: Code | null | undefined) => codeText(INTERVAL_TYPES, value);
export const modeText = (value: Code | null | undefined) => codeText(MODES, value);

// The reason the schedule generates nothing, only for a readable type.
export function rowProblem(row: Pick<ScheduleRow, "invoice_type">): string | null {
  return typeof row.invoice_type === "string" ? scheduleTypeProblem(row.invoice_type) : null;
}

export type RowAction = "generate" | "pause" | "resume" | "delete";

export function rowActions(row: Pick<ScheduleRow, "status" | "invoice_type">): RowAction[] {
  const problem = rowProblem(row) !== null;
  if (row.status === "active") return [...(problem ? [] : (["generate"] as const)), "pause", "delete"];
  if (row.status === "paused") return [...(problem ? [] : (["resume"] as const)), "delete"];
  return ["delete"];
}

export const generatedText = (row: Pick<ScheduleRow, "occurrences_generated" | "max_occurrences">) =>
  row.max_occurrences != null ? `${row.occurrences_generated} / ${row.max_occurrences}` : `${row.occurrences_generated}`;

// The whole number at the start of the text; no number, or 0, is 1.
export function atLeastOne(text: string): number {
  const value = Number.parseInt(text.trim(), 10);
  return Number.isNaN(value) || value === 0 ? 1 : value;
}

// Payment days: empty is none; otherwise the leading whole number (0 allowed).
export function paymentDaysFrom(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number.parseInt(text.trim(), 10);
  return Number.isNaN(value) ? null : Math.max(0, value);
}

export type EndCondition = "none" | "date" | "count";

export type EditValues = {
  name: string;
  interval_type: string;
  interval_value: number;
  day_of_month: number;
  day_of_week: number;
  prefer_business_day: boolean;
  end: EndCondition;
  end_date: string;
  max_occurrences: number;
  mode: string;
  payment_days: number | null;
};

export const DEFAULT_EDIT_VALUES: EditValues = {
  name: "",
  interval_type: "monthly",
  interval_value: 1,
  day_of_month: 1,
  day_of_week: 0,
  prefer_business_day: true,
  end: "none",
  end_date: "",
  max_occurrences: 12,
  mode: "draft",
  payment_days: null,
};

export function editValuesFrom(schedule: Schedule): EditValues {
  return {
    name: schedule.name,
    interval_type: (knownValue(schedule.interval_type) as string | undefined) ?? "monthly",
    interval_value: schedule.interval_value ?? 1,
    day_of_month: schedule.day_of_month ?? 1,
    day_of_week: schedule.day_of_week ?? 0,
    prefer_business_day: schedule.prefer_business_day,
    end: schedule.end_date ? "date" : schedule.max_occurrences != null ? "count" : "none",
    end_date: schedule.end_date ?? "",
    max_occurrences: schedule.max_occurrences ?? 12,
    mode: (knownValue(schedule.mode) as string | undefined) ?? "draft",
    payment_days: schedule.payment_days,
  };
}

export function updatePayload(values: EditValues) {
  return {
    name: values.name,
    interval_type: values.interval_type,
    interval_value: values.interval_value,
    day_of_month: values.day_of_month,
    day_of_week: values.interval_type === "weekly" ? values.day_of_week : null,
    prefer_business_day: values.prefer_business_day,
    end_date: values.end === "date" ? values.end_date : null,
    max_occurrences: values.end === "count" ? values.max_occurrences : null,
    mode: values.mode,
    payment_days: values.payment_days,
  };
}

export type GenerateResult = {
  recurring_id: number;
  recurring_name: string | null;
  invoice_id: number;
  invoice_number: string | null;
  error: string | null;
  nbp_rate_missing?: boolean;
  warnings?: string[];
};

export function generateToasts(result: GenerateResult): { type: "success" | "error" | "warning"; text: string }[] {
  if (result.error) return [{ type: "error", text: `Błąd generowania: ${result.error}` }];
  return [
    { type: "success", text: `Wygenerowano fakturę ${result.invoice_number || result.invoice_id}` },
    ...(result.warnings ?? []).map((warning) => ({
      type: "warning" as const,
      text: recurringWarningText(result.recurring_name, result.recurring_id, result.invoice_number, result.invoice_id, warning),
    })),
  ];
}
