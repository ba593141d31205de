import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { queryKeys } from "../shared/queryKeys";
import { createFontSizeStore } from "../stores/fontSizeStore";
import { createKsefStore } from "../stores/ksefStore";
import { createNavigationGuard } from "../stores/navigationGuard";
import { createThemeStore } from "../stores/themeStore";
import { createBackgroundPromptStore } from "./backgroundPromptStore";
import { shownAddress } from "./environment";
import { editingForm } from "./formsIdle";
import { environmentWord, syncResultText } from "./notices";
import { createShellOps, isTextField, MENU_EVENTS, shortcutFor, type ShellDeps } from "./ops";
import { answerAlways, answerWithApp, environmentWarningMayOpen, EPOCH_CHANGED_WARNING, type PromptDeps } from "./Prompts";
import { createRecurringRunStore } from "./recurringRunStore";
import { createShellStore } from "./shellStore";
import { installOffer, openDownload, updateButtonLabel, type UpdateDeps } from "./update";

afterEach(() => vi.restoreAllMocks());

// The shell's operations over stores of the test's own; `company` seeds the active company.
function shellFixture(options: { company?: boolean; sync?: ShellDeps["sync"] } = {}) {
  const client = new QueryClient();
  if (options.company !== false)
    client.setQueryData(queryKeys.activeCompany, { id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" });
  const toasts: string[] = [];
  const syncToasts: string[] = [];
  const shell = createShellStore();
  const guard = createNavigationGuard();
  const ksef = createKsefStore();
  let dark = false;
  const theme = createThemeStore(undefined, { systemPrefersDark: () => true, setDark: (value) => (dark = value) });
  const createNew = vi.fn();
  const readActiveCompany = vi.fn(async () =>
    options.company === false ? null : { id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" },
  );
  const ops = createShellOps({
    client,
    readActiveCompany,
    shell,
    guard,
    ksef,
    theme,
    fontSize: createFontSizeStore(undefined, () => {}),
    systemPrefersDark: () => true,
    sync: options.sync ?? (async () => ({ new_invoices: 0, updated_invoices: 0, skipped_duplicates: 0, failures: [] })),
    daemonStart: async () => {
      throw "Praca w tle w demonie jest wyłączona: tryb awaryjny";
    },
    daemonStop: async () => {},
    toast: { warning: (t) => toasts.push(`warning:${t}`), info: (t) => toasts.push(`info:${t}`), error: (t) => toasts.push(`error:${t}`) },
    syncToasts: {
      done: (t) => syncToasts.push(`done:${t}`),
      failed: (t, type = "error") => syncToasts.push(`${type}:${t}`),
      failures: (f, _, lead) => syncToasts.push(`failures:${lead}:${f.length}`),
      busy: (error) => String(error).startsWith("Trwa synchronizacja w tle"),
    },
    openSyncFailures: () => {},
    dispatchCreateNew: createNew,
  });
  return { ops, client, shell, guard, ksef, theme, toasts, syncToasts, createNew, readActiveCompany, isDark: () => dark };
}

const key = (k: string, extra: Partial<{ ctrlKey: boolean; shiftKey: boolean; metaKey: boolean; target: unknown }> = {}) => ({
  key: k,
  ctrlKey: true,
  metaKey: false,
  shiftKey: false,
  target: { tagName: "DIV" },
  ...extra,
});

describe("keyboard shortcuts", () => {
  it.each([
    ["Ctrl 2 outside text fields", key("2"), "invoices"],
    ["Ctrl 5 goes to the recurring page", key("5"), "recurring"],
    ["Ctrl 6 opens the settings", key("6"), "settings"],
    ["Command 1 counts as Control", key("1", { ctrlKey: false, metaKey: true }), "dashboard"],
  ])("%s", (_, press, page) => {
    const f = shellFixture();
    f.shell.getState().show("contractors");
    shortcutFor(press)!.run(f.ops);
    expect(f.shell.getState().page).toBe(page);
  });

  it.each([
    ["in an input", key("2", { target: { tagName: "input" } })],
    ["in a text area", key("2", { target: { tagName: "TEXTAREA" } })],
    ["in an editable element", key("2", { target: { tagName: "DIV", isContentEditable: true } })],
    ["in a textbox role", key("2", { target: { tagName: "DIV", getAttribute: (name: string) => (name === "role" ? "textbox" : null) } })],
    ["without Control", key("2", { ctrlKey: false })],
    ["Shift with a key outside the table", key("N", { shiftKey: true })],
    ["Shift D without Shift", key("d")],
  ])("nothing %s", (_, press) => {
    expect(shortcutFor(press)).toBeUndefined();
  });

  it("Ctrl Shift D toggles the theme in effect; Ctrl + and Ctrl - zoom", () => {
    const f = shellFixture();
    shortcutFor(key("D", { shiftKey: true }))!.run(f.ops);
    expect(f.theme.getState().theme).toBe("light"); // "system" while the system prefers dark
    shortcutFor(key("D", { shiftKey: true }))!.run(f.ops);
    expect(f.isDark()).toBe(true);
    expect(isTextField(null)).toBe(false);
    expect(shortcutFor(key("+", { shiftKey: true }))).toBeDefined();
  });

  it("Ctrl Shift S during a running synchronisation starts nothing", async () => {
    const sync = vi.fn(async () => ({}));
    const f = shellFixture({ sync });
    f.ksef.getState().start();
    await shortcutFor(key("S", { shiftKey: true }))!.run(f.ops);
    expect(f.toasts).toEqual(["info:Synchronizacja KSeF jest już w toku"]);
    expect(sync).not.toHaveBeenCalled();
  });
});

describe("navigation", () => {
  it("without a company every page switch warns and nothing moves", async () => {
    const f = shellFixture({ company: false });
    f.shell.getState().openSettings("companies");
    for (const page of ["dashboard", "invoices", "recurring"]) f.ops.navigateIfCompany(page);
    f.ops.handleCreateNew();
    await vi.waitFor(() => expect(f.toasts).toEqual(Array(4).fill("warning:Najpierw utwórz firmę w ustawieniach.")), { timeout: 60_000 });
    expect(f.shell.getState().page).toBe("settings");
  });

  it("a switch asked for before the company is read waits for it instead of warning", async () => {
    const f = shellFixture({ company: false });
    f.readActiveCompany.mockResolvedValue({ id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" });
    f.ops.navigateIfCompany("contractors");
    expect(f.shell.getState().page).toBe("dashboard");
    await vi.waitFor(() => expect(f.shell.getState().page).toBe("contractors"), { timeout: 60_000 });
    expect(f.toasts).toEqual([]);
  });

  it("with unsaved changes the switch waits for the confirmation", () => {
    const f = shellFixture();
    f.shell.getState().show("invoices");
    f.guard.getState().setDirty(true);
    f.ops.navigateIfCompany("dashboard");
    expect(f.shell.getState().page).toBe("invoices");
    f.guard.getState().confirmNavigation();
    expect(f.shell.getState().page).toBe("dashboard");
    expect(f.guard.getState().isDirty).toBe(false);
  });

  it("the invoices entry starts the invoices page over", () => {
    const f = shellFixture();
    f.ops.navigateIfCompany("invoices");
    f.ops.navigateIfCompany("invoices");
    expect(f.shell.getState().invoicesResetCounter).toBe(2);
  });

  it.each([
    ["contractors", "contractors", true],
    ["invoice-create", "invoice-create", true],
    ["dashboard", "invoice-create", false],
    ["settings", "invoice-create", false],
  ])("new on %s", (from, to, inPlace) => {
    const f = shellFixture();
    f.shell.getState().show(from);
    f.ops.handleCreateNew();
    expect(f.shell.getState().page).toBe(to);
    expect(f.createNew).toHaveBeenCalledTimes(inPlace ? 1 : 0);
  });

  it.each([
    ["ksef", "ksef"],
    [3, null],
    [null, null],
  ])("nav:settings with %j opens the tab %j", (payload, tab) => {
    const f = shellFixture();
    MENU_EVENTS.find(([name]) => name === "nav:settings")![1](f.ops, payload);
    expect(f.shell.getState()).toMatchObject({ page: "settings", settingsTab: tab });
  });

  it("a failed daemon start shows the error text alone", async () => {
    const f = shellFixture();
    await f.ops.daemonStart();
    expect(f.toasts).toEqual(["error:Praca w tle w demonie jest wyłączona: tryb awaryjny"]);
  });

  it("each visit of the new-invoice page draws a new instance", () => {
    const shell = createShellStore();
    shell.getState().show("invoice-create");
    shell.getState().show("dashboard");
    shell.getState().show("invoice-create");
    expect(shell.getState().createInstance).toBe(2);
  });
});

describe("the counts of a synchronisation in Polish plural forms", () => {
  it.each([
    [{ new_invoices: 1 }, "Synchronizacja zakończona: 1 nowa faktura"],
    [{ new_invoices: 3, updated_invoices: 1 }, "Synchronizacja zakończona: 3 nowe faktury, 1 zaktualizowana"],
    [{ new_invoices: 5, updated_invoices: 22 }, "Synchronizacja zakończona: 5 nowych faktur, 22 zaktualizowane"],
    [{ new_invoices: 12, updated_invoices: 14, skipped_duplicates: 2 }, "Synchronizacja zakończona: 12 nowych faktur, 14 zaktualizowanych, 2 pominięte"],
    [{ updated_invoices: 1, skipped_duplicates: 25 }, "Synchronizacja zakończona: 1 zaktualizowana, 25 pominiętych"],
  ])("%j", (counts, text) => expect(syncResultText(counts, "-")).toBe(text));
});

describe("synchronisation from the shell and the dashboard", () => {
  it.each([
    ["counts", { new_invoices: 2, updated_invoices: 0, skipped_duplicates: 1, failures: [] }, "-", "done:Synchronizacja zakończona: 2 nowe faktury, 1 pominięta"],
    ["nothing new, shortcut", { new_invoices: 0, updated_invoices: 0, skipped_duplicates: 0 }, "-", "done:Synchronizacja zakończona - brak nowych faktur"],
    ["nothing new, dashboard", {}, "—", "done:Synchronizacja zakończona — brak nowych faktur"],
    ["with failures", { updated_invoices: 3, failures: [{ kind: "retry" }] }, "-", "failures:Synchronizacja zakończona: 3 zaktualizowane:1"],
  ] as const)("%s", async (_, result, dash, expected) => {
    const f = shellFixture({ sync: async () => result });
    await f.ops.runSync({ nothingNew: dash, failurePrefix: "x: " });
    expect(f.syncToasts).toEqual([expected]);
    expect(f.ksef.getState().activeOps).toBe(0);
  });

  it.each([
    ["busy", "Trwa synchronizacja w tle; poczekaj", []],
    ["other", "Brak tokenu", ["error:Synchronizacja KSeF nie powiodła się: Brak tokenu"]],
  ])("a failed synchronisation: %s", async (_, error, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = shellFixture({
      sync: async () => {
        throw error;
      },
    });
    await f.ops.syncKsef();
    expect(f.syncToasts).toEqual(expected);
    expect(f.ksef.getState().activeOps).toBe(0);
  });
});

describe("recurring-run store", () => {
  it("a run replaces the company's error; forgetting a schedule answers whether it was listed", () => {
    const store = createRecurringRunStore(() => new Date("2026-03-01T08:00:00Z"));
    store.getState().recordRunError({ company_id: 1, message: "m", details: "d" });
    store.getState().recordRun({ company_id: 1, generated: [], failed: [{ recurring_id: 4 }, { recurring_id: 5 }] });
    expect(store.getState().lastErrorByCompany[1]).toBeUndefined();
    expect(store.getState().lastRunByCompany[1].receivedAt).toBe("2026-03-01T08:00:00.000Z");
    expect(store.getState().forgetSchedule(1, 4)).toBe(true);
    expect(store.getState().forgetSchedule(1, 4)).toBe(false);
    expect(store.getState().forgetSchedule(2, 5)).toBe(false);
    expect(store.getState().lastRunByCompany[1].report.failed).toEqual([{ recurring_id: 5 }]);
    store.getState().openDialog(1);
    store.getState().reset();
    expect(store.getState()).toMatchObject({ lastRunByCompany: {}, open: false, dialogCompanyId: null });
  });
});

describe("background prompt", () => {
  it("an answer that arrives after an environment switch opens no prompt", async () => {
    let answer!: (status: { show: boolean; repeat: boolean }) => void;
    const store = createBackgroundPromptStore(() => new Promise((resolve) => (answer = resolve)));
    const asked = store.getState().noteSuccessfulSync();
    store.getState().resetForEnvironment();
    answer({ show: true, repeat: false });
    await asked;
    expect(store.getState()).toMatchObject({ prompt: null, epoch: 1, checked: true });
  });

  function promptDeps(overrides: Partial<PromptDeps> = {}) {
    const seen: string[] = [];
    let epoch = 0;
    const deps: PromptDeps = {
      setMode: async () => ({ login_start_notice: "Dodano wpis autostartu." }),
      record: async (outcome) => void seen.push(`record:${outcome}`),
      refreshDaemonStatus: () => seen.push("refresh"),
      epoch: () => epoch,
      close: () => seen.push("close"),
      toast: { warning: (t) => seen.push(`warning:${t}`), error: (t) => seen.push(`error:${t}`) },
      ...overrides,
    };
    return { deps, seen, switchEnvironment: () => (epoch += 1) };
  }

  it("yes: the mode, the notice, the record, then the prompt closes", async () => {
    const { deps, seen } = promptDeps();
    expect(await answerAlways(0, deps)).toBeNull();
    expect(seen).toEqual(["refresh", "warning:Dodano wpis autostartu.", "record:answered", "close"]);
  });

  it("yes, failing within the epoch: the error stays in the dialog", async () => {
    const { deps, seen } = promptDeps({ setMode: async () => Promise.reject("Nie udało się zapisać trybu pracy w tle (x)") });
    expect(await answerAlways(0, deps)).toBe("Nie udało się zapisać trybu pracy w tle (x)");
    expect(seen).toEqual([]);
  });

  it("yes, with a switch while it ran: the warning and nothing recorded", async () => {
    const f = promptDeps();
    f.deps.setMode = async () => {
      f.switchEnvironment();
      return null;
    };
    expect(await answerAlways(0, f.deps)).toBeNull();
    expect(f.seen).toEqual(["refresh", `warning:${EPOCH_CHANGED_WARNING}`]);
  });

  it("only while open: a failed record keeps the prompt with its error", async () => {
    const { deps, seen } = promptDeps({ record: async () => Promise.reject("Nie udało się zapisać stanu okna pracy w tle: dysk") });
    expect(await answerWithApp(0, deps)).toBe("Nie udało się zapisać stanu okna pracy w tle: dysk");
    expect(seen).toEqual([]);
  });
});

describe("update banner", () => {
  function updateDeps(install: () => Promise<unknown>) {
    const seen: string[] = [];
    const deps: UpdateDeps = {
      install,
      restart: async () => Promise.reject("nie"),
      openUrl: async (url) => void seen.push(`open:${url}`),
      downloadPage: "https://fakton.invalid/pobierz",
      toast: { success: (t) => seen.push(`success:${t}`), warning: (t) => seen.push(`warning:${t}`), error: (t) => seen.push(`error:${t}`) },
      wait: async () => {},
    };
    return { deps, seen };
  }
  const offer = { version: "0.20.0", body: "Poprawki" };

  it("UPDATE_NOT_INSTALLABLE turns the offer into the download page", async () => {
    const { deps, seen } = updateDeps(async () => Promise.reject({ code: "UPDATE_NOT_INSTALLABLE", message: "Ta instalacja nie aktualizuje się sama" }));
    const next = await installOffer(offer, deps);
    expect(next).toEqual({ ...offer, download_url: "https://fakton.invalid/pobierz" });
    expect(updateButtonLabel(next!, false)).toBe("Otwórz stronę pobierania");
    expect(seen).toEqual(["error:Nie udało się zainstalować aktualizacji: Ta instalacja nie aktualizuje się sama"]);
    await openDownload(next!, deps);
    expect(seen.at(-1)).toBe("open:https://fakton.invalid/pobierz");
  });

  it("UPDATE_NOT_AVAILABLE hides the banner; another failure keeps it", async () => {
    expect(await installOffer(offer, updateDeps(async () => Promise.reject({ code: "UPDATE_NOT_AVAILABLE", message: "x" })).deps)).toBeNull();
    expect(await installOffer(offer, updateDeps(async () => Promise.reject("Błąd instalacji aktualizacji: dysk")).deps)).toEqual(offer);
  });

  it("an installation whose restart fails says so", async () => {
    const { deps, seen } = updateDeps(async () => null);
    await installOffer(offer, deps);
    expect(seen).toEqual([
      "success:Aktualizacja zainstalowana. Aplikacja zostanie uruchomiona ponownie.",
      "warning:Aktualizacja zainstalowana, ale automatyczny restart nie powiódł się. Zamknij i uruchom aplikację ponownie.",
    ]);
  });

  it("labels and a download without an address", async () => {
    expect(updateButtonLabel(offer, false)).toBe("Pobierz i zainstaluj");
    expect(updateButtonLabel(offer, true)).toBe("Instalowanie...");
    const { deps, seen } = updateDeps(async () => null);
    await openDownload({ ...offer, download_url: "" }, deps);
    expect(seen).toEqual(["error:Brak adresu strony pobierania — otwórz https://fakton.invalid/pobierz ręcznie."]);
  });
});

describe("environment words", () => {
  it.each([
    ["test", "testowe"],
    ["demo", "demo"],
  ])("%s", (env, word) => expect(environmentWord(env)).toBe(word));

  it("the portal address loses its scheme and final slash", () => {
    expect(shownAddress("https://ksef-test.mf.gov.pl/web/")).toBe("ksef-test.mf.gov.pl/web");
  });
});

describe("menu subscriptions", () => {
  it("however many fail, one warning; the ones made still act", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { subscribeMenu } = await import("./start");
    const f = shellFixture();
    const shown: string[] = [];
    const handlers = new Map<string, (payload: unknown) => void>();
    await subscribeMenu(
      async (event, handler) => {
        if (event.startsWith("view:") || event === "notification:error") throw new Error("refused");
        handlers.set(event, handler);
        return () => {};
      },
      f.ops,
      { show: (notice: { text: string }) => shown.push(notice.text) } as never,
    );
    expect(shown).toEqual(["Nie można zarejestrować obsługi skrótów klawiszowych. Uruchom ponownie aplikację."]);
    handlers.get("nav:settings")!("ksef");
    expect(f.shell.getState()).toMatchObject({ page: "settings", settingsTab: "ksef" });
  });
});

describe("a question of the program's own waits for the forms", () => {
  // A focused element as the page sees it: what it is and whether it sits in a dialog.
  const element = (tag: string, inDialog = false) => ({
    matches: (selector: string) => selector.split(",").some((part) => part.trim() === tag),
    closest: () => (inDialog ? {} : null),
  });
  it.each([
    ["nothing focused, nothing changed", null, false, false],
    ["a field focused", element("input"), false, true],
    ["a text area focused", element("textarea"), false, true],
    ["a button focused", element("button"), false, false],
    ["a field of a dialog focused", element("input", true), false, false],
    ["unsaved changes, focus elsewhere", element("button"), true, true],
    ["unsaved changes, nothing focused", null, true, true],
    ["a form just opened, nothing typed", null, false, true, 1],
    ["a form just opened, its button focused", element("button"), false, true, 1],
  ] as const)("%s", (_, focused, dirty, editing, forms = 0) => expect(editingForm(focused, dirty, forms)).toBe(editing));

  // The test-environment warning, which the program opens by itself at the start of the page.
  it.each([
    ["test environment, the page at rest", "test", false, true, false, true],
    ["demo environment, the page at rest", "demo", false, true, false, true],
    ["test environment, a form being edited", "test", false, false, false, false],
    ["test environment, another dialog open", "test", false, true, true, false],
    ["test environment, already read", "test", true, true, false, false],
    ["production", "production", false, true, false, false],
    ["environment not known yet", undefined, false, true, false, false],
  ] as const)("the environment warning: %s", (_, env, acknowledged, formsIdle, otherDialog, opens) =>
    expect(environmentWarningMayOpen({ env, acknowledged, formsIdle, otherDialog })).toBe(opens),
  );
});
