// A number field that keeps what the user types and hands on the value its rule reads from it,
// so that clearing the field to type anew does not put a 1 in the way.

import { useState, type ComponentProps } from "react";

type Props = Omit<ComponentProps<"input">, "value" | "onChange"> & {
  value: number | null;
  read: (text: string) => number | null;
  onValue: (value: number | null) => void;
};

export function NumberField({ value, read, onValue, ...rest }: Props) {
  const [text, setText] = useState(value === null ? "" : String(value));
  return (
    <input
      type="number"
      {...rest}
      value={text}
      onChange={(event) => {
        setText(event.target.value);
        onValue(read(event.target.value));
      }}
    />
  );
}
