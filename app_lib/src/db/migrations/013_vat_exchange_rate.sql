-- Rate for the VAT amounts in PLN (P_14_xW), distinct from the agreed exchange rate.
ALTER TABLE invoices ADD COLUMN vat_exchange_rate REAL;
