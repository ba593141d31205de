// Moves the company's synchronisation mark back to a chosen time and downloads again from
// there at once.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { pl } from "date-fns/locale";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState, type ReactElement } from "react";
import { DayPicker } from "react-day-picker";
import "react-day-picker/style.css";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { handleSyncBusyError, notify, notifyFailure } from "../../shared/notify";
import { invalidateAfterSync } from "../../shared/queryClient";
import { Button } from "../../shared/ui/button";
import { Tooltip } from "../../shared/ui/tooltip";
import { ksefStore, useKsefBusy } from "../../stores/ksefStore";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Section } from "../../parties/controls";
import { calendarBounds, rewindConfirmText, targetDateText, targetFromCalendarDay, targetFromDays } from "./rewind";

const BUSY_TOOLTIP = "Trwa synchronizacja, poczekaj na jej zakończenie";

export function SyncRewindSection() {
  const client = useQueryClient();
  const busy = useKsefBusy();
  // The target with the moment it was chosen: the days shown count from that moment, so the
  // milliseconds until the dialog draws do not turn 7 days into 8.
  const [choice, setChoice] = useState<{ target: Date; chosenAt: Date } | null>(null);
  const target = choice?.target ?? null;
  const choose = (from: (now: Date) => Date) => {
    const now = new Date();
    setChoice({ target: from(now), chosenAt: now });
  };
  const [calendarOpen, setCalendarOpen] = useState(false);

  const rewind = useMutation({
    mutationFn: (at: Date) => commands.rewindKsefSync(targetDateText(at)),
    onSuccess: async () => {
      setChoice(null);
      notify.success("Synchronizacja cofnięta. Pobieram faktury...");
      ksefStore.getState().start();
      try {
        await commands.ksefSyncInvoices();
      } catch (error) {
        if (!handleSyncBusyError(error, "Cofnięcie zapisane, faktury pobierze następna synchronizacja."))
          notify.error(
            `Cofnięcie zapisane, ale pobieranie faktur padło: ${formatError(error)}. Następna synchronizacja ponowi próbę.`,
          );
      } finally {
        void invalidateAfterSync(client);
        ksefStore.getState().done();
      }
    },
    onError: (error) => {
      console.error("Failed to rewind KSeF sync:", error);
      notifyFailure("Nie udało się cofnąć synchronizacji", error);
    },
  });

  const disabled = busy || rewind.isPending;
  const withTooltip = (button: ReactElement, key: string) =>
    busy ? (
      <Tooltip key={key} text={BUSY_TOOLTIP}>
        <span tabIndex={0} title={BUSY_TOOLTIP}>
          {button}
        </span>
      </Tooltip>
    ) : (
      <span key={key}>{button}</span>
    );
  const now = new Date();
  const bounds = calendarBounds(now);

  return (
    <Section title="Odzyskiwanie synchronizacji" data-section="sync-rewind">
      <p className="text-sm text-muted-foreground">
        Cofnij znacznik synchronizacji, aby ponownie pobrać faktury z KSeF z wybranego okresu. Przydatne, gdy któraś
        faktura nie zapisała się poprawnie i nie pojawia się w aplikacji.
      </p>
      <div className="flex flex-wrap gap-2">
        {[1, 7, 30].map((days) =>
          withTooltip(
            <Button
              variant="outline"
              data-rewind-days={days}
              disabled={disabled}
              onClick={() => choose((now) => targetFromDays(now, days))}
            >
              {days === 1 ? "Cofnij o 1 dzień" : `Cofnij o ${days} dni`}
            </Button>,
            String(days),
          ),
        )}
        <PopoverPrimitive.Root open={calendarOpen} onOpenChange={setCalendarOpen}>
          {withTooltip(
            <PopoverPrimitive.Trigger asChild>
              <Button variant="outline" data-action="rewind-pick-date" disabled={disabled}>
                Wybierz datę...
              </Button>
            </PopoverPrimitive.Trigger>,
            "calendar",
          )}
          <PopoverPrimitive.Portal>
            <PopoverPrimitive.Content
              sideOffset={4}
              className="z-50 rounded-md border border-border bg-popover p-3 text-popover-foreground shadow-md"
              data-calendar="rewind"
            >
              <DayPicker
                mode="single"
                locale={pl}
                weekStartsOn={1}
                defaultMonth={target ?? now}
                startMonth={bounds.from}
                endMonth={bounds.to}
                disabled={[{ before: bounds.from }, { after: bounds.to }]}
                selected={target ?? undefined}
                onSelect={(day) => {
                  if (!day) return;
                  setCalendarOpen(false);
                  choose(() => targetFromCalendarDay(day));
                }}
              />
            </PopoverPrimitive.Content>
          </PopoverPrimitive.Portal>
        </PopoverPrimitive.Root>
      </div>
      <ConfirmDialog
        open={target !== null}
        onOpenChange={(open) => !open && setChoice(null)}
        title="Cofnąć synchronizację?"
        description={choice ? rewindConfirmText(choice.target, choice.chosenAt) : undefined}
        confirmLabel="Potwierdź"
        confirmVariant="default"
        pending={rewind.isPending}
        onConfirm={() => target && rewind.mutate(target)}
      />
    </Section>
  );
}
