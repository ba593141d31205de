import { toast } from "sonner";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { notificationStore } from "../../stores/notificationStore";
import { loadToasts } from "../../shared/toasts";
import { announceSaved } from "./saveReply";

beforeAll(async () => {
  await loadToasts();
});

beforeEach(() => {
  // The page's own store runs here without a local storage; it says so on every change.
  vi.spyOn(console, "warn").mockImplementation(() => {});
  notificationStore.getState().clear();
  toast.dismiss();
});

// The centre's entries in the order they were shown (it holds the newest first).
const shown = () => notificationStore.getState().items.map((entry) => `${entry.type}: ${entry.message}`).reverse();
const warningToasts = () => toast.getToasts().filter((entry) => "type" in entry && entry.type === "warning");

const ACCOUNT_WARNING =
  'Rachunek dostawcy "Dostawcy": 61109010140000071219812875 nie jest poprawnym numerem NRB ani IBAN. Zapisano go tak, jak jest na fakturze — sprawdź go przed zapłatą; plik przelewów go pominie.';

describe("the editor after a save", () => {
  it("shows each warning of the reply as a warning toast after the success", () => {
    const id = announceSaved({ invoice: { id: 7 }, warnings: [ACCOUNT_WARNING, "Drugi rachunek"] }, "Faktura została utworzona");
    expect(id).toBe(7);
    expect(shown()).toEqual(["success: Faktura została utworzona", `warning: ${ACCOUNT_WARNING}`, "warning: Drugi rachunek"]);
    expect(warningToasts().map((entry) => entry.title)).toEqual([ACCOUNT_WARNING, "Drugi rachunek"]);
  });

  it.each([
    ["no warnings", { invoice: { id: 3 } }],
    ["an empty list", { invoice: { id: 3 }, warnings: [] }],
    ["no list", { invoice: { id: 3 }, warnings: "Uwaga" }],
    ["no texts", { invoice: { id: 3 }, warnings: [null, 5, " "] }],
  ])("with %s shows the success alone", (_, reply) => {
    expect(announceSaved(reply, "Faktura została zaktualizowana")).toBe(3);
    expect(shown()).toEqual(["success: Faktura została zaktualizowana"]);
  });

  it("tells the success of a reply without an id, which the caller reports", () => {
    expect(announceSaved(null, "Faktura została utworzona")).toBeUndefined();
    expect(shown()).toEqual(["success: Faktura została utworzona"]);
  });
});
