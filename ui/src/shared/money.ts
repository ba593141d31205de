// The page's money rounding, the same rule as the back-end's: a number is taken as the
// decimal its shortest text shows (0.145 is 0.145, not the binary 0.14499999999999999),
// products are formed exactly on those decimals, and the result is rounded half away from
// zero to the grosz. So 1 × 0.145 gives 0.15 and −0.125 gives −0.13, as on the stored invoice.
// Sums and amounts due are added in whole grosze.

type Decimal = { units: bigint; scale: number }; // units / 10^scale

function decimal(value: number): Decimal {
  const match = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(String(value));
  if (!match) throw new RangeError(`Nie liczba: ${value}`);
  const fraction = match[3] ?? "";
  let scale = fraction.length - Number(match[4] ?? 0);
  let units = BigInt(`${match[1]}${match[2]}${fraction}`);
  if (scale < 0) {
    units *= 10n ** BigInt(-scale);
    scale = 0;
  }
  return { units, scale };
}

function times(a: Decimal, b: Decimal): Decimal {
  return { units: a.units * b.units, scale: a.scale + b.scale };
}

// The decimal in whole grosze, half away from zero.
function grosze({ units, scale }: Decimal): bigint {
  if (scale <= 2) return units * 10n ** BigInt(2 - scale);
  const divisor = 10n ** BigInt(scale - 2);
  const quotient = units / divisor; // towards zero
  const remainder = units % divisor;
  const twice = 2n * (remainder < 0n ? -remainder : remainder);
  if (twice >= divisor) return quotient + (units < 0n ? -1n : 1n);
  return quotient;
}

const toNumber = (cents: bigint) => Number(cents) / 100;

// NaN and the infinities come back unchanged.
export function roundMoney(value: number): number {
  if (!Number.isFinite(value)) return value;
  return toNumber(grosze(decimal(value)));
}

// The value in whole grosze; NaN gives 0, the infinities the largest safe integers.
export function toGrosze(value: number): number {
  if (Number.isNaN(value)) return 0;
  if (!Number.isFinite(value)) return value > 0 ? Number.MAX_SAFE_INTEGER : Number.MIN_SAFE_INTEGER;
  return Number(grosze(decimal(value)));
}

export function fromGrosze(cents: number): number {
  return cents / 100;
}

// a × b rounded to the grosz, the product formed exactly.
export function moneyProduct(a: number, b: number): number {
  if (!Number.isFinite(a) || !Number.isFinite(b)) return a * b;
  return toNumber(grosze(times(decimal(a), decimal(b))));
}

// net × (100 − discount) / 100 rounded to the grosz.
export function moneyDiscounted(net: number, discountPercent: number): number {
  if (!Number.isFinite(net) || !Number.isFinite(discountPercent)) return net * (1 - discountPercent / 100);
  const discount = decimal(discountPercent);
  const remaining: Decimal = { units: 100n * 10n ** BigInt(discount.scale) - discount.units, scale: discount.scale + 2 };
  return toNumber(grosze(times(decimal(net), remaining)));
}

// The VAT within a gross amount at a whole percent rate, in grosze: gross × rate / (100 + rate)
// rounded half away from zero; none for a rate that carries no VAT.
export function moneyVatInGross(gross: number, ratePercent: number): number {
  if (!Number.isFinite(gross)) return gross;
  if (!(ratePercent > 0)) return 0;
  const numerator = grosze(decimal(gross)) * BigInt(ratePercent);
  const denominator = BigInt(100 + ratePercent);
  let quotient = numerator / denominator; // towards zero
  const remainder = numerator % denominator;
  if (2n * (remainder < 0n ? -remainder : remainder) >= denominator) quotient += numerator < 0n ? -1n : 1n;
  return toNumber(quotient);
}

// Amounts added in whole grosze, so that many small amounts do not drift.
export function sumMoney(amounts: number[]): number {
  return fromGrosze(amounts.reduce((sum, amount) => sum + toGrosze(amount), 0));
}
