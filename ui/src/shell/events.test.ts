import type { QueryKey } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createKsefStore } from "../stores/ksefStore";
import { createBackgroundPromptStore } from "./backgroundPromptStore";
import { handleEvent, HAND_OVER_EVENTS, ROWS, subscribeAll, SUBSCRIPTION_GROUPS, type EventContext, type EventRow, type ShownNotice } from "./events";
import { createRecurringRunStore } from "./recurringRunStore";

const ACTIVE = 1;

// A context that records what the handlers do, with real stores behind it.
function fixture(options: { active?: number; askPrompt?: () => Promise<{ show: boolean; repeat: boolean }> } = {}) {
  const ksef = createKsefStore();
  const ask = vi.fn(options.askPrompt ?? (async () => ({ show: true, repeat: false })));
  const prompt = createBackgroundPromptStore(ask);
  const recurring = createRecurringRunStore(() => new Date("2026-03-05T10:00:00Z"));
  const refreshed: (QueryKey | "all")[] = [];
  const shown: ShownNotice[] = [];
  const dismissed: string[] = [];
  const sync: { kind: string; text: string; type?: string }[] = [];
  const navigations: string[] = [];
  const ctx: EventContext = {
    refresh: (prefix) => refreshed.push(prefix ?? "all"),
    activeCompanyId: () => ("active" in options ? options.active : ACTIVE),
    ksef: () => ksef.getState(),
    prompt: () => prompt.getState(),
    recurring: () => recurring.getState(),
    show: (notice) => shown.push(notice),
    dismiss: (id) => dismissed.push(id),
    sync: {
      done: (text) => sync.push({ kind: "done", text }),
      failed: (text, type = "error") => sync.push({ kind: "failed", text, type }),
      failures: (failures, lead) => sync.push({ kind: "failures", text: `${lead}:${failures.length}` }),
    },
    rateLimited: (seconds, work) => sync.push({ kind: "rate", text: work ? `${seconds} ${work}` : String(seconds) }),
    syncInvoices: vi.fn(async () => ({ new_invoices: 2, updated_invoices: 0 })),
    rateLimitRemaining: vi.fn(async () => null),
    guarded: (navigate) => {
      navigations.push("guarded");
      navigate();
    },
    openSettings: (tab) => navigations.push(`settings:${tab}`),
    openInEditor: (id) => navigations.push(`editor:${id}`),
    openDraft: () => navigations.push("draft"),
    showWhitelistAlerts: () => navigations.push("whitelist"),
    showRecurringPage: () => navigations.push("recurring"),
    memory: { hostState: null, whitelistErrors: new Set() },
  };
  return { ctx, ksef, prompt, ask, recurring, refreshed, shown, dismissed, sync, navigations };
}

const texts = (shown: ShownNotice[]) => shown.map((notice) => notice.text);

afterEach(() => vi.restoreAllMocks());

describe("event table: refreshed keys", () => {
  it.each<[string, EventRow, unknown, (QueryKey | "all")[]]>([
    ["issued-synced", ROWS.issuedSynced, { invoice_id: 3, invoice_number: "FV/3" }, [["next-invoice-number"], ["invoices"]]],
    ["status to pending", ROWS.statusChanged, { invoice_id: 4, new_status: "pending" }, [["invoices"], ["invoice", 4], ["dashboard-stats"], ["next-invoice-number"]]],
    ["status to rejected", ROWS.statusChanged, { invoice_id: 4, new_status: "rejected" }, [["invoices"], ["invoice", 4], ["dashboard-stats"]]],
    ["read status", ROWS.readStatusChanged, { invoice_id: 4, new_is_read: true }, [["unread-count"], ["invoices"]]],
    ["paid status", ROWS.paidStatusChanged, { invoice_id: 4, new_is_paid: true }, [["invoices"], ["dashboard-stats"]]],
    ["deleted", ROWS.invoiceDeleted, 9, [["invoices"], ["dashboard-stats"], ["monthly-summary"], ["companies", "background-states"], ["unread-count"], ["invoice", 9]]],
    ["queue processed", ROWS.queueProcessed, { sent: 0, failed: 0 }, [["invoices"], ["dashboard-stats"], ["monthly-summary"], ["companies", "background-states"]]],
    [
      "background sync done",
      ROWS.backgroundSyncDone,
      { company_id: 2, authenticated: true, new_invoices: 0, failures: [] },
      [["invoices"], ["contractors"], ["ksef-sync-state"], ["dashboard-stats"], ["monthly-summary"], ["unread-count"], ["ksef-last-sync-failures"], ["daemon-status"]],
    ],
    ["blocker changed", ROWS.queueBlockerChanged, { company_id: 2, blocker: null }, [["ksef-send-queue-blocker"]]],
    ["host state", ROWS.hostState, { state: "stopped" }, [["daemon-status"]]],
    ["certificate changed", ROWS.certificateChanged, null, [["ksef-certificate-status"], ["companies", "background-states"]]],
    ["personalisation", ROWS.personalizationUpdated, null, [["company-logo-data-url"], ["sidebar-logo-data-url"], ["companies"]]],
    ["data changed", ROWS.dataChanged, { environment: "test" }, ["all"]],
    ["whitelist done", ROWS.whitelistChecksDone, { not_listed_new: 0, errors: 0 }, [["invoices"], ["invoice-whitelist"]]],
    ["recurring run", ROWS.recurringGenerated, { company_id: 1, generated: [], failed: [] }, [["recurring-invoices"], ["recurring-invoice"], ["invoices"], ["dashboard-stats"]]],
  ])("%s", (_, row, payload, expected) => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const f = fixture();
    handleEvent(row, payload, f.ctx);
    expect(f.refreshed).toEqual(expected);
  });

  it("a queue run with nothing sent refreshes but shows nothing", () => {
    const f = fixture();
    handleEvent(ROWS.queueProcessed, { sent: 0, failed: 0, company_id: 1 }, f.ctx);
    expect(f.shown).toEqual([]);
    expect(f.refreshed.length).toBeGreaterThan(0);
  });
});

describe("event table: notices", () => {
  it.each<[string, EventRow, unknown, Partial<ShownNotice>[]]>([
    ["accepted", ROWS.statusChanged, { invoice_id: 5, new_status: "accepted", ksef_number: "KSEF-1" },
      [{ type: "success", id: "ksef-invoice-accepted-5", duration: 3000, text: "Faktura zaakceptowana przez KSeF: KSEF-1" }]],
    ["rejected without a reason", ROWS.statusChanged, { invoice_id: 5, new_status: "rejected", ksef_send_error: null },
      [{ type: "error", id: "ksef-invoice-rejected-5", text: "Faktura odrzucona przez KSeF: nieznany powód" }]],
    ["pending shows nothing", ROWS.statusChanged, { invoice_id: 5, new_status: "pending" }, []],
    ["NBP rate missing", ROWS.nbpRateMissing, { invoice_id: 7, invoice_number: "", currency_code: "EUR", issue_date: "2026-03-02", error: "x" },
      [{ type: "warning", text: "Nie udało się pobrać kursu NBP dla dokumentu ID 7 (EUR, 2026-03-02). Kwota w PLN nie zostanie uwzględniona w podsumowaniu — kurs uzupełni się przy następnym uruchomieniu albo odśwież go ręcznie z poziomu faktury." }]],
    ["NBP rate missing, unreadable", ROWS.nbpRateMissing, { invoice_id: "7" },
      [{ type: "warning", text: "Dokument walutowy zapisano bez kursu NBP, ale aplikacja nie odczytała szczegółów. Kurs uzupełni się przy następnym uruchomieniu albo ręcznie z poziomu faktury." }]],
    ["queue partly failed, other company", ROWS.queueProcessed, { sent: 3, failed: 1, company_id: 2, company_name: "Druga" },
      [{ type: "warning", text: "Druga: Wysłano 3 faktur z kolejki, 1 nie udało się wysłać" }]],
    ["queue sent, active company", ROWS.queueProcessed, { sent: 2, failed: 0, company_id: 1, company_name: "Pierwsza" },
      [{ type: "success", text: "Automatycznie wysłano 2 faktur z kolejki" }]],
    ["queue still processed by KSeF", ROWS.queueProcessed, { sent: 1, failed: 0, processing: 2, company_id: 1, company_name: "Pierwsza" },
      [{ type: "info", text: "Wysłano 1 faktur z kolejki; w trakcie przetwarzania w KSeF: 2. Ich wynik pokażą statusy faktur." }]],
    ["queue partly failed, some still processed", ROWS.queueProcessed, { sent: 0, failed: 1, processing: 1, company_id: 1, company_name: "Pierwsza" },
      [{ type: "warning", text: "Wysłano 0 faktur z kolejki, 1 nie udało się wysłać; w trakcie przetwarzania w KSeF: 1" }]],
    ["queue failed", ROWS.queueProcessingFailed, { error: "x", company_id: 2, company_name: "" },
      [{ type: "error", text: "Nie udało się wysłać zakolejkowanych faktur. Spróbuj ponownie zsynchronizować." }]],
    ["overdue", ROWS.queueOverdue, { invoice_numbers: ["FV/1", "FV/2"] },
      [{ type: "warning", text: "Przekroczono termin offline24 (art. 106nda) dla faktur: FV/1, FV/2" }]],
    ["one returned to draft", ROWS.queueReturnedToDraft, { documents: [{ invoice_id: 21, invoice_number: "KOR/21", reason: "Brak powiązania." }] },
      [{ type: "warning", id: "ksef-queue-returned-to-draft-21", duration: 15000, text: "Faktura KOR/21 wróciła do szkicu i nie zostanie wysłana. Brak powiązania." }]],
    ["three returned to draft", ROWS.queueReturnedToDraft, { documents: [1, 2, 3].map((id) => ({ invoice_id: id, invoice_number: `F/${id}`, reason: "r" })), company_id: 2, company_name: "Druga" },
      [{ id: "ksef-queue-returned-to-draft-1-2-3", text: "Druga: 3 faktury wróciły do szkicu i nie zostaną wysłane: F/1, F/2, F/3. Przyczyna jest w szczegółach każdej z nich." }]],
    ["blocker of the active company", ROWS.queueBlockerChanged, { company_id: 1, blocker: { reason: "Brak adresu." } },
      [{ type: "warning", id: "ksef-send-queue-blocked", duration: 15000, text: 'Dokumenty "Do wysłania" czekają na uzupełnienie danych firmy. Brak adresu.' }]],
    ["blocker of another company", ROWS.queueBlockerChanged, { company_id: 2, blocker: { reason: "Brak adresu." } }, []],
    ["recovered: resent only", ROWS.sendingRecovered, { resent: [{ invoice_number: "FV/1", ksef_status: "accepted" }, { invoice_number: "FV/2", ksef_status: "weird" }], reverted: [], stuck: [], listing_failed: false },
      [{ type: "info", id: "ksef-sending-recovered", duration: 15000, text: "Po przerwanej wysyłce: 2 faktury wysłane ponownie: FV/1 (przyjęta), FV/2 (weird)." }]],
    ["recovered: one stuck", ROWS.sendingRecovered, { resent: [], reverted: [], stuck: [{ invoice_number: "FV/3" }], listing_failed: true },
      [{ type: "warning", text: "Po przerwanej wysyłce: 1 faktura została w stanie wysyłania: FV/3. Aplikacja spróbuje ponownie przy następnym odzyskiwaniu. Nie udało się sprawdzić, które dokumenty zostały w stanie wysyłania; sprawdź listę faktur." }]],
    ["recovered: nothing", ROWS.sendingRecovered, { resent: [], reverted: [], stuck: [], listing_failed: false }, []],
    ["auth expired, production", ROWS.authExpired, { environment: "production", reason: "x" },
      [{ type: "error", id: "ksef-auth-expired", duration: Infinity, text: "Sesja KSeF (produkcyjne) wygasła - zaloguj się ponownie w Ustawieniach" }]],
    ["credential error", ROWS.credentialError, { company_id: 3, company_name: "Trzecia", kind: "token_rejected" },
      [{ type: "error", id: "ksef-credential-error-3", duration: Infinity, text: "Trzecia: KSeF odrzucił token. Synchronizacja i wysyłka w tle tej firmy są wstrzymane do zmiany tokenu, certyfikatu lub identyfikatora wewnętrznego jednostki." }]],
    ["whitelist: 2 not listed, 1 error", ROWS.whitelistChecksDone, { not_listed_new: 2, errors: 1 },
      [{ type: "warning", id: "whitelist-not-listed", duration: 15000, text: "Biała lista VAT: 2 faktury otrzymane mają rachunek spoza białej listy." },
       { type: "warning", text: "Biała lista VAT: nie udało się sprawdzić 1 rachunku. Spróbuj ponownie w szczegółach faktury." }]],
    ["notification error", ROWS.notificationError, "Nie udało się otworzyć przeglądarki.", [{ type: "error", text: "Nie udało się otworzyć przeglądarki." }]],
    ["empty notification error", ROWS.notificationError, "", []],
    ["open editor with a text", ROWS.openEditor, "7", [{ type: "error", text: "Otrzymano nieprawidłowe dane otwarcia faktury z CLI." }]],
    ["open draft without lines", ROWS.openDraft, { issue_date: "2026-03-01" }, [{ type: "error", text: "Otrzymano nieprawidłowe dane draftu faktury z CLI." }]],
    ["recurring error, unreadable", ROWS.recurringError, { company_id: "1" },
      [{ type: "error", id: "recurring-run-error:invalid", text: "Przebieg faktur cyklicznych nie powiódł się, ale aplikacja nie odczytała przyczyny. Sprawdź logi i zgłoś problem." }]],
  ])("%s", (_, row, payload, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fixture();
    handleEvent(row, payload, f.ctx);
    expect(f.shown).toHaveLength(expected.length);
    expected.forEach((notice, at) => expect(f.shown[at]).toMatchObject(notice));
  });

  it("the same whitelist failure is told once, another text again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fixture();
    for (const error of ["timeout", "timeout", "403"]) handleEvent(ROWS.whitelistCheckFailed, { error }, f.ctx);
    expect(f.shown).toHaveLength(2);
  });

  it("outages set and clear the flag", () => {
    const f = fixture();
    handleEvent(ROWS.outageDetected, null, f.ctx);
    expect(f.ksef.getState().ksefOutage).toBe(true);
    handleEvent(ROWS.outageResolved, null, f.ctx);
    expect(f.ksef.getState().ksefOutage).toBe(false);
    expect(texts(f.shown)).toEqual([
      "KSeF jest niedostępny — faktury ze statusem Do wysłania zostaną wysłane automatycznie po przywróceniu usługi",
      "KSeF jest ponownie dostępny — wysyłanie zakolejkowanych faktur",
    ]);
  });

  it("the whitelist action without a company warns instead of navigating", () => {
    const f = fixture({ active: undefined });
    handleEvent(ROWS.whitelistChecksDone, { not_listed_new: 1, errors: 0 }, f.ctx);
    f.shown[0].action!.onClick();
    expect(f.navigations).toEqual([]);
    expect(f.shown[1]).toMatchObject({ type: "warning", text: "Najpierw utwórz firmę w ustawieniach." });
  });

  it("an editor request from the command line goes through the guard", () => {
    const f = fixture();
    handleEvent(ROWS.openEditor, 7, f.ctx);
    expect(f.navigations).toEqual(["guarded", "editor:7"]);
  });
});

describe("background synchronisation", () => {
  it("counts only cycles of the active company; another company's end changes nothing", () => {
    const f = fixture();
    handleEvent(ROWS.backgroundSyncStarted, { company_id: 2 }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(0);
    handleEvent(ROWS.backgroundSyncStarted, { company_id: 1 }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(1);
    handleEvent(ROWS.backgroundSyncDone, { company_id: 2, authenticated: true, new_invoices: 4, failures: [] }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(1);
    expect(f.sync).toEqual([]);
    expect(f.refreshed).toContainEqual(["invoices"]);
    handleEvent(ROWS.backgroundSyncDone, { company_id: 1, authenticated: true, new_invoices: 1, failures: [] }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(0);
    expect(f.dismissed).toContain("ksef-auth-expired");
    expect(f.sync).toEqual([{ kind: "done", text: "Zsynchronizowano 1 nową fakturę" }]);
    expect(f.prompt.getState().sessionNewInvoices).toBe(5);
  });

  it("two clean runs ask for the prompt once; a failed ask is retried at the next run", async () => {
    let calls = 0;
    const f = fixture({
      askPrompt: async () => {
        calls += 1;
        if (calls === 1) throw new Error("down");
        return { show: true, repeat: true };
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const clean = { company_id: 2, authenticated: true, new_invoices: 0, failures: [] };
    handleEvent(ROWS.backgroundSyncDone, clean, f.ctx);
    await vi.waitFor(() => expect(f.prompt.getState().checked).toBe(false), { timeout: 60_000 });
    handleEvent(ROWS.backgroundSyncDone, clean, f.ctx);
    await vi.waitFor(() => expect(f.prompt.getState().prompt).toEqual({ repeat: true }), { timeout: 60_000 });
    handleEvent(ROWS.backgroundSyncDone, clean, f.ctx);
    expect(f.ask).toHaveBeenCalledTimes(2);
  });

  it("failures of the active company go to the failures toast; none ask for the prompt", () => {
    const f = fixture();
    handleEvent(ROWS.backgroundSyncDone, { company_id: 1, authenticated: true, new_invoices: 0, failures: [{ kind: "retry" }] }, f.ctx);
    expect(f.sync).toEqual([{ kind: "failures", text: "Synchronizacja KSeF zakończona:1" }]);
    expect(f.ask).not.toHaveBeenCalled();
  });

  it.each([
    ["deferred, asked for", "Synchronizacja odłożona do 10:00", true, [{ kind: "failed", text: "Synchronizacja odłożona do 10:00", type: "warning" }]],
    ["other reason, asked for", "brak tokenu", true, [{ kind: "failed", text: "Synchronizacja KSeF nie powiodła się: brak tokenu", type: "error" }]],
    ["not asked for", "brak tokenu", false, []],
  ])("an aborted run: %s", (_, aborted, requested, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const f = fixture();
    handleEvent(ROWS.backgroundSyncDone, { company_id: 1, authenticated: false, new_invoices: 3, failures: [], aborted, requested }, f.ctx);
    expect(f.sync).toEqual(expected);
    expect(f.prompt.getState().sessionNewInvoices).toBe(0);
  });

  it.each([
    [true, "", { text: "Synchronizacja KSeF nie powiodła się: nieznany błąd", type: "error" }],
    [false, "timeout", { text: "Synchronizacja KSeF w tle nie powiodła się: timeout", type: "warning" }],
    [false, "", { text: "Synchronizacja KSeF w tle nie powiodła się. Sprawdź połączenie sieciowe lub uwierzytelnienie w Ustawieniach.", type: "warning" }],
  ])("a background error (requested %s, message %j)", (requested, message, expected) => {
    const f = fixture();
    handleEvent(ROWS.backgroundSyncError, { company_id: 1, message, requested }, f.ctx);
    expect(f.sync).toEqual([{ kind: "failed", ...expected }]);
  });

  it("a host that stops running resets the busy count", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const f = fixture();
    f.ctx.memory.hostState = "running";
    f.ksef.getState().startBackgroundCycle(1);
    handleEvent(ROWS.hostState, { state: "stopping" }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(0);
    f.ksef.getState().start();
    handleEvent(ROWS.hostState, { state: "stopped" }, f.ctx);
    expect(f.ksef.getState().activeOps).toBe(1);
  });

  it("a company switch drops counted cycles and synchronises the new company", async () => {
    const f = fixture();
    f.ksef.getState().startBackgroundCycle(1);
    f.ksef.getState().start();
    handleEvent(ROWS.companySwitched, null, f.ctx);
    expect(f.refreshed[0]).toBe("all");
    expect(f.ksef.getState().activeOps).toBe(2);
    await vi.waitFor(() => expect(f.ksef.getState().activeOps).toBe(1), { timeout: 60_000 });
    expect(f.sync).toEqual([{ kind: "done", text: "Synchronizacja zakończona: 2 nowe faktury" }]);
    expect(f.refreshed.at(-1)).toEqual(["ksef-sync-state"]);
  });

  it.each([
    [{ retry_after_secs: 120, work: "wysyłka faktur" }, "120 wysyłka faktur"],
    [{ retry_after_secs: 60, work: null }, "60"],
    [{ retry_after_secs: 60 }, "60"],
  ])("a rate limit %j says what waits when KSeF named it", (payload, shown) => {
    const f = fixture();
    handleEvent(ROWS.rateLimited, payload, f.ctx);
    expect(f.sync).toEqual([{ kind: "rate", text: shown }]);
  });

  it("a rate-limited sync after a switch shows the wait", async () => {
    const f = fixture();
    f.ctx.syncInvoices = async () => {
      throw "429";
    };
    f.ctx.rateLimitRemaining = async () => 90;
    handleEvent(ROWS.companySwitched, null, f.ctx);
    await vi.waitFor(() => expect(f.sync).toEqual([{ kind: "rate", text: "90" }]), { timeout: 60_000 });
  });
});

describe("recurring runs", () => {
  const generated = (name: string, warnings: string[] = []) => ({
    recurring_id: 4,
    recurring_name: name,
    invoice_id: 40,
    invoice_number: "FV/40",
    warnings,
  });

  it("2 generated and 1 failed: the failures toast with its dialog", () => {
    const f = fixture();
    handleEvent(ROWS.recurringGenerated, { company_id: 1, generated: [generated("A"), generated("B")], failed: [{ recurring_id: 9 }] }, f.ctx);
    expect(f.dismissed).toEqual(["recurring-run-error:1", "recurring-run-error:invalid"]);
    expect(f.shown).toEqual([
      expect.objectContaining({
        type: "error",
        id: "recurring-run-failures:1",
        text: "Faktury cykliczne: wygenerowano 2, bez faktury został 1 harmonogram.",
      }),
    ]);
    f.shown[0].action!.onClick();
    expect(f.recurring.getState()).toMatchObject({ open: true, dialogCompanyId: 1 });
  });

  it("warnings name the schedule; a blank name is its id", () => {
    const f = fixture();
    handleEvent(ROWS.recurringGenerated, { company_id: 1, generated: [generated("  ", ["Kurs z wczoraj"])], failed: [] }, f.ctx);
    expect(texts(f.shown)).toEqual(["Harmonogram #4, faktura FV/40: Kurs z wczoraj", "Wygenerowano faktury cykliczne (1)"]);
    expect(f.dismissed).toContain("recurring-run-failures:1");
  });

  it("a run error replaces the report's place and opens the recurring page through the guard", () => {
    const f = fixture();
    handleEvent(ROWS.recurringGenerated, { company_id: 1, generated: [], failed: [] }, f.ctx);
    handleEvent(ROWS.recurringError, { company_id: 1, message: "Baza zajęta.", details: "SQLITE_BUSY" }, f.ctx);
    expect(f.shown.at(-1)).toMatchObject({
      id: "recurring-run-error:1",
      text: "Aplikacja nie sprawdziła zaległych faktur cyklicznych. Baza zajęta.",
    });
    f.shown.at(-1)!.action!.onClick();
    expect(f.navigations).toEqual(["guarded", "recurring"]);
    expect(f.recurring.getState().lastErrorByCompany[1].error.details).toBe("SQLITE_BUSY");
  });
});

describe("subscriptions", () => {
  const services = {
    takeQueueReturnedNotices: async () => [{ invoice_id: 21, invoice_number: "KOR/21", reason: "r" }],
    takeSendingRecoveryNotice: async () => {
      throw "nope";
    },
    daemonStatus: async () => ({ host: { state: "running" } }),
    takeCorruptPreferencesNotices: async () => ["/a/preferences.json.corrupt-1", "/a/preferences.json.corrupt-2"],
    outageStatus: async () => true,
  };

  it("listen to the hand-overs before app:ready, then follow the order, take the parked notices and tell a failed group once", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fixture();
    const order: string[] = [];
    let listenedAtReady = -1;
    let shownAtReady = -1;
    const refused = new Set(["ksef:background-sync-started", "ksef:background-sync-done", "invoice:status-changed"]);
    const stop = await subscribeAll(
      SUBSCRIPTION_GROUPS,
      async (event) => {
        if (refused.has(event)) throw new Error("refused");
        order.push(event);
        return () => {};
      },
      f.ctx,
      services,
      async () => {
        listenedAtReady = order.length;
        shownAtReady = f.shown.length;
      },
    );
    stop();
    expect(order.slice(0, listenedAtReady)).toEqual(["invoice:open-editor", "invoice:open-draft"]);
    expect(shownAtReady).toBe(0);
    expect(order.slice(2, 11)).toEqual([
      "ksef:background-sync-error",
      "invoice:issued-synced",
      "ksef:queue-processed",
      "ksef:queue-processing-failed",
      "ksef:queue-overdue",
      "ksef:queue-returned-to-draft",
      "ksef:queue-blocker-changed",
      "ksef:sending-recovered",
      "daemon:host-state",
    ]);
    expect(order.indexOf("company:switched")).toBeLessThan(order.indexOf("invoice:read-status-changed"));
    expect(order.at(-1)).toBe("data:changed");
    expect(texts(f.shown)).toEqual([
      "Nie można zarejestrować nasłuchiwania synchronizacji. Uruchom ponownie aplikację.",
      "Faktura KOR/21 wróciła do szkicu i nie zostanie wysłana. r",
      "Nie udało się odczytać wyniku odzyskiwania wysyłek. Sprawdź listę faktur w stanie szkicu.",
      "Plik ustawień był uszkodzony, więc aplikacja uruchomiła się z ustawieniami domyślnymi. Kopie pliku: /a/preferences.json.corrupt-1, /a/preferences.json.corrupt-2.",
      "Nie można zarejestrować nasłuchiwania zmian faktur - statusy faktur nie będą aktualizowane automatycznie po wysyłce. Uruchom ponownie aplikację.",
    ]);
    expect(f.shown[3]).toMatchObject({ id: "corrupt-preferences", duration: Infinity });
    expect(f.ctx.memory.hostState).toBe("running");
    expect(f.ksef.getState().ksefOutage).toBe(true);
  });

  it("tell the window the page is ready once the hand-overs are asked for, not after their answers", async () => {
    const f = fixture();
    const asked: string[] = [];
    const held: (() => void)[] = [];
    let askedAtReady: string[] | null = null;
    const subscribed = subscribeAll(
      SUBSCRIPTION_GROUPS,
      (event) => {
        asked.push(event);
        if (!HAND_OVER_EVENTS.has(event)) return Promise.resolve(() => {});
        return new Promise((resolve) => held.push(() => resolve(() => {})));
      },
      f.ctx,
      services,
      async () => {
        askedAtReady = [...asked];
      },
    );
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(askedAtReady).toEqual(["invoice:open-editor", "invoice:open-draft"]);
    // The other subscriptions follow the hand-overs' answers.
    expect(asked).toHaveLength(2);
    held.forEach((answer) => answer());
    (await subscribed)();
    expect(asked.length).toBeGreaterThan(20);
  });
});
