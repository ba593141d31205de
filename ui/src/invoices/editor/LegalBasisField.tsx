// The legal basis of an exemption: a text field with the bases of the chosen type to pick from.

import { useEffect, useRef, useState } from "react";
import { cn } from "../../shared/ui/cn";
import { inputClass } from "./fields";
import { EXEMPTION_BASIS_TYPES, legalBasisSuggestions } from "./vatRates";

// Whether the suggestions are shown and which is highlighted, when the field's owner keeps
// that itself; the owner then also closes the list on a click outside it (`data-basis-list`
// marks the field's box).
export type SuggestionList = { open: boolean; highlight: number; change: (patch: { open?: boolean; highlight?: number }) => void; owner: string };

type Props = { id: string; basisType: string; value: string; onChange: (value: string) => void; disabled?: boolean; list?: SuggestionList };

export function LegalBasisField({ id, basisType, value, onChange, disabled, list }: Props) {
  const [ownOpen, setOwnOpen] = useState(false);
  const [ownHighlight, setOwnHighlight] = useState(0);
  const open = list ? list.open : ownOpen;
  const highlight = list ? list.highlight : ownHighlight;
  const setOpen = (next: boolean) => (list ? list.change({ open: next }) : setOwnOpen(next));
  const setHighlight = (next: (current: number) => number) => (list ? list.change({ highlight: next(list.highlight) }) : setOwnHighlight(next));
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const suggestions = legalBasisSuggestions(basisType, value);
  const placeholder = EXEMPTION_BASIS_TYPES.find((type) => type.value === basisType)?.placeholder ?? "";

  useEffect(() => {
    if (!open || list) return;
    const outside = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open, list]);

  const take = (basis: string) => {
    onChange(basis);
    setOpen(false);
    input.current?.focus();
  };

  return (
    <div ref={box} className="relative min-w-0 flex-1" data-basis-list={list?.owner}>
      <input
        ref={input}
        id={id}
        className={inputClass}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoComplete="off"
        role="combobox"
        aria-expanded={open && suggestions.length > 0}
        onFocus={() => suggestions.length > 0 && setOpen(true)}
        onChange={(event) => {
          onChange(event.currentTarget.value);
          if (list) list.change({ open: true, highlight: 0 });
          else {
            setOwnOpen(true);
            setOwnHighlight(0);
          }
        }}
        onKeyDown={(event) => {
          if (!open || suggestions.length === 0) return;
          if (event.key === "ArrowDown") setHighlight((i) => (i + 1) % suggestions.length);
          else if (event.key === "ArrowUp") setHighlight((i) => (i - 1 + suggestions.length) % suggestions.length);
          else if (event.key === "Enter") take(suggestions[highlight] ?? suggestions[0]);
          else if (event.key === "Escape") setOpen(false);
          else return;
          event.preventDefault();
          event.stopPropagation();
        }}
      />
      {open && suggestions.length > 0 && (
        <ul role="listbox" className="absolute z-20 mt-1 max-h-56 w-full overflow-auto rounded-md border border-border bg-popover text-sm shadow">
          {suggestions.map((basis, i) => (
            <li
              key={basis}
              role="option"
              aria-selected={i === highlight}
              className={cn("cursor-pointer px-3 py-1.5", i === highlight && "bg-accent")}
              onMouseDown={(event) => {
                event.preventDefault();
                take(basis);
              }}
            >
              {basis}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
