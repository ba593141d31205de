// The editor's small controls: labelled fields, selects, check boxes and sections.

import { ChevronDown, ChevronRight } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { cn } from "../../shared/ui/cn";
import { useKeptLine } from "../../shared/ui/keptLine";

export const inputClass =
  "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60 read-only:bg-muted/40";

export function FieldError({ message, id }: { message?: string; id?: string }) {
  const line = useKeptLine(message);
  if (line.content === null) return null;
  return (
    <p
      id={line.shown ? id : undefined}
      className={cn("mt-1 text-xs text-destructive-foreground", !line.shown && "invisible")}
      aria-hidden={line.shown ? undefined : true}
      data-error={line.shown ? "" : undefined}
    >
      {line.content}
    </p>
  );
}

export function Field({ label, htmlFor, children, error, className }: { label: ReactNode; htmlFor?: string; children: ReactNode; error?: string; className?: string }) {
  return (
    <div className={cn("grid gap-1", className)}>
      <label htmlFor={htmlFor} className="text-sm font-medium">
        {label}
      </label>
      {children}
      <FieldError message={error} />
    </div>
  );
}

export function TextInput({ className, onValueChange, ...props }: Omit<ComponentProps<"input">, "onChange"> & { onValueChange: (value: string) => void }) {
  return <input {...props} className={cn(inputClass, className)} onChange={(event) => onValueChange(event.currentTarget.value)} />;
}

export function Select({
  options,
  className,
  onValueChange,
  ...props
}: Omit<ComponentProps<"select">, "onChange"> & {
  options: readonly { value: string; label: string; disabled?: boolean }[];
  onValueChange: (value: string) => void;
}) {
  return (
    <select {...props} className={cn(inputClass, "pr-8", className)} onChange={(event) => onValueChange(event.currentTarget.value)}>
      {options.map((option) => (
        <option key={option.value} value={option.value} disabled={option.disabled}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

export function Checkbox({ id, label, checked, onCheckedChange, disabled }: { id: string; label: ReactNode; checked: boolean; onCheckedChange: (checked: boolean) => void; disabled?: boolean }) {
  return (
    <label htmlFor={id} className="flex items-center gap-2 text-sm">
      <input id={id} type="checkbox" className="size-4" checked={checked} disabled={disabled} onChange={(event) => onCheckedChange(event.currentTarget.checked)} />
      {label}
    </label>
  );
}

export function Section({ title, children, className, ...props }: ComponentProps<"section"> & { title: ReactNode }) {
  return (
    <section className={cn("rounded-lg border border-border bg-card p-4", className)} {...props}>
      <h2 className="mb-3 text-base font-semibold">{title}</h2>
      {children}
    </section>
  );
}

export function Collapsible({
  title,
  open,
  onToggle,
  mark,
  children,
  ...props
}: Omit<ComponentProps<"section">, "title"> & { title: string; open: boolean; onToggle: () => void; mark?: string; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-border bg-card p-4" {...props}>
      <button type="button" className="flex w-full items-center gap-2 text-left text-base font-semibold" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
        {title}
        {!open && mark && <span className="text-sm font-normal text-muted-foreground">{mark}</span>}
      </button>
      {open && <div className="mt-3">{children}</div>}
    </section>
  );
}

export function IconButton({ className, ...props }: ComponentProps<"button">) {
  return (
    <button
      type="button"
      className={cn("inline-flex size-9 shrink-0 items-center justify-center rounded-md hover:bg-accent disabled:opacity-50", className)}
      {...props}
    />
  );
}
