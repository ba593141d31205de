// A line under a field (an error, a hint) that goes away keeps its place: the text is hidden,
// its height stays, so nothing below moves under the user's pointer or eyes as it is fixed.

import { useRef } from "react";

export type KeptLine<T> = { content: T | null; shown: boolean };

export function keptLine<T>(previous: KeptLine<T>, current: T | null | undefined | false | ""): KeptLine<T> {
  if (current !== null && current !== undefined && current !== false && current !== "") return { content: current, shown: true };
  return previous.content === null ? previous : { content: previous.content, shown: false };
}

// The line as it stands after this render: the current content, else the last one, hidden.
export function useKeptLine<T>(current: T | null | undefined | false | ""): KeptLine<T> {
  const line = useRef<KeptLine<T>>({ content: null, shown: false });
  line.current = keptLine(line.current, current);
  return line.current;
}
