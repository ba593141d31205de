import { Bug, Lightbulb, Loader2, MessageSquare } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { commands } from "../../shared/commands";
import { appVersion } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { pageSettings } from "../../shared/settings";
import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { Tooltip } from "../../shared/ui/tooltip";
import { notificationStore } from "../../stores/notificationStore";
import { ContactButton } from "../sidebarButtons";
import {
  BODY_MAX,
  emptyForm,
  FEEDBACK_KINDS,
  sendFeedback,
  TITLE_MAX,
  validate,
  type FeedbackForm,
  type FeedbackKind,
  type SendDeps,
} from "./feedback";

const dialogStore = createStore<{ open: boolean; kind: FeedbackKind }>()(() => ({ open: false, kind: "bug" }));
export const openFeedback = (kind: FeedbackKind) => dialogStore.setState({ open: true, kind });

const ICONS = { bug: Bug, feature: Lightbulb, other: MessageSquare } as const;

export const FEEDBACK_NOTE =
  "Razem ze zgłoszeniem wyślemy: wersję aplikacji, środowisko KSeF, wersję systemu i ostatnie powiadomienia " +
  "(mogą zawierać nazwy firm i numery faktur).";

const liveDeps = (): SendDeps => ({
  serviceUrl: pageSettings()?.feedbackUrl ?? "",
  appVersion,
  environment: commands.getCurrentEnvironment,
  logTail: commands.getLogTail,
  notifications: () => notificationStore.getState().items,
  userAgent: navigator.userAgent,
  fetch: (url, init) => fetch(url, init),
  warn: (text) => notify.warning(text),
});

// The contact button of the sidebar's footer with its three kinds of report.
export function ContactMenu({ initiallyOpen = false }: { initiallyOpen?: boolean }) {
  return (
    <DropdownMenu.Root defaultOpen={initiallyOpen}>
      <Tooltip text="Kontakt">
        <DropdownMenu.Trigger asChild>
          <ContactButton />
        </DropdownMenu.Trigger>
      </Tooltip>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          side="right"
          align="end"
          sideOffset={8}
          className="z-50 min-w-48 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
        >
          {FEEDBACK_KINDS.map(({ kind, label }) => {
            const Icon = ICONS[kind];
            return (
              <DropdownMenu.Item
                key={kind}
                onSelect={() => openFeedback(kind)}
                className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent"
              >
                <Icon className="size-4" aria-hidden />
                {label}
              </DropdownMenu.Item>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

const field = "w-full rounded-md border border-input bg-background px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-ring";

export function FeedbackDialog() {
  const { open, kind } = useStore(dialogStore);
  const [form, setForm] = useState<FeedbackForm>(emptyForm());
  const [tried, setTried] = useState(false);
  const [sending, setSending] = useState(false);
  const [openedFor, setOpenedFor] = useState<{ open: boolean; kind: FeedbackKind }>({ open: false, kind });

  // Every opening starts from the defaults with the chosen kind.
  if (open !== openedFor.open || kind !== openedFor.kind) {
    setOpenedFor({ open, kind });
    if (open) {
      setForm(emptyForm(kind));
      setTried(false);
    }
  }

  const errors = tried ? validate(form) : {};
  const set = <K extends keyof FeedbackForm>(name: K, value: FeedbackForm[K]) => setForm((now) => ({ ...now, [name]: value }));
  const close = () => dialogStore.setState({ open: false });

  const send = async () => {
    setTried(true);
    if (Object.keys(validate(form)).length > 0) return;
    setSending(true);
    try {
      const outcome = await sendFeedback(form, liveDeps());
      if (outcome.ok) {
        notify.success(outcome.message);
        setForm(emptyForm(kind));
        close();
      } else notify.error(outcome.message);
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !sending && close()}>
      <DialogContent data-slot="feedback-dialog">
        <DialogTitle>Wyślij zgłoszenie</DialogTitle>
        <DialogDescription>Zgłoś błąd, zaproponuj nową funkcję lub podziel się opinią.</DialogDescription>
        <form
          className="space-y-3"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            void send();
          }}
        >
          <label className="block space-y-1 text-sm">
            <span className="font-medium">Typ</span>
            <select name="type" className={field} value={form.type} onChange={(event) => set("type", event.target.value as FeedbackKind)}>
              {FEEDBACK_KINDS.map(({ kind: value, label }) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <label className="block space-y-1 text-sm">
            <span className="font-medium">Krótki opis</span>
            <input
              name="title"
              className={field}
              maxLength={TITLE_MAX}
              placeholder="Opisz problem lub propozycję"
              value={form.title}
              onChange={(event) => set("title", event.target.value)}
            />
            {errors.title && <span className="text-xs text-destructive-foreground">{errors.title}</span>}
          </label>
          <label className="block space-y-1 text-sm">
            <span className="font-medium">Szczegółowy opis</span>
            <textarea
              name="body"
              rows={4}
              className={field}
              maxLength={BODY_MAX}
              placeholder="Opisz szczegółowo co się dzieje lub czego oczekujesz"
              value={form.body}
              onChange={(event) => set("body", event.target.value)}
            />
            {errors.body && <span className="text-xs text-destructive-foreground">{errors.body}</span>}
          </label>
          <label className="block space-y-1 text-sm">
            <span className="font-medium">Email kontaktowy (opcjonalny)</span>
            <input
              name="email"
              type="email"
              className={field}
              placeholder="jan.kowalski@example.com"
              value={form.email}
              onChange={(event) => set("email", event.target.value)}
            />
            {errors.email && <span className="text-xs text-destructive-foreground">{errors.email}</span>}
          </label>
          <label className="flex items-center gap-2 text-sm">
            <input name="includeLogs" type="checkbox" checked={form.includeLogs} onChange={(event) => set("includeLogs", event.target.checked)} />
            Dołącz logi aplikacji (ostatnie 50 linii)
          </label>
          <p className="text-xs text-muted-foreground">{FEEDBACK_NOTE}</p>
          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" disabled={sending} onClick={close}>
              Anuluj
            </Button>
            <Button type="submit" disabled={sending}>
              {sending && <Loader2 className="size-4 animate-spin" aria-hidden />}
              Wyślij zgłoszenie
            </Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
