// The rule of the decimal text field: blanks go, commas become dots, only digits with at most
// one dot (and a leading "-" where negatives are allowed) pass, and a maximum of decimals
// refuses more digits after the dot than the previous text had.

export type DecimalOptions = { allowNegative?: boolean; maxDecimals?: number };

export type DecimalVerdict = { accepted: true; text: string } | { accepted: false };

const decimalsOf = (text: string) => {
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
};

export function checkDecimalText(typed: string, previous: string, options: DecimalOptions = {}): DecimalVerdict {
  const text = typed.replace(/\s+/g, "").replaceAll(",", ".");
  const negativeAllowed = options.allowNegative === true || previous.startsWith("-");
  const pattern = negativeAllowed ? /^-?\d*(\.\d*)?$/ : /^\d*(\.\d*)?$/;
  if (!pattern.test(text)) return { accepted: false };
  const { maxDecimals } = options;
  if (maxDecimals !== undefined && decimalsOf(text) > maxDecimals && decimalsOf(text) > decimalsOf(previous))
    return { accepted: false };
  return { accepted: true, text };
}

// White space before the caret that the cleaning removed, so the caret stays by its digit.
export function blanksBefore(typed: string, caret: number): number {
  return (typed.slice(0, caret).match(/\s/g) ?? []).length;
}
