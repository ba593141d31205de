// The shell's start: the live context of the event table, the subscriptions in their order,
// the menu and shortcut events, and "app:ready".

import { commands } from "../shared/commands";
import { emit, listen } from "../shared/ipc";
import { notify, showRateLimited, showSyncDone, showSyncFailed, showSyncFailures } from "../shared/notify";
import { activeCompanyInfo, queryClient, refresh } from "../shared/queryClient";
import { invoiceDisplayStore } from "../stores/invoiceDisplayStore";
import { ksefStore } from "../stores/ksefStore";
import { navigationGuard } from "../stores/navigationGuard";
import { syncFailuresDialog } from "../stores/syncFailuresDialog";
import { backgroundPromptStore } from "./backgroundPromptStore";
import { subscribeAll, SUBSCRIPTION_GROUPS, type EventContext, type Listen, type ShownNotice, ROWS, handleEvent } from "./events";
import { MENU_EVENTS, shellOps, type ShellOps } from "./ops";
import { recurringRunStore } from "./recurringRunStore";
import { shellStore } from "./shellStore";

export function showNotice(notice: ShownNotice): void {
  const options: Parameters<typeof notify.info>[1] = {};
  if (notice.id !== undefined) options.id = notice.id;
  if (notice.duration !== undefined) options.duration = notice.duration;
  if (notice.action) options.action = notice.action;
  notify[notice.type](notice.text, options);
}

export const liveContext: EventContext = {
  refresh: (prefix) => void refresh(queryClient, prefix),
  activeCompanyId: () => activeCompanyInfo(queryClient)?.id,
  ksef: () => ksefStore.getState(),
  prompt: () => backgroundPromptStore.getState(),
  recurring: () => recurringRunStore.getState(),
  show: showNotice,
  dismiss: (id) => notify.dismiss(id),
  sync: {
    done: showSyncDone,
    failed: showSyncFailed,
    failures: (failures, lead) => showSyncFailures(failures, () => syncFailuresDialog.getState().openDialog(), lead),
  },
  rateLimited: showRateLimited,
  syncInvoices: () => commands.ksefSyncInvoices() as Promise<{ new_invoices?: number; updated_invoices?: number }>,
  rateLimitRemaining: commands.ksefRateLimitRemaining,
  guarded: (navigate) => navigationGuard.getState().guardedNavigate(navigate),
  openSettings: (tab) => shellOps.navigateToSettings(tab),
  openInEditor: (invoiceId) => shellStore.getState().openInEditor(invoiceId),
  openDraft: (draft) => shellStore.getState().openDraft(draft),
  showWhitelistAlerts: () => {
    invoiceDisplayStore.getState().showWhitelistAlerts();
    shellStore.getState().restartInvoices();
    shellStore.getState().show("invoices");
  },
  showRecurringPage: () => shellStore.getState().show("recurring"),
  memory: { hostState: null, whitelistErrors: new Set() },
};

const listenPayload: Listen = (event, handler) => listen(event, ({ payload }) => handler(payload));

const MENU_FAILURE = "Nie można zarejestrować obsługi skrótów klawiszowych. Uruchom ponownie aplikację.";
const NOTIFICATION_FAILURE = "Nie można zarejestrować obsługi powiadomień. Uruchom ponownie aplikację.";

// The menu events and "notification:error"; at most one warning however many fail.
export async function subscribeMenu(listenTo: Listen, ops: ShellOps, ctx: EventContext): Promise<() => void> {
  const stops: (() => void)[] = [];
  let warned = false;
  const tell = (text: string) => {
    if (warned) return;
    warned = true;
    ctx.show({ type: "warning", text });
  };
  for (const [event, action] of MENU_EVENTS) {
    try {
      stops.push(await listenTo(event, (payload) => action(ops, payload)));
    } catch (error) {
      console.error(`Failed to subscribe to ${event}:`, error);
      tell(MENU_FAILURE);
    }
  }
  try {
    stops.push(await listenTo(ROWS.notificationError.event, (payload) => handleEvent(ROWS.notificationError, payload, ctx)));
  } catch (error) {
    console.error("Failed to subscribe to notification:error:", error);
    tell(NOTIFICATION_FAILURE);
  }
  return () => stops.forEach((stop) => stop());
}

let started: Promise<() => void> | null = null;

// "app:ready" once the page listens; a failure only warns.
async function ready(): Promise<void> {
  try {
    await emit("app:ready");
  } catch (error) {
    console.error("Emitting app:ready failed:", error);
    notify.warning(
      "Nie udało się zainicjalizować ochrony geometrii okna. Jeśli okno wydaje się nieprawidłowe, użyj menu Okno → Resetuj rozmiar okna.",
    );
  }
}

// Once per page, after the first draw: the hand-overs, "app:ready", then the other subscriptions
// and the parked notices.
export function startShell(): Promise<() => void> {
  if (started) return started;
  started = (async () => {
    // The window is shown, and the command line's hand-over taken at its first focus, only
    // once the page listens to the hand-overs (an event sent before would be lost).
    const stopEvents = await subscribeAll(
      SUBSCRIPTION_GROUPS,
      listenPayload,
      liveContext,
      {
        takeQueueReturnedNotices: commands.takeQueueReturnedNotices,
        takeSendingRecoveryNotice: commands.takeSendingRecoveryNotice,
        daemonStatus: commands.daemonStatus,
        takeCorruptPreferencesNotices: commands.takeCorruptPreferencesNotices,
        outageStatus: commands.ksefGetOutageStatus,
      },
      ready,
    );
    const stopMenu = await subscribeMenu(listenPayload, shellOps, liveContext);
    return () => {
      stopEvents();
      stopMenu();
    };
  })();
  return started;
}

// ------------------------------------------------------------ recurring-run notices for the pages

// After a schedule was resumed, changed or deleted: its failure no longer counts.
export function forgetRecurringFailure(companyId: number | null | undefined, scheduleId: number): void {
  if (companyId === null || companyId === undefined) return;
  if (recurringRunStore.getState().forgetSchedule(companyId, scheduleId)) notify.dismiss(`recurring-run-failures:${companyId}`);
}
