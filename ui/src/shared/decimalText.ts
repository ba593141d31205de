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

export type DecimalEdit = { accepted: true; text: string; caret: number } | { accepted: false };

// What a user puts into the field (a typed key or a pasted text) in a form the rule reads: blanks
// and currency names go, and where both separators occur the last one is the decimal one
// ("1.234,56" and "1,234.56" are both 1234.56).
function cleanInserted(inserted: string): string {
  let text = inserted.replace(/[\s\u00a0\u202f]+/g, "");
  if (text.length > 1) text = text.replace(/^(?:PLN|zł|EUR|USD)|(?:PLN|zł|EUR|USD)$/gi, "");
  const lastComma = text.lastIndexOf(",");
  const lastDot = text.lastIndexOf(".");
  if (lastComma >= 0 && lastDot >= 0) {
    const decimal = Math.max(lastComma, lastDot);
    text = text.slice(0, decimal).replace(/[.,]/g, "") + "." + text.slice(decimal + 1);
  }
  return text.replaceAll(",", ".");
}

// The field's text after `inserted` replaces the selection [start, end) of `previous`, and the
// caret after the insertion; refused when the result breaks the rule. The inserted text takes
// the selection's place as text: no digit of the selection survives. A leading minus in it
// makes the number negative (the sign sits in front, whatever the caret's place).
export function editDecimalText(
  previous: string,
  start: number,
  end: number,
  inserted: string,
  options: DecimalOptions = {},
): DecimalEdit {
  const wasNegative = previous.startsWith("-");
  const body = wasNegative ? previous.slice(1) : previous;
  const from = wasNegative ? Math.max(0, start - 1) : start;
  const to = wasNegative ? Math.max(0, end - 1) : end;
  const signSelected = wasNegative && start === 0 && end > 0;

  const cleaned = cleanInserted(inserted);
  const minus = cleaned.startsWith("-");
  const digits = minus ? cleaned.slice(1) : cleaned;
  if (!/^[\d.]*$/.test(digits)) return { accepted: false };

  const before = body.slice(0, from);
  const unsigned = before + digits + body.slice(to);
  if (!/^\d*(\.\d*)?$/.test(unsigned)) return { accepted: false };
  const negative = minus || (wasNegative && !signSelected);
  if (negative && options.allowNegative !== true && !wasNegative) return { accepted: false };
  const { maxDecimals } = options;
  if (maxDecimals !== undefined && decimalsOf(unsigned) > maxDecimals && decimalsOf(unsigned) > decimalsOf(body))
    return { accepted: false };
  const sign = negative ? "-" : "";
  return { accepted: true, text: sign + unsigned, caret: sign.length + before.length + digits.length };
}
