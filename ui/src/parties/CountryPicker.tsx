// A searchable picker over the FA(3) country dictionary. The field shows the chosen country's
// label; typing searches, and the text returns to the label whenever the choice is left.

import { ChevronDown } from "lucide-react";
import { useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { cn } from "../shared/ui/cn";
import { countryLabel, countryNote, matchCountries, normalizeCountryCode } from "./countries";
import { inputClass, Label } from "./controls";

type Props = {
  value: string;
  onChange: (code: string) => void;
  label?: string;
  showLabel?: boolean;
  id?: string;
  disabled?: boolean;
};

export function CountryPicker({ value, onChange, label = "Kraj", showLabel = true, id, disabled }: Props) {
  const generated = useId();
  const inputId = id ?? generated;
  const listId = `${inputId}-list`;
  // The search text while the user types; null shows the chosen country's label.
  const [search, setSearch] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const listRef = useRef<HTMLUListElement>(null);

  const code = normalizeCountryCode(value);
  const shown = search ?? (code === "" ? "" : countryLabel(code));
  const matches = useMemo(() => matchCountries(search ?? ""), [search]);
  const note = countryNote(code);

  const leave = () => {
    setSearch(null);
    setOpen(false);
  };
  const choose = (chosen: string) => {
    onChange(chosen);
    leave();
  };
  const moveHighlight = (to: number) => {
    const next = Math.max(0, Math.min(matches.length - 1, to));
    setHighlight(next);
    listRef.current?.children[next]?.scrollIntoView({ block: "nearest" });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      // Closing the list, or putting the label back, is this field's own Escape.
      event.preventDefault();
      event.stopPropagation();
      leave();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      if (!open) setOpen(true);
      else moveHighlight(highlight + 1);
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      moveHighlight(highlight - 1);
    } else if (event.key === "Enter" && open) {
      event.preventDefault();
      const entry = matches[highlight];
      if (entry) choose(entry.code);
    }
  };

  return (
    <div className="relative flex min-w-0 flex-col gap-1.5">
      {showLabel && <Label htmlFor={inputId}>{label}</Label>}
      <div className="flex">
        <input
          id={inputId}
          role="combobox"
          aria-label={label}
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          autoComplete="off"
          disabled={disabled}
          className={cn(inputClass, "rounded-r-none")}
          placeholder="Wpisz nazwę lub kod kraju"
          value={shown}
          onChange={(event) => {
            setSearch(event.target.value);
            setHighlight(0);
            setOpen(true);
          }}
          onBlur={leave}
          onKeyDown={onKeyDown}
        />
        <button
          type="button"
          aria-label="Pokaż listę krajów"
          title="Pokaż listę krajów"
          disabled={disabled}
          className="rounded-r-md border border-l-0 border-input bg-background px-2 hover:bg-accent"
          // Keeps the focus in the field, so its blur does not close the list first.
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => {
            if (open) leave();
            else {
              setSearch("");
              setHighlight(0);
              setOpen(true);
            }
          }}
        >
          <ChevronDown className="size-4" />
        </button>
      </div>
      {open && (
        <ul
          id={listId}
          ref={listRef}
          role="listbox"
          aria-label={label}
          className="absolute top-full z-40 mt-1 max-h-64 w-full overflow-auto rounded-md border border-border bg-popover py-1 text-sm text-popover-foreground shadow-md"
        >
          {matches.length === 0 ? (
            <li className="px-3 py-1.5 text-muted-foreground">Brak pasujących krajów</li>
          ) : (
            matches.map((entry, index) => (
              <li
                key={entry.code}
                role="option"
                data-code={entry.code}
                aria-selected={entry.code === code}
                className={cn("cursor-pointer px-3 py-1.5", index === highlight && "bg-accent")}
                onMouseDown={(event) => event.preventDefault()}
                onMouseEnter={() => setHighlight(index)}
                onClick={() => choose(entry.code)}
              >
                {entry.code} — {entry.name}
              </li>
            ))
          )}
        </ul>
      )}
      {note && <p className="text-xs text-warning-foreground">{note}</p>}
    </div>
  );
}
