import type { ComponentProps } from "react";
import { twJoin } from "tailwind-merge";
import { cn } from "./cn";

const BASE =
  "inline-flex h-9 items-center justify-center gap-2 rounded-md px-4 text-sm font-medium transition-colors disabled:pointer-events-none disabled:opacity-50";

const VARIANTS = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
  outline: "border border-border bg-background hover:bg-accent hover:text-accent-foreground",
  ghost: "hover:bg-accent hover:text-accent-foreground",
} as const;

export type ButtonVariant = keyof typeof VARIANTS;
export const BUTTON_VARIANTS = Object.keys(VARIANTS) as ButtonVariant[];

export function Button({ variant = "default", className, ...props }: ComponentProps<"button"> & { variant?: ButtonVariant }) {
  return (
    <button
      data-slot="button"
      // A variant's classes never meet the base's; only a caller's classes are merged in.
      className={className ? cn(BASE, VARIANTS[variant], className) : twJoin(BASE, VARIANTS[variant])}
      {...props}
    />
  );
}
