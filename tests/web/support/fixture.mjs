// The data the page tests sign in with and read: accounts with scrypt
// fingerprints made here, and marks, tasks and operations whose texts carry
// markup so that escaping shows.
import { randomBytes, scryptSync } from 'node:crypto';

export const PASSWORD = 'Смена-2026 пароль';

// Accounts: login -> actions.
export const USERS = {
  'web-all@test.local': ['accept', 'operation', 'defect'],
  'web-defect@test.local': ['defect'],
  'web-two@test.local': ['accept', 'operation']
};

export const MARKS = [
  {
    row_uid: '0b8f6a52-4b1e-4c55-9d7e-2f3a1c0d5e01', version: 3, mark_id: 101, project: 'A', shifr: 'Ш-01',
    mark: 'КМ-1', name: 'Балка <b>"Б1"</b> & \'Ш\' &lt;x&gt;', qty: 4, status: 'в работе'
  },
  {
    row_uid: '0b8f6a52-4b1e-4c55-9d7e-2f3a1c0d5e02', version: 7, mark_id: 102, project: 'A', shifr: 'Ш-02',
    mark: '<img src=x onerror="window.__injected=1">', name: 'Колонна', qty: 1.5, status: 'новая'
  },
  {
    row_uid: '0b8f6a52-4b1e-4c55-9d7e-2f3a1c0d5e03', version: 1, mark_id: 103, project: 'B', shifr: 'Ш-03',
    mark: null, name: 'Связь', qty: 2, status: '<script>window.__injected=2</script>'
  }
];

export const TASKS = [
  { task_number: 'СЗ-<i>7</i>', task_date: '2026-05-04', shift_no: 1, stage: 'assembly', status: 'open', source_order: 1 },
  { task_number: null, task_date: null, shift_no: 2, stage: 'welding', status: '"закрыто"', source_order: 2 }
];

export const OPERATIONS = [
  { operation_code: 'W1', operation_name: 'Сварка <швов>', equipment: 'Пост "1"', sort_order: 1 },
  { operation_code: null, operation_name: 'Покраска "по месту" & сушка', equipment: null, sort_order: 2 }
];

// The stored form the main application writes: scrypt$N$r$p$salt$key(hex).
export function fingerprint(password) {
  const salt = randomBytes(16).toString('hex');
  const key = scryptSync(password, salt, 64, { N: 16384, r: 8, p: 1 });
  return `scrypt$16384$8$1$${salt}$${key.toString('hex')}`;
}

function lit(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (Array.isArray(value)) return `ARRAY[${value.map(lit).join(', ')}]::text[]`;
  return `'${String(value).replace(/'/g, "''")}'`;
}

function insert(table, rows) {
  const columns = Object.keys(rows[0]);
  const values = rows.map((r) => `(${columns.map((c) => lit(r[c])).join(', ')})`);
  return `INSERT INTO ${table} (${columns.join(', ')}) VALUES\n  ${values.join(',\n  ')};\n`;
}

// SQL that loads the accounts and rows above (over the demo data).
export function fixtureSql() {
  const users = Object.entries(USERS).map(([login, actions]) => ({
    login, password_hash: fingerprint(PASSWORD), is_active: true, shift_actions: actions
  }));
  return [
    insert('app_users', users),
    insert('production_marks', MARKS),
    insert('production_tasks', TASKS),
    insert('production_operations', OPERATIONS)
  ].join('\n');
}
