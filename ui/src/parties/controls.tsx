// Small form controls of the party form and the settings screens: labelled fields, switches,
// selects and the tinted status boxes.

import { Switch as SwitchPrimitive } from "radix-ui";
import { useId, type ComponentProps, type ReactNode } from "react";
import { cn } from "../shared/ui/cn";
import { useFocusWithin, useKeptLine } from "../shared/ui/keptLine";

export const inputClass =
  "h-9 w-full rounded-md border border-input bg-background px-3 text-sm text-foreground shadow-xs outline-none placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 aria-invalid:border-destructive";

export function Label({ className, ...props }: ComponentProps<"label">) {
  return <label className={cn("text-sm font-medium", className)} {...props} />;
}

type FieldProps = Omit<ComponentProps<"input">, "onChange"> & {
  label: ReactNode;
  onValueChange?: (value: string) => void;
  hint?: ReactNode;
  error?: ReactNode;
  wrapperClassName?: string;
  adornment?: ReactNode;
};

export function TextField({ label, onValueChange, hint, error, wrapperClassName, adornment, id, className, onFocus, onBlur, ...props }: FieldProps) {
  const generated = useId();
  const inputId = id ?? generated;
  const focus = useFocusWithin();
  const errorLine = useKeptLine(error, focus.inside);
  const hintLine = useKeptLine(hint, focus.inside);
  return (
    <div className={cn("flex min-w-0 flex-col gap-1.5", wrapperClassName)}>
      <Label htmlFor={inputId}>{label}</Label>
      <div className="flex gap-2">
        <input
          id={inputId}
          className={cn(inputClass, className)}
          aria-invalid={error ? true : undefined}
          onChange={(event) => onValueChange?.(event.target.value)}
          onFocus={(event) => {
            focus.handlers.onFocus();
            onFocus?.(event);
          }}
          onBlur={(event) => {
            focus.handlers.onBlur(event);
            onBlur?.(event);
          }}
          {...props}
        />
        {adornment}
      </div>
      {errorLine.content !== null && (
        <p className={cn("text-sm text-destructive-foreground", !errorLine.shown && "invisible")} aria-hidden={errorLine.shown ? undefined : true}>
          {errorLine.content}
        </p>
      )}
      {hintLine.content !== null && (
        <p className={cn("text-xs text-muted-foreground", !hintLine.shown && "invisible")} aria-hidden={hintLine.shown ? undefined : true}>
          {hintLine.content}
        </p>
      )}
    </div>
  );
}

export function TextArea({ className, ...props }: ComponentProps<"textarea">) {
  return <textarea className={cn(inputClass, "h-auto py-2", className)} {...props} />;
}

type SelectFieldProps = Omit<ComponentProps<"select">, "onChange"> & {
  label: ReactNode;
  options: readonly { value: string; label: string }[];
  onValueChange: (value: string) => void;
  wrapperClassName?: string;
};

export function SelectField({ label, options, onValueChange, wrapperClassName, id, className, ...props }: SelectFieldProps) {
  const generated = useId();
  const selectId = id ?? generated;
  return (
    <div className={cn("flex min-w-0 flex-col gap-1.5", wrapperClassName)}>
      <Label htmlFor={selectId}>{label}</Label>
      <select
        id={selectId}
        className={cn(inputClass, className)}
        onChange={(event) => onValueChange(event.target.value)}
        {...props}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

type SwitchProps = {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  label: ReactNode;
  id?: string;
  description?: ReactNode;
};

export function SwitchField({ checked, onCheckedChange, disabled, label, id, description }: SwitchProps) {
  const generated = useId();
  const switchId = id ?? generated;
  return (
    <div className="flex items-start gap-3">
      <SwitchPrimitive.Root
        id={switchId}
        checked={checked}
        disabled={disabled}
        onCheckedChange={onCheckedChange}
        className="peer mt-0.5 inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent bg-input transition-colors disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary"
      >
        <SwitchPrimitive.Thumb className="pointer-events-none block size-4 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-4 data-[state=unchecked]:translate-x-0" />
      </SwitchPrimitive.Root>
      <div className="flex flex-col gap-0.5">
        <Label htmlFor={switchId}>{label}</Label>
        {description && <p className="text-xs text-muted-foreground">{description}</p>}
      </div>
    </div>
  );
}

export function CheckboxField({
  checked,
  onCheckedChange,
  disabled,
  label,
  id,
  hint,
}: Omit<SwitchProps, "description"> & { hint?: ReactNode }) {
  const generated = useId();
  const boxId = id ?? generated;
  return (
    <div className="flex items-start gap-2">
      <input
        id={boxId}
        type="checkbox"
        className="mt-0.5 size-4 accent-primary"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onCheckedChange(event.target.checked)}
      />
      <div className="flex flex-col gap-0.5">
        <Label htmlFor={boxId}>{label}</Label>
        {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
      </div>
    </div>
  );
}

export type BoxTone = "ok" | "warning" | "error" | "muted" | "info";

const BOX_TONES: Record<BoxTone, string> = {
  ok: "border-green-500/40 bg-green-500/10 text-success-foreground",
  warning: "border-amber-500/40 bg-amber-500/10 text-warning-foreground",
  error: "border-red-500/40 bg-red-500/10 text-destructive-foreground",
  muted: "border-border bg-muted text-muted-foreground",
  info: "border-blue-500/40 bg-blue-500/10 text-info-foreground",
};

export function StatusBox({ tone, className, ...props }: ComponentProps<"div"> & { tone: BoxTone }) {
  return <div data-tone={tone} className={cn("rounded-md border px-3 py-2 text-sm", BOX_TONES[tone], className)} {...props} />;
}

export function Section({ title, children, className, ...props }: ComponentProps<"section"> & { title?: ReactNode }) {
  return (
    <section className={cn("flex flex-col gap-3 rounded-lg border border-border bg-card p-4", className)} {...props}>
      {title && <h3 className="text-base font-semibold">{title}</h3>}
      {children}
    </section>
  );
}
