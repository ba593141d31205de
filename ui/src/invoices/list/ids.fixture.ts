// The window's answer of `list_invoice_ids` for tests, written as the window writes it.

const DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

export function digitWidth(highest: number): number {
  let width = 1;
  for (let reach = 64; reach <= highest; reach *= 64) ++width;
  return width;
}

export function encodeIds(ids: readonly number[], width = ids.length === 0 ? 0 : digitWidth(Math.max(...ids))): string {
  let text = "";
  for (const id of ids) {
    let digits = "";
    for (let d = 0, rest = id; d < width; ++d, rest = Math.floor(rest / 64)) digits = DIGITS[rest % 64] + digits;
    text += digits;
  }
  return text;
}

// Rows given as [id, direction, month or null]: the runs of one month in list order.
export function idAnswer(rows: readonly (readonly [number, "i" | "r" | "?", string | null])[], unreadable: number[] = []) {
  const months: [string | null, number][] = [];
  for (const [, , month] of rows) {
    if (months.length > 0 && months[months.length - 1][0] === month) months[months.length - 1][1] += 1;
    else months.push([month, 1]);
  }
  const ids = rows.map(([id]) => id);
  const width = ids.length === 0 ? 0 : digitWidth(Math.max(...ids));
  return { count: ids.length, width, ids: encodeIds(ids, width), directions: rows.map(([, d]) => d).join(""), months, unreadable };
}
