import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { activeBlocker, blockerText, clashView } from "./bannerTexts";

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("send-queue blocker", () => {
  it("ends the reason with the common sentence", () => {
    expect(blockerText({ reason: "Brak adresu firmy." })).toBe(
      "Brak adresu firmy. Po uzupełnieniu danych wysyłka ruszy sama przy następnej synchronizacji z KSeF.",
    );
  });
  it.each([
    [null, null],
    [{ reason: "Brak NIP.", recorded_at: "2026-04-01" }, { reason: "Brak NIP." }],
    [{ recorded_at: "2026-04-01" }, null],
  ])("answer %j is blocker %j", (answer, blocker) => expect(activeBlocker(answer)).toEqual(blocker));
});

describe("number clashes", () => {
  const clash = (id: number, contractor: string | null) => ({ id, invoice_number: "FV/1/2026", issue_date: "2026-03-02", contractor_name: contractor, ksef_status: "accepted" });
  it.each([
    [false, false, [clash(1, "A")], { kind: "nothing" }],
    [true, true, undefined, { kind: "failed" }],
    [true, false, undefined, { kind: "nothing" }],
    [true, false, [], { kind: "nothing" }],
  ])("enabled %s, failed %s, data %j", (enabled, failed, data, view) => expect(clashView(enabled, failed, data)).toEqual(view));

  it("titles one clash and counts several, each with its own opener", () => {
    expect(clashView(true, false, [clash(4, "A")])).toMatchObject({ title: "Ten numer ma też inna faktura" });
    expect(clashView(true, false, [clash(4, "Alfa"), clash(5, " ")])).toEqual({
      kind: "clashes",
      title: "Ten numer mają też inne faktury (2)",
      rows: [
        { id: 4, number: "FV/1/2026", date: "02.03.2026", contractor: "Alfa", status: "Zaakceptowana", openLabel: "Otwórz fakturę FV/1/2026 z 02.03.2026" },
        { id: 5, number: "FV/1/2026", date: "02.03.2026", contractor: null, status: "Zaakceptowana", openLabel: "Otwórz fakturę FV/1/2026 z 02.03.2026" },
      ],
    });
  });
});
