import { useEffect, useId, useRef, useState, type ComponentProps } from "react";
import { createPortal } from "react-dom";
import {
  blanksBefore,
  checkDecimalText,
  editDecimalText,
  paddedDecimal,
  refusalHint,
  shownDecimal,
  storedDecimal,
  type DecimalOptions,
  type DecimalRefusal,
} from "../decimalText";
import { cn } from "./cn";

type Props = Omit<ComponentProps<"input">, "onChange" | "value"> &
  DecimalOptions & {
    value: string;
    onValueChange: (text: string) => void;
    // Amounts keep a fixed number of decimals: an entry is completed to them when the field is left.
    fixedDecimals?: number;
  };

// Insertions the field decides itself, before the browser merges them into the old text.
const INSERTIONS = new Set(["insertText", "insertReplacementText", "insertFromDrop", "insertFromYank"]);

// How long the reason of a refused key stays beside the field.
const HINT_MS = 4000;

// A text field for amounts, quantities, rates and day counts. It shows the decimal comma and
// hands the form the text with a dot. Typed and pasted text replaces the selection as text
// (editDecimalText); the change check below only sees deletions and input methods, and keeps the
// last accepted text when they break the rule. A refused key says why in a small note under the
// field that floats over the page, so nothing moves; the toasts go under it (index.css).
export function DecimalInput({
  value,
  onValueChange,
  allowNegative,
  maxDecimals,
  fixedDecimals,
  className,
  onPaste,
  onBlur,
  ...rest
}: Props) {
  const field = useRef<HTMLInputElement>(null);
  const edited = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const [refusal, setRefusal] = useState<DecimalRefusal | null>(null);
  const hintId = useId();
  const latest = useRef({ onValueChange, allowNegative, maxDecimals });
  latest.current = { onValueChange, allowNegative, maxDecimals };

  useEffect(() => {
    if (refusal === null) return;
    const timer = window.setTimeout(() => setRefusal(null), HINT_MS);
    return () => window.clearTimeout(timer);
  }, [refusal]);

  // The note stays its time after the next accepted key: "-5" typed shows "5" and says why.
  const accept = (text: string) => {
    edited.current = true;
    latest.current.onValueChange(text);
  };

  const insert = (input: HTMLInputElement, inserted: string) => {
    const { allowNegative, maxDecimals } = latest.current;
    const end = input.selectionEnd ?? input.value.length;
    const edit = editDecimalText(storedDecimal(input.value), input.selectionStart ?? end, end, inserted, { allowNegative, maxDecimals });
    if (!edit.accepted) {
      setRefusal(edit.reason);
      return;
    }
    input.value = shownDecimal(edit.text);
    input.setSelectionRange(edit.caret, edit.caret);
    accept(edit.text);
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

  const describedBy = [rest["aria-describedby"], refusal !== null ? hintId : undefined].filter(Boolean).join(" ") || undefined;
  // Under the field's lower left corner, over the page: a note that takes no place of its own.
  const place = refusal !== null ? field.current?.getBoundingClientRect() : undefined;

  return (
    <>
      <input
        {...rest}
        ref={field}
        type="text"
        inputMode="decimal"
        autoComplete="off"
        value={shownDecimal(value)}
        aria-describedby={describedBy}
        className={cn(
          "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring",
          className,
        )}
        onBlur={(event) => {
          onBlur?.(event);
          setRefusal(null);
          // A field leaving the page (its line removed) completes nothing: the write would bring
          // the removed line back.
          if (!edited.current || !event.currentTarget.isConnected || !mounted.current) return;
          edited.current = false;
          // The field's own text: a change in the same turn (a field cleared and left at once)
          // is not in `value` yet.
          const current = storedDecimal(event.currentTarget.value);
          const padded = paddedDecimal(current, fixedDecimals);
          if (padded !== current) latest.current.onValueChange(padded);
        }}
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
            const shown = shownDecimal(value);
            const added = typed.length - shown.length;
            input.value = shown;
            const back = Math.max(0, caret - Math.max(0, added));
            input.setSelectionRange(back, back);
            setRefusal(verdict.reason);
            return;
          }
          const shown = shownDecimal(verdict.text);
          if (shown !== typed) {
            input.value = shown;
            const at = caret - blanksBefore(typed, caret);
            input.setSelectionRange(at, at);
          }
          accept(verdict.text);
        }}
      />
      {refusal !== null &&
        place &&
        createPortal(
          <div
            id={hintId}
            role="status"
            data-slot="refused-key"
            style={{ position: "fixed", left: place.left, top: place.bottom + 2 }}
            className="pointer-events-none z-50 rounded-md border border-amber-300 bg-amber-50 px-2 py-1 text-xs text-amber-900 shadow-sm dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
          >
            {refusalHint(refusal, maxDecimals)}
          </div>,
          document.body,
        )}
    </>
  );
}
