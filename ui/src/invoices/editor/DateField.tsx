// A date field taking "DD.MM.RRRR" with a Polish calendar; the form gets "YYYY-MM-DD" or empty.

import { CalendarDays } from "lucide-react";
import { Popover } from "radix-ui";
import { useEffect, useState } from "react";
import { DayPicker } from "react-day-picker";
import { pl } from "react-day-picker/locale";
import "react-day-picker/style.css";
import { cn } from "../../shared/ui/cn";
import { groupDateDigits, isoToShown, pastedDate, shownToIso } from "./dates";
import { inputClass } from "./fields";

type Props = { id: string; value: string; onChange: (iso: string) => void; disabled?: boolean; ariaLabel?: string; invalid?: boolean };

export function DateField({ id, value, onChange, disabled, ariaLabel, invalid }: Props) {
  const [text, setText] = useState(isoToShown(value));
  const [open, setOpen] = useState(false);
  // The form's value wins whenever it changes from outside.
  useEffect(() => {
    setText((current) => (shownToIso(current) === value ? current : isoToShown(value)));
  }, [value]);

  const take = (shown: string) => {
    setText(shown);
    const iso = shownToIso(shown);
    if (iso !== value) onChange(iso);
  };
  const selected = value ? new Date(`${value}T12:00:00`) : undefined;

  return (
    <div className="flex gap-1">
      <input
        id={id}
        aria-label={ariaLabel}
        aria-invalid={invalid || undefined}
        className={cn(inputClass, "min-w-0")}
        inputMode="numeric"
        autoComplete="off"
        placeholder="DD.MM.RRRR"
        disabled={disabled}
        value={text}
        onChange={(event) => take(groupDateDigits(event.currentTarget.value))}
        onPaste={(event) => {
          const pasted = pastedDate(event.clipboardData.getData("text"));
          if (pasted === undefined) return;
          event.preventDefault();
          take(pasted);
        }}
        onBlur={() => {
          if (shownToIso(text) === "" && text !== "") take("");
        }}
      />
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger asChild>
          <button
            type="button"
            disabled={disabled}
            aria-label="Otwórz kalendarz"
            className="inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-md border border-input hover:bg-accent"
          >
            <CalendarDays className="size-4" />
          </button>
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="z-50 rounded-md border border-border bg-popover p-2 text-popover-foreground shadow" sideOffset={4}>
            <DayPicker
              mode="single"
              locale={pl}
              weekStartsOn={1}
              selected={selected}
              defaultMonth={selected}
              onSelect={(day) => {
                if (!day) return;
                const pad = (n: number) => String(n).padStart(2, "0");
                take(`${pad(day.getDate())}.${pad(day.getMonth() + 1)}.${day.getFullYear()}`);
                setOpen(false);
              }}
            />
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    </div>
  );
}
