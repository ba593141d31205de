// Pro-formas and invoice attachments through `fakton-cli mcp` and the MCP SDK's client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { COMPANY_SQL, Machine, connect } from './support.mjs';

const FIRST = '(SELECT min(id) FROM company_config)';
const invoiceSql = (direction, issueDate, company = FIRST) =>
  'INSERT INTO invoices (company_id, invoice_number, issue_date, direction, ksef_status, currency_code, net_total, ' +
  `vat_total, gross_total) VALUES (${company}, 'N-' || abs(random()), '${issueDate}', '${direction}', 'local', 'PLN', ` +
  '100, 23, 123)';
const attachmentSql = (company, filename) =>
  'INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) VALUES ' +
  `((SELECT max(id) FROM invoices), ${company}, 'supporting', '${filename}', 'x.pdf')`;

let machine;
let session;
let files;
let ids;

const call = async (name, args) => {
  const result = await session.client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  return { ok: !result.isError, text: result.content[0].text, json: () => JSON.parse(result.content[0].text) };
};

before(async () => {
  machine = new Machine();
  const [, received, issued, issued2, issued3, undated, climbing, , other, foreignRow, guarded] = machine.seed(
    'test',
    COMPANY_SQL('test'),
    invoiceSql('received', '2025-03-14'),
    invoiceSql('issued', '2025-03-14'),
    invoiceSql('issued', '2025-04-01'),
    invoiceSql('issued', '2025-05-01'),
    invoiceSql('issued', '20250314'),
    invoiceSql('issued', '..-01'),
    COMPANY_SQL('test').replace("'Firma'", "'Inna'"),
    invoiceSql('issued', '2025-03-14', '(SELECT max(id) FROM company_config)'),
    attachmentSql('(SELECT max(id) FROM company_config)', '2025/03/foreign.pdf'),
    invoiceSql('issued', '2025-03-20'),
    attachmentSql(FIRST, '../outside.pdf'),
  );
  ids = { received, issued, issued2, issued3, undated, climbing, other, foreignRow, guarded };
  files = join(machine.home, 'files');
  mkdirSync(join(files, 'folder.pdf'), { recursive: true });
  // Each file begins as its type does: attaching checks the first bytes against the extension.
  const heads = { pdf: '%PDF-1.7\n', png: '\x89PNG\r\n\x1a\n', jpg: '\xff\xd8\xff\xe0' };
  for (const name of ['skan.pdf', 'SCAN.PDF', 'another.png', 'report.tif', '.pdf', 'scan.', 'rel.png', 'a\\b.pdf', 'x.jpg']) {
    const head = heads[name.split('.').pop().toLowerCase()] ?? '';
    writeFileSync(join(files, name), Buffer.from(`${head}content of ${name}`, 'latin1'));
  }
  writeFileSync(join(files, 'script.pdf'), '#!/bin/sh\nrm -rf "$HOME"\n');
  // Sparse: 2 GiB of zeros that take no room on disk.
  writeFileSync(join(files, 'zeros.pdf'), '');
  truncateSync(join(files, 'zeros.pdf'), 2 ** 31);
  writeFileSync(join(machine.dataDir, 'outside.pdf'), 'not the store');
  session = await connect(machine, 'test', {}, { cwd: files });
});

after(async () => {
  await session?.client.close();
  machine?.remove();
});

test('pro-formas: created with the PF number, the missing rate in the reply only, listed and cancelled', async () => {
  const year = new Date().getFullYear();
  const document = {
    issue_date: '2026-03-01',
    contractor_name: 'ACME',
    contractor_nip: '5260250274',
    currency_code: 'EUR',
    exchange_rate_info: { rate: 4.3, date: '2026-02-27', table_no: '040/A/NBP/2026' },
    vat_exchange_rate: 4.3,
    line_items: [{ name: 'Usluga', quantity: 1, unit_net_price: 100, vat_rate: '23' }],
  };
  const created = await call('create_proforma', { proforma: document });
  assert.ok(created.ok, created.text);
  const first = created.json();
  assert.equal(first.invoice.invoice_number, `PF/1/${year}`);
  assert.equal(first.invoice.document_kind, 'proforma');
  assert.match(first.nbp_rate_error, /NBP/);
  // Given as the object's JSON text: the same document, with a note on standard error.
  const again = await call('create_proforma', { proforma: JSON.stringify(document), allow_duplicate: true });
  assert.ok(again.ok, again.text);
  assert.equal(again.json().invoice.invoice_number, `PF/2/${year}`);
  const note = /MCP create_proforma: proforma param received as JSON string, re-parsing\n/;
  assert.match(await session.stderrHas(note), note);
  assert.doesNotMatch(session.stderr(), /Uwaga/);

  const listed = await call('list_proformas', { status: 'pending', limit: 1 });
  assert.deepEqual(listed.json().map((row) => row.invoice_number), [`PF/2/${year}`]);
  const cancelled = await call('cancel_proforma', { id: first.invoice.id });
  assert.deepEqual(cancelled.json(), { proforma_id: first.invoice.id, status: 'cancelled' });
  const read = await call('get_proforma', { id: first.invoice.id });
  assert.equal(read.json().proforma.invoice.proforma_status, 'cancelled');
  assert.equal(read.json().realized_invoice, null);
  const refused = await call('convert_proforma', { id: first.invoice.id, target_type: 'vat' });
  assert.equal(refused.ok, false);
  assert.equal(refused.text, "Nie można przekształcić pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
});

test('attach_file: the type, the stored name and every refusal', async () => {
  const store = join(machine.dataDir, 'attachments');
  const allowed = 'Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff';
  const missing = join(files, 'gone.pdf');
  // A link with an accepted name that points at a file no agent should copy out.
  const link = join(files, 'shadow.pdf');
  symlinkSync(join(machine.dataDir, 'fakton-test.db'), link);
  const notRegular = 'Plik źródłowy nie jest zwykłym plikiem (dowiązanie, urządzenie albo potok): ';
  const cases = [
    { invoice: ids.issued, source: link, error: notRegular + link },
    { invoice: ids.received, source: join(files, 'skan.pdf'), type: 'invoice', mime: 'application/pdf', dir: '2025/03', name: 'skan.pdf' },
    { invoice: ids.received, source: join(files, 'SCAN.PDF'), type: 'supporting', mime: 'application/pdf', dir: '2025/03', name: 'SCAN.PDF' },
    // One row of each type per invoice: the third is refused before anything is copied.
    { invoice: ids.received, source: join(files, 'another.png'), error: 'Ta faktura ma już załącznik dodatkowy „SCAN.PDF”, a może mieć tylko jeden. Usuń go, aby dołączyć inny plik.' },
    { invoice: ids.issued, source: join(files, 'script.pdf'), error: 'Zawartość pliku nie odpowiada rozszerzeniu .pdf: plik nie jest dokumentem PDF.' },
    { invoice: ids.issued, source: join(files, 'zeros.pdf'), error: 'Plik ma 2147483648 bajtów, a załącznik może mieć najwyżej 1073741824 bajtów (1 GiB) — tyle przyjmuje przywracanie kopii zapasowej.' },
    { invoice: ids.issued, source: join(files, 'report.tif'), error: `Nieobsługiwany format pliku: .tif. ${allowed}` },
    { invoice: ids.issued, source: join(files, '.pdf'), error: 'Plik nie ma rozszerzenia' },
    // A name ending in its dot has nothing after it: the same answer as the desktop's attach.
    { invoice: ids.issued, source: join(files, 'scan.'), error: 'Plik nie ma rozszerzenia' },
    { invoice: ids.issued, source: join(files, 'folder.pdf'), error: `Podana ścieżka jest katalogiem, a nie plikiem: ${join(files, 'folder.pdf')}` },
    { invoice: ids.issued, source: missing, error: `Plik źródłowy nie istnieje: ${missing}` },
    // Relative to the server's working directory.
    { invoice: ids.issued, source: 'rel.png', type: 'supporting', mime: 'image/png', dir: '2025/03', name: 'rel.png' },
    { invoice: ids.issued, source: join(files, 'x.jpg'), error: 'Ta faktura ma już załącznik dodatkowy „rel.png”, a może mieć tylko jeden. Usuń go, aby dołączyć inny plik.' },
    { invoice: ids.issued2, source: join(files, 'a\\b.pdf'), type: 'supporting', mime: 'application/pdf', dir: '2025/04', name: 'a_b.pdf' },
    { invoice: ids.undated, source: join(files, 'x.jpg'), type: 'supporting', mime: 'image/jpeg', dir: 'unknown', name: 'x.jpg' },
    { invoice: ids.climbing, source: join(files, 'x.jpg'), error: 'Nieprawidłowa nazwa pliku' },
    { invoice: ids.other, source: join(files, 'skan.pdf'), error: 'Faktura nie istnieje lub nie należy do aktywnej firmy' },
  ];
  for (const c of cases) {
    const result = await call('attach_file', { invoice_id: c.invoice, source_path: c.source });
    if (c.error) {
      assert.equal(result.ok, false, `${c.source}: ${result.text}`);
      if (typeof c.error === 'string') assert.equal(result.text, c.error);
      else assert.match(result.text, c.error);
      continue;
    }
    assert.ok(result.ok, `${c.source}: ${result.text}`);
    const row = result.json();
    assert.deepEqual(Object.keys(row), ['attachment_type', 'created_at', 'filename', 'id', 'invoice_id', 'mime_type', 'original_name']);
    assert.equal(row.attachment_type, c.type);
    assert.equal(row.mime_type, c.mime);
    assert.equal(row.original_name, c.name);
    assert.equal(row.invoice_id, c.invoice);
    assert.match(row.created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    const [dir, stored] = [row.filename.slice(0, row.filename.lastIndexOf('/')), row.filename.slice(row.filename.lastIndexOf('/') + 1)];
    assert.equal(dir, c.dir);
    assert.match(stored, new RegExp(`^${c.invoice}_invoice_\\d{13}_`));
    assert.ok(stored.endsWith(`_${c.name}`), stored);
    const sourceText = readFileSync(c.source.startsWith('/') ? c.source : join(files, c.source), 'utf8');
    assert.equal(readFileSync(join(store, row.filename), 'utf8'), sourceText);
    // Private, like the database beside them.
    assert.equal(lstatSync(join(store, row.filename)).mode & 0o777, 0o600, row.filename);
  }
  assert.equal(readdirSync(join(store, '2025/03')).length, 3);
  // The refused folder was never made beside the store.
  assert.ok(!existsSync(join(machine.dataDir, '01')));
  assert.ok(existsSync(join(files, 'skan.pdf')));
});

test('get_attachments and remove_attachment: the company only, the row before the file', async () => {
  const listed = (await call('get_attachments', { invoice_id: ids.received })).json().attachments;
  assert.deepEqual(listed.map((row) => row.attachment_type), ['invoice', 'supporting']);
  assert.deepEqual((await call('get_attachments', { invoice_id: ids.issued3 })).json(), { attachments: [] });
  const foreign = await call('get_attachments', { invoice_id: ids.other });
  assert.equal(foreign.ok, false);
  assert.equal(foreign.text, `Faktura ${ids.other} nie istnieje lub nie należy do aktywnej firmy`);

  const store = join(machine.dataDir, 'attachments');
  const [scan, supporting] = listed;
  assert.deepEqual((await call('remove_attachment', { attachment_id: scan.id })).json(), { status: 'removed' });
  assert.ok(!existsSync(join(store, scan.filename)));
  // With the canonical scan gone the next file is the invoice's scan again.
  const again = await call('attach_file', { invoice_id: ids.received, source_path: join(files, 'x.jpg') });
  assert.equal(again.json().attachment_type, 'invoice');

  // A file already gone: the row goes all the same.
  rmSync(join(store, supporting.filename));
  assert.deepEqual((await call('remove_attachment', { attachment_id: supporting.id })).json(), { status: 'removed' });
  const left = (await call('get_attachments', { invoice_id: ids.received })).json().attachments;
  assert.deepEqual(left.map((row) => row.id), [again.json().id]);

  // A dangling link in the stored file's place goes with its row, not what it names.
  const linked = (await call('attach_file', { invoice_id: ids.issued3, source_path: join(files, 'x.jpg') })).json();
  rmSync(join(store, linked.filename));
  symlinkSync(join(files, 'nowhere.jpg'), join(store, linked.filename));
  assert.deepEqual((await call('remove_attachment', { attachment_id: linked.id })).json(), { status: 'removed' });
  assert.throws(() => lstatSync(join(store, linked.filename)), { code: 'ENOENT' });

  // A stored name that climbs out of the store: refused, the row and the file outside kept.
  const guarded = (await call('get_attachments', { invoice_id: ids.guarded })).json().attachments;
  assert.equal(guarded.length, 1);
  const climbing = await call('remove_attachment', { attachment_id: guarded[0].id });
  assert.equal(climbing.ok, false);
  assert.equal(climbing.text, 'Nieprawidłowa ścieżka załącznika');
  assert.equal((await call('get_attachments', { invoice_id: ids.guarded })).json().attachments.length, 1);
  assert.ok(existsSync(join(machine.dataDir, 'outside.pdf')));

  // Another company's attachment does not exist for this one.
  const notOurs = await call('remove_attachment', { attachment_id: ids.foreignRow });
  assert.equal(notOurs.ok, false);
  assert.equal(notOurs.text, 'Załącznik nie istnieje');
  assert.deepEqual(session.errors, []);
});
