// The legal basis of an exemption: a text field with the bases of the chosen type to pick from.

import { useEffect, useRef, useState } from "react";
import { cn } from "../../shared/ui/cn";
import { inputClass } from "./fields";
import { EXEMPTION_BASIS_TYPES, legalBasisSuggestions } from "./vatRates";

type Props = { id: string; basisType: string; value: string; onChange: (value: string) => void; disabled?: boolean };

export function LegalBasisField({ id, basisType, value, onChange, disabled }: Props) {
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const suggestions = legalBasisSuggestions(basisType, value);
  const placeholder = EXEMPTION_BASIS_TYPES.find((type) => type.value === basisType)?.placeholder ?? "";

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const take = (basis: string) => {
    onChange(basis);
    setOpen(false);
    input.current?.focus();
  };

  return (
    <div ref={box} className="relative min-w-0 flex-1">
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
          setOpen(true);
          setHighlight(0);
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
