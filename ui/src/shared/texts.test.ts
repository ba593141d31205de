import { describe, expect, it, vi } from "vitest";
import { format } from "date-fns";
import { pl } from "date-fns/locale";
import {
  ageText,
  formatAmount,
  formatCurrency,
  formatDatePl,
  formatDateTimePl,
  formatStampPl,
  formatTimestampPl,
  credentialErrorText,
  formatAccountNumber,
  pluralPl,
  queueWaitingText,
  rateLimitText,
  syncFailureSummary,
  syncFailuresText,
} from "./texts";

describe("pluralPl", () => {
  it.each([
    [1, "problem"],
    [2, "problemy"],
    [4, "problemy"],
    [5, "problemów"],
    [12, "problemów"],
    [14, "problemów"],
    [22, "problemy"],
    [0, "problemów"],
    [112, "problemów"],
    [104, "problemy"],
  ])("%i takes %s", (n, form) => expect(pluralPl(n, "problem", "problemy", "problemów")).toBe(form));
});

describe("formatAccountNumber", () => {
  it.each([
    ["61109010140000071219812874", "61 1090 1014 0000 0712 1981 2874"],
    ["PL61 1090 10140000 0712198128 74", "PL61 1090 1014 0000 0712 1981 2874"],
    ["DE89370400440532013000", "DE89 3704 0044 0532 0130 00"],
    ["12", "12"],
    ["  ", ""],
    ["PL", "PL"],
  ])("%s reads %s", (typed, shown) => expect(formatAccountNumber(typed)).toBe(shown));
});

describe("age of a notification", () => {
  const now = 1_000_000_000_000;
  it.each([
    [now - 59_000, "przed chwilą"],
    [now + 60_000, "przed chwilą"],
    [now - 60_000, "1 min temu"],
    [now - 3_599_000, "59 min temu"],
    [now - 3_600_000, "1 godz. temu"],
    [now - 86_399_000, "23 godz. temu"],
    [now - 3 * 86_400_000, "3 dn. temu"],
  ])("%i reads %s", (timestamp, text) => expect(ageText(timestamp, now)).toBe(text));
});

describe("KSeF texts", () => {
  it.each([
    [30, 1],
    [60, 1],
    [61, 2],
    [0, 1],
    [600, 10],
  ])("a wait of %i s is %i min", (seconds, minutes) =>
    expect(rateLimitText(seconds)).toBe(`KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. ${minutes} min.`),
  );

  it("a wait of one group's work names it", () =>
    expect(rateLimitText(61, "wysyłka faktur")).toBe("KSeF ograniczył liczbę zapytań (wysyłka faktur). Kolejna próba możliwa za ok. 2 min."));

  it("sums up failures by kind", () => {
    const failures = [{ kind: "needs_app_update" }, { kind: "network" }, {}];
    expect(syncFailureSummary(failures)).toBe("3 problemy z pobraniem dokumentów (1 wymaga poprawki w aplikacji, 2 do ponowienia)");
    expect(syncFailureSummary([{ kind: "needs_app_update" }, { kind: "needs_app_update" }])).toBe(
      "2 problemy z pobraniem dokumentów (2 wymagają poprawki w aplikacji)",
    );
    expect(syncFailuresText([{}], "Pobieranie zakończone")).toBe(
      "Pobieranie zakończone. 1 problem z pobraniem dokumentów (1 do ponowienia).",
    );
  });

  it.each([
    ["token_rejected", "Firma A: KSeF odrzucił token. Synchronizacja i wysyłka w tle tej firmy są wstrzymane do zmiany tokenu, certyfikatu lub identyfikatora wewnętrznego jednostki."],
    ["no_permission", 'Firma A: Brak uprawnień w KSeF. Synchronizacja i wysyłka w tle tej firmy są wstrzymane. Po nadaniu uprawnień w KSeF wznów je przyciskiem "Spróbuj ponownie" w ustawieniach firmy. Zapisanie nowego tokenu wznawia je samo.'],
    ["blocked", "Firma A: KSeF unieważnił albo zablokował uwierzytelnienie. Synchronizacja i wysyłka w tle tej firmy są wstrzymane do zmiany tokenu, certyfikatu lub identyfikatora wewnętrznego jednostki."],
  ] as const)("credential error %s", (kind, text) => expect(credentialErrorText("Firma A", kind)).toBe(text));

  it.each([
    [1, "1 faktura czeka w kolejce na wysyłkę. Wyślij ją ręcznie albo włącz pracę w tle."],
    [3, "3 faktury czekają w kolejce na wysyłkę. Wyślij je ręcznie albo włącz pracę w tle."],
    [5, "5 faktur czeka w kolejce na wysyłkę. Wyślij je ręcznie albo włącz pracę w tle."],
    [22, "22 faktury czekają w kolejce na wysyłkę. Wyślij je ręcznie albo włącz pracę w tle."],
  ])("queue of %i", (n, text) => expect(queueWaitingText(n)).toBe(text));
});

describe("amounts and stamps", () => {
  const nbsp = (text: string) => text.replace(/[\u00a0\u202f]/g, " ");

  it.each([
    [12345.5, "PLN", "12 345,50 zł"],
    [0.1, "EUR", "0,10 €"],
    [12, "XX1", "12.00 XX1"],
  ])("%d %s reads %s", (amount, code, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(nbsp(formatCurrency(amount, code))).toBe(text);
  });

  it("keeps each currency's format apart when codes alternate, and an unknown code stays unknown", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const calls: [number, string][] = [[1, "EUR"], [2, "PLN"], [3, "XX1"], [4, "EUR"], [5, "XX1"], [6, "USD"], [7, "PLN"]];
    expect(calls.map(([amount, code]) => nbsp(formatCurrency(amount, code)))).toEqual(
      ["1,00 €", "2,00 zł", "3.00 XX1", "4,00 €", "5.00 XX1", "6,00 USD", "7,00 zł"],
    );
  });

  it("shows an amount with two decimals and no currency", () => {
    expect(nbsp(formatAmount(1234567.891))).toBe("1 234 567,89");
  });

  it("leaves a stamp it cannot read as it is", () => {
    expect(formatStampPl("wczoraj")).toBe("wczoraj");
    expect(formatStampPl("2026-03-05 10:07:00")).toMatch(/^[45] marca \d{2}:\d{2}$/);
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Warsaw";
    expect(formatStampPl("2026-03-05 10:07:00")).toBe("5 marca 11:07");
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
});

describe("dates and times as the page shows them", () => {
  const inWarsaw = (run: () => void) => {
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Warsaw";
    try {
      run();
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  };

  it.each([
    ["2025-06-26T10:15:30.123Z", "26.06.2025 12:15", "26.06.2025"],
    ["2027-12-27T11:30:01Z", "27.12.2027 12:30", "27.12.2027"],
    ["2026-12-31T23:30:00Z", "01.01.2027 00:30", "01.01.2027"],
    ["2026-03-05 10:07:00", "05.03.2026 11:07", "05.03.2026"],
    ["2026-03-05T10:07:00+01:00", "05.03.2026 10:07", "05.03.2026"],
    ["2026-03-05", "05.03.2026", "05.03.2026"],
    ["03/04/2026", "03/04/2026", "03/04/2026"],
    ["wczoraj", "wczoraj", "wczoraj"],
    ["", "", ""],
  ])("%j is shown in Warsaw as %j, its day as %j", (text, moment, day) => {
    inWarsaw(() => {
      expect(formatTimestampPl(text)).toBe(moment);
      expect(formatDatePl(text)).toBe(day);
    });
  });

  // Each month's name, single-digit days and hours, both sides of midnight, as the calendar
  // library writes them in Polish.
  it.each(Array.from({ length: 12 }, (_, month) => [month + 1]))("month %d reads as the Polish calendar does", (month) => {
    inWarsaw(() => {
      for (const [day, time] of [["01", "00:05:00"], ["09", "08:59:59"], ["28", "23:30:00"]]) {
        const stamp = `2026-${String(month).padStart(2, "0")}-${day} ${time}`;
        const moment = new Date(`${stamp.replace(" ", "T")}Z`);
        expect(formatStampPl(stamp)).toBe(format(moment, "d MMMM HH:mm", { locale: pl }));
        expect(formatDateTimePl(moment.toISOString())).toBe(format(moment, "d MMMM HH:mm", { locale: pl }));
        expect(formatTimestampPl(stamp)).toBe(format(moment, "dd.MM.yyyy HH:mm"));
        expect(formatDatePl(stamp)).toBe(format(moment, "dd.MM.yyyy"));
      }
    });
  });
});
