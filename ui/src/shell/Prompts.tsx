import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Loader2, TriangleAlert, X } from "lucide-react";
import { Dialog as DialogPrimitive } from "radix-ui";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { queryKeys } from "../shared/queryKeys";
import { Button } from "../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../shared/ui/dialog";
import { navigationGuard, useNavigationGuard } from "../stores/navigationGuard";
import { backgroundPromptStore, useBackgroundPrompt } from "./backgroundPromptStore";
import { useFormsIdle } from "./formsIdle";
import { environmentWord, sessionInvoicesText } from "./notices";
import { navigateToSettings } from "./ops";

export function UnsavedChangesDialog() {
  const pending = useNavigationGuard((state) => state.pendingNavigation);
  return (
    <Dialog open={pending !== null} onOpenChange={(next) => !next && navigationGuard.getState().cancelNavigation()}>
      <DialogContent>
        <DialogTitle>Niezapisane zmiany</DialogTitle>
        <DialogDescription>Masz niezapisane zmiany. Czy na pewno chcesz wyjść?</DialogDescription>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={() => navigationGuard.getState().cancelNavigation()}>
            Anuluj
          </Button>
          <Button variant="destructive" onClick={() => navigationGuard.getState().confirmNavigation()}>
            Wyjdź bez zapisywania
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

// The test-environment warning's state for the life of the page: acknowledged once, it stays
// away however often the shell is drawn again; `open` lets the other prompts wait for it.
export const environmentWarningStore = createStore<{ acknowledged: boolean; open: boolean }>()(() => ({
  acknowledged: false,
  open: false,
}));
const setAcknowledged = (acknowledged: boolean) => environmentWarningStore.setState({ acknowledged });

// Every modal dialog of the page draws the shared overlay.
const modalOnScreen = () => document.querySelector('[data-slot="dialog-overlay"]') !== null;

// Whether a modal dialog is on screen, watched only while `watch` holds.
function useModalOnScreen(watch: boolean): boolean {
  const [onScreen, setOnScreen] = useState(modalOnScreen);
  useEffect(() => {
    if (!watch) return;
    const check = () => setOnScreen(modalOnScreen());
    check();
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, [watch]);
  return onScreen;
}

// Whether the test-environment warning may open now: the window works against the test or demo
// environment and the warning was not read in this start of the page; and, as a question the
// program asks by itself, it waits until no form is being edited and no other dialog shows.
export function environmentWarningMayOpen(state: {
  env: string | undefined;
  acknowledged: boolean;
  formsIdle: boolean;
  otherDialog: boolean;
}): boolean {
  const due = !state.acknowledged && (state.env === "test" || state.env === "demo");
  return due && state.formsIdle && !state.otherDialog;
}

// Once per start of the page while the window works against the test or demo environment; once
// open it stays until read, whatever the page behind it does.
export function TestEnvironmentDialog() {
  const environment = useQuery({ ...queries.currentEnvironment() });
  const acknowledged = useStore(environmentWarningStore, (state) => state.acknowledged);
  const [shown, setShown] = useState(false);
  const env = environment.data;
  const due = !acknowledged && (env === "test" || env === "demo");
  const otherModal = useModalOnScreen(due && !shown);
  const idle = useFormsIdle();
  useEffect(() => {
    if (shown) return;
    if (environmentWarningMayOpen({ env, acknowledged, formsIdle: idle, otherDialog: otherModal || modalOnScreen() })) setShown(true);
  }, [env, acknowledged, shown, otherModal, idle]);
  const open = due && shown;
  useEffect(() => {
    environmentWarningStore.setState({ open });
  }, [open]);
  if (!open) return null;
  const word = environmentWord(env);
  return (
    <Dialog open onOpenChange={(next) => !next && setAcknowledged(true)}>
      <DialogContent data-slot="test-environment-warning">
        <DialogTitle className="flex items-center gap-2">
          <TriangleAlert className="size-5 text-amber-500" aria-hidden />
          Ostrzeżenie — środowisko {word}
        </DialogTitle>
        <div className="space-y-2 text-sm">
          <DialogDescription className="text-foreground">
            Środowisko {word} KSeF umożliwia logowanie za pomocą samego numeru NIP — bez hasła ani tokenu.
          </DialogDescription>
          <p>
            <strong>Wszystkie dane wysłane do środowiska {word}</strong> są publicznie dostępne i mogą zostać odczytane
            przez dowolną osobę znającą NIP firmy.
          </p>
          <p>Nie wysyłaj prawdziwych faktur ani danych kontrahentów do tego środowiska. Używaj wyłącznie danych testowych.</p>
        </div>
        <div className="flex justify-end gap-2">
          <Button
            variant="outline"
            onClick={() => {
              setAcknowledged(true);
              navigateToSettings("ksef");
            }}
          >
            Ustawienia KSeF
          </Button>
          <Button variant="destructive" onClick={() => setAcknowledged(true)}>
            Rozumiem, kontynuuj
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

export const EPOCH_CHANGED_WARNING =
  "Środowisko było przełączane w trakcie odpowiedzi; tryb pracy w tle mógł zapisać się w poprzednim środowisku. Sprawdź go w Ustawieniach → KSeF → Praca w tle.";

export type PromptDeps = {
  setMode: () => Promise<{ login_start_notice?: string | null } | null | unknown>;
  record: (outcome: "answered" | "dismissed") => Promise<unknown>;
  refreshDaemonStatus: () => void;
  epoch: () => number;
  close: () => void;
  toast: { warning: (text: string) => void; error: (text: string) => void };
};

// "Yes, also while closed": the answer's error, shown in the dialog, or none once done.
export async function answerAlways(startEpoch: number, deps: PromptDeps): Promise<string | null> {
  let answer: unknown;
  try {
    answer = await deps.setMode();
  } catch (error) {
    if (deps.epoch() === startEpoch) return formatError(error);
    deps.toast.error(formatError(error));
    return null;
  }
  deps.refreshDaemonStatus();
  const notice = (answer as { login_start_notice?: unknown } | null)?.login_start_notice;
  if (typeof notice === "string" && notice !== "") deps.toast.warning(notice);
  if (deps.epoch() !== startEpoch) {
    deps.toast.warning(EPOCH_CHANGED_WARNING);
    return null;
  }
  try {
    await deps.record("answered");
  } catch (error) {
    console.error("Failed to record the background prompt answer:", error);
  }
  deps.close();
  return null;
}

// "Only while open": the mode stays; the answer is recorded.
export async function answerWithApp(startEpoch: number, deps: PromptDeps): Promise<string | null> {
  try {
    await deps.record("answered");
  } catch (error) {
    return formatError(error);
  }
  if (deps.epoch() === startEpoch) deps.close();
  return null;
}

export function BackgroundPromptDialog() {
  const client = useQueryClient();
  const prompt = useBackgroundPrompt((state) => state.prompt);
  const newInvoices = useBackgroundPrompt((state) => state.sessionNewInvoices);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const warningOpen = useStore(environmentWarningStore, (state) => state.open);
  // Asked by the program itself, so it waits for the user to finish with a form.
  const idle = useFormsIdle();
  if (!prompt || warningOpen || !idle) return null;

  const deps: PromptDeps = {
    setMode: () => commands.setBackgroundMode("always") as Promise<unknown>,
    record: commands.recordBackgroundPrompt,
    refreshDaemonStatus: () => void client.invalidateQueries({ queryKey: queryKeys.daemonStatus }),
    epoch: () => backgroundPromptStore.getState().epoch,
    close: () => backgroundPromptStore.getState().close(),
    toast: { warning: (text) => notify.warning(text), error: (text) => notify.error(text) },
  };
  const run = async (answer: typeof answerAlways) => {
    setBusy(true);
    setError(null);
    try {
      setError(await answer(backgroundPromptStore.getState().epoch, deps));
    } finally {
      setBusy(false);
    }
  };
  const dismiss = () => {
    if (busy) return;
    backgroundPromptStore.getState().close();
    commands.recordBackgroundPrompt("dismissed").catch((cause) => console.error("Failed to record the dismissal:", cause));
  };

  return (
    <Dialog open onOpenChange={(next) => !next && dismiss()}>
      <DialogContent data-slot="background-prompt">
        {!busy && (
          <DialogPrimitive.Close aria-label="Zamknij" className="absolute top-4 right-4 rounded-sm opacity-70 hover:opacity-100">
            <X className="size-4" aria-hidden />
          </DialogPrimitive.Close>
        )}
        <DialogTitle>Fakton pracuje w tle i synchronizuje faktury z KSeF</DialogTitle>
        {newInvoices > 0 && <p className="text-sm">{sessionInvoicesText(newInvoices)}</p>}
        <DialogDescription className="text-foreground">Czy Fakton ma pobierać faktury także wtedy, gdy jest zamknięta?</DialogDescription>
        {error && (
          <p role="alert" className="text-sm text-destructive-foreground">
            {error}
          </p>
        )}
        <div className="flex flex-col gap-2">
          <Button disabled={busy} onClick={() => void run(answerAlways)}>
            {busy && <Loader2 className="size-4 animate-spin" aria-hidden />}
            Tak, pobieraj faktury także, gdy Fakton jest zamknięta
          </Button>
          <Button variant="outline" disabled={busy} onClick={() => void run(answerWithApp)}>
            Tylko gdy Fakton jest otwarta
          </Button>
        </div>
        {prompt.repeat && (
          <p className="text-xs text-muted-foreground">To okno już się nie pokaże. Tryb zmienisz w Ustawieniach → Praca w tle.</p>
        )}
      </DialogContent>
    </Dialog>
  );
}
