-- The tables of alarms, their journal and the audit trail beside the recordings, made
-- by the C++ services (services/alarms, built in) and the Python package alike.
CREATE TABLE IF NOT EXISTS alarm (
  device INTEGER NOT NULL,
  monitor TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  input TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  lim REAL,
  value REAL,
  state TEXT NOT NULL,
  active INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  changed_ms INTEGER NOT NULL,
  shelved_until_ms INTEGER,
  user TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (device, monitor)
);
CREATE TABLE IF NOT EXISTS alarm_journal (
  id INTEGER PRIMARY KEY,
  t_ms INTEGER NOT NULL,
  device INTEGER NOT NULL,
  monitor TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  from_state TEXT NOT NULL,
  to_state TEXT NOT NULL,
  active INTEGER NOT NULL,
  value REAL,
  lim REAL,
  user TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS alarm_journal_time ON alarm_journal (t_ms);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  t_ms INTEGER NOT NULL,
  user TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  via TEXT NOT NULL DEFAULT '',
  device INTEGER NOT NULL DEFAULT 0,
  action TEXT NOT NULL,
  line TEXT NOT NULL DEFAULT '',
  outcome INTEGER,
  text TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_time ON audit (t_ms);
