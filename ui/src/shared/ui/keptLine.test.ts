import { describe, expect, it } from "vitest";
import { keptLine, type KeptLine } from "./keptLine";

// The line under a field through a run of renders: what it holds and whether it shows.
const run = (contents: (string | undefined)[], holding: boolean[] = contents.map(() => true)) => {
  let line: KeptLine<string> = { content: null, shown: false };
  return contents.map((content, i) => (line = keptLine(line, content, holding[i])));
};

describe("a line under a field keeps its place", () => {
  it.each([
    ["never an error: nothing drawn", [undefined, ""], [{ content: null, shown: false }, { content: null, shown: false }]],
    [
      "an error fixed: hidden, its place kept",
      ["Podaj nazwę", undefined],
      [{ content: "Podaj nazwę", shown: true }, { content: "Podaj nazwę", shown: false }],
    ],
    [
      "a new error after it: the new text shows",
      ["A", "", "B"],
      [{ content: "A", shown: true }, { content: "A", shown: false }, { content: "B", shown: true }],
    ],
  ] as const)("%s", (_, contents, expected) => {
    expect(run([...contents])).toEqual(expected);
  });
});

// The place is held only while the user is at the field: once they leave, a mended field has
// no empty gap under it; an error that comes as they leave still shows.
describe("a kept place goes once the field is left", () => {
  it.each([
    [
      "mended while typing, then left",
      ["Niepoprawny NIP", undefined, undefined],
      [true, true, false],
      [{ content: "Niepoprawny NIP", shown: true }, { content: "Niepoprawny NIP", shown: false }, { content: null, shown: false }],
    ],
    [
      "changed from outside while not at the field",
      ["Niepoprawny NIP", undefined],
      [false, false],
      [{ content: "Niepoprawny NIP", shown: true }, { content: null, shown: false }],
    ],
    [
      "an error that comes as the field is left",
      [undefined, "Niepoprawny NIP"],
      [true, false],
      [{ content: null, shown: false }, { content: "Niepoprawny NIP", shown: true }],
    ],
    [
      "a hint gone as the first digit is typed: its place held while typing",
      ["Podaj numer konta, IBAN lub oba", undefined, undefined],
      [true, true, true],
      [
        { content: "Podaj numer konta, IBAN lub oba", shown: true },
        { content: "Podaj numer konta, IBAN lub oba", shown: false },
        { content: "Podaj numer konta, IBAN lub oba", shown: false },
      ],
    ],
  ] as const)("%s", (_, contents, holding, expected) => {
    expect(run([...contents], [...holding])).toEqual(expected);
  });
});
