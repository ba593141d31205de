import { describe, expect, it } from "vitest";
import {
  atLeastOne,
  DEFAULT_EDIT_VALUES,
  editValuesFrom,
  generateToasts,
  intervalText,
  paymentDaysFrom,
  rowActions,
  updatePayload,
  type Schedule,
} from "./recurring";
import { scheduleStatusFollowUp, scheduleTypeProblem } from "./scheduleTypeRule";

describe("schedule type rule", () => {
  it.each([
    ["VAT", null],
    ["ADVANCE", null],
    ["MARGIN", null],
    [
      "SETTLEMENT",
      'Ten harmonogram ma typ "Rozliczeniowa (końcowa)". Faktura rozliczeniowa musi wskazać rozliczane faktury zaliczkowe, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.',
    ],
    [
      "VAT_CORRECTING",
      'Ten harmonogram ma typ "Korekta VAT". Korekta musi wskazać fakturę korygowaną, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.',
    ],
    [
      "SETTLEMENT_CORRECTING",
      'Ten harmonogram ma typ "Korekta rozliczeniowej". Korekta musi wskazać fakturę korygowaną, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.',
    ],
    ["RR", 'Faktury typu "VAT RR" nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF).'],
    ["KOR_XYZ", 'Faktury typu "KOR_XYZ" nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF).'],
  ])("%s", (type, text) => expect(scheduleTypeProblem(type)).toBe(text));

  it.each([
    ["active", "Przy najbliższym terminie aplikacja wstrzyma harmonogram. Usuń go"],
    ["paused", "Aplikacja nie wznowi tego harmonogramu. Usuń go"],
    ["completed", "Usuń go"],
  ])("follow-up for %s", (status, start) => expect(scheduleStatusFollowUp(status).startsWith(start)).toBe(true));
});

describe("row actions", () => {
  it.each([
    [{ status: "active", invoice_type: "VAT" }, ["generate", "pause", "delete"]],
    [{ status: "active", invoice_type: "VAT_CORRECTING" }, ["pause", "delete"]],
    [{ status: "paused", invoice_type: "VAT" }, ["resume", "delete"]],
    [{ status: "paused", invoice_type: "RR" }, ["delete"]],
    [{ status: "completed", invoice_type: "VAT" }, ["delete"]],
    [{ status: { unreadable: "zawieszona" }, invoice_type: "VAT" }, ["delete"]],
    // An unreadable mode or type leaves the readable status's actions.
    [{ status: "active", invoice_type: { unreadable: "XX" } }, ["generate", "pause", "delete"]],
  ])("%j", (row, actions) => expect(rowActions(row)).toEqual(actions));

  it.each([
    ["custom", "Własny"],
    ["fortnightly", "fortnightly"],
    [{ unreadable: "co-tydzien" }, "co-tydzien"],
    [null, "—"],
  ])("interval %j", (value, text) => expect(intervalText(value)).toBe(text));
});

describe("edit values and payload", () => {
  const schedule = {
    id: 4,
    name: "Abonament",
    status: "active",
    mode: "draft",
    interval_type: "weekly",
    invoice_type: "VAT",
    next_occurrence_date: "2026-03-09",
    contractor_id: null,
    occurrences_generated: 2,
    max_occurrences: null,
    end_date: null,
    interval_value: 1,
    day_of_month: 15,
    day_of_week: 2,
    prefer_business_day: false,
    last_generated_at: null,
    currency_code: "PLN",
    payment_method: "transfer",
    payment_description: null,
    payment_days: null,
    line_items: [],
  } satisfies Schedule;

  it("weekly sends its weekday; changed to monthly the weekday is null", () => {
    const values = editValuesFrom(schedule);
    expect(updatePayload(values)).toMatchObject({ interval_type: "weekly", day_of_week: 2, day_of_month: 15, end_date: null, max_occurrences: null });
    expect(updatePayload({ ...values, interval_type: "monthly" })).toMatchObject({ day_of_week: null, day_of_month: 15 });
  });

  it.each([
    [{ end_date: "2026-12-31", max_occurrences: null }, "date"],
    [{ end_date: null, max_occurrences: 6 }, "count"],
    [{ end_date: null, max_occurrences: null }, "none"],
  ])("end condition of %j", (fields, end) => expect(editValuesFrom({ ...schedule, ...fields }).end).toBe(end));

  it("the end conditions exclude each other", () => {
    const both = { ...DEFAULT_EDIT_VALUES, end_date: "2026-12-31", max_occurrences: 5 };
    expect(updatePayload({ ...both, end: "date" })).toMatchObject({ end_date: "2026-12-31", max_occurrences: null });
    expect(updatePayload({ ...both, end: "count" })).toMatchObject({ end_date: null, max_occurrences: 5 });
    // An empty date under "Data" goes as it is: the back-end refuses it with its sentence.
    expect(updatePayload({ ...both, end: "date", end_date: "" })).toMatchObject({ end_date: "" });
  });

  it.each([
    ["0", 1],
    ["", 1],
    ["abc", 1],
    ["3x", 3],
    [" 12", 12],
  ])("at least one of %j", (text, value) => expect(atLeastOne(text)).toBe(value));

  it.each([
    ["", null],
    ["0", 0],
    ["30", 30],
  ])("payment days of %j", (text, value) => expect(paymentDaysFrom(text)).toBe(value));
});

describe("generation toasts", () => {
  const result = { recurring_id: 4, recurring_name: "Abonament", invoice_id: 17, invoice_number: "FV/3/2026", error: null };
  it.each([
    [result, ["success:Wygenerowano fakturę FV/3/2026"]],
    [{ ...result, invoice_number: "" }, ["success:Wygenerowano fakturę 17"]],
    [{ ...result, error: "Brak kontrahenta" }, ["error:Błąd generowania: Brak kontrahenta"]],
    [
      { ...result, warnings: ["Faktura powstała jako szkic"] },
      ["success:Wygenerowano fakturę FV/3/2026", 'warning:Harmonogram "Abonament", faktura FV/3/2026: Faktura powstała jako szkic'],
    ],
  ])("%#", (answer, toasts) => expect(generateToasts(answer).map((t) => `${t.type}:${t.text}`)).toEqual(toasts));
});
