// The search field with its trigger suggestions, the three switches, the chips of the parsed
// filters and of the store's status filter, the unit-filter banner and the unknown-status notice.

import { Search, X } from "lucide-react";
import { memo, useId, useRef, useState } from "react";
import { cn } from "../../shared/ui/cn";
import { Tooltip } from "../../shared/ui/tooltip";
import { useInvoiceDisplay } from "../../stores/invoiceDisplayStore";
import { applyTrigger, searchChips, storeStatusChip, suggestionsFor, withoutField, type ParsedSearch, type SearchField } from "./search";
import { unitFilterStore, useUnitFilter } from "./unitFilterStore";

type Props = {
  search: string;
  parsed: ParsedSearch;
  onSearchChange: (text: string) => void;
  // A chip removed: the new text for the field and the debounced copy alike.
  onSearchReplace: (text: string) => void;
  whitelistOffered: boolean;
  companyId: number | undefined;
  unitFilter: string | null;
  statusNotice: string | null;
};

// Drawn again only for its own props: the list's rows coming in do not touch the field a
// person types into.
export const SearchBar = memo(function SearchBar(props: Props) {
  const { search, parsed, onSearchChange, onSearchReplace } = props;
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const [caret, setCaret] = useState(0);
  const suggestions = suggestionsFor(search, caret);
  const shown = open && suggestions.length > 0;

  const apply = (trigger: string) => {
    const next = applyTrigger(search, caret, trigger);
    onSearchChange(next.text);
    setHighlight(-1);
    setCaret(next.caret);
    requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.setSelectionRange(next.caret, next.caret);
    });
  };

  const display = useInvoiceDisplay((state) => state);
  const storeChip = storeStatusChip(display.statusFilter, parsed);
  const chips = searchChips(parsed);
  const removeChip = (field: SearchField) => onSearchReplace(withoutField(search, field));

  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative min-w-64 flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
          <input
            ref={input}
            type="text"
            role="combobox"
            aria-label="Szukaj faktur"
            aria-expanded={shown}
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={shown && highlight >= 0 ? `${listId}-${highlight}` : undefined}
            placeholder="Szukaj faktur... (np. kontrahent:Kowalski numer:FS-123)"
            autoComplete="off"
            spellCheck={false}
            value={search}
            className="h-9 w-full rounded-md border border-input bg-transparent pr-8 pl-8 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
            onChange={(event) => {
              onSearchChange(event.target.value);
              setCaret(event.target.selectionStart ?? event.target.value.length);
              setHighlight(-1);
            }}
            onSelect={(event) => setCaret(event.currentTarget.selectionStart ?? 0)}
            onFocus={(event) => {
              setCaret(event.currentTarget.selectionStart ?? 0);
              setOpen(true);
            }}
            onBlur={() => setTimeout(() => setOpen(false), 150)}
            onKeyDown={(event) => {
              if (!shown) return;
              if (event.key === "ArrowDown") {
                event.preventDefault();
                setHighlight((at) => Math.min(at + 1, suggestions.length - 1));
              } else if (event.key === "ArrowUp") {
                event.preventDefault();
                setHighlight((at) => Math.max(at - 1, -1));
              } else if (event.key === "Enter" && highlight >= 0 && highlight < suggestions.length) {
                event.preventDefault();
                apply(suggestions[highlight].trigger);
              } else if (event.key === "Escape") {
                setOpen(false);
              }
            }}
          />
          {search !== "" && (
            <button
              type="button"
              aria-label="Wyczyść wyszukiwanie"
              className="absolute top-1/2 right-2 -translate-y-1/2 rounded p-0.5 text-muted-foreground hover:text-foreground"
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                onSearchChange("");
                setCaret(0);
                input.current?.focus();
                input.current?.setSelectionRange(0, 0);
              }}
            >
              <X className="size-4" aria-hidden />
            </button>
          )}
          {shown && (
            <ul
              id={listId}
              role="listbox"
              className="absolute top-full left-0 z-30 mt-1 w-full overflow-hidden rounded-md border border-border bg-popover text-popover-foreground shadow-md"
            >
              {suggestions.map((suggestion, index) => (
                <li
                  key={suggestion.trigger}
                  id={`${listId}-${index}`}
                  role="option"
                  aria-selected={index === highlight}
                  className={cn("flex cursor-pointer gap-2 px-3 py-1.5 text-sm", index === highlight && "bg-accent")}
                  onMouseDown={(event) => {
                    event.preventDefault();
                    apply(suggestion.trigger);
                  }}
                >
                  <span className="font-mono">{suggestion.trigger}</span>
                  <span className="text-muted-foreground">{suggestion.description}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <Toggle pressed={display.onlyUnpaid} onChange={display.setOnlyUnpaid} label="Niezapłacone" />
        <Toggle
          pressed={display.onlyOutsideKsef}
          onChange={display.setOnlyOutsideKsef}
          label="Poza KSeF"
          tooltip="Drafty i faktury zewnętrzne (wprowadzone ręcznie) — nie trafią do KSeF"
        />
        {props.whitelistOffered && (
          <Toggle
            pressed={display.onlyWhitelistAlerts}
            onChange={display.setOnlyWhitelistAlerts}
            label="Spoza białej listy"
            tooltip="Faktury otrzymane z rachunkiem spoza białej listy VAT"
          />
        )}
      </div>
      {(chips.length > 0 || storeChip) && (
        <div className="flex flex-wrap gap-1.5" data-slot="search-chips">
          {chips.map((chip) => (
            <FilterChip key={chip.field} text={`${chip.label}: ${chip.value}`} removeLabel={`Usuń filtr ${chip.label}`} onRemove={() => removeChip(chip.field)} />
          ))}
          {storeChip && <FilterChip text={storeChip} removeLabel="Usuń filtr statusu" onRemove={() => display.setStatusFilter(null)} />}
        </div>
      )}
      <UnitBanner companyId={props.companyId} unitFilter={props.unitFilter} />
      {props.statusNotice && (
        <p role="status" className="rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-300">
          {props.statusNotice}
        </p>
      )}
    </div>
  );
});

function Toggle({ pressed, onChange, label, tooltip }: { pressed: boolean; onChange: (on: boolean) => void; label: string; tooltip?: string }) {
  const button = (
    <button
      type="button"
      aria-pressed={pressed}
      onClick={() => onChange(!pressed)}
      className={cn(
        "inline-flex h-9 items-center rounded-md border px-3 text-sm font-medium transition-colors",
        pressed ? "border-primary bg-primary text-primary-foreground" : "border-border bg-background hover:bg-accent",
      )}
    >
      {label}
    </button>
  );
  return tooltip ? <Tooltip text={tooltip}>{button}</Tooltip> : button;
}

function FilterChip({ text, removeLabel, onRemove }: { text: string; removeLabel: string; onRemove: () => void }) {
  return (
    <span className="inline-flex items-center gap-1 rounded-full bg-secondary py-0.5 pr-1 pl-2.5 text-xs text-secondary-foreground">
      {text}
      <button type="button" aria-label={removeLabel} onClick={onRemove} className="rounded-full p-0.5 hover:bg-accent">
        <X className="size-3" aria-hidden />
      </button>
    </span>
  );
}

function UnitBanner({ companyId, unitFilter }: { companyId: number | undefined; unitFilter: string | null }) {
  const showAll = useUnitFilter((state) => state.companyId === (companyId ?? null) && state.showAll);
  if (!unitFilter || companyId === undefined) return null;
  const set = (on: boolean) => unitFilterStore.setState({ companyId, showAll: on });
  if (!showAll)
    return (
      <div className="flex items-center justify-between gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-1.5 text-sm text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-300">
        <span>
          Pokazuję tylko jednostkę: <strong>{unitFilter}</strong>
        </span>
        <button type="button" className="font-medium underline" onClick={() => set(true)}>
          Pokaż wszystkie
        </button>
      </div>
    );
  return (
    <div className="flex items-center justify-between gap-2 rounded-md border border-border bg-muted px-3 py-1.5 text-sm text-muted-foreground">
      <span>
        Filtr jednostki wyłączony tymczasowo (jednostka <strong>{unitFilter}</strong>).
      </span>
      <button type="button" className="font-medium underline" onClick={() => set(false)}>
        Przywróć filtr
      </button>
    </div>
  );
}
