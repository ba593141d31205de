import { useEffect, useRef, type ComponentProps } from "react";
import { blanksBefore, checkDecimalText, editDecimalText, type DecimalOptions } from "../decimalText";
import { cn } from "./cn";

type Props = Omit<ComponentProps<"input">, "onChange" | "value"> &
  DecimalOptions & { value: string; onValueChange: (text: string) => void };

// Insertions the field decides itself, before the browser merges them into the old text.
const INSERTIONS = new Set(["insertText", "insertReplacementText", "insertFromDrop", "insertFromYank"]);

// A text field for amounts, quantities, rates and day counts. Typed and pasted text replaces the
// selection as text (editDecimalText); the change check below only sees deletions and input
// methods, and keeps the last accepted text when they break the rule.
export function DecimalInput({ value, onValueChange, allowNegative, maxDecimals, className, onPaste, ...rest }: Props) {
  const field = useRef<HTMLInputElement>(null);
  const latest = useRef({ onValueChange, allowNegative, maxDecimals });
  latest.current = { onValueChange, allowNegative, maxDecimals };

  const insert = (input: HTMLInputElement, inserted: string) => {
    const { allowNegative, maxDecimals, onValueChange } = latest.current;
    const end = input.selectionEnd ?? input.value.length;
    const edit = editDecimalText(input.value, input.selectionStart ?? end, end, inserted, { allowNegative, maxDecimals });
    if (!edit.accepted) return;
    input.value = edit.text;
    input.setSelectionRange(edit.caret, edit.caret);
    onValueChange(edit.text);
  };

  useEffect(() => {
    const input = field.current;
    if (!input) return;
    if (input.value === "NaN") {
      input.value = "";
      latest.current.onValueChange("");
    }
    const beforeInput = (event: InputEvent) => {
      if (!INSERTIONS.has(event.inputType) || input.readOnly || input.disabled) return;
      event.preventDefault();
      insert(input, event.data ?? event.dataTransfer?.getData("text/plain") ?? "");
    };
    input.addEventListener("beforeinput", beforeInput);
    return () => input.removeEventListener("beforeinput", beforeInput);
  }, []);

  return (
    <input
      {...rest}
      ref={field}
      type="text"
      inputMode="decimal"
      autoComplete="off"
      value={value}
      className={cn(
        "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring",
        className,
      )}
      onPaste={(event) => {
        onPaste?.(event);
        const input = event.currentTarget;
        if (event.defaultPrevented || input.readOnly || input.disabled) return;
        event.preventDefault();
        insert(input, event.clipboardData.getData("text"));
      }}
      onChange={(event) => {
        const input = event.currentTarget;
        const typed = input.value;
        const caret = input.selectionStart ?? typed.length;
        const verdict = checkDecimalText(typed, value, { allowNegative, maxDecimals });
        if (!verdict.accepted) {
          const added = typed.length - value.length;
          input.value = value;
          const back = Math.max(0, caret - Math.max(0, added));
          input.setSelectionRange(back, back);
          return;
        }
        if (verdict.text !== typed) {
          input.value = verdict.text;
          const at = caret - blanksBefore(typed, caret);
          input.setSelectionRange(at, at);
        }
        onValueChange(verdict.text);
      }}
    />
  );
}
