-- KSeF authentication context of an internal unit; NULL: the company's NIP.
ALTER TABLE company_config ADD COLUMN auth_context_idwew TEXT DEFAULT NULL;
