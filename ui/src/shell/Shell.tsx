import { useEffect, useLayoutEffect, useMemo, useState } from "react";
import { emit, formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { toCompanyInfo, useActiveCompany } from "../shared/queryClient";
import { loadToasts } from "../shared/toasts";
import { WorkBar } from "../shared/ui/WorkSign";
import { SyncFailuresBanner } from "./failures/SyncFailuresBanner";
import { EDITABLE_FOCUS_EVENT, isTextField, shortcutFor, shellOps } from "./ops";
import { loadPages, renderPage, type PageProps } from "./pages";
import { loadPopups, usePopups } from "./popupsLater";
import { OutageBanner } from "./OutageBanner";
import { SendQueueBlockerBanner } from "./SendQueueBlockerBanner";
import { Sidebar } from "./Sidebar";
import { shellStore, useShell } from "./shellStore";
import { startShell } from "./start";

function usePageProps(): PageProps {
  const state = useShell((s) => s);
  return useMemo(
    () => ({
      settings: { initialTab: state.settingsTab, onInitialTabConsumed: state.consumeSettingsTab },
      invoices: {
        resetCounter: state.invoicesResetCounter,
        pendingEditId: state.pendingEditId,
        onPendingEditConsumed: state.consumeEdit,
        pendingDetailId: state.pendingDetailId,
        onPendingDetailConsumed: state.consumeDetail,
        pendingDraft: state.pendingDraft,
        onPendingDraftConsumed: state.consumeDraft,
        onOpenSettings: (tab?: string) => shellOps.navigateToSettings(tab),
      },
      contractors: { openForm: state.contractorsOpenForm, onOpenFormConsumed: state.consumeContractorForm },
      proformas: { onOpenInvoice: (id: number) => shellOps.openInvoiceDetail(id) },
      createInstance: state.createInstance,
    }),
    [state],
  );
}

// The page's root: sidebar, banners, the current page and the dialogs above them.
export function Shell() {
  const company = useActiveCompany();
  const page = useShell((state) => state.page);
  const props = usePageProps();
  const info = toCompanyInfo(company.data);
  const settled = company.isSuccess || company.isError;
  const popups = usePopups();

  // Marked on the root once every subscription is made (automation waits for it).
  // Started as soon as the shell is in the document, before the page is laid out and painted,
  // so that the window's answers arrive meanwhile.
  const [listening, setListening] = useState(false);
  useLayoutEffect(() => {
    void startShell().then(() => {
      setListening(true);
      // What the first screen was drawn without, in the order it is likely needed.
      void loadPopups()
        .catch(() => {})
        .then(loadToasts)
        .catch(() => {})
        .then(loadPages);
    });
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      event.preventDefault();
      event.stopPropagation();
      shortcut.run(shellOps);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // The window hands the menu's shortcut keys to a focused text field first; it learns here
  // whether the focus is in one.
  useEffect(() => {
    let last = false;
    const check = () => {
      const now = isTextField(document.activeElement);
      if (now === last) return;
      last = now;
      emit(EDITABLE_FOCUS_EVENT, now).catch((error) => console.error("Failed to report the focus:", error));
    };
    const report = () => setTimeout(check, 0);
    document.addEventListener("focusin", report);
    document.addEventListener("focusout", report);
    // A focused field that is removed from the page may leave without a focusout.
    const watch = setInterval(() => last && check(), 500);
    return () => {
      document.removeEventListener("focusin", report);
      document.removeEventListener("focusout", report);
      clearInterval(watch);
    };
  }, []);

  useEffect(() => {
    if (company.isError) notify.error(`Nie udało się załadować aktywnej firmy: ${formatError(company.error)}`);
  }, [company.isError, company.error]);

  // Without a company only the settings are of use: they open on the companies tab.
  useEffect(() => {
    if (company.isSuccess && !info && shellStore.getState().page !== "settings") shellStore.getState().openSettings("companies");
  }, [company.isSuccess, info]);

  const drawn = settled && (info !== undefined || page === "settings");
  return (
    <div data-slot="shell" data-listening={listening || undefined} className="flex h-screen bg-zinc-50 text-foreground dark:bg-zinc-950">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col overflow-hidden bg-background">
        <OutageBanner />
        <SyncFailuresBanner />
        <SendQueueBlockerBanner onOpenCompany={() => shellOps.navigateToSettings("companies")} />
        <div className="relative flex min-h-0 flex-1 flex-col">
          <WorkBar />
          <div data-slot="page" data-page={page} className="min-h-0 flex-1 overflow-y-auto">
            {drawn && renderPage(page, props)}
          </div>
        </div>
      </main>
      {/* Closed at the start; they join once the page listens (their stores may already ask
          for them then, and they open as they are drawn). */}
      {listening && popups && <popups.ShellDialogs />}
    </div>
  );
}
