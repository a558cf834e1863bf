"""The alarm book and the audit trail: the shared table of cases replayed through the
Python book on a recorder's database file, several books and processes on one file, the
database found and never made, the real lab (a monitor tripped on demand, handled
through Device, with its journal and audit rows and the audit line on standard error),
and the C++ side on the same file: qvlrec's readers and qvlweb's alarm API."""

import datetime as dt
import getpass
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import qvl
from qvl import alarms, audit
from lab import local_module

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
BUILD = pathlib.Path(os.environ.get("QVL_BUILD_DIR", str(SOURCE / "build")))
CASES = SOURCE / "tests" / "alarms" / "alarm_cases.json"  # the C++ book replays them too
T0 = 1_797_000_000_000  # 2026-12-11T14:40:00Z, ms since 1970

OUTCOMES = {"done": None, "unknown alarm": qvl.UnknownAlarmError, "not applicable": qvl.NotApplicableError,
            "bad duration": qvl.BadDurationError}


def recorder_db(path):
    """A database as the recorder writes it (its own writer, a few ticks of device 3)."""
    subprocess.run([str(BUILD / "bin" / "recorder_fixture_db"), str(path)], check=True)
    return path


@pytest.fixture
def db(tmp_path):
    return recorder_db(tmp_path / "records.db")


class Clock:
    def __init__(self, ms=T0):
        self.ms = ms

    def __call__(self):
        return self.ms


def journal_count(path):
    with sqlite3.connect(path) as c:
        return c.execute("SELECT count(*) FROM alarm_journal").fetchone()[0]


HOT = alarms.Tripped("30500", "Hot", "30200", "high", 50.0, 60.0)


def load_cases():
    with open(CASES) as f:
        return json.load(f)["cases"]


@pytest.mark.parametrize("case", load_cases(), ids=lambda c: c["name"])
def test_the_shared_cases_replay_through_the_book(db, case):
    clock = Clock()
    book = qvl.AlarmBook(db, clock=clock)
    tripped = []
    for number, step in enumerate(case["steps"]):
        where = f"step {number}: {step}"
        clock.ms = T0 + step["t"]
        rows = journal_count(db)
        expected = OUTCOMES[step.get("outcome", "done")]
        event = step["event"]
        try:
            if event in ("trip", "clear"):
                tripped = [HOT] if event == "trip" else []
                book.observe(3, tripped)
            elif event == "acknowledge":
                book.acknowledge(3, "hot", "ann", "seen")
            elif event == "shelve":
                book.shelve(3, "30500", step["minutes"], "ann", "maintenance")
            elif event == "unshelve":
                book.unshelve(3, "Hot", "ann")
            else:
                assert event == "tick", where
            assert expected is None, where
        except qvl.AlarmError as e:
            assert expected is not None and isinstance(e, expected), where
        got = {a.monitor: a for a in book.alarms(3, all=True)}
        if "state" in step:
            assert (got["30500"].state, got["30500"].active) == (step["state"], step["active"]), where
        else:
            assert got == {}, where
        assert journal_count(db) - rows == step["journal"], where
    book.close()


def test_the_book_keeps_what_tripped_who_acted_and_when(db):
    clock = Clock()
    book = qvl.AlarmBook(db, clock=clock)
    book.observe(3, [HOT, alarms.Tripped("30501")])
    clock.ms += 1500
    after = book.shelve(3, "HOT", 30, "ann", "valve\nbeing changed")
    assert after.since == dt.datetime.fromtimestamp((T0 + 1500) / 1000, dt.timezone.utc)
    assert after.shelved_until == after.since + dt.timedelta(minutes=30)
    assert (after.user, after.comment, after.name, after.input, after.kind, after.limit, after.value) == (
        "ann", "valve\nbeing changed", "Hot", "30200", "high", 50.0, 60.0)
    # The other alarm only is unacknowledged; the list skips normal ones unless asked.
    book.observe(3, [HOT])
    assert [(a.monitor, a.state) for a in book.alarms(3)] == [("30500", "shelved"), ("30501", "returned")]
    assert book.alarms(4) == []
    rows = book.journal(3)
    assert [(r.monitor, r.event, r.from_state, r.to_state) for r in rows] == [
        ("30501", "clear", "unacknowledged", "returned"), ("30500", "shelve", "unacknowledged", "shelved"),
        ("30501", "trip", "normal", "unacknowledged"), ("30500", "trip", "normal", "unacknowledged")]
    assert rows[1].user == "ann" and rows[1].comment == "valve\nbeing changed" and rows[1].time.tzinfo
    assert [r.event for r in book.journal(3, "hot")] == ["shelve", "trip"]
    assert [r.event for r in book.journal(start=(T0 + 1000) / 1000)] == ["clear", "shelve"]
    assert [r.event for r in book.journal(limit=1)] == ["clear"]


def test_every_call_sends_back_the_shelvings_whose_time_is_up(db):
    clock = Clock()
    book = qvl.AlarmBook(db, clock=clock)
    book.observe(3, [HOT])
    book.shelve(3, "30500", 1, "ann")
    clock.ms += 60_000
    # A journal read alone, with no word from the device, brings it back.
    assert [r.event for r in book.journal(3, limit=1)] == ["expire"]
    assert book.alarms(3)[0].state == "unacknowledged" and book.alarms(3)[0].shelved_until is None


def test_an_action_refused_keeps_the_expiries_it_made_first(db):
    clock = Clock()
    book = qvl.AlarmBook(db, clock=clock)
    book.observe(3, [HOT])
    book.shelve(3, "30500", 1, "ann")
    clock.ms += 60_000
    for refused, error in ((lambda: book.acknowledge(3, "Nosuch", "ann"), qvl.UnknownAlarmError),
                           (lambda: book.shelve(3, "30500", 0, "ann"), qvl.BadDurationError)):
        with pytest.raises(error):
            refused()
        with sqlite3.connect(db) as c:  # read around the book, which would expire it itself
            assert c.execute("SELECT state FROM alarm").fetchall() == [("unacknowledged",)]
            assert c.execute("SELECT count(*) FROM alarm_journal WHERE event = 'expire'").fetchone() == (1,)


def test_a_comment_holding_bytes_that_are_not_utf8_is_kept_not_fatal(db, capfd):
    book = qvl.AlarmBook(db, clock=Clock())
    book.observe(3, [HOT])
    comment = b"valve \xff".decode("utf-8", "surrogateescape")
    assert book.acknowledge(3, "hot", "ann", comment).comment == "valve \ufffd"
    with audit.AuditLog(db) as log:
        assert log.record("ann", "python", 3, "acknowledge", "hot: " + comment, 0, "done").id == 1
        assert log.entries()[0].line == "hot: valve \ufffd"
    assert 'line="hot: valve \\xff"' in capfd.readouterr().err


@pytest.mark.parametrize("minutes", [0, -1, 480.01, float("nan"), float("inf"), True, "5", 10 ** 400])
def test_a_shelving_time_out_of_bounds_is_refused_and_changes_nothing(db, minutes):
    book = qvl.AlarmBook(db, clock=Clock())
    book.observe(3, [HOT])
    rows = journal_count(db)
    with pytest.raises(qvl.BadDurationError):
        book.shelve(3, "30500", minutes, "ann")
    assert book.alarms(3)[0].state == "unacknowledged" and journal_count(db) == rows


def test_a_missing_database_is_named_and_never_made(tmp_path):
    path = tmp_path / "state" / "records.db"
    with pytest.raises(qvl.AlarmStoreError) as e:
        qvl.AlarmBook(path)
    assert str(path) in str(e.value) and "qvlrec" in str(e.value) and "qvlweb" in str(e.value)
    assert not path.exists() and not path.parent.exists()


def test_a_file_of_another_application_is_not_written(tmp_path):
    path = tmp_path / "other.db"
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA application_id = 7")
    with pytest.raises(qvl.AlarmStoreError):
        qvl.AlarmBook(path)
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0


@pytest.mark.parametrize("rows, fault", [
    ("normal\ttrip\t*\tunacknowledged\nnormal\ttrip\tactive\tshelved\n", "given twice"),
    ("normal\ttrip\tactive\tunacknowledged\nnormal\ttrip\tactive\tshelved\n", "given twice"),
    ("normal\ttrip\t*\tsilenced\n", "malformed"),
    ("normal\tblink\t*\tnormal\n", "malformed"),
    ("normal trip * unacknowledged\n", "malformed"),
])
def test_a_transition_table_that_is_ambiguous_or_malformed_is_refused(tmp_path, rows, fault):
    path = tmp_path / "states.tsv"
    path.write_text("# state\tevent\tcondition\tnext\n" + rows)
    with pytest.raises(ValueError, match=fault):
        alarms.load_transitions(str(path))


def test_conditions_split_one_state_and_event(tmp_path):
    path = tmp_path / "states.tsv"
    path.write_text("shelved\texpire\tactive\tunacknowledged\nshelved\texpire\tclear\tnormal\n")
    table = alarms.load_transitions(str(path))
    assert alarms.next_state("shelved", "expire", True, table) == "unacknowledged"
    assert alarms.next_state("shelved", "expire", False, table) == "normal"
    assert alarms.next_state("normal", "expire", False, table) is None


# -- several writers on one file --

WRITER = """
import sys
sys.path.insert(0, sys.argv[1])
import qvl
book = qvl.AlarmBook(sys.argv[2])
hot = qvl.Tripped("30500", "Hot")
print("ready", flush=True)
sys.stdin.readline()
for _ in range(150):
    book.observe(3, [hot])
try:
    book.acknowledge(3, "Hot", sys.argv[3])
    print("done")
except qvl.NotApplicableError:
    print("not applicable")
"""


def test_two_processes_watching_one_device_write_each_transition_once(db):
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(SOURCE / "python"), str(db), "user%d" % i],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for i in range(2)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    said = sorted(p.communicate()[0].strip() for p in procs)
    assert [p.returncode for p in procs] == [0, 0]
    assert said == ["done", "not applicable"]
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT event, from_state, to_state FROM alarm_journal ORDER BY id").fetchall() == [
            ("trip", "normal", "unacknowledged"), ("acknowledge", "unacknowledged", "acknowledged")]


def test_two_books_in_one_process_see_one_state(db):
    clock = Clock()
    first, second = qvl.AlarmBook(db, clock=clock), qvl.AlarmBook(db, clock=clock)
    first.observe(3, [HOT])
    second.observe(3, [HOT])
    second.acknowledge(3, "30500", "bob")
    with pytest.raises(qvl.NotApplicableError):
        first.acknowledge(3, "30500", "ann")
    assert first.alarms(3)[0].user == "bob" and journal_count(db) == 2


# -- the audit line --

@pytest.mark.parametrize("comment, shows", [
    ("fine\naudit 2026-12-15T00:00:00.000Z user=\"root\"", r'fine\naudit 2026-12-15T00:00:00.000Z user=\"root\"'),
    ("a\rb\tc", r"a\rb\tc"),
    ('say "x" \\ y', r'say \"x\" \\ y'),
    ("esc\x1b[2J del\x7f", r"esc\x1b[2J del\x7f"),
    ("line\u2028sep\x85", r"line\u2028sep\x85"),
    ("grüße", "grüße"),
    (b"bad \xff byte".decode("utf-8", "surrogateescape"), r"bad \xff byte"),
])
def test_an_audit_line_stays_one_line_whatever_the_texts_hold(comment, shows):
    entry = audit.AuditEntry(dt.datetime(2026, 12, 15, 8, 30, 1, 250000, dt.timezone.utc), "ann\nroot", "", "python",
                             3, "acknowledge", "Hot: " + comment, None, "done")
    line = audit.audit_line(entry)
    assert len(line.splitlines()) == 1
    assert 'line="Hot: ' + shows + '"' in line
    assert line.startswith("audit 2026-12-15T08:30:01.250Z ") and 'user="ann\\nroot"' in line


# -- the real lab --

def wait_for(condition, what, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("no %s within %s s" % (what, seconds))


def audit_rows(path):
    with sqlite3.connect(path) as c:
        return c.execute("SELECT user, role, via, device, action, line, outcome, text FROM audit ORDER BY id").fetchall()


def stderr_lines(capfd):
    return [l for l in capfd.readouterr().err.splitlines() if l.startswith("audit ")]


# A device of local channels (no instrument, so a write always lands) and a monitor
# module: the level is written on demand, its monitor trips on it.
ALARM_DEVICE = 7


def alarm_device(lab):
    """Adds the device to the lab once, before its first command: (device, the level's
    full number, the monitor's)."""
    if not getattr(lab, "alarm_device_added", False):
        with open(os.path.join(lab.dir, "tank.qvd"), "w") as f:
            f.write(local_module(["Level"]))
        with open(lab.env["QVL_INI"], "a") as f:
            f.write("\n[Device%d]\nModule0=Tank\nModule1=Monitor\n\n[SERQVL.Tank]\nQVDFile=tank.qvd\n" % ALARM_DEVICE)
        lab.alarm_device_added = True
    prefix = str(ALARM_DEVICE)
    return ALARM_DEVICE, prefix + "0000", prefix + "0100"


@pytest.fixture
def hot(lab):
    """A high alarm on the level of the alarm device ("Hot", trips above 50): (device,
    the level's full number, the monitor's)."""
    device, level, monitor = alarm_device(lab)
    with qvl.connect(lab.socket) as conn:
        dev = conn.device(device)
        dev.check("WRITE Level 0")
        assert dev.show("Level")["channel"] == level
        dev.define(monitor, T="H", S=50, O=40, C=level, E=1, N="Hot")
        yield device, level, monitor
        dev.command("DEFINE %s E=0" % monitor)
        dev.command("WRITE Level 0")


def test_a_tripped_monitor_handled_through_the_device(lab, db, hot, capfd):
    device, level, monitor = hot
    with qvl.connect(lab.socket, user="ann", database=str(db)) as conn:
        dev = conn.device(device)
        assert dev.alarms() == []
        dev.write("Level", 60)
        found = wait_for(lambda: dev.alarms(), "alarm")
        assert [(a.device, a.monitor, a.name, a.input, a.kind, a.limit, a.state, a.active) for a in found] == [
            (device, monitor, "Hot", level, "high", 50.0, "unacknowledged", True)]
        assert found[0].value == 60.0 and found[0].since.tzinfo is not None
        after = dev.acknowledge("hot", "seen it\nuser=\"root\" forged")
        assert (after.state, after.user, after.comment) == ("acknowledged", "ann", "seen it\nuser=\"root\" forged")
        with pytest.raises(qvl.NotApplicableError):
            dev.acknowledge("Hot")
        with pytest.raises(qvl.UnknownAlarmError):
            dev.shelve("Nosuch", 10)
        with pytest.raises(qvl.BadDurationError):
            dev.shelve("Hot", 0)
        assert dev.shelve(monitor, 15, "pump work").state == "shelved"
        assert dev.unshelve("Hot").state == "unacknowledged"  # still tripped
        dev.write("Level", 0)
        wait_for(lambda: dev.alarms() and dev.alarms()[0].state == "returned", "clear")
        assert dev.acknowledge("Hot").state == "normal"
        assert dev.alarms() == [] and [a.state for a in dev.alarms(all=True)] == ["normal"]
        dev.command("WRITE Level 1")  # a raw command line is not audited
        assert [(r.event, r.to_state, r.user) for r in reversed(dev.journal("Hot"))] == [
            ("trip", "unacknowledged", ""), ("acknowledge", "acknowledged", "ann"), ("shelve", "shelved", "ann"),
            ("unshelve", "unacknowledged", "ann"), ("clear", "returned", ""), ("acknowledge", "normal", "ann")]
    rows = audit_rows(db)
    # The lines and texts the services write for the same actions.
    assert [(r[4], r[5], r[6], r[7]) for r in rows] == [
        ("write", "WRITE Level 60", 0, "success"),
        ("acknowledge", 'hot: seen it\nuser="root" forged', 0, "done"),
        ("acknowledge", "Hot", None, "the alarm's state does not take this action"),
        ("shelve", "Nosuch for 10 min", None, "no such alarm of the device has been seen"),
        ("shelve", "Hot for 0 min", None, "a shelving lasts above 0 and at most the longest allowed"),
        ("shelve", monitor + " for 15 min: pump work", 0, "done"),
        ("unshelve", "Hot", 0, "done"),
        ("write", "WRITE Level 0", 0, "success"),
        ("acknowledge", "Hot", 0, "done")]
    assert {r[:4] for r in rows} == {("ann", "", "python", device)}
    lines = stderr_lines(capfd)
    # One line per entry: the newline in the comment did not make a second one.
    assert len(lines) == len(rows)
    assert 'line="hot: seen it\\nuser=\\"root\\" forged"' in lines[1]


def test_writes_are_audited_with_their_outcome_and_raw_commands_are_not(lab, db, capfd):
    device, _, _ = alarm_device(lab)
    with qvl.connect(lab.socket, database=str(db)) as conn:
        dev = conn.device(device)
        dev.write("Level", 12)
        with pytest.raises(qvl.CommandError) as e:
            dev.write("Nosuch", 1)
        with pytest.raises(ValueError):
            dev.write("Level", "1 2")  # refused before anything is sent
        dev.command("WRITE Level 13")
        dev.check("WRITE Level 14")
    assert audit_rows(db) == [
        (getpass.getuser(), "", "python", device, "write", "WRITE Level 12", 0, "success"),
        (getpass.getuser(), "", "python", device, "write", "WRITE Nosuch 1", e.value.code, e.value.text)]
    assert len(stderr_lines(capfd)) == 2


def test_the_database_is_the_recorders_from_qvl_ini_and_never_made(own_lab, monkeypatch, capfd):
    """Without database=, the connection finds [Recorder] Database= of the router's QVL.INI
    (relative to its directory); while that file does not exist, the alarm calls say so and
    a write still goes out, its audit line saying it was not stored. The longest shelving
    is the services' [Alarms] MaxShelveMinutes."""
    monkeypatch.delenv("QVL_INI", raising=False)
    with open(own_lab.env["QVL_INI"], "a") as f:
        f.write("\n[Recorder]\nDatabase = \"state/alarms.db\"\n[alarms]\nmaxshelveminutes=30\n")
    path = os.path.join(own_lab.dir, "state", "alarms.db")
    device, _, _ = alarm_device(own_lab)
    with qvl.connect(own_lab.socket, user="ann") as conn:
        dev = conn.device(device)
        with pytest.raises(qvl.AlarmStoreError) as e:
            dev.alarms()
        assert e.value.path == path and "qvlrec" in str(e.value)
        dev.write("Level", 3)
        line, = stderr_lines(capfd)
        assert 'line="WRITE Level 3"' in line and "not in the audit table" in line and path in line
        assert not os.path.exists(path)
        os.mkdir(os.path.dirname(path))
        recorder_db(path)
        with pytest.raises(qvl.UnknownAlarmError):
            dev.acknowledge("Hot")
        dev.write("Level", 0)
        with qvl.AlarmBook(path) as book:
            book.observe(device, [HOT])
        with pytest.raises(qvl.BadDurationError):
            dev.shelve("Hot", 30.5)
        assert dev.shelve("Hot", 30).state == "shelved"
    assert [r[4:6] for r in audit_rows(path)] == [("acknowledge", "Hot"), ("write", "WRITE Level 0"),
                                                  ("shelve", "Hot for 30.5 min"), ("shelve", "Hot for 30 min")]


# -- one database for both ports --

def qvlrec(*args):
    p = subprocess.run([str(BUILD / "bin" / "qvlrec"), *args], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return [line.split() for line in p.stdout.splitlines()]


def test_what_python_writes_the_recorders_own_readers_read(db):
    clock = Clock()
    with qvl.AlarmBook(db, clock=clock) as book, audit.AuditLog(db, clock=clock) as log:
        book.observe(3, [HOT])
        clock.ms += 1000
        book.shelve(3, "hot", 2.5, "ann", "pump\nswap")
        log.record("ann", "python", 3, "shelve", "hot for 2.5 min: pump\nswap", 0, "done")
        clock.ms += 150_000
        book.expire()
    journal = qvlrec("journal", "--db", str(db), "--alarm", "Hot")
    assert [row[4:7] + row[-2:] for row in journal[1:]] == [
        ["expire", "shelved", "unacknowledged", "-", "-"], ["shelve", "unacknowledged", "shelved", "ann", "pump\\nswap"],
        ["trip", "normal", "unacknowledged", "-", "-"]]
    assert journal[-1][:4] == ["2026-12-11T14:40:00.000Z", "3", "30500", "Hot"]
    trail = qvlrec("audit", "--db", str(db), "--user", "ann")
    assert trail[1][:7] == ["2026-12-11T14:40:01.000Z", "ann", "-", "python", "3", "shelve", "0"]
    assert " ".join(trail[1][7:]) == "hot for 2.5 min: pump\\nswap done"


@pytest.fixture
def dashboard(lab, db, tmp_path):
    """qvlweb of this build on the lab and the test's database: (base URL, an operator's
    token for "ann")."""
    env = dict(lab.env, XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_STATE_HOME=str(tmp_path / "state"))
    web = str(BUILD / "bin" / "qvlweb")
    tokens = str(tmp_path / "web.token")
    token = subprocess.run([web, "token", "add", "ann", "operator", "--token-file", tokens], check=True,
                           capture_output=True, text=True, env=dict(env, QVL_INI="/nonexistent/QVL.INI")).stdout.strip()
    with open(tmp_path / "web.log", "w") as log:
        proc = subprocess.Popen([web, "--listen", "127.0.0.1:0", "--db", str(db), "--token-file", tokens,
                                 "--router", lab.socket, "--config", lab.env["QVL_INI"], "--interval", "200"],
                                stdout=subprocess.PIPE, stderr=log, text=True, env=env)
    try:
        line = proc.stdout.readline()
        assert line.startswith("qvlweb: serving http://127.0.0.1:"), line + (tmp_path / "web.log").read_text()
        yield line.split("serving ", 1)[1].strip().rstrip("/"), token
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        proc.stdout.close()


def api(base, path, token, body=None):
    request = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)


def test_the_dashboard_and_python_keep_one_state_and_one_journal(lab, db, hot, dashboard):
    base, token = dashboard
    device, _, monitor = hot
    with qvl.connect(lab.socket, user="bob", database=str(db)) as conn:
        dev = conn.device(device)
        dev.write("Level", 60)
        # qvlweb and this script both watch the device; whichever sees the trip first
        # journals it, the other finds it done.
        wait_for(lambda: [a for a in api(base, "/api/alarms?device=%d" % device, token)["alarms"]
                          if a["monitor"] == monitor], "trip seen by qvlweb")
        assert [(a.monitor, a.state) for a in dev.alarms()] == [(monitor, "unacknowledged")]
        api(base, "/api/alarms/acknowledge", token, {"device": device, "alarm": "Hot", "comment": "from the page"})
        after, = dev.alarms()
        assert (after.state, after.user, after.comment) == ("acknowledged", "ann", "from the page")
        dev.shelve("hot", 5, "from a script")
        listed, = api(base, "/api/alarms?device=%d" % device, token)["alarms"]
        assert (listed["state"], listed["user"], listed["comment"]) == ("shelved", "bob", "from a script")
        assert listed["shelvedUntil"] == int(dev.alarms()[0].shelved_until.timestamp() * 1000)
        with pytest.raises(urllib.error.HTTPError) as refused:
            api(base, "/api/alarms/acknowledge", token, {"device": device, "alarm": "Hot"})
        assert refused.value.code == 409
        dev.unshelve("Hot")
        rows = dev.journal("Hot")
    assert [(r.event, r.to_state, r.user) for r in reversed(rows)] == [
        ("trip", "unacknowledged", ""), ("acknowledge", "acknowledged", "ann"), ("shelve", "shelved", "bob"),
        ("unshelve", "unacknowledged", "bob")]
    assert [(r[0], r[2], r[4], r[6]) for r in audit_rows(db)] == [
        ("bob", "python", "write", 0), ("ann", "web", "acknowledge", 0), ("bob", "python", "shelve", 0),
        ("ann", "web", "acknowledge", None), ("bob", "python", "unshelve", 0)]
