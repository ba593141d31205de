// A line under a field (an error, a hint) that goes away keeps its place while the user is
// still at the field: the text is hidden, its height stays, so nothing below moves as they
// type. Once they leave, the place goes too, so no empty gap stands under a mended field.

import { useRef, useState, type FocusEvent } from "react";

export type KeptLine<T> = { content: T | null; shown: boolean };

export function keptLine<T>(previous: KeptLine<T>, current: T | null | undefined | false | "", holding = true): KeptLine<T> {
  if (current !== null && current !== undefined && current !== false && current !== "") return { content: current, shown: true };
  if (!holding) return { content: null, shown: false };
  return previous.content === null ? previous : { content: previous.content, shown: false };
}

// The line as it stands after this render: the current content, else, while `holding`, the
// last one, hidden.
export function useKeptLine<T>(current: T | null | undefined | false | "", holding = true): KeptLine<T> {
  const line = useRef<KeptLine<T>>({ content: null, shown: false });
  line.current = keptLine(line.current, current, holding);
  return line.current;
}

// A press in progress: a place given back between a button's press and its release would move
// the button from under the pointer and lose the click, so the release waits for the press.
let pressing = false;
let afterPress: (() => void)[] = [];
if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", () => (pressing = true), true);
  const released = () => {
    pressing = false;
    const waiting = afterPress;
    afterPress = [];
    // After the click that the release makes.
    if (waiting.length > 0) setTimeout(() => waiting.forEach((run) => run()), 0);
  };
  document.addEventListener("pointerup", released, true);
  document.addEventListener("pointercancel", released, true);
}

// Whether the focus is inside an element: spread the handlers on it. Moving between its own
// controls keeps it inside; leaving it under a press counts once the press ends.
export function useFocusWithin(): { inside: boolean; handlers: { onFocus: () => void; onBlur: (event: FocusEvent<HTMLElement>) => void } } {
  const [inside, setInside] = useState(false);
  const at = useRef(false);
  return {
    inside,
    handlers: {
      onFocus: () => {
        at.current = true;
        setInside(true);
      },
      onBlur: (event) => {
        if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
        at.current = false;
        const leave = () => {
          if (!at.current) setInside(false);
        };
        if (pressing) afterPress.push(leave);
        else leave();
      },
    },
  };
}
