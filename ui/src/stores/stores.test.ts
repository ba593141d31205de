import { afterEach, describe, expect, it, vi } from "vitest";
import { createColumnWidthStore, DEFAULT_COLUMN_WIDTHS, tableWidth } from "./columnWidthStore";
import { createFontSizeStore } from "./fontSizeStore";
import { createInvoiceDisplayStore } from "./invoiceDisplayStore";
import { createInvoiceFormStore } from "./invoiceFormStore";
import { createKsefStore } from "./ksefStore";
import { createNavigationGuard } from "./navigationGuard";
import { createNotificationStore, MAX_NOTIFICATIONS } from "./notificationStore";
import type { StateStorage } from "./persisted";
import { createThemeStore } from "./themeStore";

// A local storage of the test's own, with entries given as objects (or raw text).
function memoryStorage(entries: Record<string, unknown> = {}) {
  const data = new Map(
    Object.entries(entries).map(([name, value]) => [name, typeof value === "string" ? value : JSON.stringify(value)]),
  );
  const storage: StateStorage & { read: (name: string) => unknown } = {
    getItem: (name) => data.get(name) ?? null,
    setItem: (name, value) => void data.set(name, value),
    removeItem: (name) => void data.delete(name),
    read: (name) => JSON.parse(data.get(name) ?? "null"),
  };
  return storage;
}

const stored = (state: unknown, version = 0) => ({ state, version });

afterEach(() => vi.restoreAllMocks());

describe("theme", () => {
  it.each([
    ["broken JSON, system dark", "{not json", true, true],
    ["nothing stored, system dark", undefined, true, true],
    ["light, system dark", stored({ theme: "light" }), true, false],
    ["dark, system light", stored({ theme: "dark" }), false, true],
    ["an unknown theme follows the system", stored({ theme: "pink" }), false, false],
  ])("%s", (_, entry, systemDark, dark) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const setDark = vi.fn();
    const store = createThemeStore(memoryStorage(entry === undefined ? {} : { "invoices-theme": entry }), {
      systemPrefersDark: () => systemDark,
      setDark,
    });
    expect(setDark).toHaveBeenLastCalledWith(dark);
    expect(["system", "light", "dark"]).toContain(store.getState().theme);
  });

  it("stores and applies a chosen theme", () => {
    const storage = memoryStorage();
    const setDark = vi.fn();
    const store = createThemeStore(storage, { systemPrefersDark: () => true, setDark });
    store.getState().setTheme("light");
    expect(setDark).toHaveBeenLastCalledWith(false);
    expect(storage.read("invoices-theme")).toEqual({ state: { theme: "light" }, version: 0 });
  });
});

describe("font scale", () => {
  it.each([
    [170, 150],
    ["abc", 100],
    [70, 80],
    [120, 120],
    [undefined, 100],
  ])("a stored %s loads as %i", (scale, loaded) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const apply = vi.fn();
    const entries = scale === undefined ? {} : { "invoices-font-size": stored({ scale }) };
    const store = createFontSizeStore(memoryStorage(entries), apply);
    expect(store.getState().scale).toBe(loaded);
    expect(apply).toHaveBeenLastCalledWith(loaded);
  });

  it("steps within its bounds", () => {
    const store = createFontSizeStore(memoryStorage({ "invoices-font-size": stored({ scale: 140 }) }), () => {});
    const { increase, decrease, reset } = store.getState();
    increase();
    increase();
    expect(store.getState().scale).toBe(150);
    reset();
    for (let i = 0; i < 3; i++) decrease();
    expect(store.getState().scale).toBe(80);
  });

  it("applies 100 when the storage cannot be read", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const apply = vi.fn();
    const broken: StateStorage = {
      getItem: () => {
        throw new Error("zablokowane");
      },
      setItem: () => {},
      removeItem: () => {},
    };
    createFontSizeStore(broken, apply);
    expect(apply).toHaveBeenLastCalledWith(100);
    expect(error.mock.calls[0][0]).toBe("fontSizeStore: nie udało się odczytać skali czcionki z localStorage:");
  });
});

describe("invoice display", () => {
  it.each([
    [{ direction: "sent" }, { direction: "all" }],
    [{ collapsedMonthsByCompany: { a: [1] } }, { collapsedMonthsByCompany: {} }],
    [{ collapsedMonthsByCompany: [] }, { collapsedMonthsByCompany: {} }],
    [{ groupByMonth: "yes", onlyUnpaid: 1 }, { groupByMonth: true, onlyUnpaid: false }],
    [{ direction: "received", onlyOutsideKsef: true }, { direction: "received", onlyOutsideKsef: true, groupByMonth: true }],
  ])("%j loads as %j", (state, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createInvoiceDisplayStore(memoryStorage({ "invoices-display": stored(state) }));
    expect(store.getState()).toMatchObject(expected);
  });

  it("persists only its lasting fields and toggles months per company", () => {
    const storage = memoryStorage();
    const store = createInvoiceDisplayStore(storage);
    store.getState().setStatusFilter([]);
    expect(store.getState().statusFilter).toBeNull();
    store.getState().showWhitelistAlerts();
    store.getState().toggleCollapsedMonth("5260250274:test:1", "2026-03");
    store.getState().toggleCollapsedMonth("5260250274:test:1", "2026-04");
    store.getState().toggleCollapsedMonth("5260250274:test:1", "2026-03");
    const saved = storage.read("invoices-display") as { state: Record<string, unknown> };
    expect(saved.state).toEqual({
      groupByMonth: true,
      direction: "received",
      onlyUnpaid: false,
      onlyOutsideKsef: false,
      collapsedMonthsByCompany: { "5260250274:test:1": ["2026-04"] },
    });
    store.getState().clearCollapsedMonths("5260250274:test:1");
    expect(store.getState().collapsedMonthsByCompany).toEqual({});
  });
});

describe("invoice form sections", () => {
  it("takes flags and replaces anything else by false", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createInvoiceFormStore(
      memoryStorage({ "invoice-form-prefs": stored({ annotationsExpanded: true, additionalSubjectsExpanded: "x" }) }),
    );
    expect(store.getState()).toMatchObject({ annotationsExpanded: true, additionalSubjectsExpanded: false });
  });
});

describe("column widths", () => {
  it("migrates version 0's narrow VAT column and writes the result back", () => {
    const storage = memoryStorage({ "invoice-column-widths": stored({ widths: { vat: 48, name: 250 } }, 0) });
    const store = createColumnWidthStore(storage);
    expect(store.getState().widths).toMatchObject({ vat: 100, name: 250, lp: 48 });
    expect(store.getState().isCustomized).toBe(true);
    expect(storage.read("invoice-column-widths")).toMatchObject({ version: 1, state: { widths: { vat: 100, name: 250 } } });
  });

  it.each([
    [{ widths: "wide" }, DEFAULT_COLUMN_WIDTHS, false],
    [{ widths: { name: 10, qty: "x", extra: 500, unit: 60 }, isCustomized: false }, { ...DEFAULT_COLUMN_WIDTHS, unit: 60 }, true],
    [{ widths: { ...DEFAULT_COLUMN_WIDTHS }, isCustomized: true }, DEFAULT_COLUMN_WIDTHS, false],
  ])("%j loads checked", (state, widths, customized) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createColumnWidthStore(memoryStorage({ "invoice-column-widths": stored(state, 1) }));
    expect(store.getState().widths).toEqual(widths);
    expect(store.getState().isCustomized).toBe(customized);
  });

  it("keeps a column at 40 px at least and sums the table without the discount", () => {
    const store = createColumnWidthStore(memoryStorage());
    store.getState().setWidth("name", 10);
    expect(store.getState().widths.name).toBe(40);
    const all = Object.values(store.getState().widths).reduce((a, b) => a + b, 0);
    expect(tableWidth(store.getState().widths, false)).toBe(all - 64);
    store.getState().resetWidths();
    expect(store.getState()).toMatchObject({ widths: DEFAULT_COLUMN_WIDTHS, isCustomized: false });
  });
});

describe("notification centre", () => {
  const entry = (id: string, extra: object = {}) => ({ id, type: "info", message: id, timestamp: 1, read: false, ...extra });

  it("drops malformed entries at load and resets a list that is not one", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createNotificationStore(
      memoryStorage({
        "invoices-notifications": stored({
          items: [entry("a"), entry("b", { type: "debug" }), entry("c", { read: "no" }), entry("d", { timestamp: "1" })],
        }),
      }),
    );
    expect(store.getState().items.map((item) => item.id)).toEqual(["a"]);
    const reset = createNotificationStore(memoryStorage({ "invoices-notifications": stored({ items: {} }) }));
    expect(reset.getState().items).toEqual([]);
    expect(warn).toHaveBeenCalledWith("notificationStore: persisted items is not an array, resetting");
  });

  it("keeps the newest 50, first", () => {
    const storage = memoryStorage();
    let clock = 0;
    const store = createNotificationStore(storage, () => ++clock);
    for (let i = 1; i <= MAX_NOTIFICATIONS + 1; i++) store.getState().add("warning", `nr ${i}`);
    const items = store.getState().items;
    expect(items).toHaveLength(50);
    expect(items[0].message).toBe("nr 51");
    expect(items.at(-1)!.message).toBe("nr 2");
    expect(items[0].id).toMatch(/^51-[0-9a-z]{7}$/);
    store.getState().markRead(items[0].id);
    expect((storage.read("invoices-notifications") as { state: { items: { read: boolean }[] } }).state.items[0].read).toBe(true);
    store.getState().clear();
    expect(storage.read("invoices-notifications")).toEqual({ state: { items: [] }, version: 0 });
  });
});

describe("ksefStore", () => {
  it("counts page operations and the active company's background cycles", () => {
    const store = createKsefStore();
    const s = () => store.getState();
    s().startBackgroundCycle(3);
    s().startBackgroundCycle(3);
    s().start();
    expect(s().activeOps).toBe(3);
    s().dropBackgroundCycles();
    expect(s()).toMatchObject({ activeOps: 1, backgroundCycles: {} });
    expect(s().endBackgroundCycle(3)).toBe(false);
    expect(s().activeOps).toBe(1);
    s().done();
    expect(s().activeOps).toBe(0);
  });

  it("never counts below zero", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createKsefStore();
    store.getState().done();
    expect(store.getState().activeOps).toBe(0);
    expect(warn).toHaveBeenCalledWith("ksefStore.done() called while activeOps is already 0 — possible counter mismatch");
    store.getState().startBackgroundCycle(1);
    store.getState().startBackgroundCycle(2);
    expect(store.getState().endBackgroundCycle(1)).toBe(true);
    expect(store.getState().backgroundCycles).toEqual({ 2: 1 });
    store.getState().resetActiveOps("host stopped");
    expect(store.getState()).toMatchObject({ activeOps: 0, backgroundCycles: {} });
  });
});

describe("navigation guard", () => {
  it("holds a navigation while changes are unsaved", () => {
    const guard = createNavigationGuard();
    const go = vi.fn();
    guard.getState().guardedNavigate(go);
    expect(go).toHaveBeenCalledTimes(1);
    guard.getState().setDirty(true);
    guard.getState().guardedNavigate(go);
    expect(go).toHaveBeenCalledTimes(1);
    guard.getState().cancelNavigation();
    expect(guard.getState()).toMatchObject({ isDirty: true, pendingNavigation: null });
    guard.getState().guardedNavigate(go);
    guard.getState().confirmNavigation();
    expect(go).toHaveBeenCalledTimes(2);
    expect(guard.getState()).toMatchObject({ isDirty: false, pendingNavigation: null });
  });
});
