// The back-end's events as one table: for each event the cached keys it refreshes (by
// prefix), the store it changes and the notice it shows. The shell subscribes to the groups in
// their order once, when it is first drawn.

import type { QueryKey } from "@tanstack/react-query";
import { queryKeys } from "../shared/queryKeys";
import { credentialErrorText, credentialErrorToastId, type CredentialErrorKind, type SyncFailure } from "../shared/texts";
import type { KsefState } from "../stores/ksefStore";
import type { BackgroundPromptState } from "./backgroundPromptStore";
import {
  abortedSyncNotice,
  authExpiredText,
  backgroundSyncErrorNotice,
  companyPrefix,
  corruptPreferencesText,
  isDraftPayload,
  nbpRateMissingText,
  newInvoicesText,
  QUEUE_PROCESSING_FAILED,
  queueBlockedNotice,
  queueOverdueText,
  queueProcessedText,
  RECURRING_INVALID_ERROR,
  recurringErrorText,
  recurringRunFailuresText,
  recurringWarningText,
  returnedToDraftNotice,
  sendingRecoveredNotice,
  statusChangedNotice,
  syncResultText,
  whitelistErrorsText,
  whitelistNotListedText,
  type Notice,
  type ReturnedDocument,
  type SendingRecovered,
} from "./notices";
import type { RecurringRunError, RecurringRunReport, RecurringRunState } from "./recurringRunStore";

export type ToastAction = { label: string; onClick: () => void };
export type ShownNotice = Notice & { action?: ToastAction };

// What a handler may touch; the shell hands in the live stores and services, tests their own.
export type EventContext = {
  refresh: (prefix?: QueryKey) => void;
  activeCompanyId: () => number | undefined;
  ksef: () => KsefState;
  prompt: () => BackgroundPromptState;
  recurring: () => RecurringRunState;
  show: (notice: ShownNotice) => void;
  dismiss: (id: string) => void;
  sync: {
    done: (text: string) => void;
    failed: (text: string, type?: "error" | "warning") => void;
    failures: (failures: SyncFailure[], lead?: string) => void;
  };
  // `work`: what waits when KSeF limited one group of its operations; absent when all work waits.
  rateLimited: (seconds: number, work?: string) => void;
  syncInvoices: () => Promise<{ new_invoices?: number; updated_invoices?: number }>;
  rateLimitRemaining: () => Promise<unknown>;
  // Navigation through the unsaved-changes guard.
  guarded: (navigate: () => void) => void;
  openSettings: (tab: string) => void;
  openInEditor: (invoiceId: number) => void;
  openDraft: (draft: unknown) => void;
  showWhitelistAlerts: () => void;
  showRecurringPage: () => void;
  // The last known state of the background host and the whitelist errors already shown.
  memory: { hostState: string | null; whitelistErrors: Set<string> };
};

export type EventRow = {
  event: string;
  refresh?: (payload: unknown) => QueryKey[] | "all";
  handle?: (payload: unknown, ctx: EventContext) => void;
};

type Obj = Record<string, unknown>;
const obj = (payload: unknown): Obj =>
  typeof payload === "object" && payload !== null && !Array.isArray(payload) ? (payload as Obj) : {};
const num = (value: unknown, fallback = 0) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
const isActive = (p: Obj, ctx: EventContext) => typeof p.company_id === "number" && p.company_id === ctx.activeCompanyId();
const keys =
  (...list: QueryKey[]) =>
  () =>
    list;

const INVOICE_LISTS: QueryKey[] = [queryKeys.invoices.all, queryKeys.dashboardStats, queryKeys.monthlySummary];
const NO_COMPANY_WARNING = "Najpierw utwórz firmę w ustawieniach.";

// ------------------------------------------------------------ recurring runs

export function showRecurringRun(report: RecurringRunReport, ctx: EventContext): void {
  const companyId = report.company_id;
  ctx.dismiss(`recurring-run-error:${companyId}`);
  ctx.dismiss("recurring-run-error:invalid");
  for (const invoice of report.generated)
    for (const warning of invoice.warnings ?? [])
      ctx.show({
        type: "warning",
        text: recurringWarningText(
          invoice.recurring_name,
          invoice.recurring_id,
          invoice.invoice_number,
          invoice.invoice_id,
          warning,
        ),
      });
  const failuresId = `recurring-run-failures:${companyId}`;
  if (report.failed.length > 0) {
    ctx.show({
      type: "error",
      id: failuresId,
      duration: Infinity,
      text: recurringRunFailuresText(report.generated.length, report.failed.length),
      action: { label: "Pokaż szczegóły", onClick: () => ctx.recurring().openDialog(companyId) },
    });
    return;
  }
  ctx.dismiss(failuresId);
  if (report.generated.length > 0)
    ctx.show({ type: "success", text: `Wygenerowano faktury cykliczne (${report.generated.length})` });
}

export function showRecurringError(error: RecurringRunError, ctx: EventContext): void {
  ctx.dismiss("recurring-run-error:invalid");
  ctx.show({
    type: "error",
    id: `recurring-run-error:${error.company_id}`,
    duration: Infinity,
    text: recurringErrorText(error.message),
    action: { label: "Pokaż na stronie Cykliczne", onClick: () => ctx.guarded(ctx.showRecurringPage) },
  });
}

function isRunReport(p: Obj): boolean {
  return typeof p.company_id === "number" && Array.isArray(p.generated) && Array.isArray(p.failed);
}

function isRunError(p: Obj): boolean {
  return typeof p.company_id === "number" && typeof p.message === "string" && typeof p.details === "string";
}

// ------------------------------------------------------------ the rows

function backgroundSyncDone(payload: unknown, ctx: EventContext): void {
  const p = obj(payload);
  const companyId = num(p.company_id, NaN);
  ctx.ksef().endBackgroundCycle(companyId);
  const active = isActive(p, ctx);
  if (p.authenticated === true && active) ctx.dismiss("ksef-auth-expired");
  if (typeof p.aborted === "string" && p.aborted !== "") {
    console.warn(`Background synchronisation of company ${companyId} stopped early:`, p.aborted);
    if (p.requested === true && active) {
      const notice = abortedSyncNotice(p.aborted);
      ctx.sync.failed(notice.text, notice.type as "error" | "warning");
    }
    return;
  }
  const newInvoices = num(p.new_invoices);
  const failures = Array.isArray(p.failures) ? (p.failures as SyncFailure[]) : [];
  ctx.prompt().addNewInvoices(newInvoices);
  if (p.authenticated === true && failures.length === 0) void ctx.prompt().noteSuccessfulSync();
  if (!active) return;
  if (failures.length > 0) ctx.sync.failures(failures, "Synchronizacja KSeF zakończona");
  if (newInvoices > 0) ctx.sync.done(newInvoicesText(newInvoices));
}

function companySwitched(_: unknown, ctx: EventContext): void {
  ctx.ksef().dropBackgroundCycles();
  ctx.ksef().start();
  void ctx
    .syncInvoices()
    .then((result) => {
      for (const prefix of [
        queryKeys.invoices.all,
        queryKeys.contractors,
        queryKeys.ksefSyncState,
        queryKeys.dashboardStats,
        queryKeys.monthlySummary,
      ])
        ctx.refresh(prefix);
      if (num(result.new_invoices) > 0 || num(result.updated_invoices) > 0)
        ctx.sync.done(syncResultText(result, "-", false));
    })
    .catch(async (error) => {
      try {
        const seconds = await ctx.rateLimitRemaining();
        if (typeof seconds === "number") {
          ctx.rateLimited(seconds);
          return;
        }
      } catch (cause) {
        console.error("Failed to read the KSeF rate limit:", cause);
      }
      console.error("Synchronisation after the company switch failed:", error);
    })
    .finally(() => {
      ctx.ksef().done();
      ctx.refresh(queryKeys.ksefSyncState);
    });
}

function whitelistChecksDone(payload: unknown, ctx: EventContext): void {
  const p = obj(payload);
  const notListed = num(p.not_listed_new);
  const errors = num(p.errors);
  if (notListed > 0)
    ctx.show({
      type: "warning",
      id: "whitelist-not-listed",
      duration: 15000,
      text: whitelistNotListedText(notListed),
      action: {
        label: "Pokaż",
        onClick: () => {
          if (ctx.activeCompanyId() === undefined) ctx.show({ type: "warning", text: NO_COMPANY_WARNING });
          else ctx.guarded(ctx.showWhitelistAlerts);
        },
      },
    });
  if (errors > 0) ctx.show({ type: "warning", text: whitelistErrorsText(errors) });
}

function queueNotice(build: (p: Obj) => Notice | null) {
  return (payload: unknown, ctx: EventContext) => {
    const p = obj(payload);
    const notice = build(p);
    if (notice) ctx.show({ ...notice, text: companyPrefix(p, ctx.activeCompanyId()) + notice.text });
  };
}

export const ROWS = {
  backgroundSyncStarted: {
    event: "ksef:background-sync-started",
    handle: (payload, ctx) => {
      const p = obj(payload);
      if (isActive(p, ctx)) ctx.ksef().startBackgroundCycle(p.company_id as number);
    },
  },
  backgroundSyncDone: {
    event: "ksef:background-sync-done",
    refresh: keys(
      queryKeys.invoices.all,
      queryKeys.contractors,
      queryKeys.ksefSyncState,
      // The dashboard's month totals count the invoices the synchronisation brought.
      queryKeys.dashboardStats,
      queryKeys.monthlySummary,
      queryKeys.unreadCount,
      queryKeys.ksefLastSyncFailures,
      queryKeys.daemonStatus,
    ),
    handle: backgroundSyncDone,
  },
  backgroundSyncError: {
    event: "ksef:background-sync-error",
    handle: (payload, ctx) => {
      const p = obj(payload);
      ctx.ksef().endBackgroundCycle(num(p.company_id, NaN));
      if (!isActive(p, ctx)) return;
      const notice = backgroundSyncErrorNotice(typeof p.message === "string" ? p.message : "", p.requested === true);
      ctx.sync.failed(notice.text, notice.type as "error" | "warning");
    },
  },
  issuedSynced: {
    event: "invoice:issued-synced",
    refresh: keys(queryKeys.nextInvoiceNumber, queryKeys.invoices.all),
    handle: (payload) => {
      const p = obj(payload);
      console.info("Issued invoice confirmed by synchronisation:", p.invoice_id, p.invoice_number);
    },
  },
  queueProcessed: {
    event: "ksef:queue-processed",
    refresh: keys(...INVOICE_LISTS, queryKeys.backgroundStates),
    handle: queueNotice((p) => queueProcessedText(num(p.sent), num(p.failed), num(p.processing))),
  },
  queueProcessingFailed: {
    event: "ksef:queue-processing-failed",
    handle: (payload, ctx) => {
      console.error("Processing the send queue failed:", obj(payload).error);
      queueNotice(() => ({ type: "error", text: QUEUE_PROCESSING_FAILED }))(payload, ctx);
    },
  },
  queueOverdue: {
    event: "ksef:queue-overdue",
    handle: queueNotice((p) => ({
      type: "warning",
      text: queueOverdueText(Array.isArray(p.invoice_numbers) ? p.invoice_numbers.map(String) : []),
    })),
  },
  queueReturnedToDraft: {
    event: "ksef:queue-returned-to-draft",
    refresh: keys(...INVOICE_LISTS),
    handle: queueNotice((p) => returnedToDraftNotice(Array.isArray(p.documents) ? (p.documents as ReturnedDocument[]) : [])),
  },
  queueBlockerChanged: {
    event: "ksef:queue-blocker-changed",
    refresh: keys(queryKeys.ksefSendQueueBlocker),
    handle: (payload, ctx) => {
      const p = obj(payload);
      const blocker = obj(p.blocker);
      if (p.blocker && isActive(p, ctx)) ctx.show(queueBlockedNotice(String(blocker.reason ?? "")));
    },
  },
  sendingRecovered: {
    event: "ksef:sending-recovered",
    refresh: keys(...INVOICE_LISTS),
    handle: (payload, ctx) => {
      const notice = sendingRecoveredNotice(obj(payload) as SendingRecovered);
      if (notice) ctx.show(notice);
    },
  },
  hostState: {
    event: "daemon:host-state",
    refresh: keys(queryKeys.daemonStatus),
    handle: (payload, ctx) => {
      const state = obj(payload).state;
      if (typeof state !== "string") return;
      if (ctx.memory.hostState === "running" && state !== "running") ctx.ksef().resetActiveOps(`demon: ${state}`);
      ctx.memory.hostState = state;
    },
  },
  whitelistChecksDone: {
    event: "whitelist:checks-done",
    refresh: keys(queryKeys.invoices.all, queryKeys.invoiceWhitelist.all),
    handle: whitelistChecksDone,
  },
  whitelistRateLimited: {
    event: "whitelist:rate-limited",
    handle: (_, ctx) =>
      ctx.show({
        type: "info",
        text: "Biała lista VAT: osiągnięto dzienny limit sprawdzeń. Kolejne automatyczne sprawdzenia po północy.",
      }),
  },
  whitelistCheckFailed: {
    event: "whitelist:check-failed",
    handle: (payload, ctx) => {
      const error = String(obj(payload).error ?? "");
      console.error("Automatic whitelist check failed:", error);
      if (ctx.memory.whitelistErrors.has(error)) return;
      ctx.memory.whitelistErrors.add(error);
      ctx.show({
        type: "error",
        text: "Biała lista VAT: automatyczne sprawdzanie nie powiodło się. Szczegóły w logu aplikacji.",
      });
    },
  },
  outageDetected: {
    event: "ksef:outage-detected",
    handle: (_, ctx) => {
      ctx.ksef().setKsefOutage(true);
      ctx.show({
        type: "warning",
        text: "KSeF jest niedostępny — faktury ze statusem Do wysłania zostaną wysłane automatycznie po przywróceniu usługi",
      });
    },
  },
  outageResolved: {
    event: "ksef:outage-resolved",
    handle: (_, ctx) => {
      ctx.ksef().setKsefOutage(false);
      ctx.show({ type: "success", text: "KSeF jest ponownie dostępny — wysyłanie zakolejkowanych faktur" });
    },
  },
  rateLimited: {
    event: "ksef:rate-limited",
    handle: (payload, ctx) => {
      const { retry_after_secs, work } = obj(payload);
      ctx.rateLimited(num(retry_after_secs), typeof work === "string" && work !== "" ? work : undefined);
    },
  },
  authExpired: {
    event: "ksef:auth-expired",
    handle: (payload, ctx) =>
      ctx.show({
        type: "error",
        id: "ksef-auth-expired",
        duration: Infinity,
        text: authExpiredText(obj(payload).environment),
        action: { label: "Otwórz ustawienia KSeF", onClick: () => ctx.openSettings("ksef") },
      }),
  },
  credentialError: {
    event: "ksef:credential-error",
    refresh: keys(queryKeys.backgroundStates),
    handle: (payload, ctx) => {
      const p = obj(payload);
      const companyId = num(p.company_id, NaN);
      ctx.show({
        type: "error",
        id: credentialErrorToastId(companyId),
        duration: Infinity,
        text: credentialErrorText(String(p.company_name ?? ""), p.kind as CredentialErrorKind),
        action: { label: "Otwórz ustawienia firm", onClick: () => ctx.openSettings("companies") },
      });
    },
  },
  certificateChanged: {
    event: "ksef:certificate-changed",
    refresh: keys(["ksef-certificate-status"], queryKeys.backgroundStates),
  },
  companySwitched: { event: "company:switched", refresh: () => "all", handle: companySwitched },
  personalizationUpdated: {
    event: "company:personalization-updated",
    refresh: keys(queryKeys.companyLogo, queryKeys.sidebarLogo, queryKeys.companies),
  },
  statusChanged: {
    event: "invoice:status-changed",
    refresh: (payload) => {
      const p = obj(payload);
      const list: QueryKey[] = [queryKeys.invoices.all, queryKeys.invoices.detail(num(p.invoice_id, NaN)), queryKeys.dashboardStats];
      if (p.new_status === "accepted" || p.new_status === "pending") list.push(queryKeys.nextInvoiceNumber);
      return list;
    },
    handle: (payload, ctx) => {
      const p = obj(payload);
      const notice = statusChangedNotice({ ...p, invoice_id: num(p.invoice_id, NaN) });
      if (notice) ctx.show(notice);
    },
  },
  readStatusChanged: {
    event: "invoice:read-status-changed",
    refresh: keys(queryKeys.unreadCount, queryKeys.invoices.all),
    handle: (payload) => console.info("Invoice read status changed:", obj(payload).invoice_id, obj(payload).new_is_read),
  },
  paidStatusChanged: {
    event: "invoice:paid-status-changed",
    refresh: keys(queryKeys.invoices.all, queryKeys.dashboardStats),
    handle: (payload) => console.info("Invoice paid status changed:", obj(payload).invoice_id, obj(payload).new_is_paid),
  },
  nbpRateMissing: {
    event: "invoice:nbp-rate-missing",
    handle: (payload, ctx) => ctx.show({ type: "warning", text: nbpRateMissingText(obj(payload)) }),
  },
  openEditor: {
    event: "invoice:open-editor",
    refresh: keys(...INVOICE_LISTS),
    handle: (payload, ctx) => {
      if (typeof payload !== "number" || !Number.isFinite(payload)) {
        ctx.show({ type: "error", text: "Otrzymano nieprawidłowe dane otwarcia faktury z CLI." });
        return;
      }
      // Unsaved work in the editor is asked about first; the request waits in the guard.
      ctx.guarded(() => ctx.openInEditor(payload));
    },
  },
  openDraft: {
    event: "invoice:open-draft",
    handle: (payload, ctx) => {
      if (!isDraftPayload(payload)) {
        ctx.show({ type: "error", text: "Otrzymano nieprawidłowe dane draftu faktury z CLI." });
        return;
      }
      ctx.guarded(() => ctx.openDraft(payload));
    },
  },
  recurringGenerated: {
    event: "recurring:invoices-generated",
    refresh: keys(
      queryKeys.recurringInvoices,
      ["recurring-invoice"],
      queryKeys.invoices.all,
      queryKeys.dashboardStats,
    ),
    handle: (payload, ctx) => {
      const p = obj(payload);
      if (!isRunReport(p)) {
        console.error("Unreadable recurring run report:", payload);
        return;
      }
      const report = p as unknown as RecurringRunReport;
      ctx.recurring().recordRun(report);
      showRecurringRun(report, ctx);
    },
  },
  recurringError: {
    event: "recurring:processing-error",
    handle: (payload, ctx) => {
      const p = obj(payload);
      if (!isRunError(p)) {
        ctx.show({ type: "error", id: "recurring-run-error:invalid", text: RECURRING_INVALID_ERROR });
        return;
      }
      const error = p as unknown as RecurringRunError;
      ctx.recurring().recordRunError(error);
      showRecurringError(error, ctx);
    },
  },
  invoiceUpdated: {
    event: "invoice:updated",
    refresh: (payload) => invoiceKeys(payload),
  },
  invoiceDeleted: {
    event: "invoice:deleted",
    refresh: (payload) => invoiceKeys(payload),
  },
  dataChanged: { event: "data:changed", refresh: () => "all" },
  notificationError: {
    event: "notification:error",
    handle: (payload, ctx) => {
      if (typeof payload === "string" && payload !== "") ctx.show({ type: "error", text: payload });
      else console.warn("notification:error without a text:", payload);
    },
  },
} satisfies Record<string, EventRow>;

// The keys of `invalidateInvoice`, for an event that carries the invoice id.
function invoiceKeys(payload: unknown): QueryKey[] {
  const list: QueryKey[] = [
    queryKeys.invoices.all,
    queryKeys.dashboardStats,
    queryKeys.monthlySummary,
    queryKeys.backgroundStates,
    queryKeys.unreadCount,
  ];
  if (typeof payload === "number") list.push(queryKeys.invoices.detail(payload));
  return list;
}

// Runs one event's row: its refreshes first, then its effect and notice.
export function handleEvent(row: EventRow, payload: unknown, ctx: EventContext): void {
  const refreshed = row.refresh?.(payload);
  if (refreshed === "all") ctx.refresh();
  else for (const prefix of refreshed ?? []) ctx.refresh(prefix);
  row.handle?.(payload, ctx);
}

// ------------------------------------------------------------ subscription order

export type StartStep = (ctx: EventContext, services: StartServices) => Promise<void>;

export type StartServices = {
  takeQueueReturnedNotices: () => Promise<unknown>;
  takeSendingRecoveryNotice: () => Promise<unknown>;
  daemonStatus: () => Promise<unknown>;
  takeCorruptPreferencesNotices: () => Promise<unknown>;
  outageStatus: () => Promise<unknown>;
};

export type SubscriptionGroup = {
  rows: EventRow[];
  // Told once when any row of the group cannot be subscribed.
  failure?: { text: string; type: "warning" | "error" };
  after?: StartStep;
};

const restart = (what: string) => `Nie można zarejestrować nasłuchiwania ${what}. Uruchom ponownie aplikację.`;
const warn = (what: string) => ({ text: restart(what), type: "warning" as const });
const fail = (what: string) => ({ text: restart(what), type: "error" as const });

export const SUBSCRIPTION_GROUPS: SubscriptionGroup[] = [
  { rows: [ROWS.backgroundSyncStarted, ROWS.backgroundSyncDone], failure: warn("synchronizacji") },
  { rows: [ROWS.backgroundSyncError], failure: warn("błędów synchronizacji") },
  { rows: [ROWS.issuedSynced] },
  {
    rows: [ROWS.queueProcessed, ROWS.queueProcessingFailed, ROWS.queueOverdue, ROWS.queueReturnedToDraft, ROWS.queueBlockerChanged],
    after: async (ctx, services) => {
      try {
        const notice = returnedToDraftNotice(((await services.takeQueueReturnedNotices()) ?? []) as ReturnedDocument[]);
        if (notice) ctx.show(notice);
      } catch (error) {
        console.error("Failed to take the returned-to-draft notices:", error);
      }
    },
  },
  {
    rows: [ROWS.sendingRecovered],
    failure: warn("wyników odzyskiwania wysyłek"),
    after: async (ctx, services) => {
      try {
        const notice = sendingRecoveredNotice((await services.takeSendingRecoveryNotice()) as SendingRecovered | null);
        if (notice) ctx.show(notice);
      } catch (error) {
        console.error("Failed to take the send recovery notice:", error);
        ctx.show({
          type: "warning",
          text: "Nie udało się odczytać wyniku odzyskiwania wysyłek. Sprawdź listę faktur w stanie szkicu.",
        });
      }
    },
  },
  {
    rows: [ROWS.hostState],
    after: async (ctx, services) => {
      try {
        const state = obj(obj(await services.daemonStatus()).host).state;
        if (typeof state === "string" && ctx.memory.hostState === null) ctx.memory.hostState = state;
      } catch (error) {
        console.error("Failed to read the background host state:", error);
      }
    },
  },
  { rows: [ROWS.whitelistChecksDone, ROWS.whitelistRateLimited, ROWS.whitelistCheckFailed] },
  {
    rows: [],
    after: async (ctx, services) => {
      try {
        const paths = (await services.takeCorruptPreferencesNotices()) as string[];
        if (Array.isArray(paths) && paths.length > 0)
          ctx.show({ type: "warning", id: "corrupt-preferences", duration: Infinity, text: corruptPreferencesText(paths) });
      } catch (error) {
        console.error("Failed to take the damaged preferences notices:", error);
      }
    },
  },
  {
    rows: [ROWS.outageDetected, ROWS.outageResolved],
    after: async (ctx, services) => {
      try {
        ctx.ksef().setKsefOutage((await services.outageStatus()) === true);
      } catch (error) {
        console.error("Failed to read the KSeF outage status:", error);
      }
    },
  },
  { rows: [ROWS.rateLimited], failure: warn("limitów KSeF") },
  { rows: [ROWS.authExpired], failure: warn("wygaśnięcia sesji KSeF") },
  { rows: [ROWS.credentialError, ROWS.certificateChanged] },
  { rows: [ROWS.companySwitched], failure: fail("zmiany firmy") },
  { rows: [ROWS.personalizationUpdated] },
  {
    rows: [ROWS.statusChanged],
    failure: warn("zmian faktur - statusy faktur nie będą aktualizowane automatycznie po wysyłce"),
  },
  { rows: [ROWS.readStatusChanged], failure: fail("zmian statusu odczytania") },
  { rows: [ROWS.paidStatusChanged, ROWS.nbpRateMissing] },
  { rows: [ROWS.openEditor], failure: warn("otwierania faktur z CLI") },
  { rows: [ROWS.openDraft], failure: warn("draftów faktur z CLI") },
  { rows: [ROWS.recurringGenerated] },
  { rows: [ROWS.recurringError], failure: warn("błędów faktur cyklicznych") },
  { rows: [ROWS.invoiceUpdated, ROWS.invoiceDeleted] },
  { rows: [ROWS.dataChanged] },
];

// A handler hears its event from the moment of the call, before the window's answer arrives
// (as the page's `listen` does).
export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

// Subscribes every group in order, running each group's start step after its rows; answers
// the function that ends all subscriptions.
// The command line's hand-overs, taken at the window's first focus: the window shows only once
// the page listens to them.
export const HAND_OVER_EVENTS = new Set(["invoice:open-editor", "invoice:open-draft"]);

export async function subscribeAll(
  groups: SubscriptionGroup[],
  listen: Listen,
  ctx: EventContext,
  services: StartServices,
  // Run once the hand-overs are listened to, before every other event and parked notice.
  listening: () => Promise<void> = async () => {},
): Promise<() => void> {
  const stops: (() => void)[] = [];
  const told = new Set<string>();
  const subscribe = async (group: SubscriptionGroup, row: EventRow) => {
    try {
      stops.push(await listen(row.event, (payload) => handleEvent(row, payload, ctx)));
    } catch (error) {
      console.error(`Failed to subscribe to ${row.event}:`, error);
      if (group.failure && !told.has(group.failure.text)) {
        told.add(group.failure.text);
        ctx.show({ type: group.failure.type, text: group.failure.text });
      }
    }
  };
  // The hand-overs side by side, heard from the call on: the window is told at once, not after
  // their answers, which come back only once the first draw is styled and laid out.
  const handOvers = groups.flatMap((group) => group.rows.filter((row) => HAND_OVER_EVENTS.has(row.event)).map((row) => subscribe(group, row)));
  await listening();
  await Promise.all(handOvers);
  for (const group of groups) {
    for (const row of group.rows) if (!HAND_OVER_EVENTS.has(row.event)) await subscribe(group, row);
    if (group.after) await group.after(ctx, services);
  }
  return () => stops.forEach((stop) => stop());
}
