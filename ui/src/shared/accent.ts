// The four looks of each company accent colour, spelt out so the stylesheet build sees them.
import type { AccentColor } from "./queryClient";

type AccentStyles = { dot: string; pale: string; edge: string; tint: string };

export const ACCENT_STYLES: Record<AccentColor, AccentStyles> = {
  blue: { dot: "bg-blue-500", pale: "bg-blue-50 dark:bg-blue-950", edge: "border-l-blue-500", tint: "bg-blue-500/5" },
  green: { dot: "bg-green-500", pale: "bg-green-50 dark:bg-green-950", edge: "border-l-green-500", tint: "bg-green-500/5" },
  amber: { dot: "bg-amber-500", pale: "bg-amber-50 dark:bg-amber-950", edge: "border-l-amber-500", tint: "bg-amber-500/5" },
  red: { dot: "bg-red-500", pale: "bg-red-50 dark:bg-red-950", edge: "border-l-red-500", tint: "bg-red-500/5" },
  purple: { dot: "bg-purple-500", pale: "bg-purple-50 dark:bg-purple-950", edge: "border-l-purple-500", tint: "bg-purple-500/5" },
  pink: { dot: "bg-pink-500", pale: "bg-pink-50 dark:bg-pink-950", edge: "border-l-pink-500", tint: "bg-pink-500/5" },
  teal: { dot: "bg-teal-500", pale: "bg-teal-50 dark:bg-teal-950", edge: "border-l-teal-500", tint: "bg-teal-500/5" },
  indigo: { dot: "bg-indigo-500", pale: "bg-indigo-50 dark:bg-indigo-950", edge: "border-l-indigo-500", tint: "bg-indigo-500/5" },
  orange: { dot: "bg-orange-500", pale: "bg-orange-50 dark:bg-orange-950", edge: "border-l-orange-500", tint: "bg-orange-500/5" },
  cyan: { dot: "bg-cyan-500", pale: "bg-cyan-50 dark:bg-cyan-950", edge: "border-l-cyan-500", tint: "bg-cyan-500/5" },
};
