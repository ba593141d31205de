// Country names of the KSeF layout: the country dictionary, with the schema's own wording
// kept where the editor's list uses the common Polish name.

import { COUNTRIES } from "../shared/countryTable";

const SCHEMA_WORDING: Readonly<Record<string, string>> = {
  BF: "Burkina faso",
  CF: "Rep.środkowoafrykańska",
  GW: "Gwinea Bissau",
  HM: "Wyspy Heard i Mcdonald",
  SX: "Wyspa Sint Maarten (Część Holenderska Wyspy)",
  UM: "Minor",
};

export const countryNames: ReadonlyMap<string, string> = new Map(
  COUNTRIES.map(([code, name]) => [code, SCHEMA_WORDING[code] ?? name]),
);
