// A date field taking "DD.MM.RRRR" with a Polish calendar; the form gets "YYYY-MM-DD" or empty.
// A date that cannot be read stays as typed, with the field's own error under it, so a slip like
// 30.02 is seen and corrected rather than lost.

import { CalendarDays } from "lucide-react";
import { Popover } from "radix-ui";
import { useEffect, useState } from "react";
import { DayPicker } from "react-day-picker";
import { pl } from "react-day-picker/locale";
import "react-day-picker/style.css";
import { cn } from "../../shared/ui/cn";
import { dateTextProblem, isoToShown, pastedDate, regroupDateText, shownToIso, type DateEditKind } from "./dates";
import { FieldError, inputClass } from "./fields";

type Props = { id: string; value: string; onChange: (iso: string) => void; disabled?: boolean; ariaLabel?: string; invalid?: boolean };

export function DateField({ id, value, onChange, disabled, ariaLabel, invalid }: Props) {
  const [text, setText] = useState(isoToShown(value));
  const [open, setOpen] = useState(false);
  const [left, setLeft] = useState(false);
  const problem = dateTextProblem(text, left);
  const errorId = `${id}-date-error`;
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
    <div>
      <div className="flex gap-1">
        <input
          id={id}
          aria-label={ariaLabel}
          aria-invalid={invalid || problem !== undefined || undefined}
          aria-describedby={problem ? errorId : undefined}
          className={cn(inputClass, "min-w-0")}
          inputMode="numeric"
          autoComplete="off"
          placeholder="DD.MM.RRRR"
          disabled={disabled}
          value={text}
          onFocus={() => setLeft(false)}
          onChange={(event) => {
            const input = event.currentTarget;
            const inputType = (event.nativeEvent as InputEvent).inputType ?? "";
            const kind: DateEditKind = inputType.startsWith("deleteContentBackward")
              ? "deleteBackward"
              : inputType.startsWith("delete")
                ? "deleteForward"
                : "insert";
            const edit = regroupDateText(text, input.value, input.selectionStart ?? input.value.length, kind);
            input.value = edit.text;
            input.setSelectionRange(edit.caret, edit.caret);
            take(edit.text);
          }}
          onPaste={(event) => {
            const pasted = pastedDate(event.clipboardData.getData("text"));
            if (pasted === undefined) return;
            event.preventDefault();
            take(pasted);
          }}
          onBlur={() => setLeft(true)}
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
      <FieldError id={errorId} message={problem} />
    </div>
  );
}
