import { describe, expect, it } from "vitest";
import { clearsSearch, DUPLICATE_WARNING, initialMode, isFindShortcut, pendingAtStart, takeHandovers, takenAtStart, type Handovers } from "./pageModel";

describe("the page's mode", () => {
  it.each<[Handovers, string]>([
    [{ pendingDraft: { a: 1 }, pendingEditId: 3, pendingDetailId: 4, initialView: "create" }, "create-from-draft"],
    [{ pendingEditId: 3, pendingDetailId: 4 }, "edit"],
    [{ pendingDetailId: 4, initialView: "create" }, "detail"],
    [{ initialView: "create" }, "create"],
    [{ pendingEditId: null }, "list"],
  ])("starts from %j in %s", (inputs, kind) => expect(initialMode(inputs).kind).toBe(kind));

  it("takes a value present at start only once, consuming it without a second switch", () => {
    const start = { pendingEditId: 7, resetCounter: 0 };
    expect(pendingAtStart(start)).toEqual(["edit"]);
    const step = takeHandovers(takenAtStart(start), start);
    expect(step.mode).toBeNull();
    expect(step.consumed).toEqual([]);
  });

  it("takes each hand-over once, and the same id again after the shell cleared it", () => {
    let taken = takenAtStart({ resetCounter: 0 });
    const feed = (inputs: Handovers) => {
      const step = takeHandovers(taken, { resetCounter: 0, ...inputs });
      taken = step.taken;
      return step;
    };
    expect(feed({ pendingEditId: 5 })).toMatchObject({ mode: { kind: "edit", invoiceId: 5 }, consumed: ["edit"] });
    expect(feed({ pendingEditId: 5 }).mode).toBeNull();
    expect(feed({ pendingEditId: null }).mode).toBeNull();
    expect(feed({ pendingEditId: 5 }).mode).toEqual({ kind: "edit", invoiceId: 5 });
  });

  it("applies edit, detail, draft and reset in that order, the last one deciding", () => {
    const taken = takenAtStart({ resetCounter: 1 });
    const draft = { invoice_number: "X" };
    expect(takeHandovers(taken, { resetCounter: 1, pendingEditId: 1, pendingDetailId: 2, pendingDraft: draft })).toMatchObject({
      mode: { kind: "create-from-draft", payload: draft, fromXmlImport: false },
      consumed: ["edit", "detail", "draft"],
    });
    expect(takeHandovers(taken, { resetCounter: 2, pendingDetailId: 2 })).toMatchObject({ mode: { kind: "list" }, consumed: ["detail"] });
  });

  it("a first reset counter only sets the memory", () => {
    const step = takeHandovers(takenAtStart({}), { resetCounter: 3 });
    expect(step.mode).toBeNull();
    expect(takeHandovers(step.taken, { resetCounter: 4 }).mode).toEqual({ kind: "list" });
  });

  it.each([
    [{ companyId: undefined, direction: "all" }, { companyId: 1, direction: "all" }, false],
    [{ companyId: 1, direction: "all" }, { companyId: 2, direction: "all" }, true],
    [{ companyId: 1, direction: "issued" }, { companyId: 1, direction: "received" }, true],
    [{ companyId: 1, direction: "all" }, { companyId: 1, direction: "all" }, false],
  ])("from %j to %j clears the search: %s", (before, now, clears) => expect(clearsSearch(before, now)).toBe(clears));

  it("warns of a duplicate with the number or a question mark", () => {
    expect(DUPLICATE_WARNING("FV/1")).toBe("Faktura o numerze FV/1 już istnieje w bazie. Sprawdź dane przed zapisem.");
    expect(DUPLICATE_WARNING(null)).toBe("Faktura o numerze ? już istnieje w bazie. Sprawdź dane przed zapisem.");
  });

  it.each([
    [{ key: "f", ctrlKey: true, metaKey: false, shiftKey: false }, true],
    [{ key: "F", ctrlKey: false, metaKey: true, shiftKey: false }, true],
    [{ key: "f", ctrlKey: true, metaKey: false, shiftKey: true }, false],
    [{ key: "f", ctrlKey: false, metaKey: false, shiftKey: false }, false],
  ])("%j finds: %s", (event, finds) => expect(isFindShortcut(event)).toBe(finds));
});
