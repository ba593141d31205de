// The postal address fields every party record carries: the structured Polish form and the two
// free lines used for addresses abroad.
export type PostalAddress = {
  street?: string | null;
  building_number?: string | null;
  apartment_number?: string | null;
  postal_code?: string | null;
  city?: string | null;
  country_code?: string | null;
  address_line1?: string | null;
  address_line2?: string | null;
};
