import { toast } from "sonner";
import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { notificationStore } from "../stores/notificationStore";
import { handleSyncBusyError, notify, showSyncDone, showSyncFailures } from "./notify";
import { loadToasts } from "./toasts";

// The toast library is read on demand; these cases look at the toasts it holds.
beforeAll(async () => {
  await loadToasts();
});

beforeEach(() => {
  // The page's own store runs here without a local storage; it says so on every change.
  vi.spyOn(console, "warn").mockImplementation(() => {});
  notificationStore.getState().clear();
  toast.dismiss();
});

const toastsWithId = (id: string) => toast.getToasts().filter((shown) => shown.id === id);
const messages = () => notificationStore.getState().items.map((entry) => `${entry.type}: ${entry.message}`);

describe("the notifier", () => {
  it("shows one toast for the same synchronisation result twice, with two centre entries", () => {
    showSyncDone("Pobrano 2 faktury");
    showSyncDone("Pobrano 2 faktury");
    expect(toastsWithId("ksef-sync-done")).toHaveLength(1);
    expect(messages()).toEqual(["success: Pobrano 2 faktury", "success: Pobrano 2 faktury"]);
  });

  it("marks an entry read when its toast closes", () => {
    notify.warning("Uwaga");
    const shown = toast.getToasts().at(-1)!;
    expect(shown.duration).toBe(8000);
    expect(notificationStore.getState().items[0].read).toBe(false);
    (shown as { onAutoClose?: (t: unknown) => void }).onAutoClose?.(shown);
    expect(notificationStore.getState().items[0].read).toBe(true);
  });

  it.each([
    ["Błąd", 10_000],
    ["Nie udało się zapisać faktury: " + "x".repeat(169), 14_000],
    ["x".repeat(2000), 30_000],
  ])("an error of %j closes after %i ms, longer than any success", (message, duration) => {
    notify.error(message);
    expect(toast.getToasts().at(-1)!.duration).toBe(duration);
    notify.success(message);
    expect(toast.getToasts().at(-1)!.duration).toBeLessThan(duration);
  });

  it("leaves an error that closed by itself unread in the centre, and one the user closed read", () => {
    notify.error("Nie udało się wysłać: brak połączenia");
    const [closedByTime] = toast.getToasts().slice(-1) as { onAutoClose?: (t: unknown) => void }[];
    closedByTime.onAutoClose?.(closedByTime);
    expect(notificationStore.getState().items[0].read).toBe(false);
    notify.error("Nie udało się usunąć: brak uprawnień");
    const [closedByUser] = toast.getToasts().slice(-1) as { onDismiss?: (t: unknown) => void }[];
    closedByUser.onDismiss?.(closedByUser);
    expect(notificationStore.getState().items.map((entry) => entry.read)).toEqual([true, false]);
  });

  it("keeps a caller's own time for an error", () => {
    notify.error("Sesja KSeF wygasła", { duration: Infinity });
    expect(toast.getToasts().at(-1)!.duration).toBe(Infinity);
  });

  it("sums up failures with a details action, and nothing for none", () => {
    const open = vi.fn();
    showSyncFailures([], open);
    expect(messages()).toEqual([]);
    showSyncFailures([{ kind: "needs_app_update" }], open);
    const [shown] = toastsWithId("ksef-sync-failures");
    expect(shown.duration).toBe(15000);
    expect(messages()).toEqual([
      "warning: Synchronizacja KSeF zakończona. 1 problem z pobraniem dokumentów (1 wymaga poprawki w aplikacji).",
    ]);
  });

  it.each([
    ["Trwa synchronizacja w tle", true, "warning: Trwa synchronizacja w tle. Spróbuj za chwilę."],
    [
      "Trwa synchronizacja w tle; firma B",
      true,
      "warning: Trwa synchronizacja w tle; firma B",
    ],
    ["Synchronizacja odłożona do 12:00", true, "warning: Synchronizacja odłożona do 12:00"],
    [{ code: "X", message: "Trwa synchronizacja w tle (inny proces)" }, true, "warning: Trwa synchronizacja w tle. Spróbuj za chwilę."],
    ["Błąd sieci", false, undefined],
  ])("a sync answer %j is handled: %s", (error, handled, shown) => {
    expect(handleSyncBusyError(error)).toBe(handled);
    expect(messages()[0]).toBe(shown);
  });
});

describe("toasts raised before the toast library arrives", () => {
  it("are shown once it does, in the order raised and closed, and the toast area is drawn then", async () => {
    // The library closes a toast on the next frame; the test has no frames of its own.
    vi.stubGlobal("requestAnimationFrame", (run: () => void) => setTimeout(run, 0));
    vi.stubGlobal("cancelAnimationFrame", (handle: ReturnType<typeof setTimeout>) => clearTimeout(handle));
    vi.resetModules();
    const fresh = {
      notify: (await import("./notify")).notify,
      toasts: await import("./toasts"),
      store: (await import("../stores/notificationStore")).notificationStore,
      Toaster: (await import("./ui/Toaster")).Toaster,
    };
    expect(fresh.toasts.loadedToasts()).toBeUndefined();
    expect(renderToString(createElement(fresh.Toaster))).toBe("");

    const kept = fresh.notify.error("Nie udało się zapisać faktury: brak miejsca na dysku");
    const closed = fresh.notify.info("Zapisano szkic");
    fresh.notify.dismiss(closed);
    fresh.notify.warning("Sesja KSeF wygasła", { id: "ksef-session" });
    expect(fresh.store.getState().items).toHaveLength(3);
    expect(kept).not.toBe(closed);

    const { toast } = await fresh.toasts.loadToasts();
    expect(toast.getToasts().map((shown) => [shown.id, shown.type, shown.title])).toEqual([
      [kept, "error", "Nie udało się zapisać faktury: brak miejsca na dysku"],
      ["ksef-session", "warning", "Sesja KSeF wygasła"],
    ]);
    expect(renderToString(createElement(fresh.Toaster))).toContain("<section");
    vi.unstubAllGlobals();
  });
});
