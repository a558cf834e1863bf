"""qvl.records against a database written by the recorder's own writer
(recorder_fixture_db: ten ticks of Temp1, Temp2 and Valve on device 3, one second apart
from 2026-12-15T05:00:00Z; Temp2 failed with 105 at tick 5; an alarm on Temp1 at tick 9)."""

import datetime as dt
import os
import pathlib
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

from qvl.records import Record, records  # noqa: E402

T0 = dt.datetime(2026, 12, 15, 5, 0, 0, tzinfo=dt.timezone.utc)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    build = os.environ.get("QVL_BUILD_DIR", str(pathlib.Path(__file__).resolve().parents[2] / "build"))
    path = tmp_path_factory.mktemp("records") / "r.db"
    subprocess.run([os.path.join(build, "bin", "recorder_fixture_db"), str(path)], check=True)
    return path


def rows(*args, **kwargs):
    result = records(*args, **kwargs)
    if not isinstance(result, list):  # pandas installed: back to tuples for the checks
        result = [Record(r.time.to_pydatetime(), *[None if v != v else v for v in r[1:]])
                  for r in result.itertuples(index=False)]
    return result


def test_all_rows_in_time_then_channel_order_with_values_texts_alarms_and_outcomes(db):
    got = rows(db)
    assert len(got) == 30
    assert [r.time for r in got[:3]] == [T0] * 3
    assert [r.name for r in got[:3]] == ["Temp1", "Temp2", "Valve"]
    first = got[0]
    assert (first.device, first.channel, first.number, first.unit, first.value, first.outcome,
            first.source) == (3, 100, "30100", "degC", 20.0, 0, "device")
    assert got[2].text == "OPEN" and got[2].value is None
    failed = [r for r in got if r.outcome != 0]
    assert [(r.name, r.time, r.outcome, r.value) for r in failed] == [
        ("Temp2", T0 + dt.timedelta(seconds=5), 105, None)]
    assert [r.alarm for r in got if r.alarm] == ["/Warm"]
    assert got[-3].value == 29.0


@pytest.mark.parametrize("channels, names", [
    ("Temp1", {"Temp1"}),
    ("temp1,30200", {"Temp1", "Valve"}),
    (["3:Temp2"], {"Temp2"}),
    (("3:30100", "Temp1"), {"Temp1"}),
])
def test_channels_by_name_number_or_device_and_either(db, channels, names):
    got = rows(db, channels=channels)
    assert {r.name for r in got} == names
    assert len(got) == 10 * len(names)


@pytest.mark.parametrize("start, end, seconds", [
    ("2026-12-15T05:00:03Z", None, list(range(3, 10))),
    (None, "2026-12-15T07:00:02+02:00", [0, 1, 2]),
    (T0 + dt.timedelta(seconds=4), T0 + dt.timedelta(seconds=5), [4, 5]),
    (dt.datetime(2026, 12, 15, 5, 0, 8), None, [8, 9]),  # naive means UTC
    (T0.timestamp() + 9, None, [9]),
    ("2026-12-16", None, []),
])
def test_time_bounds_include_both_ends(db, start, end, seconds):
    got = rows(db, channels="Temp1", start=start, end=end)
    assert [int((r.time - T0).total_seconds()) for r in got] == seconds


def test_refuses_unknown_channels_bad_bounds_and_foreign_files(db, tmp_path):
    with pytest.raises(ValueError, match="no channel Temp9"):
        records(db, channels="Temp9")
    with pytest.raises(ValueError, match="ISO 8601"):
        records(db, start="yesterday")
    with pytest.raises(TypeError):
        records(db, start=True)
    other = tmp_path / "other.db"
    conn = sqlite3.connect(other)
    conn.execute("CREATE TABLE accounts(x)")
    conn.commit()
    conn.close()
    with pytest.raises(ValueError, match="not a qvlrec recording"):
        records(other)
    with pytest.raises(FileNotFoundError):
        records(tmp_path / "missing.db")
    assert not (tmp_path / "missing.db").exists(), "reading never creates a database"


def test_last_good_read_and_stale_mark_of_every_row(db):
    got = rows(db)
    assert all(r.stale is False for r in got)
    assert all(r.good == r.time for r in got if r.outcome == 0)
    failed = next(r for r in got if r.outcome != 0)
    assert (failed.name, failed.good, failed.stale) == ("Temp2", T0 + dt.timedelta(seconds=4), False)


def _copy(db, tmp_path, sql):
    path = tmp_path / "copy.db"
    source = sqlite3.connect(db)
    target = sqlite3.connect(path)
    source.backup(target)
    source.close()
    target.executescript(sql)
    target.close()
    return path


def test_stale_rows_and_a_channel_never_read_good(db, tmp_path):
    path = _copy(db, tmp_path, "UPDATE sample SET stale=1 WHERE outcome <> 0;"
                               "UPDATE sample SET good_ms=NULL, stale=1 WHERE series=(SELECT id FROM series "
                               "WHERE name='Valve') AND t_ms < (SELECT min(t_ms) + 2000 FROM sample);")
    got = rows(path)
    assert [(r.name, r.stale) for r in got if r.stale] == [("Valve", True), ("Valve", True), ("Temp2", True)]
    assert [r.good for r in got if r.name == "Valve"][:3] == [None, None, T0 + dt.timedelta(seconds=2)]


def test_rows_of_a_file_written_before_the_marks_were_kept(db, tmp_path):
    path = _copy(db, tmp_path, "DROP VIEW samples; CREATE VIEW samples AS SELECT s.t_ms, s.mono_ms, c.device,"
                               " c.channel, c.number, c.name, c.unit, s.value, s.text, s.alarm, s.outcome,"
                               " s.source, s.series FROM sample s JOIN series c ON c.id = s.series;")
    got = rows(path)
    assert len(got) == 30
    assert {(r.good, r.stale) for r in got} == {(None, None)}
    assert got[0].value == 20.0


def test_reads_through_an_open_connection_and_leaves_it_open(db):
    conn = sqlite3.connect(db)
    assert len(rows(conn, channels="Valve")) == 10
    assert conn.execute("SELECT count(*) FROM sample").fetchone()[0] == 30
    conn.close()


def test_dataframe_when_pandas_is_installed(db):
    pandas = pytest.importorskip("pandas")
    frame = records(db, channels="Temp2")
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(Record._fields)
    assert str(frame["time"].dt.tz) == "UTC"
    assert str(frame["good"].dt.tz) == "UTC"
    assert frame["good"].isna().sum() == 0
    assert list(frame["stale"]) == [False] * 10
    assert frame["value"].isna().sum() == 1
