// The shell's operations: the only place that switches pages, and the menu and keyboard
// tables that reach them.

import type { QueryClient } from "@tanstack/react-query";
import type { StoreApi } from "zustand/vanilla";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { handleSyncBusyError, notify, showSyncDone, showSyncFailed, showSyncFailures } from "../shared/notify";
import { activeCompanyInfo, invalidateAfterSync, queryClient } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import type { SyncFailure } from "../shared/texts";
import { fontSizeStore, type FontSizeState } from "../stores/fontSizeStore";
import { ksefStore, type KsefState } from "../stores/ksefStore";
import { navigationGuard, type NavigationGuardState } from "../stores/navigationGuard";
import { syncFailuresDialog } from "../stores/syncFailuresDialog";
import { resolvedTheme, themeStore, type ThemeState } from "../stores/themeStore";
import { syncResultText } from "./notices";
import { shellStore, type ShellState } from "./shellStore";

export const NO_COMPANY_WARNING = "Najpierw utwórz firmę w ustawieniach.";
export const CREATE_NEW_EVENT = "app:create-new";
// Told to the window whenever the focus enters or leaves a text field.
export const EDITABLE_FOCUS_EVENT = "shell:editable-focus";

// Pages whose own "new" form answers the create-new request.
const CREATES_IN_PLACE = new Set(["invoices", "invoice-create", "contractors", "bank-accounts", "products"]);

type SyncResult = {
  new_invoices?: number;
  updated_invoices?: number;
  skipped_duplicates?: number;
  failures?: SyncFailure[];
};

export type SyncToasts = {
  done: (text: string) => void;
  failed: (text: string, type?: "error" | "warning") => void;
  failures: (failures: SyncFailure[], openDetails: () => void, lead?: string) => void;
  busy: (error: unknown) => boolean;
};

export type ShellDeps = {
  client: QueryClient;
  // The read of the active company, for a switch asked for before the shell has it.
  readActiveCompany: () => Promise<unknown>;
  shell: StoreApi<ShellState>;
  guard: StoreApi<NavigationGuardState>;
  ksef: StoreApi<KsefState>;
  theme: StoreApi<ThemeState>;
  fontSize: StoreApi<FontSizeState>;
  systemPrefersDark: () => boolean;
  sync: () => Promise<SyncResult>;
  daemonStart: () => Promise<unknown>;
  daemonStop: () => Promise<unknown>;
  toast: { warning: (text: string) => void; info: (text: string) => void; error: (text: string) => void };
  syncToasts: SyncToasts;
  openSyncFailures: () => void;
  dispatchCreateNew: () => void;
};

export type SyncOptions = { nothingNew: "-" | "—"; failurePrefix: string; onError?: (error: unknown) => void };

export function createShellOps(deps: ShellDeps) {
  const { client, shell, guard, ksef } = deps;
  const hasCompany = () => activeCompanyInfo(client) !== undefined;
  const guarded = (navigate: () => void) => guard.getState().guardedNavigate(navigate);

  // Runs the action with a company, else warns; right after start the company may still be
  // on its way, and "no company" is told only once it is read.
  const withCompany = (action: () => void) => {
    const known = client.getQueryState(queryKeys.activeCompany)?.status === "success";
    const decide = () => (hasCompany() ? action() : deps.toast.warning(NO_COMPANY_WARNING));
    if (known) {
      decide();
      return;
    }
    void client
      .fetchQuery({ queryKey: queryKeys.activeCompany, queryFn: deps.readActiveCompany })
      .catch((error) => console.error("Failed to read the active company:", error))
      .then(decide);
  };

  const navigateIfCompany = (page: string) =>
    withCompany(() =>
      guarded(() => {
        if (page === "invoices") shell.getState().restartInvoices();
        shell.getState().show(page);
      }),
    );

  const navigateToSettings = (tab?: string | null) => guarded(() => shell.getState().openSettings(tab ?? null));

  const handleCreateNew = () =>
    withCompany(() => {
      if (CREATES_IN_PLACE.has(shell.getState().page)) guarded(deps.dispatchCreateNew);
      else guarded(() => shell.getState().show("invoice-create"));
    });

  const toggleTheme = () => {
    const theme = deps.theme.getState();
    const dark = resolvedTheme(theme.theme, { systemPrefersDark: deps.systemPrefersDark, setDark: () => {} }) === "dark";
    theme.setTheme(dark ? "light" : "dark");
  };

  // One synchronisation of the active company started by the page; the shortcut and the
  // dashboard differ only in their texts.
  const runSync = async (options: SyncOptions): Promise<void> => {
    const company = activeCompanyInfo(client);
    ksef.getState().start();
    try {
      const result = await deps.sync();
      const text = syncResultText(result, options.nothingNew);
      if ((result.failures ?? []).length > 0) deps.syncToasts.failures(result.failures!, deps.openSyncFailures, text);
      else deps.syncToasts.done(text);
    } catch (error) {
      console.error(`KSeF synchronisation failed (NIP ${company?.nip ?? "?"}):`, error);
      options.onError?.(error);
      if (!deps.syncToasts.busy(error)) deps.syncToasts.failed(`${options.failurePrefix}${formatError(error)}`);
    } finally {
      ksef.getState().done();
      void invalidateAfterSync(client);
    }
  };

  const syncKsef = async () => {
    if (!hasCompany()) {
      deps.toast.warning(NO_COMPANY_WARNING);
      return;
    }
    if (ksef.getState().activeOps > 0) {
      deps.toast.info("Synchronizacja KSeF jest już w toku");
      return;
    }
    await runSync({ nothingNew: "-", failurePrefix: "Synchronizacja KSeF nie powiodła się: " });
  };

  const daemonCall = (call: () => Promise<unknown>) => async () => {
    try {
      await call();
    } catch (error) {
      deps.toast.error(formatError(error));
    }
  };

  return {
    navigateIfCompany,
    navigateToSettings,
    handleCreateNew,
    toggleTheme,
    syncKsef,
    runSync,
    daemonStart: daemonCall(deps.daemonStart),
    daemonStop: daemonCall(deps.daemonStop),
    // The dashboard holds no unsaved data and switches directly.
    showPage: (page: string) => shell.getState().show(page),
    openContractorForm: () => guarded(() => shell.getState().openContractorForm()),
    openInvoiceDetail: (invoiceId: number) => shell.getState().openInDetail(invoiceId),
    guarded,
    zoomIn: () => deps.fontSize.getState().increase(),
    zoomOut: () => deps.fontSize.getState().decrease(),
    zoomReset: () => deps.fontSize.getState().reset(),
  };
}

export type ShellOps = ReturnType<typeof createShellOps>;

// ------------------------------------------------------------ menu events and shortcuts

export const MENU_EVENTS: readonly (readonly [string, (ops: ShellOps, payload: unknown) => void])[] = [
  ["view:zoom-in", (ops) => ops.zoomIn()],
  ["view:zoom-out", (ops) => ops.zoomOut()],
  ["view:zoom-reset", (ops) => ops.zoomReset()],
  ["nav:dashboard", (ops) => ops.navigateIfCompany("dashboard")],
  ["nav:invoices", (ops) => ops.navigateIfCompany("invoices")],
  ["nav:contractors", (ops) => ops.navigateIfCompany("contractors")],
  ["nav:bank-accounts", (ops) => ops.navigateIfCompany("bank-accounts")],
  ["nav:settings", (ops, payload) => ops.navigateToSettings(typeof payload === "string" ? payload : null)],
  ["action:new-invoice", (ops) => ops.handleCreateNew()],
  ["action:toggle-theme", (ops) => ops.toggleTheme()],
  ["action:sync-ksef", (ops) => void ops.syncKsef()],
  ["action:daemon-start", (ops) => void ops.daemonStart()],
  ["action:daemon-stop", (ops) => void ops.daemonStop()],
];

type Shortcut = { keys: string[]; shift: boolean; run: (ops: ShellOps) => void };

// Keys with Control (or Command) held; "shift" marks the two that need Shift too.
export const SHORTCUTS: readonly Shortcut[] = [
  { keys: ["=", "+"], shift: false, run: (ops) => ops.zoomIn() },
  { keys: ["-"], shift: false, run: (ops) => ops.zoomOut() },
  { keys: ["0"], shift: false, run: (ops) => ops.zoomReset() },
  { keys: ["1"], shift: false, run: (ops) => ops.navigateIfCompany("dashboard") },
  { keys: ["2"], shift: false, run: (ops) => ops.navigateIfCompany("invoices") },
  { keys: ["3"], shift: false, run: (ops) => ops.navigateIfCompany("contractors") },
  { keys: ["4"], shift: false, run: (ops) => ops.navigateIfCompany("bank-accounts") },
  { keys: ["5"], shift: false, run: (ops) => ops.navigateIfCompany("recurring") },
  { keys: ["6"], shift: false, run: (ops) => ops.navigateToSettings() },
  { keys: ["n"], shift: false, run: (ops) => ops.handleCreateNew() },
  { keys: ["d"], shift: true, run: (ops) => ops.toggleTheme() },
  { keys: ["s"], shift: true, run: (ops) => void ops.syncKsef() },
];

type KeyTarget = { tagName?: string; isContentEditable?: boolean; getAttribute?: (name: string) => string | null } | null;

export function isTextField(target: KeyTarget): boolean {
  if (!target) return false;
  const tag = (target.tagName ?? "").toUpperCase();
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if (target.isContentEditable) return true;
  return target.getAttribute?.("role") === "textbox";
}

type KeyPress = { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; target: unknown };

// The shortcut a key press stands for, or none (then the web view acts as usual).
export function shortcutFor(event: KeyPress): Shortcut | undefined {
  if (!event.ctrlKey && !event.metaKey) return undefined;
  if (isTextField(event.target as KeyTarget)) return undefined;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  return SHORTCUTS.find(
    (shortcut) => shortcut.keys.includes(key) && (shortcut.shift === event.shiftKey || key === "+"),
  );
}

// ------------------------------------------------------------ the page's own operations

const prefersDark = () => typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches;

export const liveSyncToasts: SyncToasts = {
  done: showSyncDone,
  failed: showSyncFailed,
  failures: showSyncFailures,
  busy: (error) => handleSyncBusyError(error),
};

export const shellOps = createShellOps({
  client: queryClient,
  readActiveCompany: commands.getActiveCompany,
  shell: shellStore,
  guard: navigationGuard,
  ksef: ksefStore,
  theme: themeStore,
  fontSize: fontSizeStore,
  systemPrefersDark: prefersDark,
  sync: () => commands.ksefSyncInvoices() as Promise<SyncResult>,
  daemonStart: commands.daemonStart,
  daemonStop: commands.daemonStop,
  toast: { warning: (text) => notify.warning(text), info: (text) => notify.info(text), error: (text) => notify.error(text) },
  syncToasts: liveSyncToasts,
  openSyncFailures: () => syncFailuresDialog.getState().openDialog(),
  dispatchCreateNew: () => window.dispatchEvent(new Event(CREATE_NEW_EVENT)),
});

// The shell's operations under the names the pages use.
export const navigateIfCompany = shellOps.navigateIfCompany;
export const navigateToSettings = shellOps.navigateToSettings;
export const handleCreateNew = shellOps.handleCreateNew;
export const syncKsef = shellOps.syncKsef;
