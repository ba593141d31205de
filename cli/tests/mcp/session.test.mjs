// The session tools of `fakton-cli mcp`: where the session is, the companies it can pick,
// and switching its company and its environment, on a data folder with three environment files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { Machine, connect } from './support.mjs';

const company = (id, name, nip, active = 1) =>
  'INSERT INTO company_config (id, company_name, nip, is_active, street, building_number, postal_code, city, ' +
  `country_code) VALUES (${id}, '${name}', '${nip}', ${active}, 'Długa', '1', '00-001', 'Warszawa', 'PL')`;
const desktopDefault = (id) => `INSERT INTO app_preferences (key, value) VALUES ('active_company_id', '${id}')`;
// A recorded credential error; it still applies only while its fingerprint is that of the
// company's present login data (here none: no token, no IDWew, no certificate).
const NO_CREDENTIALS = createHash('sha256').update('\n').digest('hex');
const credentialError = (id, fingerprint) =>
  'INSERT INTO ksef_credential_errors (company_id, kind, message, occurred_at, credential_fingerprint) ' +
  `VALUES (${id}, 'token_rejected', 'Token odrzucony', '2026-03-01 10:00:00', '${fingerprint}')`;

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
const ok = (result) => {
  assert.equal(result.isError, false, text(result));
  return JSON.parse(text(result));
};
const refused = (result) => {
  assert.equal(result.isError, true, text(result));
  return text(result);
};
const call = (run, name, args) => run.client.callTool({ name, arguments: args });
const linesOf = (stderr, pattern) => stderr.split('\n').filter((line) => line.includes(pattern)).length;

// The server's open descriptors on a file.
function opened(pid, path) {
  const dir = `/proc/${pid}/fd`;
  return readdirSync(dir).filter((fd) => {
    try {
      return readlinkSync(join(dir, fd)) === path;
    } catch {
      return false;
    }
  }).length;
}

// The database locked by another process until `release()`: a pool opening waits on it.
async function lockDatabase(path) {
  const shell = spawn('sqlite3', [path], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const locked = new Promise((resolve) =>
    shell.stdout.on('data', (chunk) => {
      out += chunk;
      // "exclusive" from the pragma, then the count read under the lock.
      if (out.split('\n').length > 2) resolve();
    }),
  );
  shell.stdin.write('PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT count(*) FROM company_config;\n');
  await locked;
  return async () => {
    shell.stdin.end('COMMIT;\n');
    await once(shell, 'exit');
  };
}

// test: Alfa (1), Beta (2, the desktop default), Gamma (3, inactive); demo: Delta (7);
// production: Omega (1).
let machine;
let run;
const LOG = { FAKTON_LOG: 'debug' };

before(async () => {
  machine = new Machine();
  machine.seed(
    'test',
    company(1, 'Alfa', '5260250274'),
    company(2, 'Beta', '7680002466'),
    company(3, 'Gamma', '1132191233', 0),
    desktopDefault(2),
    'UPDATE company_config SET background_enabled = 0 WHERE id = 1',
    credentialError(1, 'a fingerprint of login data since replaced'),
    credentialError(2, NO_CREDENTIALS),
  );
  machine.seed('demo', company(7, 'Delta', '9542399171'));
  machine.seed('production', company(1, 'Omega', '5213017228'));
  run = await connect(machine, 'test', LOG);
});

after(async () => {
  await run?.client.close();
  machine?.remove();
});

test('get_environment and list_companies: the session company, the background state, credential errors', async () => {
  const env = await call(run, 'get_environment', {});
  // The record's own order, not sorted.
  assert.equal(text(env), '{\n  "env": "test",\n  "company_id": 2,\n  "company_name": "Beta"\n}');

  assert.deepEqual(ok(await call(run, 'list_companies', {})), {
    env: 'test',
    active_company_id: 2,
    companies: [
      { id: 1, company_name: 'Alfa', nip: '5260250274', is_session_active: false, background_enabled: false },
      {
        id: 2,
        company_name: 'Beta',
        nip: '7680002466',
        is_session_active: true,
        background_enabled: true,
        credential_error: { kind: 'token_rejected', message: 'Token odrzucony', occurred_at: '2026-03-01 10:00:00' },
      },
    ],
  });
});

test('tools/list: the four session tools with their hints and schemas', async () => {
  const { tools } = await run.client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const readOnly = { readOnlyHint: true, destructiveHint: false, idempotentHint: true };
  const switching = { readOnlyHint: false, destructiveHint: false, idempotentHint: true };
  for (const [name, annotations, lines] of [
    ['get_environment', readOnly, 3],
    ['list_companies', readOnly, 9],
    ['switch_company', switching, 16],
    ['switch_environment', switching, 24],
  ]) {
    assert.deepEqual(byName[name].annotations, annotations, name);
    assert.equal(byName[name].description.split('\n').length, lines, name);
  }
  assert.deepEqual(byName.get_environment.inputSchema, { type: 'object', properties: {}, additionalProperties: false });
  assert.deepEqual(byName.switch_company.inputSchema, {
    $schema: 'https://json-schema.org/draft/2020-12/schema',
    title: 'SwitchCompanyParams',
    type: 'object',
    properties: {
      company_id: {
        type: 'integer',
        format: 'int64',
        description: 'Database ID of the company to activate in the current environment.\nUse `list_companies` to discover available IDs.',
      },
    },
    additionalProperties: false,
    required: ['company_id'],
  });
  assert.deepEqual(byName.switch_environment.inputSchema.required, ['env']);
  assert.equal(byName.switch_environment.inputSchema.properties.env.type, 'string');
});

test('switch_company: unreadable arguments, an inactive or foreign company, the same one, another', async () => {
  for (const args of [{}, { company_id: '1' }, undefined])
    assert.match(refused(await call(run, 'switch_company', args)), /^failed to deserialize parameters: /);
  const tail = '. Wywołaj `list_companies` żeby zobaczyć dostępne firmy w aktywnym środowisku.';
  // Gamma is inactive; 7 is a company of demo only.
  for (const id of [3, 7])
    assert.equal(
      refused(await call(run, 'switch_company', { company_id: id })),
      `Nie udało się aktywować firmy ${id} w środowisku test: Firma o ID ${id} nie istnieje lub jest nieaktywna${tail}`,
    );
  assert.equal(ok(await call(run, 'get_environment', {})).company_id, 2);

  assert.equal(
    text(await call(run, 'switch_company', { company_id: 2 })),
    '{\n  "env": "test",\n  "previous_company_id": 2,\n  "current_company_id": 2,\n  "current_company_name": "Beta"\n}',
  );
  // A member the tool does not have is named, and nothing switches.
  assert.match(
    refused(await call(run, 'switch_company', { company_id: 1, other: true })),
    /^failed to deserialize parameters: Nieznane pole „other”; dozwolone: „company_id” \(wiersz 1, kolumna \d+\)\.$/,
  );
  assert.equal(ok(await call(run, 'get_environment', {})).company_id, 2);
  assert.deepEqual(ok(await call(run, 'switch_company', { company_id: 1 })), {
    env: 'test',
    previous_company_id: 2,
    current_company_id: 1,
    current_company_name: 'Alfa',
  });
  assert.deepEqual(ok(await call(run, 'get_environment', {})), { env: 'test', company_id: 1, company_name: 'Alfa' });
});

test('switch_environment: a name not exactly a code is refused; the same environment keeps the chosen company', async () => {
  for (const env of ['Production', ' test'])
    assert.equal(
      refused(await call(run, 'switch_environment', { env })),
      `Nieprawidłowe środowisko KSeF: '${env}'. Dozwolone: test, demo, production`,
    );
  assert.match(refused(await call(run, 'switch_environment', { env: 7 })), /^failed to deserialize parameters: /);
  assert.deepEqual(ok(await call(run, 'switch_environment', { env: 'test' })), {
    previous: 'test',
    current: 'test',
    company_id: 1,
    company_name: 'Alfa',
  });
  assert.deepEqual(ok(await call(run, 'get_environment', {})), { env: 'test', company_id: 1, company_name: 'Alfa' });
});

test('away and back: calls follow the switch, and re-entering test gives its desktop default again', async () => {
  assert.deepEqual(ok(await call(run, 'switch_environment', { env: 'demo' })), {
    previous: 'test',
    current: 'demo',
    company_id: 7,
    company_name: 'Delta',
  });
  const created = ok(await call(run, 'create_contractor', { name: 'Kontrahent demo' }));
  assert.equal(created.company_id, 7);
  assert.deepEqual(ok(await call(run, 'list_companies', {})).companies.map((c) => [c.id, c.is_session_active]), [[7, true]]);

  // Company 1 was chosen in test before leaving; the cached pool is reused, the default read again.
  assert.deepEqual(ok(await call(run, 'switch_environment', { env: 'test' })), {
    previous: 'demo',
    current: 'test',
    company_id: 2,
    company_name: 'Beta',
  });
  const names = ok(await call(run, 'list_contractors', {})).map((c) => c.name);
  assert.ok(!names.includes('Kontrahent demo'));
  const left = 'MCP switch_environment: test -> demo (company 7)';
  assert.equal(linesOf(await run.stderrHas(new RegExp(left.replace(/[()]/g, '\\$&'))), left), 1);
});

test('a session company deactivated in the desktop: flagged, warned about, and it takes no writes', async () => {
  machine.seed('test', 'UPDATE company_config SET is_active = 0 WHERE id = 2');
  try {
    assert.equal(
      refused(await call(run, 'get_environment', {})),
      'Nie udało się odczytać firmy 2 w środowisku test: Firma o ID 2 nie istnieje lub jest nieaktywna',
    );
    const listed = ok(await call(run, 'list_companies', {}));
    assert.equal(listed.active_company_id, 2);
    assert.deepEqual(listed.companies.map((c) => [c.id, c.is_session_active]), [[1, false]]);
    assert.equal(
      listed.warning,
      'Aktywna firma 2 sesji MCP nie istnieje w środowisku test. Wywołaj `switch_company` z jednym z ID powyżej ' +
        'żeby odzyskać spójność sesji przed każdą kolejną operacją mutującą.',
    );
    assert.deepEqual(Object.keys(listed), ['env', 'active_company_id', 'warning', 'companies']);

    assert.equal(
      refused(await call(run, 'create_contractor', { name: 'Do nieaktywnej' })),
      'Firma 2 sesji MCP nie istnieje lub jest nieaktywna w środowisku test: zapis odrzucony. Wywołaj ' +
        '`list_companies` i `switch_company`, aby wybrać aktywną firmę.',
    );
    assert.match(refused(await call(run, 'process_recurring', {})), /zapis odrzucony/);
    // Reads still answer, so the agent can look around before it switches.
    assert.equal((await call(run, 'list_contractors', {})).isError, false);
    assert.match(refused(await call(run, 'switch_company', { company_id: 2 })), /Firma o ID 2 nie istnieje lub jest nieaktywna/);
  } finally {
    machine.seed('test', 'UPDATE company_config SET is_active = 1 WHERE id = 2');
  }
  const names = ok(await call(run, 'list_contractors', {})).map((c) => c.name);
  assert.ok(!names.includes('Do nieaktywnej'));
});

test('two switches at once to an environment not yet opened: one pool cached, both commit', async () => {
  const path = join(machine.dataDir, 'fakton-production.db');
  const release = await lockDatabase(path);
  // Both wait on the lock inside the pool opening, so both probe before either caches.
  const both = Promise.all([1, 2].map(() => call(run, 'switch_environment', { env: 'production' })));
  const opening = 'MCP switch_environment: opening the production database';
  for (let i = 0; i < 400 && linesOf(run.stderr(), opening) < 2; i++) await sleep(25);
  assert.equal(linesOf(run.stderr(), opening), 2, run.stderr());
  await release();
  for (const answer of await both)
    assert.deepEqual(ok(answer), { previous: 'test', current: 'production', company_id: 1, company_name: 'Omega' });
  // The one that came second kept the cached pool and closed its own; the end closes one. The log
  // comes on another pipe than the answer, so it may arrive after it.
  const race = 'MCP switch_environment: race on production, reusing cached pool';
  assert.equal(linesOf(await run.stderrHas(new RegExp(race)), race), 1, run.stderr());
  assert.deepEqual(ok(await call(run, 'get_environment', {})), { env: 'production', company_id: 1, company_name: 'Omega' });
});

test('the end of input: exit 0, each environment visited checkpointed and closed once', async () => {
  const exited = new Promise((resolve) => run.transport._process.once('exit', (code) => resolve(code)));
  await run.client.close();
  assert.equal(await exited, 0);
  for (const env of ['test', 'demo', 'production']) {
    assert.equal(linesOf(run.stderr(), `MCP ${env}: checkpoint WAL zakończony, plik -wal pusty`), 1, env);
    const wal = join(machine.dataDir, `fakton-${env}.db-wal`);
    assert.ok(!existsSync(wal) || readFileSync(wal).length === 0, env);
  }
  assert.deepEqual(run.errors, []);
  run = undefined;
});

test('a missing database is never created; an environment without an active company is not cached', async () => {
  const bare = new Machine();
  bare.seed('test', company(1, 'Alfa', '5260250274'));
  bare.seed('demo', company(4, 'Uspiona', '9542399171', 0));
  const session = await connect(bare, 'test', LOG);
  try {
    const production = join(bare.dataDir, 'fakton-production.db');
    assert.equal(
      refused(await call(session, 'switch_environment', { env: 'production' })),
      `Baza danych dla środowiska production nie istnieje: ${production}. Uruchom najpierw aplikację Fakton i ` +
        'przełącz się na to środowisko, aby zainicjować bazę.',
    );
    assert.ok(!existsSync(production));

    const demo = join(bare.dataDir, 'fakton-demo.db');
    const none =
      'Brak aktywnej firmy w środowisku demo. Uruchom aplikację Fakton, przełącz się na to środowisko i wybierz firmę.';
    for (let i = 0; i < 2; ++i) {
      assert.equal(refused(await call(session, 'switch_environment', { env: 'demo' })), none);
      assert.equal(opened(session.transport.pid, demo), 0);
    }
    // Both tries opened the file afresh: the refused probe never entered the cache.
    assert.equal(linesOf(session.stderr(), 'no active company in demo preferences; closing probe pool'), 2);
    assert.deepEqual(ok(await call(session, 'get_environment', {})), { env: 'test', company_id: 1, company_name: 'Alfa' });

    bare.seed('demo', 'UPDATE company_config SET is_active = 1 WHERE id = 4');
    assert.equal(ok(await call(session, 'switch_environment', { env: 'demo' })).company_id, 4);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.client.close();
    bare.remove();
  }
});
