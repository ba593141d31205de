import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names, skipping the empty ones; of two Tailwind classes for the same property the
// later wins, so a caller's "w-40" replaces a component's "w-full".
export function cn(...classes: ClassValue[]): string {
  return twMerge(clsx(classes));
}
