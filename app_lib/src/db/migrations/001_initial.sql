-- placeholder until the schema lands
CREATE TABLE company_config (id INTEGER PRIMARY KEY CHECK (id = 1));
