import { clsx, type ClassValue } from "clsx";
import { createTailwindMerge, getDefaultConfig } from "tailwind-merge";
import { USED_CLASS_GROUPS } from "./classGroups";

// The merger builds its table of class groups on its first call, during the first render; only
// the groups the stylesheet uses are given to it, which makes that table a fraction of the full
// one. A class of a group left out is kept as it is, never dropped.
const mergeClasses = createTailwindMerge(() => {
  const config = getDefaultConfig();
  const used = new Set(USED_CLASS_GROUPS);
  const classGroups = Object.fromEntries(Object.entries(config.classGroups).filter(([group]) => used.has(group)));
  return { ...config, classGroups: classGroups as typeof config.classGroups };
});

// Joins class names, skipping the empty ones; of two Tailwind classes for the same property the
// later wins, so a caller's "w-40" replaces a component's "w-full".
export function cn(...classes: ClassValue[]): string {
  return mergeClasses(clsx(classes));
}
