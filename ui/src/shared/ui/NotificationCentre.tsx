import { CheckCircle2, Info, TriangleAlert, XCircle } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useEffect, useState } from "react";
import { unreadAlerts, useNotifications, type NotificationType } from "../../stores/notificationStore";
import { ageText } from "../texts";
import { cn } from "./cn";
import { BellButton } from "./NotificationBell";
import { Tooltip } from "./tooltip";

const LOOK: Record<NotificationType, { icon: typeof Info; colour: string }> = {
  success: { icon: CheckCircle2, colour: "text-success-foreground" },
  error: { icon: XCircle, colour: "text-destructive-foreground" },
  warning: { icon: TriangleAlert, colour: "text-warning-foreground" },
  info: { icon: Info, colour: "text-info-foreground" },
};

// The bell of the notification centre with its panel; nothing while the centre is empty.
export function NotificationCentre({ initiallyOpen = false }: { initiallyOpen?: boolean }) {
  const items = useNotifications((state) => state.items);
  const { markRead, markAllRead, clear } = useNotifications((state) => state);
  const [open, setOpen] = useState(initiallyOpen);
  const [now, setNow] = useState(() => Date.now());
  const unread = unreadAlerts(items);

  useEffect(() => {
    if (!open) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, [open]);

  if (items.length === 0) return null;
  return (
    <PopoverPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        if (next && unread > 0) markAllRead();
        setOpen(next);
      }}
    >
      <Tooltip text="Powiadomienia">
        <PopoverPrimitive.Trigger asChild>
          <BellButton unread={unread} />
        </PopoverPrimitive.Trigger>
      </Tooltip>
      <PopoverPrimitive.Portal>
        <PopoverPrimitive.Content
          side="right"
          align="end"
          sideOffset={8}
          data-slot="notification-panel"
          className="z-50 flex max-h-[70vh] w-96 flex-col rounded-lg border border-border bg-popover text-popover-foreground shadow-lg"
        >
          <div className="flex items-center justify-end gap-3 border-b border-border px-3 py-2 text-xs">
            {unread > 0 && (
              <button type="button" className="hover:underline" onClick={markAllRead}>
                Oznacz wszystkie jako przeczytane
              </button>
            )}
            <button
              type="button"
              className="hover:underline"
              onClick={() => {
                clear();
                setOpen(false);
              }}
            >
              Wyczyść wszystkie
            </button>
          </div>
          <ul className="overflow-y-auto">
            {items.map((entry) => {
              const { icon: Icon, colour } = LOOK[entry.type];
              return (
                <li key={entry.id}>
                  <button
                    type="button"
                    onClick={() => markRead(entry.id)}
                    className={cn(
                      "flex w-full items-start gap-2 px-3 py-2 text-left text-sm hover:bg-accent",
                      !entry.read && "bg-accent/60",
                    )}
                  >
                    <Icon className={cn("mt-0.5 size-4 shrink-0", colour)} aria-hidden />
                    <span className="flex-1 break-words">{entry.message}</span>
                    <span className="shrink-0 text-xs text-muted-foreground">{ageText(entry.timestamp, now)}</span>
                    {!entry.read && <span className="mt-1.5 size-2 shrink-0 rounded-full bg-blue-500" aria-hidden />}
                  </button>
                </li>
              );
            })}
          </ul>
        </PopoverPrimitive.Content>
      </PopoverPrimitive.Portal>
    </PopoverPrimitive.Root>
  );
}
