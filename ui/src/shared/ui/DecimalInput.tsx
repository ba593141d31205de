import { useCallback, useRef, type ComponentProps } from "react";
import { blanksBefore, checkDecimalText, type DecimalOptions } from "../decimalText";
import { cn } from "./cn";

type Props = Omit<ComponentProps<"input">, "onChange" | "value"> &
  DecimalOptions & { value: string; onValueChange: (text: string) => void };

// A text field for amounts, quantities, rates and day counts.
export function DecimalInput({ value, onValueChange, allowNegative, maxDecimals, className, onFocus, ...rest }: Props) {
  const accepted = useRef(value);
  const attach = useCallback(
    (input: HTMLInputElement | null) => {
      if (input && input.value === "NaN") {
        input.value = "";
        onValueChange("");
      }
    },
    [onValueChange],
  );
  return (
    <input
      {...rest}
      ref={attach}
      type="text"
      inputMode="decimal"
      autoComplete="off"
      value={value}
      className={cn(
        "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring",
        className,
      )}
      onFocus={(event) => {
        accepted.current = event.currentTarget.value;
        onFocus?.(event);
      }}
      onBeforeInput={(event) => {
        accepted.current = event.currentTarget.value;
      }}
      onChange={(event) => {
        const input = event.currentTarget;
        const typed = input.value;
        const caret = input.selectionStart ?? typed.length;
        const verdict = checkDecimalText(typed, accepted.current, { allowNegative, maxDecimals });
        if (!verdict.accepted) {
          const added = typed.length - accepted.current.length;
          input.value = accepted.current;
          const back = Math.max(0, caret - Math.max(0, added));
          input.setSelectionRange(back, back);
          return;
        }
        if (verdict.text !== typed) {
          input.value = verdict.text;
          const at = caret - blanksBefore(typed, caret);
          input.setSelectionRange(at, at);
        }
        accepted.current = verdict.text;
        onValueChange(verdict.text);
      }}
    />
  );
}
