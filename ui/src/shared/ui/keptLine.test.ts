import { describe, expect, it } from "vitest";
import { keptLine, type KeptLine } from "./keptLine";

// The line under a field through a run of renders: what it holds and whether it shows.
const run = (contents: (string | undefined)[]) => {
  let line: KeptLine<string> = { content: null, shown: false };
  return contents.map((content) => (line = keptLine(line, content)));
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
