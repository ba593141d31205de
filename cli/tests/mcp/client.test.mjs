// The real `fakton-cli mcp` driven by the MCP SDK's own client over stdio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import Ajv2020 from 'ajv/dist/2020.js';
import { COMPANY_SQL, DOCS_BASE, INVOICE_SQL, Machine, connect, zombiesOf } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The session tools built today, then every registry entry built today that the command line
// does not keep to itself, in the registry's order.
const REGISTRY_TOOLS = [
  'get_environment', 'switch_environment', 'list_companies', 'switch_company',
  'attach_file', 'get_attachments', 'remove_attachment',
  'list_contractors', 'get_contractor', 'create_contractor', 'update_contractor', 'delete_contractor',
  'lookup_company_by_nip', 'list_invoices', 'get_invoice', 'open_invoice', 'export_invoice', 'create_invoice',
  'finalize_invoice', 'unfinalize_invoice', 'mark_invoice_paid', 'copy_invoice', 'ksef_authorize',
  'list_products', 'get_product', 'create_product', 'list_proformas', 'get_proforma', 'create_proforma',
  'convert_proforma', 'cancel_proforma', 'list_templates', 'monthly_summary', 'dashboard_stats',
  'fetch_nbp_rate',
  'sync_now', 'send_now', 'get_daemon_status',
  'generate_payment_file', 'list_recurring', 'get_recurring', 'pause_recurring', 'resume_recurring',
  'delete_recurring', 'generate_recurring', 'create_recurring_from_invoice', 'process_recurring',
];

// A loopback stand-in of the daemon that records what reaches /data-changed.
async function daemonStandIn() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      res.writeHead(202).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

let machine;
let session;
let invoiceId;
let daemon;
const TOKEN = 'ab'.repeat(32);

before(async () => {
  machine = new Machine();
  [, invoiceId] = machine.seed('test', COMPANY_SQL('test'), INVOICE_SQL);
  daemon = await daemonStandIn();
  machine.registerDaemon(daemon.port, TOKEN);
  machine.fakeProgram('xdg-open', join(machine.home, 'opened'));
  session = await connect(machine, 'test');
});

after(async () => {
  await session?.client.close();
  await daemon?.close();
  machine?.remove();
});

test('initialize: version, the tools capability alone, the instructions byte for byte', () => {
  const { client } = session;
  assert.deepEqual(client.getServerVersion(), { name: 'fakton', version: '0.19.1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const expected = readFileSync(join(here, '../../src/cli/mcp/instructions.txt'), 'utf8').replaceAll('{docs_base}', DOCS_BASE);
  const instructions = client.getInstructions();
  assert.equal(instructions, expected);
  const paragraphs = instructions.split('\n\n');
  assert.equal(paragraphs.length, 15);
  assert.equal(paragraphs[0], 'Fakton MCP server - Polish invoicing app with KSeF integration.');
  assert.equal(paragraphs[3].split('\n').length, 48);
  assert.equal(
    paragraphs[14],
    'DOCUMENTATION: When the user asks how a Fakton feature works (corrections, KSeF statuses, recurring invoices, ' +
      'templates, etc.), fetch the user documentation instead of guessing: full docs in one file at ' +
      `${DOCS_BASE}/llms-full.txt, per-page markdown at ${DOCS_BASE}/docs/<page>.md (index of pages: ${DOCS_BASE}/llms.txt).`,
  );
  assert.ok(!instructions.endsWith('\n'));
});

test('tools/list: every exposed entry once, in byte order, with annotations and schemas Ajv compiles', async () => {
  const { tools } = await session.client.listTools({ cursor: 'ignored' });
  const names = tools.map((t) => t.name);
  const sorted = [...REGISTRY_TOOLS].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.deepEqual(names, sorted);
  for (const cliOnly of ['status', 'update_product', 'delete_product', 'mark_unpaid']) assert.ok(!names.includes(cliOnly));

  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const tool of tools) {
    for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint'])
      assert.equal(typeof tool.annotations[hint], 'boolean', `${tool.name} ${hint}`);
    assert.ok(!('title' in tool) && !('outputSchema' in tool), tool.name);
  }
  assert.equal(byName.lookup_company_by_nip.annotations.openWorldHint, true);
  assert.deepEqual(byName.list_invoices.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true });
  assert.deepEqual(byName.list_templates.inputSchema, { type: 'object', properties: {}, additionalProperties: false });
  for (const tool of tools) assert.equal(tool.inputSchema.additionalProperties, false, tool.name);

  const ajv = new Ajv2020({ validateFormats: false });
  for (const tool of tools) assert.doesNotThrow(() => ajv.compile(tool.inputSchema), tool.name);
  assert.ok(ajv.validate(byName.get_invoice.inputSchema, { id: 5 }));
  assert.ok(!ajv.validate(byName.get_invoice.inputSchema, { id: '5' }));
});

test('tools/call: unknown tool, unreadable arguments, members a tool does not know', async () => {
  const { client } = session;
  await assert.rejects(client.callTool({ name: 'status', arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.match(e.message, /tool not found/);
    return true;
  });
  const wrong = await client.callTool({ name: 'get_invoice', arguments: { id: '5' } });
  assert.equal(wrong.isError, true);
  assert.match(text(wrong), /^failed to deserialize parameters: Pole „id”: oczekiwano liczby całkowitej, a podano tekst "5"/);
  const misspelt = await client.callTool({ name: 'list_invoices', arguments: { serach: 'FV' } });
  assert.equal(misspelt.isError, true);
  assert.match(
    text(misspelt),
    /^failed to deserialize parameters: Nieznane pole „serach”; dozwolone: „direction”, „month”, .*„contractor_search”.* \(wiersz 1, kolumna 9\)\.$/,
  );
  const extra = await client.callTool({ name: 'list_templates', arguments: { x: 1 } });
  assert.equal(extra.isError, true);
  assert.equal(text(extra), 'failed to deserialize parameters: Nieznane pole „x”; żadne pole nie jest tu dozwolone (wiersz 1, kolumna 4).');
});

// The instructions name only arguments their tools take: refusing the others must not refuse
// what the help tells an agent to send.
test('every argument the instructions name is one its tool takes; any other is refused by name', async () => {
  const { client } = session;
  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const named = [];
  for (const line of client.getInstructions().split('\n')) {
    const listed = /^- ([a-z_]+): .*?Params: (.*)$/.exec(line);
    if (!listed) continue;
    let depth = 0;
    let item = '';
    const items = [];
    for (const c of listed[2]) {
      if (c === '(') depth++;
      if (c === ')') depth--;
      if (c === ',' && depth === 0) {
        items.push(item.trim());
        item = '';
      } else item += c;
    }
    items.push(item.trim());
    for (const each of items) {
      const key = /^([a-z_]+)(?: \(.*\))?\.?$/.exec(each);
      if (key && key[1] !== 'etc') named.push([listed[1], key[1]]);
    }
  }
  assert.ok(named.length > 40, String(named.length));
  for (const [tool, key] of named) {
    assert.ok(byName[tool], tool);
    assert.ok(key in byName[tool].inputSchema.properties, `${tool}: ${key}`);
  }

  const before = daemon.seen.length;
  for (const tool of tools) {
    const keys = Object.keys(tool.inputSchema.properties);
    const bad = keys.length > 0 ? `${keys[0]}_x` : 'filter';
    const args = { [bad]: 1 };
    const refused = await client.callTool({ name: tool.name, arguments: args });
    assert.equal(refused.isError, true, tool.name);
    assert.match(text(refused), new RegExp(`^failed to deserialize parameters: Nieznane pole „${bad}”`), tool.name);
    for (const key of keys) assert.ok(text(refused).includes(`„${key}”`), `${tool.name}: ${key}`);
  }
  // Refused before anything ran: no write told the daemon.
  assert.equal(daemon.seen.length, before);
});

// A document argument (one the schema leaves open) is read whole by its records: a misspelt
// field deep inside it is refused with its place, and nothing is written.
test('a misspelt field deep in a document argument is refused with its place', async () => {
  const { client } = session;
  const { tools } = await client.listTools();
  const documents = [];
  for (const tool of tools)
    for (const [key, schema] of Object.entries(tool.inputSchema.properties))
      if (!('type' in schema)) documents.push([tool.name, key]);
  assert.deepEqual(documents, [['create_invoice', 'invoice'], ['create_proforma', 'proforma']]);
  const before = daemon.seen.length;
  for (const [name, key] of documents) {
    const line = { name: 'A', quantity: 1, unit_net_price: 10, vat_rate: '23' };
    const slips = [
      [{ issue_date: '2026-03-02', line_items: [line, { ...line, quantiy: 2 }] }, `${key}.line_items[1].quantiy`],
      [{ issue_date: '2026-03-02', line_items: [line], exchange_rate_info: { rat: 4.2 } }, `${key}.exchange_rate_info.rat`],
      [{ issue_date: '2026-03-02', line_items: [line], isue_place: 'Kraków' }, `${key}.isue_place`],
    ];
    for (const [document, place] of slips) {
      const refused = await client.callTool({ name, arguments: { [key]: document } });
      assert.equal(refused.isError, true, `${name}: ${place}`);
      assert.ok(text(refused).includes(`Nieznane pole „${place}”; dozwolone: „`), text(refused));
    }
  }
  assert.equal(daemon.seen.length, before);
});

test('a write tells the daemon once, with its token and the environment; reads and failures do not', async () => {
  const { client } = session;
  const before = daemon.seen.length;
  const read = await client.callTool({ name: 'get_invoice', arguments: { id: invoiceId } });
  assert.equal(read.isError, false);
  assert.equal(JSON.parse(text(read)).invoice.invoice_number, 'FV/1');
  // Pretty JSON, two spaces, keys in order, no final line end.
  assert.match(text(read), /^\{\n {2}"additional_subjects": /);
  assert.ok(!text(read).endsWith('\n'));
  const failed = await client.callTool({ name: 'get_invoice', arguments: { id: invoiceId + 1000 } });
  assert.equal(failed.isError, true);
  const refused = await client.callTool({ name: 'delete_contractor', arguments: { id: 424242 } });
  assert.equal(refused.isError, true);
  assert.equal(daemon.seen.length, before);

  const paid = await client.callTool({ name: 'mark_invoice_paid', arguments: { id: invoiceId, is_paid: true } });
  assert.equal(paid.isError, false, text(paid));
  // The notice is sent before the answer.
  assert.equal(daemon.seen.length, before + 1);
  assert.deepEqual(daemon.seen.at(-1), {
    method: 'POST',
    url: '/data-changed',
    auth: `Bearer ${TOKEN}`,
    body: '{"environment":"test"}',
  });
});

test('open_invoice answers a bare string and leaves no zombie behind', async () => {
  const { client, transport } = session;
  const opened = await client.callTool({ name: 'open_invoice', arguments: { id: invoiceId } });
  assert.equal(opened.isError, false);
  assert.equal(text(opened), `Otwieram fakturę #${invoiceId} w Fakton`);
  assert.equal(readFileSync(join(machine.home, 'opened'), 'utf8'), 'fakton://\n');
  const pending = JSON.parse(readFileSync(join(machine.dataDir, 'pending_action.json'), 'utf8'));
  assert.ok(JSON.stringify(pending).includes(String(invoiceId)));
  // The opener ends by itself and the server reaps it: a zombie that stays is the fault, not
  // one the server has not reaped yet on a busy machine.
  for (let i = 0; i < 200 && zombiesOf(transport.pid).length > 0; i++) await sleep(25);
  assert.deepEqual(zombiesOf(transport.pid), []);
});

test('no stray line ever reached the client', () => {
  assert.deepEqual(session.errors, []);
});

test('production: the gate asks for a confirmation and no notice follows', async () => {
  const prod = new Machine();
  const [, id] = prod.seed(
    'production',
    COMPANY_SQL('production'),
    INVOICE_SQL,
    "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, vat_rate, net_amount, " +
      "vat_amount, gross_amount) VALUES ((SELECT max(id) FROM invoices), 1, 'Usluga', 1, 100, '23', 100, 23, 123)",
    "INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true')",
    // What finalisation's checks ask for: no confirmation is offered for a draft they would refuse.
    "INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) " +
      "VALUES ((SELECT max(id) FROM company_config), 'SN', 'offline', 'active', '2999-01-01')",
    "UPDATE invoices SET contractor_nip = '1234563218', contractor_tax_id_value = '1234563218', " +
      "contractor_street = 'Polna', contractor_building_number = '2', contractor_postal_code = '00-002', " +
      "contractor_city = 'Kraków'",
  );
  const standIn = await daemonStandIn();
  prod.registerDaemon(standIn.port, TOKEN);
  const run = await connect(prod, 'production');
  try {
    const asked = await run.client.callTool({ name: 'finalize_invoice', arguments: { id } });
    assert.equal(asked.isError, false, text(asked));
    assert.equal(JSON.parse(text(asked)).status, 'confirmation_required');
    assert.equal(standIn.seen.length, 0);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.client.close();
    await standIn.close();
    prod.remove();
  }
});

test('the end of input closes the session: exit 0, the write-ahead log checkpointed', async () => {
  const other = new Machine();
  other.seed('test', COMPANY_SQL('test'));
  const run = await connect(other, 'test');
  await run.client.callTool({ name: 'create_contractor', arguments: { name: 'Nowy' } });
  const exited = new Promise((resolve) => run.transport._process.once('exit', (code) => resolve(code)));
  await run.client.close();
  assert.equal(await exited, 0);
  const wal = join(other.dataDir, 'fakton-test.db-wal');
  assert.ok(!existsSync(wal) || readFileSync(wal).length === 0);
  const banner = /Fakton MCP server v0\.19\.1 uruchomiony\nŚrodowisko startowe: test, Firma ID: \d+\n/;
  assert.match(await run.stderrHas(banner), banner);
  other.remove();
});

test('process_recurring: nothing due, one of two failing, all failing', async () => {
  const rec = new Machine();
  const [, contractor] = rec.seed(
    'test',
    COMPANY_SQL('test'),
    "INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id, street, building_number, " +
      "postal_code, city) VALUES ('Klient', '1234563218', 'NIP', '1234563218', 'PL', (SELECT max(id) FROM company_config), " +
      "'Prosta', '1', '00-001', 'Warszawa')",
  );
  const [source] = rec.seed(
    'test',
    INVOICE_SQL,
    `UPDATE invoices SET contractor_id = ${contractor}`,
    "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, vat_rate, net_amount, " +
      "vat_amount, gross_amount) VALUES ((SELECT max(id) FROM invoices), 1, 'Usluga', 1, 100, '23', 100, 23, 123)",
  );
  const standIn = await daemonStandIn();
  rec.registerDaemon(standIn.port, TOKEN);
  const run = await connect(rec, 'test');
  const process = async () => {
    const result = await run.client.callTool({ name: 'process_recurring', arguments: {} });
    return { isError: result.isError, text: text(result), value: JSON.parse(text(result)) };
  };
  // Due today: this month's day, no business-day shift.
  const dueToday = async (name, type) => {
    const made = await run.client.callTool({
      name: 'create_recurring_from_invoice',
      arguments: { invoice_id: source, name, day_of_month: new Date().getDate(), prefer_business_day: false },
    });
    assert.equal(made.isError, false, text(made));
    const { id } = JSON.parse(text(made));
    if (type) rec.seed('test', `UPDATE recurring_invoices SET invoice_type = '${type}' WHERE id = ${id}`);
    return id;
  };
  try {
    const none = await process();
    assert.equal(none.isError, false);
    assert.deepEqual(none.value, { failed: [], failed_count: 0, generated: [], generated_count: 0, ok: true });
    assert.equal(standIn.seen.length, 0);

    const good = await dueToday('Dobry');
    const bad = await dueToday('Zly', 'VAT_CORRECTING');
    const before = standIn.seen.length;
    const mixed = await process();
    assert.equal(mixed.isError, false, mixed.text);
    assert.equal(mixed.value.ok, false);
    assert.deepEqual([mixed.value.generated_count, mixed.value.failed_count], [1, 1]);
    assert.equal(mixed.value.generated[0].recurring_id, good);
    assert.equal(typeof mixed.value.generated[0].invoice_id, 'number');
    assert.equal(mixed.value.failed[0].recurring_id, bad);
    assert.equal(mixed.value.failed[0].invoice_id, null);
    assert.match(mixed.value.failed[0].error, /Aplikacja wstrzymała harmonogram\./);
    assert.deepEqual(Object.keys(mixed.value), ['failed', 'failed_count', 'generated', 'generated_count', 'ok']);
    assert.equal(standIn.seen.length, before + 1);

    await dueToday('Tez zly', 'RR');
    const all = await process();
    assert.equal(all.isError, true);
    assert.equal(all.value.generated_count, 0);
    assert.equal(all.value.failed_count, 1);
    assert.equal(all.text, JSON.stringify(all.value, null, 2));
    assert.equal(standIn.seen.length, before + 3);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.client.close();
    await standIn.close();
    rec.remove();
  }
});

test('generate_payment_file in production: a preview with a token, then the file, then the token is spent', async () => {
  const prod = new Machine();
  const [company] = prod.seed(
    'production',
    COMPANY_SQL('production'),
    "INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true')",
  );
  const [, id] = prod.seed(
    'production',
    "INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, currency_code, is_active) " +
      `VALUES (${company}, 'bank', 'Konto', '61109010140000071219812874', '', 'PLN', 1)`,
    "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, due_date, currency_code, gross_total, " +
      "vat_total, contractor_name, contractor_nip, contractor_tax_id_type, contractor_street, " +
      "contractor_building_number, contractor_postal_code, contractor_city, contractor_country_code) VALUES " +
      `(${company}, 'received', 'FZ/1', '2026-03-01', '2099-03-20', 'PLN', 123, 23, 'Dostawca', '5260250274', 'NIP', ` +
      "'Polna', '2', '00-001', 'Warszawa', 'PL')",
    "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number) VALUES " +
      "((SELECT max(id) FROM invoices), 0, 'Konto', '60102010260000042270201111')",
  );
  const standIn = await daemonStandIn();
  prod.registerDaemon(standIn.port, TOKEN);
  const run = await connect(prod, 'production');
  const outputDir = join(prod.home, 'tmp');
  const call = (extra) =>
    run.client.callTool({ name: 'generate_payment_file', arguments: { invoice_ids: [id], output_dir: outputDir, ...extra } });
  try {
    const asked = await call({});
    assert.equal(asked.isError, false, text(asked));
    const request = JSON.parse(text(asked));
    assert.equal(request.status, 'confirmation_required');
    assert.equal(request.preview.transfers_count, 1);
    assert.deepEqual(readdirSync(outputDir), []);
    assert.equal(standIn.seen.length, 0);

    const written = await call({ confirmation_token: request.confirmation_token });
    assert.equal(written.isError, false, text(written));
    const reply = JSON.parse(text(written));
    assert.equal(reply.status, 'generated');
    assert.equal(reply.path, join(outputDir, request.preview.file_name));
    assert.ok(existsSync(reply.path));
    assert.equal(standIn.seen.length, 1);

    const again = await call({ confirmation_token: request.confirmation_token });
    assert.equal(again.isError, true);
    assert.equal(JSON.parse(text(again)).code, 'CONFIRMATION_INVALID');
  } finally {
    await run.client.close();
    await standIn.close();
    prod.remove();
  }
});

test('sync_now on a daemon that never ends it answers within the SDK default time-out; send_now of the queue is accepted at once', async () => {
  const own = new Machine();
  own.seed('test', COMPANY_SQL('test'));
  const status = {
    version: '1', pid: process.pid, started_at: '2026-03-10T12:00:00Z', parent_pid: null, shutting_down: false,
    environment: 'test', migrations: [], companies: [], leases: [],
  };
  // A daemon that takes the orders and never announces their end.
  const queueOrders = [];
  const server = createServer((req, res) => {
    if (req.url === '/status') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(status));
    if (req.url === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': ready\n\n');
      return undefined;
    }
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.url === '/send-now') {
        queueOrders.push(JSON.parse(body));
        return res.writeHead(202, { 'Content-Type': 'application/json' }).end('{"accepted":true}');
      }
      return res.writeHead(req.url === '/sync-now' ? 202 : 404).end();
    });
    return undefined;
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  own.registerDaemon(server.address().port, TOKEN);
  const own_session = await connect(own, 'test');
  try {
    // The client's own default request time-out (60 s) stands: no `timeout` option. Both calls
    // at once: the session runs its tools concurrently.
    const names = ['sync_now', 'send_now'];
    const results = await Promise.all(names.map((name) => own_session.client.callTool({ name, arguments: {} })));
    results.forEach((result) => assert.notEqual(result.isError, true, text(result)));
    const [synced, sent] = results.map((result) => JSON.parse(text(result)));
    assert.equal(synced.status, 'in_progress');
    assert.match(synced.message, /get_daemon_status/);
    // The daemon runs the queue on its own: the tool does not follow its pass.
    assert.equal(queueOrders.length, 1);
    assert.deepEqual(sent, { company_id: queueOrders[0].company_id, status: 'accepted' });
    assert.deepEqual(own_session.errors, []);
  } finally {
    await own_session.client.close();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    own.remove();
  }
});

test('sync_now cancelled by the client: the wait on the daemon ends at once and the session goes on', async () => {
  const own = new Machine();
  own.seed('test', COMPANY_SQL('test'));
  const streams = [];
  const status = {
    version: '1', pid: process.pid, started_at: '2026-03-10T12:00:00Z', parent_pid: null, shutting_down: false,
    environment: 'test', migrations: [], companies: [], leases: [],
  };
  // A daemon that takes the sync order and never ends it.
  const server = createServer((req, res) => {
    if (req.url === '/status') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(status));
    if (req.url === '/events') {
      const stream = { opened: Date.now(), closed: null };
      streams.push(stream);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': ready\n\n');
      req.socket.on('close', () => (stream.closed = Date.now()));
      return undefined;
    }
    req.resume();
    req.on('end', () => res.writeHead(req.url === '/sync-now' ? 202 : 404).end());
    return undefined;
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  own.registerDaemon(server.address().port, TOKEN);
  const own_session = await connect(own, 'test');
  try {
    const abort = new AbortController();
    const call = own_session.client.callTool({ name: 'sync_now', arguments: {} }, undefined, { signal: abort.signal, timeout: 60000 });
    for (let i = 0; i < 200 && streams.length === 0; i++) await sleep(25);
    assert.equal(streams.length, 1, own_session.stderr());
    await sleep(200);
    assert.equal(streams[0].closed, null);
    const asked = Date.now();
    abort.abort('enough');
    await assert.rejects(call);
    // Closed by the cancel, long before the call's own 60 s would have ended it.
    for (let i = 0; i < 400 && streams[0].closed === null; i++) await sleep(25);
    assert.ok(streams[0].closed !== null, `the event stream was still open ${Date.now() - asked} ms after the cancel`);
    // The session answers the next call.
    const reported = await own_session.client.callTool({ name: 'get_daemon_status', arguments: {} });
    assert.equal(JSON.parse(text(reported)).running, true);
    assert.deepEqual(own_session.errors, []);
  } finally {
    await own_session.client.close();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    own.remove();
  }
});
