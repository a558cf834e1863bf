"""The fleet view of qvlweb against a real mosquitto and two real sites (qvlsim labs,
routers and qvlmqtt bridges): what /api/fleet shows of a live site and of one whose
bridge vanished, and commands that travel through a site's bridge, answered, refused and
unanswered, each in the audit trail."""
import json
import os
import signal
import subprocess

from conftest import BUILD, NPM, Client, wait_until


def retained(broker, site):
    """What a subscriber of the site's topics holds, once its values came."""
    c = Client(broker)
    c.subscribe(f"qvl/{site}/#")
    return c


def site_of(fleet, name):
    return next((s for s in fleet["sites"] if s["site"] == name), None)


def test_the_fleet_shows_a_live_site_and_one_whose_bridge_vanished(broker, sites, fleet_web):
    north = sites("north", broker)
    north.start_bridge("--publish", "3:Weight,Temp1,Flow", "--allow", "READ,SHOW")
    south = sites("south", broker)
    south.start_bridge("--publish", "3:Weight,Temp1")
    watch = retained(broker, "+")
    wait_until(lambda: all(watch.first(f"qvl/north/3/value/{c}") for c in ("Weight", "Temp1", "Flow")) and
               all(watch.first(f"qvl/south/3/value/{c}") for c in ("Weight", "Temp1")), "values of both sites",
               tries=2400)
    web = fleet_web(broker)

    def both_known():
        status, fleet = web.call("GET", "/api/fleet")
        n, s = site_of(fleet, "north"), site_of(fleet, "south")
        return fleet if n and s and n["devices"] and s["devices"] and \
            n["devices"][0]["channels"] == 3 and s["devices"][0]["channels"] == 2 else None
    fleet = wait_until(both_known, "both sites in /api/fleet", tries=2400)
    assert site_of(fleet, "north")["online"] is True and site_of(fleet, "south")["online"] is True
    assert fleet["broker"] is True

    # The south site's bridge vanishes: the broker's will says offline, and its devices go
    # with it whatever they said last.
    south.stop_bridge(signal.SIGKILL)
    wait_until(lambda: site_of(web.call("GET", "/api/fleet")[1], "south")["online"] is False,
               "south offline through the will", tries=2400)
    status, fleet = web.call("GET", "/api/fleet")
    assert status == 200
    n, s = site_of(fleet, "north"), site_of(fleet, "south")
    assert n["online"] is True
    assert [d["device"] for d in n["devices"]] == [3] and n["devices"][0]["online"] is True
    assert n["devices"][0]["channels"] == 3
    assert s["devices"][0]["online"] is False and s["devices"][0]["channels"] == 2
    assert set(n["devices"][0]["alarms"]) == {"unacknowledged", "acknowledged", "returned", "shelved", "tripped"}

    # One remote device: its channels with the values the bridge published.
    status, device = web.call("GET", "/api/fleet/north/3")
    assert status == 200 and device["site"] == "north" and device["online"] is True
    by_name = {c["channel"]: c for c in device["channels"]}
    assert set(by_name) == {"Weight", "Temp1", "Flow"}
    published = json.loads(watch.latest("qvl/north/3/value/Temp1").payload)
    assert by_name["Temp1"]["unit"] == published["unit"]
    assert isinstance(by_name["Temp1"]["value"], (int, float))
    # The device level as a person may type it finds the same device; an unknown one is 404.
    assert web.call("GET", "/api/fleet/north/03")[1]["site"] == "north"
    assert web.call("GET", "/api/fleet/north/4")[0] == 404
    assert web.call("GET", "/api/fleet/nowhere/3")[0] == 404
    watch.close()


def test_commands_travel_through_the_sites_bridge_and_are_audited(broker, sites, fleet_web):
    north = sites("north", broker)
    north.start_bridge("--publish", "3:Weight", "--allow", "READ,SHOW")
    south = sites("south", broker)
    south.start_bridge("--publish", "3:Weight")
    south.stop_bridge(signal.SIGKILL)
    web = fleet_web(broker)
    wait_until(lambda: web.call("GET", "/api/fleet")[1]["broker"], "qvlweb on the broker", tries=2400)

    # Roles as for local devices: a command needs an engineer, a write an operator.
    cases = [
        ("command", {"line": "READ Weight"}, None, 401),
        ("command", {"line": "READ Weight"}, "operator", 403),
        ("write", {"channel": "Valve", "value": 1}, "viewer", 403),
        ("command", {"line": ""}, "engineer", 400),
    ]
    for action, body, role, expected in cases:
        assert web.call("POST", f"/api/fleet/north/3/{action}", body, role)[0] == expected, (action, role)

    status, answer = web.call("POST", "/api/fleet/north/3/command", {"line": "READ Weight"}, "engineer")
    assert status == 200, answer
    assert answer["outcome"] == 0 and answer["site"] == "north" and answer["device"] == 3
    assert answer["reply"].strip() != ""

    # Not on the bridge's allow-list: its reason comes back as it gave it.
    status, refused = web.call("POST", "/api/fleet/north/3/write", {"channel": "Valve", "value": 12}, "operator")
    assert status == 403, refused
    assert "not allowed" in refused["refused"]
    status, refused = web.call("POST", "/api/fleet/north/3/command", {"line": "DEFINE X"}, "engineer")
    assert status == 403 and "not allowed" in refused["refused"]

    # A site whose bridge is gone answers nothing: 504 (907) after the wait.
    status, none = web.call("POST", "/api/fleet/south/3/command", {"line": "READ Weight"}, "engineer")
    assert status == 504 and none["error"]["code"] == 907

    # A fleet view limited to other sites sends nothing to this one.
    other = fleet_web(broker, ["--sites", "south"])
    assert other.call("POST", "/api/fleet/north/3/command", {"line": "READ Weight"}, "engineer")[0] == 404
    assert other.call("GET", "/api/fleet/north/3")[0] == 404

    status, trail = web.call("GET", "/api/audit?limit=10", role="engineer")
    assert status == 200
    fleet_entries = [e for e in trail["entries"] if e.get("via") == "fleet"]
    lines = {(e["user"], e["action"], e["line"]) for e in fleet_entries}
    assert ("erin", "command", "site north: READ Weight") in lines, fleet_entries
    assert ("otto", "write", "site north: WRITE Valve 12") in lines
    assert ("erin", "command", "site south: READ Weight") in lines
    done = next(e for e in fleet_entries if e["line"] == "site north: READ Weight")
    assert done["outcome"] == 0
    refusal = next(e for e in fleet_entries if e["line"] == "site north: WRITE Valve 12")
    assert refusal["outcome"] is None and "not allowed" in refusal["text"]


def test_the_fleet_overview_in_chromium_with_one_site_down(broker, sites, fleet_web):
    north = sites("north", broker)
    north.start_bridge("--publish", "3:Weight,Temp1", "--allow", "READ")
    south = sites("south", broker)
    south.start_bridge("--publish", "3:Weight")
    watch = retained(broker, "+")
    wait_until(lambda: watch.first("qvl/north/3/value/Weight") and watch.first("qvl/south/3/value/Weight"),
               "values of both sites", tries=2400)
    watch.close()
    south.stop_bridge(signal.SIGKILL)
    web = fleet_web(broker)
    wait_until(lambda: (site_of(web.call("GET", "/api/fleet")[1], "south") or {}).get("online") is False,
               "south offline through the will", tries=2400)
    shots = os.path.join(BUILD, "screenshots")
    os.makedirs(shots, exist_ok=True)
    run = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet.mjs"),
                          f"http://127.0.0.1:{web.port}", shots, "north", "south"],
                         capture_output=True, text=True, env=dict(os.environ, QVL_WEB_NPM=NPM))
    print(run.stdout, run.stderr)
    assert run.returncode == 0, run.stdout + run.stderr


def test_a_password_file_others_can_read_keeps_the_fleet_off(broker, fleet_web, tmp_path):
    password = tmp_path / "fleet.password"
    password.write_text("secret\n")
    password.chmod(0o644)
    web = fleet_web(broker, ["--username", "dashboard", "--password-file", str(password)])
    status, fleet = web.call("GET", "/api/fleet")
    assert status == 200 and fleet["fleet"] is False and fleet["sites"] == []
    assert str(password) in fleet["reason"]
    assert web.call("GET", "/api/fleet/north/3")[0] == 404
    with open(web.log) as log:
        assert "fleet view is off" in log.read()
    assert "secret" not in fleet["reason"]
