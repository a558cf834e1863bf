"""qvl.records against the central history in PostgreSQL: a throw-away cluster (initdb
and pg_ctl in a scratch directory, Unix socket only, run as "nobody" when the tests run
as root, since the server refuses root), the same recording written by the recorder's
own writer into it (as site hall-2) and into an SQLite file (recorder_fixture_db), read
back to the same rows."""

import datetime as dt
import glob
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

from qvl.records import Record, records  # noqa: E402

pytest.importorskip("psycopg2")

T0 = dt.datetime(2026, 12, 15, 5, 0, 0, tzinfo=dt.timezone.utc)
BUILD = os.environ.get("QVL_BUILD_DIR", str(pathlib.Path(__file__).resolve().parents[2] / "build"))


def _server_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class Cluster:
    """initdb, then pg_ctl start on a socket in the directory; stop() removes it all."""

    def __init__(self):
        self.bin = _server_bin()
        self.dir = tempfile.mkdtemp(prefix="qvl-pg-py-")
        self.prefix = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ["runuser", "-u", "nobody", "--"]
        data = os.path.join(self.dir, "data")
        self._run("initdb", "-D", data, "-U", "qvl", "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync")
        with open(os.path.join(data, "postgresql.conf"), "a") as conf:
            conf.write(f"listen_addresses = ''\nunix_socket_directories = '{self.dir}'\nport = 5432\n"
                       "fsync = off\nsynchronous_commit = off\n")
        self._run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "120", "start")
        self.running = True

    def _run(self, program, *args):
        subprocess.run(self.prefix + [os.path.join(self.bin, program), *args], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def uri(self, db="postgres", password=None):
        who = "qvl" + (f":{password}" if password else "")
        return f"postgresql://{who}@/{db}?host={self.dir}&port=5432"

    def sql(self, statement, db="postgres"):
        import psycopg2
        conn = psycopg2.connect(self.uri(db))
        conn.autocommit = True
        try:
            conn.cursor().execute(statement)
        finally:
            conn.close()

    def stop(self):
        if self.running:
            self._run("pg_ctl", "-D", os.path.join(self.dir, "data"), "-w", "-m", "immediate", "stop")
            self.running = False
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    if _server_bin() is None:
        pytest.skip("PostgreSQL's server programs are not installed")
    c = Cluster()
    yield c
    c.stop()


@pytest.fixture(scope="module")
def stores(cluster, tmp_path_factory):
    """The same recording in an SQLite file and in PostgreSQL (site hall-2)."""
    fixture = os.path.join(BUILD, "bin", "recorder_fixture_db")
    path = tmp_path_factory.mktemp("records") / "r.db"
    subprocess.run([fixture, str(path)], check=True)
    cluster.sql("CREATE DATABASE history")
    subprocess.run([fixture, cluster.uri("history"), "hall-2"], check=True)
    return path, cluster.uri("history")


def rows(*args, **kwargs):
    result = records(*args, **kwargs)
    if not isinstance(result, list):  # pandas installed: back to tuples for the checks
        result = [Record(r.time.to_pydatetime(), *[None if v != v else v for v in r[1:]])
                  for r in result.itertuples(index=False)]
    return result


@pytest.mark.parametrize("kwargs", [
    {},
    {"channels": "Temp2"},
    {"channels": ["3:30200", "temp1"]},
    {"start": "2026-12-15T05:00:04Z", "end": T0 + dt.timedelta(seconds=6)},
    {"start": "2026-12-16"},
])
def test_central_history_reads_as_the_file_does(stores, kwargs):
    path, uri = stores
    lite = rows(path, **kwargs)
    central = rows(uri, site="hall-2", **kwargs)
    assert central == lite
    assert rows(uri, **kwargs) == lite, "one site: all sites read the same"


def test_rows_carry_values_texts_failures_alarms_and_marks(stores):
    _, uri = stores
    got = rows(uri, site="hall-2")
    assert len(got) == 30
    first = got[0]
    assert (first.time, first.device, first.channel, first.number, first.name, first.unit, first.value,
            first.outcome, first.source, first.good, first.stale) == (
        T0, 3, 100, "30100", "Temp1", "degC", 20.0, 0, "device", T0, False)
    assert got[2].text == "OPEN" and got[2].value is None and got[2].unit is None
    failed = [r for r in got if r.outcome != 0]
    assert [(r.name, r.outcome, r.value, r.good) for r in failed] == [
        ("Temp2", 105, None, T0 + dt.timedelta(seconds=4))]
    assert [r.alarm for r in got if r.alarm] == ["/Warm"]


def test_sites_unknown_channels_foreign_databases_and_secrets(stores, cluster):
    path, uri = stores
    assert rows(uri, site="hall-9") == []
    with pytest.raises(ValueError, match="no channel Temp9"):
        records(uri, channels="Temp9")
    with pytest.raises(ValueError, match="central history"):
        records(path, site="hall-2")
    cluster.sql("CREATE DATABASE empty")
    with pytest.raises(ValueError, match="not a qvlrec recording"):
        records(cluster.uri("empty", password="s3cret"))
    with pytest.raises(ConnectionError) as failure:
        records(cluster.uri("missing", password="s3cret"))
    assert "s3cret" not in str(failure.value)
    assert "qvl:***@" in str(failure.value)
