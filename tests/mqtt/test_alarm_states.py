"""Alarm states through the bridge against a real mosquitto and the real lab: a monitor
that trips is published unacknowledged; acknowledge, shelve and unshelve by MQTT request
change it in the payload and in the recorder's database (read through an alarm book of
its own on the same file, as qvlweb would), each request in the audit trail, refused ones
too; a shelving comes back by itself; an acknowledgement made elsewhere is published;
without a database the bridge still publishes tripped and clear."""
import json
import os
import subprocess
import uuid

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import BIN, Client, user_properties, wait_until

PROBE = os.path.join(BIN, "alarm_book_probe")
LONG = 1200  # tries of 25 ms: a generous bound for a busy machine


def qvl(site, *words):
    run = subprocess.run([os.path.join(BIN, "qvl"), *words], capture_output=True, text=True, env=site.env,
                         timeout=60)
    return run.stdout.strip()


def probe(db, *args):
    """The book or the audit trail as another service reads it: one JSON object a line."""
    run = subprocess.run([PROBE, db, *map(str, args)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 or args[0] == "acknowledge", run.stderr
    return [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")] \
        if args[0] != "acknowledge" else run.stdout.strip()


def alarm(client, name, site="A"):
    m = client.latest(f"qvl/{site}/3/alarm/{name}")
    return json.loads(m.payload) if m else None


def trip_hot(site):
    """A high alarm HOT on the Valve's set point (30200, readable as last written), which
    is then written above its limit."""
    qvl(site, "3", "DEFINE", "30500", "T=H", "S=60", "O=55", "C=30200", "E=1", "N=HOT")
    qvl(site, "3", "WRITE", "Valve", "70")


def alarm_site(broker, sites, *extra):
    """Site A with its database, HOT tripped and published; the watcher and requester."""
    site = sites("A", broker)
    db = os.path.join(site.dir, "alarms.db")
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/alarm/#")
    watcher.listen_for_answers()
    site.start_bridge("--publish", "3:Valve", "--db", db, *extra)
    trip_hot(site)
    wait_until(lambda: (alarm(watcher, "HOT") or {}).get("alarm") == "unacknowledged", "HOT unacknowledged",
               tries=LONG)
    return site, db, watcher


def ask(client, action, body, device="3", user=None, response=None, correlation=None):
    """An alarm request; its answer's outcome, text and JSON payload."""
    payload = body if isinstance(body, str) else json.dumps(body)
    corr = client.request(f"qvl/A/{device}/alarms/{action}", payload, user=user, response=response,
                          correlation=correlation)
    answer = wait_until(lambda: client.answer(corr), f"{action} answered", tries=LONG)
    props = user_properties(answer)
    return props.get("outcome"), props.get("text"), json.loads(answer.payload), corr


def audited(db, action):
    return [e for e in probe(db, "audit") if e["via"] == "mqtt" and e["action"] == action]


def test_a_tripped_alarm_acknowledged_by_mqtt_changes_in_the_payload_and_the_database(broker, sites):
    site, db, watcher = alarm_site(broker, sites, "--alarm-actions", "acknowledge,shelve")
    hot = alarm(watcher, "HOT")
    # What subscribers read before stays; the state and what tripped come with it.
    assert hot["state"] == "tripped" and hot["time"] > 1_600_000_000_000
    assert (hot["monitor"], hot["name"], hot["input"], hot["kind"], hot["limit"], hot["value"]) == \
        ("30500", "HOT", "30200", "high", 60, 70), hot
    assert hot["since"] > 1_600_000_000_000 and hot["shelvedUntil"] is None and hot["user"] is None
    assert [a["state"] for a in probe(db, "alarms", 3) if a["monitor"] == "30500"] == ["unacknowledged"]

    outcome, text, body, corr = ask(watcher, "acknowledge", {"alarm": "HOT", "comment": "seen it"}, user="alice")
    assert (outcome, body["alarm"], body["user"], body["comment"]) == ("done", "acknowledged", "alice", "seen it")
    wait_until(lambda: alarm(watcher, "HOT")["alarm"] == "acknowledged", "acknowledged published", tries=LONG)
    assert alarm(watcher, "HOT")["user"] == "alice"
    book = [a for a in probe(db, "alarms", 3) if a["monitor"] == "30500"]
    assert [(a["state"], a["user"], a["comment"]) for a in book] == [("acknowledged", "alice", "seen it")]
    assert [(r["event"], r["user"]) for r in probe(db, "journal", 3) if r["event"] == "acknowledge"] == \
        [("acknowledge", "alice")]
    entry, = audited(db, "acknowledge")
    assert (entry["user"], entry["device"], entry["line"], entry["outcome"]) == ("alice", 3, "HOT: seen it", 0)

    # The same request delivered again is answered from the kept answer, never acted on twice.
    watcher.request("qvl/A/3/alarms/acknowledge", json.dumps({"alarm": "HOT", "comment": "seen it"}), user="alice",
                    correlation=corr)
    answers = wait_until(lambda: [m for m in watcher.messages
                                  if getattr(m.properties, "CorrelationData", None) == corr][1:],
                         "the redelivery answered", tries=LONG)
    assert user_properties(answers[0])["outcome"] == "done"
    assert len(audited(db, "acknowledge")) == 1
    # A new one finds it acknowledged already.
    assert ask(watcher, "acknowledge", {"alarm": "HOT"}, user="alice")[0] == "not-applicable"

    qvl(site, "3", "WRITE", "Valve", "40")
    wait_until(lambda: alarm(watcher, "HOT")["state"] == "clear" and alarm(watcher, "HOT")["alarm"] == "normal",
               "HOT clear and normal", tries=LONG)
    late = Client(broker)
    late.subscribe("qvl/A/3/alarm/#")
    m = wait_until(lambda: late.first("qvl/A/3/alarm/HOT"), "the retained alarm")
    assert m.retain and json.loads(m.payload)["alarm"] == "normal"


# action, device level, payload, user property, response topic ("" for the client's own),
# the outcome, a word of its text, whether the answer carries the alarm, and the user and
# device the audit trail names.
REQUESTS = [
    ("unshelve", "3", {"alarm": "HOT"}, "bob", "", "refused", "not allowed", True, "bob", 3),
    ("acknowledge", "3", {"alarm": "HOT"}, None, "solo", "refused", "not allowed", True, "mqtt", 3),
    ("shelve", "3", {"alarm": "COLD", "minutes": 5}, None, "qvl-client/carol/reply", "unknown-alarm", "", False,
     "carol", 3),
    ("shelve", "3", {"alarm": "HOT", "minutes": 0}, "dan", "", "bad-duration", "480", True, "dan", 3),
    ("shelve", "3", {"alarm": "HOT", "minutes": 480.5}, "dan", "", "bad-duration", "480", True, "dan", 3),
    ("shelve", "3", {"alarm": "HOT"}, "dan", "", "bad-duration", "480", True, "dan", 3),
    ("shelve", "3", "not json", "erin", "", "refused", "JSON", False, "erin", 3),
    ("shelve", "3", {"alarm": "HOT", "minutes": "ten"}, "erin", "", "refused", "minutes", False, "erin", 3),
    ("shelve", "03", {"alarm": "HOT", "minutes": 5}, "erin", "", "refused", "'03'", False, "erin", -1),
    ("shelve", "7", {"alarm": "HOT", "minutes": 5}, "erin", "", "refused", "not configured", False, "erin", -1),
    ("silence", "3", {"alarm": "HOT"}, "erin", "", "refused", "not an alarm action", True, "erin", 3),
    ("shelve", "3", {"alarm": "HOT", "minutes": 5}, "x" * 65, "", "refused", "user property", True, "mqtt", 3),
]


def test_alarm_requests_are_judged_answered_and_audited_refused_ones_too(broker, sites):
    site, db, watcher = alarm_site(broker, sites, "--alarm-actions", "shelve")
    for action, level, body, user, response, outcome, word, carries, who, device in REQUESTS:
        case = f"{action} on {level} {body!r} by {user!r} to {response!r}"
        if response:
            watcher.subscribe(response)
        before = len(probe(db, "audit"))
        got, text, payload, _ = ask(watcher, action, body, device=level, user=user, response=response or None)
        assert got == outcome, (case, text)
        assert word in text, (case, text)
        # The answer carries the alarm as it stands when the request named one the book knows.
        assert (payload or {}).get("alarm") == ("unacknowledged" if carries else None), (case, payload)
        rows = probe(db, "audit")
        assert len(rows) == before + 1, case
        entry = rows[0]
        assert (entry["via"], entry["user"], entry["device"], entry["action"]) == ("mqtt", who, device, action), case
        assert entry["outcome"] is None, case
    # A request without a response topic cannot be answered: it is not acted on, but audited.
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = ("user", "ivan")
    watcher.client.publish("qvl/A/3/alarms/shelve", json.dumps({"alarm": "HOT", "minutes": 5}), qos=1,
                           properties=props)
    entry = wait_until(lambda: [e for e in probe(db, "audit") if e["user"] == "ivan"], "the unanswerable audited",
                       tries=LONG)[0]
    assert (entry["action"], entry["outcome"]) == ("shelve", None) and "response topic" in entry["text"], entry
    # Nothing of it moved the alarm.
    assert alarm(watcher, "HOT")["alarm"] == "unacknowledged"
    assert [a["state"] for a in probe(db, "alarms", 3) if a["monitor"] == "30500"] == ["unacknowledged"]


def test_a_shelving_with_a_short_time_comes_back_by_itself(broker, sites):
    site, db, watcher = alarm_site(broker, sites, "--alarm-actions", "shelve,unshelve")
    outcome, _, body, _ = ask(watcher, "shelve", {"alarm": "30500", "minutes": 0.05, "comment": "calibrating"},
                              user="frank")
    assert (outcome, body["alarm"], body["comment"]) == ("done", "shelved", "calibrating")
    assert body["shelvedUntil"] > body["since"]
    wait_until(lambda: alarm(watcher, "HOT")["alarm"] == "shelved", "shelved published", tries=LONG)
    # Nothing on the device changes: the bridge's clock brings it back.
    wait_until(lambda: alarm(watcher, "HOT")["alarm"] != "shelved", "back from the shelf", tries=LONG)
    back = alarm(watcher, "HOT")
    assert back["shelvedUntil"] is None and back["state"] == "tripped", back
    assert [a["state"] for a in probe(db, "alarms", 3) if a["monitor"] == "30500"] == [back["alarm"]]
    assert "expire" in [r["event"] for r in probe(db, "journal", 3)]
    entry, = audited(db, "shelve")
    assert (entry["user"], entry["line"], entry["outcome"]) == ("frank", "30500 for 0.05 min: calibrating", 0)


def test_an_acknowledgement_made_through_another_book_is_published_even_while_the_device_is_away(broker, sites):
    site, db, watcher = alarm_site(broker, sites)
    watcher.subscribe("qvl/A/3/status")
    # The router is gone: the device's thread asks nothing, the bridge's clock still looks.
    site.stop_router()
    wait_until(lambda: watcher.latest("qvl/A/3/status") and watcher.latest("qvl/A/3/status").payload == b"offline",
               "device offline", tries=LONG)
    assert probe(db, "acknowledge", 3, "HOT", "grace", "from the dashboard") == "done"
    wait_until(lambda: alarm(watcher, "HOT")["alarm"] == "acknowledged", "acknowledged elsewhere, published",
               tries=LONG)
    hot = alarm(watcher, "HOT")
    assert (hot["user"], hot["comment"], hot["state"]) == ("grace", "from the dashboard", "tripped")
    # Actions are off by default: an MQTT request is refused, and audited.
    outcome, text, _, _ = ask(watcher, "unshelve", {"alarm": "HOT"}, user="grace")
    assert outcome == "refused" and "off" in text
    assert audited(db, "unshelve")[0]["user"] == "grace"


def test_without_a_database_alarms_are_published_tripped_and_clear(broker, sites):
    site = sites("A", broker)
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/alarm/#")
    watcher.listen_for_answers()
    # A path under a file cannot be a database, whoever runs the bridge.
    unusable = os.path.join(site.dir, "QVL.INI", "records.db")
    site.start_bridge("--publish", "3:Valve", "--db", unusable, "--alarm-actions", "acknowledge")
    trip_hot(site)
    wait_until(lambda: (alarm(watcher, "HOT") or {}).get("state") == "tripped", "HOT tripped", tries=LONG)
    assert set(alarm(watcher, "HOT")) == {"state", "time"}
    outcome, text, payload, _ = ask(watcher, "acknowledge", {"alarm": "HOT"}, user="henry")
    assert (outcome, payload) == ("refused", None) and "alarm handling is off" in text
    qvl(site, "3", "WRITE", "Valve", "40")
    wait_until(lambda: alarm(watcher, "HOT")["state"] == "clear", "HOT clear", tries=LONG)
    assert site.bridge.poll() is None, "the bridge runs on"
    with open(os.path.join(site.dir, "bridge.log")) as log:
        said = log.read()
    assert said.count("alarm handling off") == 1 and unusable in said, said
    # The refused request's audit line went to standard error, the only trail left.
    assert "henry" in said, said
